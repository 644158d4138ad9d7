// The deleted-size query (operation 10) and the entry existence query, which
// has a frame of its own and leaves the operation record alone.
#include "archive/block_stream.h"
#include "archive/export_lock.h"
#include "archive/operations.h"
#include "archive/qvt.h"
#include "platform/image_imports.h"
#include "archive/session.h"
#include "archive/session_helpers.h"

#include <cstring>

void RunDeletedSizeOperation(EntryInfo* info) {
    char path[kPathBufferSize];
    if (!CopyArchivePath(Operation.args[0], path)) return;
    if (OpenArchive(kModeDeletedSize, path, info) != 0) return;
    CloseArchive(info);
}

extern "C" QVT_API int32_t QVT_CALL QVT_CheckFileExisted(const char* archivePath, const char* entryName,
                                                         int32_t* exists) {
    ExportCall call;
    QvtBindImageImports();
    if (exists != nullptr) *exists = 0;
    if (archivePath == nullptr || entryName == nullptr || exists == nullptr) {
        ArchiveError = kInvalidArgument;
        return kInvalidArgument;
    }
    EntryInfo* info = static_cast<EntryInfo*>(ArchiveAlloc(sizeof(EntryInfo)));
    if (info == nullptr) return ArchiveError;
    std::memset(info, 0, sizeof *info);
    int32_t status = 0;
    if (OpenArchive(kModeRead, archivePath, info) != 0) {
        // An archive that cannot be opened holds no such entry; one that
        // another process is changing may, so that is said instead.
        if (ArchiveError == kArchiveInUse) status = kArchiveInUse;
        ArchiveError = 0;
    } else {
        FindFile(entryName, info);
        if (ArchiveError == 0)
            *exists = 1;
        else if (ArchiveError != kEntryNotFound)
            status = ArchiveError;
    }
    CloseArchive(nullptr);
    ReleaseStreamCodec();
    ArchiveFree(info);
    ArchiveError = status;
    return status;
}
