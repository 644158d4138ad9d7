// Check without repair, with and without testing every entry: never writes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/qvt.h"
#include "archive_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& archive = archivefuzz::WriteArchive(data, size);
    QvtCheckResult result{};
    QVT_CheckArchiveFile(archive.c_str(), 0, 0, "", &result);
    QVT_CheckArchiveFile(archive.c_str(), 0, 1, "", &result);
    // A check without repair must leave the file as it was.
    FILE* f = std::fopen(archive.c_str(), "rb");
    if (f == nullptr) archivefuzz::Violation("archive gone after a check");
    std::vector<uint8_t> after(size + 1);
    size_t got = std::fread(after.data(), 1, after.size(), f);
    std::fclose(f);
    if (got != size || (size > 0 && std::memcmp(after.data(), data, size) != 0))
        archivefuzz::Violation("a check without repair changed the archive");
    return 0;
}
