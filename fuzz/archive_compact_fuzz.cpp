// Compaction in place of a scratch copy of an arbitrary archive file, then
// the walks over what it left.
#include <cstdlib>

#include "archive/qvt.h"
#include "archive_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& archive = archivefuzz::WriteArchive(data, size);
    if (QVT_CompressArchive(archive.c_str()) != 0) return 0;
    uint32_t deleted = 1;
    if (QVT_GetCumulatedDeletedSize(archive.c_str(), &deleted) != 0)
        archivefuzz::Violation("a compacted archive has no readable header");
    if (deleted != 0) archivefuzz::Violation("a compacted archive still counts deleted bytes");
    char* text = nullptr;
    QVT_ListFile(archive.c_str(), &text);
    std::free(text);
    QvtCheckResult result{};
    QVT_CheckArchiveFile(archive.c_str(), 0, 0, "", &result);
    return 0;
}
