// Extraction of every listed entry (and of a name that may not exist) from an
// arbitrary archive file.
#include "archive/qvt.h"
#include "archive_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& archive = archivefuzz::WriteArchive(data, size);
    std::vector<std::string> names = archivefuzz::ListedNames(archive, 8);
    names.push_back("a");
    for (const std::string& name : names) {
        archivefuzz::CleanDestination();
        QVT_ExtractFile(archive.c_str(), name.c_str(), archivefuzz::Destination().c_str(), "");
        archivefuzz::CleanDestination();
        QVT_ExtractFile(archive.c_str(), name.c_str(), archivefuzz::Destination().c_str(), "pw");
    }
    archivefuzz::CleanDestination();
    return 0;
}
