/*
 * Takes the system handle behind each stream and compares the volume serial number and both halves
 * of the file index, which together identify a file; null, an invalid handle or a failed query
 * gives false.
 */
#include "platform/same_file.h"

#include <io.h>
#include <windows.h>

bool RuntimeSameFile(FILE* first, FILE* second) {
    if (first == nullptr || second == nullptr) return false;
    HANDLE a = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(first)));
    HANDLE b = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(second)));
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION ia;
    BY_HANDLE_FILE_INFORMATION ib;
    if (!GetFileInformationByHandle(a, &ia) || !GetFileInformationByHandle(b, &ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}
