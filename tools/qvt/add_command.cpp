// qvt add: stores files and directories. The library adds one file or one
// directory record per call and does not descend, so a directory argument is
// walked here and each file below it is added under its relative name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "archive/batch.h"
#include "archive/levels.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;

namespace qvt {

namespace {

struct Item {
    std::string path;  // as handed to the library
    std::string name;  // entry name
    bool directory = false;
    // Feeds the progress figures only; a directory counts as 0.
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
    // The <= allows a last pass with begin equal to the size, where substr gives an empty part.
    // For "a/" the passes yield "a" and "", and begin then becomes 3, which ends the loop.
    while (begin <= s.size()) {
        size_t end = s.find('/', begin);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(begin, end - begin);
        // Everything collected before a ".." is dropped, not just one level, so ../x gives x and
        // a/b/../c gives c. No ".." can therefore reach an entry name.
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
    // The overload with an error code does not throw. An archive that is yet to be created makes
    // the comparison fail, which counts as "not the same file".
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Collects a directory's records and files, sorted so that archives are reproducible.
// Limits of the library's add: the source path buffer and the name buffer.
#if defined(_WIN32)
constexpr size_t kLongestPath = 259;  // the runtime's file calls stop at MAX_PATH
#else
constexpr size_t kLongestPath = 516;
#endif
constexpr size_t kLongestName = 2067;

struct WalkOptions {
    // Walk dereferences this without a check, so it must be set before the first call.
    const std::vector<std::string>* excludes = nullptr;
    int skipped = 0;  // paths the library cannot take, reported and left out
};

// False (after saying why) for a path or name the library would refuse, so
// that one such path does not stop the add halfway.
bool FitsLimits(const std::string& path, const std::string& name, WalkOptions* options) {
    // Both limits are inclusive and count bytes, not characters: a path of exactly kLongestPath
    // bytes passes and one byte more is skipped. When both are too long, the message names the
    // path.
    if (path.size() <= kLongestPath && name.size() <= kLongestName) return true;
    std::fprintf(stderr, "qvt add: skipping %s: %s longer than %zu bytes\n", Printable(path).c_str(),
                 path.size() > kLongestPath ? "path" : "entry name",
                 path.size() > kLongestPath ? kLongestPath : kLongestName);
    ++options->skipped;
    return false;
}

// Appends what lies below dir, depth first; the record of dir itself has been pushed by the
// caller, so a directory comes before its contents in items. An unreadable subdirectory therefore
// still gets its own record. Exclusions, symbolic links, special files and the archive are passed
// over without counting in options->skipped, so they leave the exit status alone; over-long paths
// and unreadable directories do count.
void Walk(const fs::path& dir, const std::string& name, const fs::path& archive, std::vector<Item>* items,
          bool* ok, WalkOptions* options) {
    std::error_code ec;
    std::vector<fs::directory_entry> children;
    // The whole listing is read before any recursion, so the iterator is closed by then and a deep
    // tree does not hold one open directory per level. An error midway discards the children read
    // so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
    if (ec) {
        // Skipped like a path over the limit: the rest is still added.
        std::fprintf(stderr, "qvt add: skipping directory %s: cannot read it: %s\n",
                     Printable(dir.string()).c_str(), ec.message().c_str());
        ++options->skipped;
        return;
    }
    // The iterator returns entries in no specified order.
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& child : children) {
        const std::string childName = name + "/" + child.path().filename().string();
        // Leaving out a directory here also leaves out everything below it, since Walk is not
        // called for it.
        if (Excluded(*options->excludes, childName)) continue;
        const std::string childPath = child.path().string();
        if (!FitsLimits(childPath, childName, options)) continue;
        std::error_code kindError;
        // This has to come before the two checks below, which follow links: a link to a parent
        // directory would otherwise be walked again and again. A link given on the command line is
        // different, as RunAdd looks at its target.
        if (child.is_symlink(kindError)) {
            std::fprintf(stderr, "qvt add: skipping symbolic link %s\n", Printable(childPath).c_str());
            continue;
        }
        if (child.is_directory(kindError)) {
            items->push_back({child.path().string(), childName, true, 0});
            Walk(child.path(), childName, archive, items, ok, options);
        } else if (child.is_regular_file(kindError)) {
            // An archive met inside a walked directory is passed over, while naming it as a PATH
            // makes RunAdd fail.
            if (SameFile(child.path(), archive)) {
                std::fprintf(stderr, "qvt add: skipping the archive itself (%s)\n",
                             Printable(childPath).c_str());
                continue;
            }
            items->push_back({child.path().string(), childName, false, child.file_size(kindError)});
        } else {
            std::fprintf(stderr, "qvt add: skipping %s (not a file or directory)\n",
                         Printable(childPath).c_str());
        }
    }
}

// Shared with the progress thread, which reads the file being added.
struct AddWatch {
    // Guards path only. The add replaces that string while the progress thread copies it; the two
    // counters are atomic and need no lock.
    std::mutex mutex;
    std::string path;
    // Sum of the sizes of the items already reported as added.
    std::atomic<uint64_t> doneBefore{0};
    std::atomic<uint64_t> entriesDone{0};
    void Watch(const std::string& next) {
        std::lock_guard<std::mutex> lock(mutex);
        path = next;
    }
};

// Gives the bytes done so far: the finished items plus the read position in the current file. With
// 300 bytes finished and the current file read up to 50, the result is 350. A position of zero or
// below adds nothing, so the figure stays at the finished items.
uint64_t AddProbe(void* context) {
    auto* watch = static_cast<AddWatch*>(context);
    std::string path;
    {
        // Held just for the copy, so that looking up the read position does not keep Watch
        // waiting.
        std::lock_guard<std::mutex> lock(watch->mutex);
        path = watch->path;
    }
    int64_t position = ReadPositionOfOpenFile(path);
    return watch->doneBefore.load() + (position > 0 ? static_cast<uint64_t>(position) : 0);
}

uint64_t AddEntriesProbe(void* context) {
    return static_cast<AddWatch*>(context)->entriesDone.load();
}

// The live entries an archive already holds, for --replace and --update.
struct Existing {
    uint32_t records = 0;                            // every record, deleted ones too
    std::unordered_map<std::string, int32_t> times;  // first live entry of each name
};

// Selects nothing, as it returns false for every record; the walk is used only to gather. After
// it, records is the last visited index plus one, which RunAdd uses as the border between old and
// new records.
bool CollectExisting(void* context, const BatchRecord& record, std::string*) {
    auto* existing = static_cast<Existing*>(context);
    existing->records = record.index + 1;
    // emplace leaves a name that is already present untouched, so the first live entry supplies
    // the time that --update compares with.
    if (!record.deleted) existing->times.emplace(std::string(record.name, record.nameLength), record.time);
    return false;
}

struct Replacement {
    uint32_t before = 0;  // records older than this call
    const std::unordered_set<std::string>* names = nullptr;
};

// Picks records by position and name. If the archive held 5 records before the add, indexes 0 to 4
// are old: an old "a" at index 2 is selected, while the new "a" at index 5 is kept. This relies on
// new records being placed after the old ones.
bool SelectReplaced(void* context, const BatchRecord& record, std::string*) {
    auto* replacement = static_cast<Replacement*>(context);
    return record.index < replacement->before &&
           replacement->names->count(std::string(record.name, record.nameLength)) != 0;
}

// Standard input into a temporary file: the record needs the size before
// its blocks, and the library reads a file.
bool BufferStandardInput(std::string* path) {
    // The caller removes the file whenever the path is not empty, also after a false return, so
    // the steps below can leave without cleaning up.
    if (!MakeTemporaryFile(path)) return false;
    FILE* out = std::fopen(path->c_str(), "wb");
    if (out == nullptr) return false;
#if defined(_WIN32)
    // Text mode would turn CRLF into LF and end the input at a Ctrl-Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        // Zero means either the end of input or a read error; ferror tells them apart after the
        // loop.
        if (n == 0) break;
        if (std::fwrite(buffer, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    if (std::ferror(stdin)) ok = false;
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    if (std::fclose(out) != 0) ok = false;
    // Stored as a file the user wrote, not with the temporary file's 0600.
    std::error_code ec;
    // The bits add up to 0644. A failure stays in ec and does not fail the buffering.
    fs::permissions(
        *path,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
    return ok;
}

}  // namespace

// Works in stages: parse the options, turn each PATH into items, read the existing entries for
// --replace or --update, add all items in one AddSources call, then delete older entries. Wrong
// arguments and missing paths return before AddSources is called. Paths that were merely skipped
// let the rest go on, and the exit status reports them at the end.
int RunAdd(Args& args) {
    std::string name;
    std::string stopFile;
    const bool hasName = args.Value("--name", "-n", &name, "an entry name");
    const bool hasStop = args.Value("--stop-file", nullptr, &stopFile, "a file name");
    const std::vector<std::string> excludes = args.Values("--exclude", "-x");
    const bool replace = args.Flag("--replace", "-r");
    const bool update = args.Flag("--update", "-u");
    const bool quiet = args.Flag("--quiet", "-q");
    const bool verbose = args.Flag("--verbose", "-v");
    // -1 .. -9, --fast (-1) and --best (-9); one of them at most.
    int32_t level = kDefaultLevel;
    int levelsGiven = 0;
    for (int32_t l = kFastestLevel; l <= kBestLevel; ++l) {
        const std::string flag = "-" + std::to_string(l);
        // The comma makes both assignments depend on the flag. Counting the flags lets -3 --best
        // be rejected further down instead of the last one quietly winning.
        if (args.Flag(flag.c_str())) level = l, ++levelsGiven;
    }
    if (args.Flag("--fast")) level = kFastestLevel, ++levelsGiven;
    if (args.Flag("--best")) level = kBestLevel, ++levelsGiven;
    const bool anyPassword = args.Flag("--any-password");
    // Comes before the password and the positional arguments are looked at, so help works without
    // either.
    if (args.WantsHelp()) {
        Usage("add",
              "ARCHIVE PATH... [--name NAME] [-r | -u] [-x PATTERN] [-v] [-q] [--stop-file F]\n"
              "       [password options]\n"
              "Adds files and directories to ARCHIVE, creating it when missing. A directory\n"
              "is added with everything below it, each file under its relative name. PATH -\n"
              "reads standard input (give --name); it is buffered in a temporary file first.\n"
              "  -n, --name NAME       entry name for a single PATH (default: the path as given)\n"
              "  -r, --replace         delete the older live entries of each name added, in the\n"
              "                        same call (after the new ones are written)\n"
              "  -u, --update          like --replace, but add a file only when it is newer than\n"
              "                        the live entry of its name\n"
              "  -x, --exclude PATTERN leave out paths whose name, last part or a directory above\n"
              "                        matches PATTERN (may be repeated)\n"
              "  -v, --verbose         list each entry added\n"
              "  -q, --quiet           no summary and no progress line\n"
              "  --stop-file F         cancel the add when the file F appears; the archive then\n"
              "                        keeps exactly the entries it had before the cancelled one\n"
              "  -1 .. -9              compression level (default -6; --fast = -1, --best = -9):\n"
              "    -1  stores uncoded the blocks that would keep 82%+ of their size (est.)\n"
              "    -2  as -1, from 87%\n"
              "    -3  as -1, from 91%\n"
              "    -4  as -1, from 95%\n"
              "    -5  as -1, from 98%\n"
              "    -6  the library's own add: 1 MiB blocks, every block sorted and coded\n"
              "    -7  also 2 MiB blocks and the text and x86 analysis (~4x the CPU time)\n"
              "    -8  also 4 and 8 MiB blocks, x86 given in advance, no sampled-data filter (~6x)\n"
              "    -9  also 512 KiB/15 MiB blocks, blocks ending where content changes, the\n"
              "        run-length, trigram and delta filters tried both ways (~15-50x)\n"
              "  -1 to -5 code 1 MiB blocks as -6 does (x86 code with the call filter), at\n"
              "  about its speed; they save time on the blocks they store, which take a few\n"
              "  percent of the time to code: compressed files, noise. -7 to -9 keep the\n"
              "  smallest records, never more than -6 writes. All levels use up to 8 cores.\n"
              "Without -r or -u, adding a name the archive already holds adds a second entry\n"
              "and the first one stays the one that is found. Paths longer than 516 bytes (259\n"
              "on Windows), names longer than 2067 bytes and directories that cannot be read\n"
              "are skipped with a message, the rest is added, and the exit status is 1.\n"
              "An existing archive takes new entries only with the password its header\n"
              "records (the one it was made with), so that they extract with it.\n");
        std::printf("%s%s", kPasswordHelp, kAnyPasswordHelp);
        return kExitOk;
    }
    std::string password;
    if (!TakePassword(args, &password, true)) return kExitUsage;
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
    if (levelsGiven > 1) {
        std::fprintf(stderr, "qvt add: give at most one compression level\n");
        return kExitUsage;
    }
    if (replace && update) {
        std::fprintf(stderr, "qvt add: give one of --replace and --update\n");
        return kExitUsage;
    }
    const std::string& archive = words[0];
    // Entries added with another password than the header records would be
    // refused by extract and test later.
    if (!anyPassword && PasswordFitsArchive(archive, password) == PasswordFit::kDiffers) {
        std::fprintf(stderr,
                     "qvt: %s: the archive was made with another password; its entries must use that one\n"
                     "  (--any-password adds with this one; extracting them then needs --any-password too)\n",
                     Printable(archive).c_str());
        return kExitFailed;
    }

    std::vector<Item> items;
    bool ok = true;
    WalkOptions options;
    options.excludes = &excludes;
    // One variable is enough: "-" requires --name, and --name allows exactly one PATH, so standard
    // input can occur only once.
    std::string standardInput;  // the temporary copy of standard input
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& path = words[i];
        if (path == "-") {
            if (!hasName) {
                std::fprintf(stderr, "qvt add: standard input needs an entry name (--name NAME)\n");
                return kExitUsage;
            }
            if (!BufferStandardInput(&standardInput)) {
                std::fprintf(stderr, "qvt add: cannot buffer standard input in a temporary file\n");
                if (!standardInput.empty()) std::remove(standardInput.c_str());
                return kExitFailed;
            }
            std::error_code ec;
            items.push_back({standardInput, name, false, fs::file_size(standardInput, ec)});
            continue;
        }
        std::error_code ec;
        fs::file_status status = fs::status(path, ec);
        // A missing PATH ends the command before anything is added, unlike trouble found while
        // walking a directory, which is reported and skipped.
        if (ec || !fs::exists(status)) {
            std::fprintf(stderr, "qvt add: %s: no such file or directory\n", Printable(path).c_str());
            return kExitFailed;
        }
        std::string entryName = hasName ? name : NameFromPath(path);
        // Paths such as ".", "/" and ".." have no part left to use as a name.
        if (entryName.empty() && !hasName) {
            std::fprintf(stderr, "qvt add: %s: cannot derive an entry name, give one with --name\n",
                         Printable(path).c_str());
            return kExitUsage;
        }
        if (!FitsLimits(path, entryName, &options)) continue;
        if (fs::is_directory(status)) {
            items.push_back({path, entryName, true, 0});
            Walk(path, entryName, archive, &items, &ok, &options);
        } else {
            if (SameFile(path, archive)) {
                std::fprintf(stderr, "qvt add: %s: the archive cannot be added to itself\n",
                             Printable(path).c_str());
                return kExitFailed;
            }
            items.push_back({path, entryName, false, fs::file_size(path, ec)});
        }
    }
    // The temporary copy must last until AddSources has read it, so every return between here and
    // the end of the add calls this first.
    auto dropInput = [&] {
        if (!standardInput.empty()) std::remove(standardInput.c_str());
    };
    if (!ok) {
        dropInput();
        return kExitFailed;
    }

    // What the archive holds already, when the entries it has matter.
    Existing existing;
    std::error_code existsError;
    // With no archive yet, existing stays empty: --update then finds no name to compare with and
    // adds everything, and the deletion at the end is not tried.
    if ((replace || update) && fs::exists(archive, existsError)) {
        BatchRequest request;
        request.archivePath = archive.c_str();
        request.select = CollectExisting;
        request.context = &existing;
        int32_t status = WalkRecords(request);
        if (status != 0) {
            ReportFailure(archive, "cannot read the entries", status);
            dropInput();
            return kExitFailed;
        }
    }
    if (update) {
        std::vector<Item> newer;
        for (const Item& item : items) {
            auto found = existing.times.find(item.name);
            if (found != existing.times.end()) {
                std::error_code ec;
                // The file clock may count from another epoch than the system clock, so the time
                // is carried over by its distance from now. A file written 60 seconds ago, at
                // system time 1000000, gives -60 + 1000000 = 999940.
                auto written = fs::last_write_time(item.path, ec);
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         written - fs::file_time_type::clock::now() +
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                // Equal times do not count as newer: with 999940 computed, a stored 999940 leaves
                // the file out and a stored 999939 adds it. A directory that already has an entry
                // is left out, and so is a file whose time cannot be read.
                if (item.directory || ec || seconds <= found->second) continue;
            }
            newer.push_back(item);
        }
        // From here on an index means a position in the filtered list. The swap must precede the
        // sources below, which point into these items.
        items.swap(newer);
    }

    uint64_t total = 0;
    for (const Item& item : items) total += item.size;
    // Declared outside the block that holds progress, so it outlives the thread that reads it.
    AddWatch watch;
    uint64_t storedTotal = 0;
    uint64_t sizeTotal = 0;
    // Names of the entries that were really kept; only these may have older entries deleted.
    std::unordered_set<std::string> added;
    int result = options.skipped ? kExitFailed : kExitOk;
    size_t count = 0;
    {
        std::unique_ptr<Progress> progress;
        if (!quiet)
            progress =
                std::make_unique<Progress>("adding", total, AddProbe, &watch, items.size(), AddEntriesProbe);
        // One call for all: the blocks of consecutive files are coded together.
        std::vector<BatchSource> sources;
        sources.reserve(items.size());
        // The sources borrow the strings of items, so items must not be changed or moved until
        // AddSources has returned.
        for (const Item& item : items) sources.push_back({item.path.c_str(), item.name.c_str()});
        // The report callback captures nothing and reaches its state through the context pointer.
        // It appends one result per added item, and the code below pairs results[i] with items[i],
        // which relies on reports arriving in item order.
        struct Outcome {
            const std::vector<Item>* items;
            AddWatch* watch;
            bool verbose;
            std::vector<QvtAddResult> results;
            size_t failed = 0;
            // Stays 0 when the call fails without reporting a particular source; the message then
            // speaks of "the files" instead of using failed, which would point at item 0.
            int32_t failure = 0;
        } outcome{&items, &watch, verbose, {}, 0, 0};
        outcome.results.reserve(items.size());
        BatchAddRequest request;
        request.archivePath = archive.c_str();
        request.password = password.c_str();
        request.stopFilePath = hasStop ? stopFile.c_str() : nullptr;
        request.level = level;
        request.sources = sources.data();
        request.count = sources.size();
        request.context = &outcome;
        request.report = [](void* context, size_t index, int32_t status, const QvtAddResult& entry) {
            auto* out = static_cast<Outcome*>(context);
            if (status != 0) {
                out->failed = index;
                out->failure = status;
                return;
            }
            const Item& item = (*out->items)[index];
            out->results.push_back(entry);
            // The finished size is added and the watch moves to the next path, so the position
            // measured from now on belongs to the next file. After the last item the path stays as
            // it is.
            out->watch->doneBefore += item.size;
            out->watch->entriesDone += 1;
            if (index + 1 < out->items->size()) out->watch->Watch((*out->items)[index + 1].path);
            if (out->verbose) {
                if (Progress::Enabled()) Progress::ClearLine();
                std::printf("added %s%s (%u -> %u bytes)\n", Printable(item.name).c_str(),
                            item.directory ? "/" : "", static_cast<unsigned>(entry.totalSize),
                            static_cast<unsigned>(entry.totalStored));
                std::fflush(stdout);
            }
        };
        // The callback only ever moves on to the next item, so the first path has to be set here.
        if (!items.empty()) watch.Watch(items.front().path);
        size_t done = 0;
        // An empty list, as when --update finds nothing newer, skips the call and counts as
        // success with 0 entries.
        const int32_t status = items.empty() ? 0 : AddSources(request, &done);
        count = done;
        // done can be smaller than the number of results, because entries already reported may be
        // taken back when the call fails. Stopping at done keeps those out of the totals and out
        // of added, so the older entries of their names survive.
        for (size_t i = 0; i < done && i < outcome.results.size(); ++i) {
            added.insert(items[i].name);
            storedTotal += outcome.results[i].totalStored;
            sizeTotal += outcome.results[i].totalSize;
        }
        if (status != 0) {
            progress.reset();  // its line wiped before the messages
            const std::string path =
                outcome.failure != 0 ? items[outcome.failed].path : std::string("the files");
            // Status -16 is the cancel through the stop file, which gets its own message instead
            // of the general failure text.
            if (status == -16) {
                std::fprintf(stderr,
                             "qvt: %s: add of %s cancelled by the stop file; the archive keeps the entries "
                             "it had before it\n",
                             Printable(archive).c_str(), Printable(path).c_str());
            } else {
                ReportFailure(archive, "cannot add " + (outcome.failure != 0 ? Printable(path) : path),
                              status);
            }
            // Records already reported (by -v or the progress line) were
            // taken back with the call: say which ones the archive lacks.
            const size_t reported = outcome.results.size();
            // With 5 entries reported and 3 kept, items 3 and 4 are listed as not kept under -v,
            // and the message counts 2 entries starting from the name of items[3].
            if (reported > done) {
                if (verbose) {
                    if (Progress::Enabled()) Progress::ClearLine();
                    for (size_t i = done; i < reported; ++i)
                        std::printf("not kept %s%s\n", Printable(items[i].name).c_str(),
                                    items[i].directory ? "/" : "");
                    std::fflush(stdout);
                }
                if (done == 0)
                    std::fprintf(stderr, "qvt: %s: none of the entries of this add were kept\n",
                                 Printable(archive).c_str());
                else
                    std::fprintf(stderr, "qvt: %s: %zu entr%s from %s on were not kept\n",
                                 Printable(archive).c_str(), reported - done,
                                 reported - done == 1 ? "y" : "ies", Printable(items[done].name).c_str());
            }
            result = kExitFailed;
        }
    }
    dropInput();

    // The new entries are in; only now do the older ones of their names go.
    uint32_t replaced = 0;
    // Also runs after a partly failed add, for the names that were kept. Without any kept entry or
    // any earlier record there is nothing to delete.
    if ((replace || update) && !added.empty() && existing.records > 0) {
        Replacement replacement;
        // Counted before the add, so the entries just written lie outside the range and cannot be
        // selected.
        replacement.before = existing.records;
        replacement.names = &added;
        BatchRequest request;
        request.archivePath = archive.c_str();
        request.select = SelectReplaced;
        request.context = &replacement;
        int32_t status = DeleteSelected(request, &replaced);
        // The new entries stay in the archive even when this fails; only the exit status and the
        // message tell that older ones remain.
        if (status != 0) {
            ReportFailure(archive, "added, but cannot delete the older entries", status);
            result = kExitFailed;
        }
    }
    // Printed after a failure too, with count holding just the entries that were kept, directories
    // included.
    if (!quiet) {
        std::printf("%zu entr%s added to %s: %llu bytes stored as %llu", count, count == 1 ? "y" : "ies",
                    Printable(archive).c_str(), static_cast<unsigned long long>(sizeTotal),
                    static_cast<unsigned long long>(storedTotal));
        if (replace || update)
            std::printf("; %u older entr%s deleted", replaced, replaced == 1 ? "y" : "ies");
        if (options.skipped)
            std::printf("; %d path%s skipped", options.skipped, options.skipped == 1 ? "" : "s");
        std::printf("\n");
    }
    return result;
}

}  // namespace qvt
