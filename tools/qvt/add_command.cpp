// qvt add: stores files and directories. The library adds one file or one
// directory record per call and does not descend, so a directory argument is
// walked here and each file below it is added under its relative name.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace fs = std::filesystem;

namespace qvt {

namespace {

struct Item {
    std::string path;  // as handed to the library
    std::string name;  // entry name
    bool directory = false;
    uint64_t size = 0;
};

// Entry name from a path as given: '/' separators, no leading "/", "./",
// "../" or drive.
std::string NameFromPath(const std::string& path) {
    std::string s = path;
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= s.size()) {
        size_t end = s.find('/', begin);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(begin, end - begin);
        if (part == "..")
            parts.clear();
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        begin = end + 1;
    }
    std::string name;
    for (const std::string& part : parts) name += (name.empty() ? "" : "/") + part;
    return name;
}

bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Collects a directory's records and files, sorted so that archives are reproducible.
void Walk(const fs::path& dir, const std::string& name, const fs::path& archive, std::vector<Item>* items,
          bool* ok) {
    std::error_code ec;
    std::vector<fs::directory_entry> children;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
    if (ec) {
        std::fprintf(stderr, "qvt add: cannot read directory %s: %s\n", dir.string().c_str(),
                     ec.message().c_str());
        *ok = false;
        return;
    }
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& child : children) {
        const std::string childName = name + "/" + child.path().filename().string();
        std::error_code kindError;
        if (child.is_symlink(kindError)) {
            std::fprintf(stderr, "qvt add: skipping symbolic link %s\n", child.path().string().c_str());
            continue;
        }
        if (child.is_directory(kindError)) {
            items->push_back({child.path().string(), childName, true, 0});
            Walk(child.path(), childName, archive, items, ok);
        } else if (child.is_regular_file(kindError)) {
            if (SameFile(child.path(), archive)) {
                std::fprintf(stderr, "qvt add: skipping the archive itself (%s)\n",
                             child.path().string().c_str());
                continue;
            }
            items->push_back({child.path().string(), childName, false, child.file_size(kindError)});
        } else {
            std::fprintf(stderr, "qvt add: skipping %s (not a file or directory)\n",
                         child.path().string().c_str());
        }
    }
}

struct AddWatch {
    std::string path;
    uint64_t doneBefore = 0;
};

uint64_t AddProbe(void* context) {
    auto* watch = static_cast<AddWatch*>(context);
    int64_t position = ReadPositionOfOpenFile(watch->path);
    return watch->doneBefore + (position > 0 ? static_cast<uint64_t>(position) : 0);
}

}  // namespace

int RunAdd(Args& args) {
    std::string name;
    std::string stopFile;
    const bool hasName = args.Value("--name", "-n", &name);
    const bool hasStop = args.Value("--stop-file", nullptr, &stopFile);
    const bool quiet = args.Flag("--quiet", "-q");
    if (args.WantsHelp()) {
        Usage("add",
              "ARCHIVE PATH... [--name NAME] [--stop-file F] [--quiet] [password options]\n"
              "Adds files and directories to ARCHIVE, creating it when missing. A directory\n"
              "is added with everything below it, each file under its relative name.\n"
              "  --name NAME       entry name for a single PATH (default: the path as given)\n"
              "  --stop-file F     cancel the add when the file F appears; the archive then\n"
              "                    keeps exactly the entries it had before\n"
              "Adding a name the archive already holds adds a second entry; the first one\n"
              "stays the one that is found. Delete it first to replace it.\n");
        std::printf("%s", kPasswordHelp);
        return kExitOk;
    }
    std::string password;
    if (!TakePassword(args, &password)) return kExitUsage;
    std::vector<std::string> words;
    if (!args.Positional(&words, "add")) return kExitUsage;
    if (words.size() < 2) {
        std::fprintf(stderr, "qvt add: expected ARCHIVE and at least one PATH\n");
        return kExitUsage;
    }
    if (hasName && words.size() != 2) {
        std::fprintf(stderr, "qvt add: --name needs exactly one PATH\n");
        return kExitUsage;
    }
    const std::string& archive = words[0];

    std::vector<Item> items;
    bool ok = true;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& path = words[i];
        std::error_code ec;
        fs::file_status status = fs::status(path, ec);
        if (ec || !fs::exists(status)) {
            std::fprintf(stderr, "qvt add: %s: no such file or directory\n", path.c_str());
            return kExitFailed;
        }
        std::string entryName = hasName ? name : NameFromPath(path);
        if (entryName.empty() && !hasName) {
            std::fprintf(stderr, "qvt add: %s: cannot derive an entry name, give one with --name\n",
                         path.c_str());
            return kExitUsage;
        }
        if (fs::is_directory(status)) {
            items.push_back({path, entryName, true, 0});
            Walk(path, entryName, archive, &items, &ok);
        } else {
            if (SameFile(path, archive)) {
                std::fprintf(stderr, "qvt add: %s: the archive cannot be added to itself\n", path.c_str());
                return kExitFailed;
            }
            items.push_back({path, entryName, false, fs::file_size(path, ec)});
        }
    }
    if (!ok) return kExitFailed;

    uint64_t total = 0;
    for (const Item& item : items) total += item.size;
    AddWatch watch;
    uint64_t storedTotal = 0;
    uint64_t sizeTotal = 0;
    Progress progress("adding", total, AddProbe, &watch);
    for (const Item& item : items) {
        watch.path = item.path;
        QvtAddResult result{};
        int32_t status = QVT_AddFile(archive.c_str(), item.path.c_str(), item.name.c_str(), password.c_str(),
                                     &result, hasStop ? stopFile.c_str() : nullptr);
        if (status == -16) {
            std::fprintf(stderr,
                         "qvt: %s: add of %s cancelled by the stop file; the archive keeps the entries "
                         "it had before it\n",
                         archive.c_str(), item.path.c_str());
            return kExitFailed;
        }
        if (status != 0) {
            ReportFailure(archive, "cannot add " + item.path, status);
            return kExitFailed;
        }
        watch.doneBefore += item.size;
        storedTotal += result.totalStored;
        sizeTotal += result.totalSize;
        if (!quiet) {
            if (Progress::Enabled()) std::fprintf(stderr, "\r%*s\r", 72, "");
            std::printf("added %s%s (%u -> %u bytes)\n", item.name.c_str(), item.directory ? "/" : "",
                        static_cast<unsigned>(result.totalSize), static_cast<unsigned>(result.totalStored));
            std::fflush(stdout);
        }
    }
    if (!quiet)
        std::printf("%zu entr%s added to %s: %llu bytes stored as %llu\n", items.size(),
                    items.size() == 1 ? "y" : "ies", archive.c_str(),
                    static_cast<unsigned long long>(sizeTotal), static_cast<unsigned long long>(storedTotal));
    return kExitOk;
}

}  // namespace qvt
