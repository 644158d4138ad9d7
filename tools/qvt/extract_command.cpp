// qvt extract: one entry to a file, or every live entry below a directory.
// Entry names come from the archive and may be hostile, so a path built from
// a name always stays below the target directory.
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace fs = std::filesystem;

namespace qvt {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

bool SafeRelativePath(const std::string& name, std::vector<std::string>* parts, std::string* reason) {
    parts->clear();
    if (name.empty()) {
        *reason = "empty name";
        return false;
    }
    if (name[0] == '/' || name[0] == '\\') {
        *reason = "absolute path";
        return false;
    }
    if (name.size() >= 2 && name[1] == ':') {
        *reason = "drive letter";
        return false;
    }
    size_t begin = 0;
    while (begin <= name.size()) {
        size_t end = name.find_first_of("/\\", begin);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(begin, end - begin);
        begin = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            *reason = "'..' component";
            return false;
        }
        if (part.find(':') != std::string::npos) {
            *reason = "':' in a component";
            return false;
        }
        parts->push_back(part);
    }
    if (parts->empty()) {
        *reason = "no file name";
        return false;
    }
    return true;
}

namespace {

struct ExtractWatch {
    std::string destination;
};

uint64_t ExtractProbe(void* context) {
    std::error_code ec;
    auto size = fs::file_size(static_cast<ExtractWatch*>(context)->destination, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// An existing symbolic link on the way would lead the write out of the
// target directory.
bool PassesLink(const std::string& base, const std::vector<std::string>& parts, std::string* where) {
    fs::path at(base.empty() ? "." : base);
    for (const std::string& part : parts) {
        at /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) {
            *where = at.string();
            return true;
        }
    }
    return false;
}

std::string Join(const std::string& base, const std::vector<std::string>& parts) {
    std::string out = base;
    for (const std::string& part : parts) {
        if (!out.empty() && out.back() != '/' && out.back() != kSeparator) out += kSeparator;
        out += part;
    }
    return out;
}

int32_t ExtractOne(const std::string& archive, const ListedEntry& entry, const std::string& destination,
                   const std::string& password) {
    ExtractWatch watch{destination};
    Progress progress("extracting", entry.directory ? 0 : entry.size, ExtractProbe, &watch);
    return QVT_ExtractFile(archive.c_str(), entry.name.c_str(), destination.c_str(), password.c_str());
}

}  // namespace

int RunExtract(Args& args) {
    std::string output;
    std::string directory;
    const bool hasOutput = args.Value("--output", "-o", &output);
    const bool hasDirectory = args.Value("--directory", "-C", &directory);
    const bool quiet = args.Flag("--quiet", "-q");
    if (args.WantsHelp()) {
        Usage("extract",
              "ARCHIVE NAME [-o DEST] [password options]\n"
              "       qvt extract ARCHIVE -C DIR [password options]\n"
              "The first form writes entry NAME to DEST (default: NAME below the current\n"
              "directory). The second writes every live entry below DIR, named after the\n"
              "entry; names that would leave DIR (\"..\", absolute paths, drive letters)\n"
              "are refused and reported. Backslashes in names are separators.\n");
        std::printf("%s", kPasswordHelp);
        return kExitOk;
    }
    std::string password;
    if (!TakePassword(args, &password)) return kExitUsage;
    std::vector<std::string> words;
    if (!args.Positional(&words, "extract")) return kExitUsage;
    if (words.empty() || (hasDirectory && (hasOutput || words.size() != 1)) ||
        (!hasDirectory && words.size() != 2)) {
        std::fprintf(stderr, "qvt extract: expected ARCHIVE NAME [-o DEST] or ARCHIVE -C DIR\n");
        return kExitUsage;
    }
    const std::string& archive = words[0];

    Listing listing;
    int32_t status = ReadListing(archive, &listing);
    if (status != 0) {
        ReportFailure(archive, "cannot read the entries", status);
        return kExitFailed;
    }

    if (!hasDirectory) {
        const std::string& name = words[1];
        const ListedEntry* entry = nullptr;
        for (const ListedEntry& e : listing.entries)
            if (e.name == name) {
                entry = &e;
                break;
            }
        if (entry == nullptr) {
            std::fprintf(stderr, "qvt: %s: no live entry named '%s'\n", archive.c_str(), name.c_str());
            return kExitFailed;
        }
        std::string destination = output;
        if (!hasOutput) {
            std::vector<std::string> parts;
            std::string reason;
            if (!SafeRelativePath(name, &parts, &reason)) {
                std::fprintf(stderr, "qvt: %s: refused entry name '%s' (%s); give a destination with -o\n",
                             archive.c_str(), Printable(name).c_str(), reason.c_str());
                return kExitProblems;
            }
            std::string link;
            if (PassesLink("", parts, &link)) {
                std::fprintf(stderr, "qvt: %s: refused entry name '%s' (symbolic link %s on the way)\n",
                             archive.c_str(), Printable(name).c_str(), Printable(link).c_str());
                return kExitProblems;
            }
            destination = Join("", parts);
        }
        status = ExtractOne(archive, *entry, destination, password);
        if (status != 0) {
            ReportFailure(archive, "cannot extract '" + name + "' to " + destination, status);
            return kExitFailed;
        }
        if (!quiet) std::printf("extracted %s -> %s\n", name.c_str(), destination.c_str());
        return kExitOk;
    }

    std::error_code ec;
    fs::create_directories(directory, ec);
    if (!fs::is_directory(directory, ec)) {
        std::fprintf(stderr, "qvt extract: cannot use %s as the target directory\n", directory.c_str());
        return kExitFailed;
    }
    int refused = 0;
    int failed = 0;
    int extracted = 0;
    std::set<std::string> seen;
    for (const ListedEntry& entry : listing.entries) {
        // A search by name finds the first live record, so later ones of the same name are unreachable.
        if (!seen.insert(entry.name).second) {
            std::fprintf(stderr, "qvt: %s: skipped a second entry named '%s' (only the first is reachable)\n",
                         archive.c_str(), entry.name.c_str());
            continue;
        }
        std::vector<std::string> parts;
        std::string reason;
        if (!SafeRelativePath(entry.name, &parts, &reason)) {
            std::fprintf(stderr, "qvt: %s: refused entry name '%s' (%s)\n", archive.c_str(),
                         Printable(entry.name).c_str(), reason.c_str());
            ++refused;
            continue;
        }
        std::string link;
        if (PassesLink(directory, parts, &link)) {
            std::fprintf(stderr, "qvt: %s: refused entry name '%s' (symbolic link %s on the way)\n",
                         archive.c_str(), Printable(entry.name).c_str(), Printable(link).c_str());
            ++refused;
            continue;
        }
        const std::string destination = Join(directory, parts);
        status = ExtractOne(archive, entry, destination, password);
        if (status != 0) {
            ReportFailure(archive, "cannot extract '" + entry.name + "' to " + destination, status);
            ++failed;
            continue;
        }
        ++extracted;
        if (!quiet) std::printf("extracted %s\n", destination.c_str());
    }
    if (!quiet || refused || failed)
        std::printf("%d extracted, %d refused, %d failed\n", extracted, refused, failed);
    if (failed) return kExitFailed;
    return refused ? kExitProblems : kExitOk;
}

}  // namespace qvt
