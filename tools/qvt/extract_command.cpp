// qvt extract and qvt test: the selected live entries in one walk over the
// archive (ExtractSelected). Entry names come from the archive and may be
// hostile, so a path built from a name always stays below the target
// directory.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "archive/batch.h"
#include "archive/errors.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <utime.h>
#endif

namespace fs = std::filesystem;

namespace qvt {

#if defined(_WIN32)
// Join puts this between components. It plays no part in splitting: SafeRelativePath takes both
// slashes as separators on every platform.
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Splits an entry name into the components Join may append to the target directory, or gives the
// reason to refuse it. 'a//./b\c' becomes a, b, c. After a refusal parts may still hold the
// components found before the bad one, so use it only when the result is true. The check is purely
// textual; links on the disk are PassesLink's task.
bool SafeRelativePath(const std::string& name, std::vector<std::string>* parts, std::string* reason) {
    parts->clear();
    if (name.empty()) {
        *reason = "empty name";
        return false;
    }
    // Without this test the empty first component would be skipped below, and '/etc/x' would
    // quietly be written as 'etc/x'.
    if (name[0] == '/' || name[0] == '\\') {
        *reason = "absolute path";
        return false;
    }
    // Catches one character before the colon, as in 'C:x' or 'C:/x'. Colons elsewhere, as in
    // 'ab:c', are left to the component test below.
    if (name.size() >= 2 && name[1] == ':') {
        *reason = "drive letter";
        return false;
    }
    size_t begin = 0;
    // The last component sets end to the size and begin to one past it, which ends the loop. With
    // 'a/' begin reaches 2, equal to the size, so one more round runs and finds an empty part,
    // which is skipped.
    while (begin <= name.size()) {
        size_t end = name.find_first_of("/\\", begin);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(begin, end - begin);
        begin = end + 1;
        // Doubled or trailing separators and '.' do not change where a path leads, so they are
        // dropped instead of refused.
        if (part.empty() || part == ".") continue;
        // Refused wherever it stands, even in 'a/../b', which would stay below the target; nothing
        // is resolved here.
        if (part == "..") {
            *reason = "'..' component";
            return false;
        }
        // On Windows a colon inside a component can name an alternate data stream of a file. The
        // rule holds on all platforms, so a name is treated alike everywhere.
        if (part.find(':') != std::string::npos) {
            *reason = "':' in a component";
            return false;
        }
        parts->push_back(part);
    }
    // Names such as '.' or './' get this far without a component. Join would then return the
    // target directory itself as the destination.
    if (parts->empty()) {
        *reason = "no file name";
        return false;
    }
    return true;
}

namespace {

// An existing symbolic link on the way would lead the write out of the
// target directory.
bool PassesLink(const std::string& base, const std::vector<std::string>& parts, std::string* where) {
    // Only the components below base are tested, so a target directory that is itself a link is
    // accepted.
    fs::path at(base.empty() ? "." : base);
    for (const std::string& part : parts) {
        at /= part;
        std::error_code ec;
        // symlink_status looks at the link and does not follow it. A component that does not exist
        // yet is no link and passes. The last component is tested too, so a link standing where
        // the file should go is also refused.
        if (fs::is_symlink(fs::symlink_status(at, ec))) {
            *where = at.string();
            return true;
        }
    }
    return false;
}

// Expects parts that SafeRelativePath accepted. An empty base must not gain a separator, or the
// result would be absolute: an empty base with a and b gives 'a/b' on POSIX, and base 'out/' gets
// no second slash.
std::string Join(const std::string& base, const std::vector<std::string>& parts) {
    std::string out = base;
    for (const std::string& part : parts) {
        if (!out.empty() && out.back() != '/' && out.back() != kSeparator) out += kSeparator;
        out += part;
    }
    return out;
}

// A directory written during the walk and the time its record holds. ReportExtracted collects
// these, and RestoreDirectoryTimes applies them once nothing more is written below.
struct DirectoryTime {
    std::string path;
    int32_t time;
};

// The state of one extract or test walk, handed to the callbacks as their context.
// SelectForExtract decides on each entry and sets its destination, ReportExtracted records the
// outcome, and RunExtract or RunTest reads the counters after RunWalk returns. The atomic members
// make it impossible to copy or move, so pointers to it stay good for its lifetime.
struct ExtractRun {
    std::string archive;
    Selection* selection = nullptr;
    std::string base;       // -C, or empty for the current directory
    std::string output;     // -o: the one destination
    std::string exactName;  // -o: the name, taken as it is, not as a directory above others
    bool hasOutput = false;
    bool keepOld = false;
    bool verbose = false;
    bool testOnly = false;
    // Names the selection has taken so far in this walk, used to skip later records of the same
    // name.
    std::set<std::string> seen;
    // refused and kept count entries that SelectForExtract turned down, failed and done those that
    // ReportExtracted heard of. Skipped duplicates appear in none of them.
    int refused = 0;
    int failed = 0;
    int done = 0;
    int kept = 0;
    std::vector<std::string> failures;  // test: names with their reasons
    // In walk order, which RestoreDirectoryTimes relies on when it goes backwards.
    std::vector<DirectoryTime> directories;
    // Atomic so that the progress probes may read the two counters from another thread while the
    // callbacks add to them.
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<uint64_t> entriesDone{0};
};

// What extract and test set up alike: the selection that the operands behind
// the archive make, and the run over the archive that uses it.
struct WalkSetup {
    // run.selection points at this member, so both must live and die together. Since ExtractRun
    // cannot be copied or moved, neither can this struct, and the pointer cannot end up referring
    // to another object's selection.
    Selection selection;
    ExtractRun run;
    // words must not be empty: both words[0] and begin() + 1 need the archive name.
    // TakeWalkOperands guarantees it.
    WalkSetup(const std::vector<std::string>& words, const std::vector<std::string>& excludes, bool verbose)
        : selection(std::vector<std::string>(words.begin() + 1, words.end()), excludes) {
        run.archive = words[0];
        run.selection = &selection;
        run.verbose = verbose;
    }
};

// The password and the operands ARCHIVE [SELECTION...] of extract and test:
// kExitOk, or the status of a usage error (reported).
int TakeWalkOperands(Args& args, const char* command, std::string* password,
                     std::vector<std::string>* words) {
    if (!TakePassword(args, password, false)) return kExitUsage;
    if (!args.Positional(words, command)) return kExitUsage;
    if (words->empty()) {
        std::fprintf(stderr, "qvt %s: expected ARCHIVE [SELECTION...] (see qvt %s --help)\n", command,
                     command);
        return kExitUsage;
    }
    return kExitOk;
}

// Both refuse before reading an entry: an archive that is not there, or a
// password it was not made with.
bool ReadyToWalk(const std::string& archive, const std::string& password, bool anyPassword) {
    // The order matters: the password is only tried on an archive that was found.
    return ArchiveExists(archive) && PasswordAccepted(archive, password, anyPassword);
}

// Prints reason as it is, while the names go through Printable. A caller that puts text from the
// archive or the disk into reason has to escape it first, as is done for the link path. The count
// leads to kExitProblems at the end of RunExtract.
void Refuse(ExtractRun* run, const std::string& name, const std::string& reason) {
    std::fprintf(stderr, "qvt: %s: refused entry name '%s' (%s)\n", Printable(run->archive).c_str(),
                 Printable(name).c_str(), reason.c_str());
    ++run->refused;
}

// Decides whether the walk takes an entry, and where it goes. The tests run from the selection
// through duplicates to the path, and each refusal is reported here. True means that destination
// is filled, except in a test run, where it is left untouched because nothing is written.
bool SelectForExtract(void* context, const BatchRecord& record, std::string* destination) {
    auto* run = static_cast<ExtractRun*>(context);
    const std::string name(record.name, record.nameLength);
    // Comes before Takes, because a selection 'docs' would also take 'docs/a'. Entries turned away
    // here never reach the selection, so if only 'docs/a' exists, 'docs' is still reported as
    // unmatched.
    if (run->hasOutput && name != run->exactName) return false;
    if (!run->selection->Takes(name)) return false;
    // A search by name finds the first live record, so later ones of the same name are unreachable.
    if (!run->seen.insert(name).second) {
        std::fprintf(stderr, "qvt: %s: skipped a second entry named '%s' (only the first is reachable)\n",
                     Printable(run->archive).c_str(), Printable(name).c_str());
        return false;
    }
    // A test run needs no path, so entries whose names could not be written are still decoded.
    if (run->testOnly) return true;
    // A path passed on as a C string ends at its first NUL byte, so 'a.txt', NUL, '.jpg' would be
    // written as 'a.txt'.
    if (name.find('\0') != std::string::npos) {
        Refuse(run, name, "NUL byte in the name");
        return false;
    }
    if (run->hasOutput) {
        *destination = run->output;
    } else {
        std::vector<std::string> parts;
        std::string reason;
        if (!SafeRelativePath(name, &parts, &reason)) {
            // The hint is left out when the selection takes everything, because -o works with
            // exactly one NAME.
            Refuse(run, name, reason + (run->selection->All() ? "" : "; give a destination with -o"));
            return false;
        }
        std::string link;
        // Done for each entry just before its destination is set, because the directories on the
        // way can change while the walk writes.
        if (PassesLink(run->base, parts, &link)) {
            Refuse(run, name, "symbolic link " + Printable(link) + " on the way");
            return false;
        }
        *destination = Join(run->base, parts);
    }
    // Directory records pass even with -k: an existing directory is not replaced, and it still
    // gets its stored time.
    if (run->keepOld && !record.directory) {
        std::error_code ec;
        // Using symlink_status makes a dangling link count as existing, so -k keeps it too.
        if (fs::exists(fs::symlink_status(*destination, ec))) {
            ++run->kept;
            if (run->verbose)
                std::fprintf(stderr, "qvt: kept existing %s\n", Printable(*destination).c_str());
            return false;
        }
    }
    return true;
}

// Books the outcome of one entry. entriesDone and bytesDone grow for failed entries as well, so
// the progress line moves on past them. The whole size is added at once, when the entry is
// finished.
void ReportExtracted(void* context, const BatchRecord& record, int32_t status) {
    auto* run = static_cast<ExtractRun*>(context);
    const std::string name(record.name, record.nameLength);
    run->entriesDone.fetch_add(1);
    // A directory record's size is the directory's own, not bytes to write.
    if (!record.directory) run->bytesDone.fetch_add(record.size);
    if (status != 0) {
        ++run->failed;
        // A test run holds its failures back, so RunTest can print them below the counts. Extract
        // reports each one as it happens.
        if (run->testOnly) {
            run->failures.push_back(Printable(name) + ": " + DescribeStatus(status));
        } else {
            ReportFailure(run->archive, "cannot extract '" + Printable(name) + "'", status);
        }
        return;
    }
    ++run->done;
    if (run->verbose) {
        if (Progress::Enabled()) Progress::ClearLine();
        std::fprintf(run->hasOutput && run->output == "-" ? stderr : stdout, "%s %s\n",
                     run->testOnly ? "ok" : "extracted", Printable(name).c_str());
    }
    // The callback is not given the destination, so it is worked out again by the same steps as in
    // SelectForExtract. The two must stay in step, or the time would be set on another path.
    if (record.directory && !run->testOnly) {
        std::string path;
        std::vector<std::string> parts;
        std::string reason;
        if (run->hasOutput)
            path = run->output;
        else if (SafeRelativePath(name, &parts, &reason))
            path = Join(run->base, parts);
        if (!path.empty()) run->directories.push_back({path, record.time});
    }
}

// The context of both probes must be the ExtractRun that RunWalk hands to Progress; the cast does
// not check it.
uint64_t BytesProbe(void* context) {
    return static_cast<ExtractRun*>(context)->bytesDone.load();
}
uint64_t EntriesProbe(void* context) {
    return static_cast<ExtractRun*>(context)->entriesDone.load();
}

// Writing a directory's entries changed its time; set it again, innermost
// directories first so that setting one does not touch its parent's again.
void SetDirectoryTime(const std::string& path, int32_t time) {
#if defined(_WIN32)
    // The runtime's _utime cannot open a directory; a handle with backup
    // semantics can.
    HANDLE handle = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A directory that cannot be opened keeps its present time. Nothing is reported and the exit
    // status does not change, just as the result of utime is ignored below.
    if (handle == INVALID_HANDLE_VALUE) return;
    ULARGE_INTEGER ticks;
    // The stored time counts seconds from 1970, a FILETIME counts 100-nanosecond ticks from 1601.
    // The seconds are shifted to the earlier start and then scaled. Widening to 64 bits first
    // keeps the sum from overflowing and lets times before 1970 come out right.
    ticks.QuadPart = static_cast<uint64_t>(static_cast<int64_t>(time) + 11644473600LL) * 10000000ULL;
    FILETIME stamp;
    stamp.dwLowDateTime = ticks.LowPart;
    stamp.dwHighDateTime = ticks.HighPart;
    // The creation time is left alone; access and write time get the same value, as in the other
    // branch.
    SetFileTime(handle, nullptr, &stamp, &stamp);
    CloseHandle(handle);
#else
    utimbuf times{};
    times.actime = time;
    times.modtime = time;
    utime(path.c_str(), &times);
#endif
}

// Call it only after the walk, since each later write below a directory would change its time
// again. When the archive lists 'a' before 'a/b', going backwards sets 'a/b' first.
void RestoreDirectoryTimes(std::vector<DirectoryTime>* directories) {
    for (auto it = directories->rbegin(); it != directories->rend(); ++it)
        SetDirectoryTime(it->path, it->time);
}

// Counts and sizes of what the selection will take, for the progress line.
struct Planned {
    uint64_t entries = 0;
    // Leaves out directory sizes, as bytesDone does. If the two rules differed, the progress line
    // would not fit its total.
    uint64_t bytes = 0;
};

// Returns false when opening, reading, writing or flushing fails; bytes written before the failure
// have already gone out.
bool CopyToStdout(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) break;
        if (std::fwrite(buffer, 1, n, stdout) != n) {
            ok = false;
            break;
        }
    }
    // fread returns 0 both at the end and on an error; only ferror tells a short copy from a
    // complete one.
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    // The flush stands first so that it runs in any case. Data still in the buffer may fail only
    // here, for example on a full disk.
    return std::fflush(stdout) == 0 && ok;
}

// Walks the archive's entries for extract and test: the selected ones are
// written or decoded, with a progress line when the terminal shows one.
int32_t RunWalk(ExtractRun* run, const std::string& password, const std::string& stopFile, bool quiet) {
    Listing plan;
    const Listing* listing = nullptr;
    // A listing that cannot be read costs only the progress line. The walk below runs regardless
    // and returns its own status.
    if (!quiet && Progress::Enabled() && ReadListing(run->archive, &plan) == 0) listing = &plan;
    std::unique_ptr<Progress> progress;
    if (listing != nullptr) {
        Planned planned;
        // Counting works on a copy, so that the matches made here do not mark operands as found in
        // the selection that Unmatched is asked about later.
        Selection probe = *run->selection;
        for (const ListedEntry& e : listing->entries)
            if (probe.Takes(e.name)) {
                ++planned.entries;
                if (!e.directory) planned.bytes += e.size;
            }
        // Only the selection is applied to the totals, so entries that SelectForExtract later
        // refuses, keeps or skips are still included. The object ends when this function returns,
        // before the callers print their summaries.
        progress = std::make_unique<Progress>(run->testOnly ? "testing" : "extracting", planned.bytes,
                                              BytesProbe, run, planned.entries, EntriesProbe);
    }
    BatchRequest request;
    request.archivePath = run->archive.c_str();
    request.password = password.c_str();
    request.stopFilePath = stopFile.empty() ? nullptr : stopFile.c_str();
    request.select = SelectForExtract;
    request.report = ReportExtracted;
    request.context = run;
    return ExtractSelected(request, run->testOnly ? 1 : 0);
}

}  // namespace

int RunExtract(Args& args) {
    std::string output;
    std::string directory;
    std::string stopFile;
    const bool hasOutput = args.Value("--output", "-o", &output, "a destination");
    const bool hasDirectory = args.Value("--directory", "-C", &directory, "a directory");
    args.Value("--stop-file", nullptr, &stopFile, "a file name");
    const std::vector<std::string> excludes = args.Values("--exclude", "-x");
    const bool keepOld = args.Flag("--keep-old-files", "-k");
    const bool quiet = args.Flag("--quiet", "-q");
    const bool verbose = args.Flag("--verbose", "-v");
    const bool anyPassword = args.Flag("--any-password");
    if (args.WantsHelp()) {
        Usage("extract",
              "ARCHIVE [SELECTION...] [-C DIR] [-k] [-x PATTERN] [-v] [-q] [password options]\n"
              "       qvt extract ARCHIVE NAME -o DEST|- [password options]\n"
              "Writes the selected live entries below DIR (default: the current directory),\n"
              "each named after its entry. With no SELECTION every live entry is written.\n"
              "A SELECTION is an entry name, a directory name (with or without a trailing\n"
              "'/') for everything below it, or a shell pattern ('*.txt', 'doc?/[a-c]*';\n"
              "'*' also matches '/'), matched against the name and the directories above it.\n"
              "Names that would leave DIR (\"..\", absolute paths, drive letters, a symbolic\n"
              "link on the way) and names with a NUL byte are refused and reported;\n"
              "backslashes in names are separators. Control bytes in names are shown as \\xHH.\n"
              "  -C, --directory DIR     write below DIR (created when missing)\n"
              "  -o, --output DEST       write the one entry NAME to DEST; '-' is standard output\n"
              "  -k, --keep-old-files    never replace an existing file (it is kept and counted);\n"
              "                          without -k an existing file is replaced, as tar does\n"
              "  -x, --exclude PATTERN   leave out entries whose name, last part or a directory\n"
              "                          above matches PATTERN (may be repeated)\n"
              "  -v, --verbose           list each entry written\n"
              "  -q, --quiet             no summary and no progress line\n"
              "  --stop-file F           stop when the file F appears (it is removed)\n"
              "Directories get their stored times back after their contents are written.\n"
              "Exit status: 0 all written, 1 a failure or a name that matched nothing,\n"
              "3 names were refused.\n");
        std::printf("%s%s", kPasswordHelp, kAnyPasswordHelp);
        return kExitOk;
    }
    std::string password;
    std::vector<std::string> words;
    // A status other than zero ends the command, which relies on kExitOk being 0.
    if (int usage = TakeWalkOperands(args, "extract", &password, &words)) return usage;
    // One destination can hold one entry. A pattern could take several that would replace each
    // other, and -C would name a second place to write.
    if (hasOutput && (words.size() != 2 || HasPattern(words[1]) || hasDirectory)) {
        std::fprintf(stderr, "qvt extract: -o needs exactly one entry NAME (no pattern, no -C)\n");
        return kExitUsage;
    }
    // An empty base means the current directory, so an empty -C value, say from an unset shell
    // variable, would write there unnoticed.
    if (hasDirectory && directory.empty()) {
        std::fprintf(stderr, "qvt extract: -C needs a directory\n");
        return kExitUsage;
    }
    const std::string& archive = words[0];
    // Comes before the target directory is created, so a missing archive or a wrong password
    // leaves nothing behind.
    if (!ReadyToWalk(archive, password, anyPassword)) return kExitFailed;

    WalkSetup walk(words, excludes, verbose);
    Selection& selection = walk.selection;
    ExtractRun& run = walk.run;
    run.keepOld = keepOld;
    const bool toStdout = hasOutput && output == "-";
    if (hasDirectory) {
        std::error_code ec;
        fs::create_directories(directory, ec);
        // This test decides, not the result of create_directories: a directory that already exists
        // is fine, a file of that name is not.
        if (!fs::is_directory(directory, ec)) {
            std::fprintf(stderr, "qvt extract: cannot use %s as the target directory\n",
                         Printable(directory).c_str());
            return kExitFailed;
        }
        run.base = directory;
    }
    std::string temporaryDirectory;
    std::string temporary;
    if (hasOutput) {
        run.hasOutput = true;
        run.output = output;
        run.exactName = words[1];
        if (toStdout) {
            // The entry goes to a new name in a private directory and is copied
            // out only once it checked sound. A name that exists would make the
            // extraction a replacement, synced to the disk twice for a file that
            // is removed right after.
            if (!MakeTemporaryDirectory(&temporaryDirectory)) {
                std::fprintf(stderr, "qvt extract: cannot create a temporary file\n");
                return kExitFailed;
            }
            temporary = (fs::path(temporaryDirectory) / "entry").string();
            // From here on the walk sees only the temporary file; toStdout remembers that the user
            // asked for standard output.
            run.output = temporary;
        }
    }

    int32_t status = RunWalk(&run, password, stopFile, quiet);
    // Runs whatever the status, so directories written before a stop or an error get their times
    // back too.
    RestoreDirectoryTimes(&run.directories);

    int result = kExitOk;
    if (toStdout) {
        // Nothing is copied unless the walk succeeded and one entry was written. done cannot
        // exceed 1, as only the exact name is taken and its duplicates are skipped.
        if (status == 0 && run.done == 1 && !CopyToStdout(temporary)) {
            std::fprintf(stderr, "qvt extract: cannot write to standard output\n");
            result = kExitFailed;
        }
        std::error_code ec;
        // Stands before the returns below, so the temporary directory is also removed when the
        // walk was stopped.
        fs::remove_all(temporaryDirectory, ec);
    }
    // Returns before the unmatched names are listed, as entries the stopped walk did not reach
    // would be called missing.
    if (status == kAddCancelled) {
        std::fprintf(stderr, "qvt: %s: extraction stopped by the stop file after %d entries\n",
                     Printable(archive).c_str(), run.done);
        return kExitFailed;
    }
    if (status != 0) {
        ReportFailure(archive, "cannot read the entries", status);
        result = kExitFailed;
    }
    for (const std::string& name : selection.Unmatched()) {
        std::fprintf(stderr, "qvt: %s: no live entry named '%s'\n", Printable(archive).c_str(),
                     Printable(name).c_str());
        result = kExitFailed;
    }
    // With '-o -' the summary would end up among the entry's bytes.
    if (!quiet && !toStdout) {
        std::printf("%d extracted, %d refused, %d failed", run.done, run.refused, run.failed);
        if (run.kept) std::printf(", %d kept", run.kept);
        std::printf("\n");
    }
    // A failure outranks a refusal: one refused entry alone gives kExitProblems, with a failed one
    // beside it the result is kExitFailed. Kept files do not change the status.
    if (run.failed) result = kExitFailed;
    if (result == kExitOk && run.refused) result = kExitProblems;
    return result;
}

int RunTest(Args& args) {
    const std::vector<std::string> excludes = args.Values("--exclude", "-x");
    const bool quiet = args.Flag("--quiet", "-q");
    const bool verbose = args.Flag("--verbose", "-v");
    const bool anyPassword = args.Flag("--any-password");
    if (args.WantsHelp()) {
        Usage("test",
              "ARCHIVE [SELECTION...] [-x PATTERN] [-v] [-q] [password options]\n"
              "Decodes the selected live entries (default: all) without writing anything and\n"
              "names each one that fails. Opens the archive for reading only.\n"
              "  -x, --exclude PATTERN   leave out entries whose name, last part or a directory\n"
              "                          above matches PATTERN (may be repeated)\n"
              "  -v, --verbose           list each entry that decodes\n"
              "  -q, --quiet             no progress line, no closing line\n"
              "Exits 3 when an entry fails or the walk meets damage.\n");
        std::printf("%s%s", kPasswordHelp, kAnyPasswordHelp);
        return kExitOk;
    }
    std::string password;
    std::vector<std::string> words;
    if (int usage = TakeWalkOperands(args, "test", &password, &words)) return usage;
    const std::string& archive = words[0];
    if (!ReadyToWalk(archive, password, anyPassword)) return kExitFailed;
    WalkSetup walk(words, excludes, verbose);
    Selection& selection = walk.selection;
    ExtractRun& run = walk.run;
    run.testOnly = true;
    int32_t status = RunWalk(&run, password, std::string(), quiet);
    // An error before the first entry was finished, other than damage, means that nothing could be
    // tested, so there is no report. kUnexpectedEof goes on to the report even with no entry
    // tested and ends in kExitProblems, while kArchiveDamaged with none is caught by the next
    // test.
    if (status != 0 && run.done + run.failed == 0 && status != kArchiveDamaged && status != kUnexpectedEof) {
        ReportFailure(archive, "cannot test", status);
        return kExitFailed;
    }
    if (status == kArchiveDamaged && run.done + run.failed == 0) {
        // The header itself is not an archive's.
        ReportFailure(archive, "cannot test", status);
        return kExitFailed;
    }
    std::printf("%s:\n", Printable(archive).c_str());
    std::printf("  entries tested: %d\n", run.done + run.failed);
    std::printf("  entries that failed their test: %d\n", run.failed);
    for (const std::string& failure : run.failures) std::printf("    %s\n", failure.c_str());
    int result = run.failed ? kExitProblems : kExitOk;
    if (status != 0) {
        std::printf("  the walk stopped early: %s (run 'qvt check')\n", DescribeStatus(status).c_str());
        result = kExitProblems;
    }
    for (const std::string& name : selection.Unmatched()) {
        std::fprintf(stderr, "qvt: %s: no live entry named '%s'\n", Printable(archive).c_str(),
                     Printable(name).c_str());
        // Only replaces kExitOk, so a failed entry or an early stop keeps kExitProblems. Extract
        // ranks the two the other way round.
        if (result == kExitOk) result = kExitFailed;
    }
    // An unmatched name also suppresses this line. --quiet drops this line but not the counts
    // above.
    if (result == kExitOk && !quiet) std::printf("  every entry decodes\n");
    return result;
}

}  // namespace qvt
