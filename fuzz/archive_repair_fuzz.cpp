// Check with repair on a scratch copy of an arbitrary archive file. After a
// repair that succeeded the archive must pass a check with no damage, its
// header must count exactly the records the walk finds, and a second repair
// must change nothing.
#include <cstdio>
#include <vector>

#include "archive/qvt.h"
#include "archive_fuzz_common.h"

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& archive = archivefuzz::WriteArchive(data, size);
    QvtCheckResult result{};
    if (QVT_CheckArchiveFile(archive.c_str(), 1, 1, "", &result) != 0) return 0;
    QvtCheckResult again{};
    if (QVT_CheckArchiveFile(archive.c_str(), 0, 0, "", &again) != 0)
        archivefuzz::Violation("a repaired archive cannot be checked");
    if (again.damagedRecords != 0) archivefuzz::Violation("a repaired archive still has damage");
    if (again.headerCount != again.walkedRecords) archivefuzz::Violation("a repaired header miscounts");
    if (again.walkedRecords != result.walkedRecords)
        archivefuzz::Violation("a repair lost or gained records");
    const std::vector<uint8_t> repaired = ReadAll(archive);
    if (QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &again) != 0)
        archivefuzz::Violation("a second repair failed");
    if (ReadAll(archive) != repaired) archivefuzz::Violation("a second repair changed the archive");
    return 0;
}
