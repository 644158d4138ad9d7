// The archive walk and the read-only queries over an arbitrary archive file.
#include <cstdlib>
#include <cstring>

#include "archive/qvt.h"
#include "archive_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& archive = archivefuzz::WriteArchive(data, size);
    // Starts as null so that a list call that reports success without setting it is caught below.
    char* text = nullptr;
    int32_t status = QVT_ListFile(archive.c_str(), &text);
    if (status == 0 && text == nullptr) archivefuzz::Violation("list succeeded without a text");
    if (text != nullptr) {
        if (std::strncmp(text, "<ET>", 4) != 0) archivefuzz::Violation("list text does not start with <ET>");
        std::free(text);
    }
    // Neither status is checked, since an arbitrary file may be refused; these calls only have to
    // return without a crash.
    int32_t exists = 0;
    QVT_CheckFileExisted(archive.c_str(), "a", &exists);
    uint32_t deleted = 0;
    QVT_GetCumulatedDeletedSize(archive.c_str(), &deleted);
    return 0;
}
