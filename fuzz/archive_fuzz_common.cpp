/*
 * Gives the archive fuzz targets one scratch directory per process, created at first use and
 * removed at normal exit. An input is written there as input.qv and the targets hand that path to
 * the library; extractions go to out beside it. Both paths are built once and returned by
 * reference, so they stay valid from one input to the next. A failed write or a broken check ends
 * in Violation.
 */
#include "archive_fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "archive/qvt.h"

namespace fs = std::filesystem;

namespace archivefuzz {

namespace {

// Kept apart from dir because dir finishes its construction after atexit registers RemoveScratch,
// and so is destroyed before that handler runs.
std::string scratchPath;

void RemoveScratch() {
    std::error_code ec;
    fs::remove_all(scratchPath, ec);
}

const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string d = std::string(base ? base : "/tmp") + "/qvt_fuzz_" + std::to_string(getpid());
        scratchPath = d;
        std::error_code ec;
        fs::create_directories(d, ec);
        std::atexit(RemoveScratch);
        return d;
    }();
    return dir;
}

}  // namespace

const std::string& WriteArchive(const uint8_t* data, size_t size) {
    static const std::string path = ScratchDir() + "/input.qv";
    // Opening with "wb" truncates, so a shorter input leaves no tail of a longer one before it.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Violation("cannot write the scratch archive");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) Violation("cannot write the scratch archive");
    std::fclose(f);
    return path;
}

const std::string& Destination() {
    static const std::string path = ScratchDir() + "/out";
    return path;
}

void CleanDestination() {
    std::error_code ec;
    fs::permissions(Destination(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Destination(), ec);
}

std::vector<std::string> ListedNames(const std::string& archive, size_t limit) {
    std::vector<std::string> names;
    char* text = nullptr;
    if (QVT_ListFile(archive.c_str(), &text) != 0 || text == nullptr) {
        std::free(text);
        return names;
    }
    // Names stand escaped between <FN> and </FN>; unescape the three entities.
    const char* p = text;
    while (names.size() < limit && (p = std::strstr(p, "<FN>")) != nullptr) {
        p += 4;
        const char* end = std::strstr(p, "</FN>");
        if (end == nullptr) break;
        std::string name;
        // One pass, so an unescaped & is not read again: &amp;lt; becomes &lt;, not <. Each skip
        // is one short of the entity's length because ++q adds the last step.
        for (const char* q = p; q < end; ++q) {
            if (std::strncmp(q, "&lt;", 4) == 0) {
                name += '<';
                q += 3;
            } else if (std::strncmp(q, "&gt;", 4) == 0) {
                name += '>';
                q += 3;
            } else if (std::strncmp(q, "&amp;", 5) == 0) {
                name += '&';
                q += 4;
            } else
                name += *q;
        }
        names.push_back(name);
        p = end;
    }
    std::free(text);
    return names;
}

void Violation(const char* what) {
    std::fprintf(stderr, "archive fuzz: %s\n", what);
    std::abort();
}

}  // namespace archivefuzz
