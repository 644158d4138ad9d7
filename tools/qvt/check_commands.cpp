// qvt check (qvt test lives with extract: it is the same walk).
#include <cstdio>
#include <memory>

#include "archive/batch.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace qvt {

namespace {

// Walks an archive, repairs it or decodes its entries on request, and turns the outcome into a
// printed report and an exit status. RunCheck takes the options, the password and then the one
// archive name, and passes them to Check, which makes the library call. Names of entries that fail
// their test come back during that call through a global hook and a file-level pointer, so two
// Checks must not run at once. A call that fails exits with 1, a finished walk that found problems
// with 3.
const char* Plural(int n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

// Set only while the library call in Check runs, because it points at a local vector there. The
// hook's signature carries no context, so the callback has to reach the vector this way.
std::vector<std::string>* failedNames = nullptr;

// The name is built from pointer and length, so a NUL inside it does not cut it short, and
// Printable then keeps control bytes off the terminal.
void NoteFailedTest(const char* name, size_t nameLength, int32_t status) {
    if (failedNames != nullptr)
        failedNames->push_back(Printable(std::string(name, nameLength)) + ": " + DescribeStatus(status));
}

int Check(const std::string& archive, bool repair, bool test, const std::string& password, bool quiet) {
    if (!ArchiveExists(archive)) return kExitFailed;
    ArchiveWatch watch{archive};
    std::unique_ptr<Progress> progress;
    // Progress holds a pointer to watch, so watch is declared first and thus outlives it on every
    // way out.
    if (!quiet) progress = std::make_unique<Progress>("checking", ArchiveSize(archive), ArchiveProbe, &watch);
    QvtCheckResult result{};
    std::vector<std::string> failures;
    failedNames = &failures;
    CheckTestFailureHook = NoteFailedTest;
    int32_t status =
        QVT_CheckArchiveFile(archive.c_str(), repair ? 1 : 0, test ? 1 : 0, password.c_str(), &result);
    CheckTestFailureHook = nullptr;
    failedNames = nullptr;
    // Ends the display before the failure message or the report is printed.
    progress.reset();
    if (status != 0) {
        ReportFailure(archive, repair ? "cannot check and repair" : "cannot check", status);
        return kExitFailed;
    }
    // Either kind of mismatch counts as damage later on: a header count of 5 against 7 walked
    // records exits with 3 even when no stretch is damaged.
    const bool countWrong = result.headerCount != result.walkedRecords;
    std::printf("%s:\n", Printable(archive).c_str());
    std::printf("  the header counts %d %s\n", result.headerCount,
                Plural(result.headerCount, "entry", "entries"));
    std::printf("  the walk found %d %s: %d %s, %d %s (deleted ones included)\n", result.walkedRecords,
                Plural(result.walkedRecords, "record", "records"), result.fileRecords,
                Plural(result.fileRecords, "file", "files"), result.directoryRecords,
                Plural(result.directoryRecords, "directory", "directories"));
    std::printf("  damaged stretches: %d\n", result.damagedRecords);
    if (test) std::printf("  entries that failed their test: %d\n", result.testFailures);
    for (const std::string& failure : failures) std::printf("    %s\n", failure.c_str());
    const bool damage = result.damagedRecords > 0 || countWrong;
    // Test failures are kept apart from damage: with matching counts, no damaged stretch and 2
    // failed tests, the result is still 3, but neither repair message below is printed.
    if (!damage && result.testFailures == 0) {
        std::printf("  no damage found%s\n", test ? ", every entry decodes" : "");
        return kExitOk;
    }
    if (countWrong) std::printf("  the header's entry count is wrong\n");
    if (result.testFailures > 0)
        std::printf(
            "  entries that fail their test are left as they are (a wrong password fails the same way)\n");
    if (repair && damage)
        std::printf(
            "  repaired: damaged stretches are now deleted placeholders and the header count is %d;\n"
            "  'qvt compact' removes the placeholders\n",
            result.walkedRecords);
    else if (damage)
        std::printf("  run 'qvt check --repair' to make the sound entries reachable again\n");
    return kExitProblems;
}

}  // namespace

int RunCheck(Args& args) {
    const bool repair = args.Flag("--repair");
    const bool test = args.Flag("--test");
    const bool quiet = args.Flag("--quiet", "-q");
    const bool anyPassword = args.Flag("--any-password");
    if (args.WantsHelp()) {
        Usage("check",
              "ARCHIVE [--test] [--repair] [password options]\n"
              "Walks every record without trusting the header and reports what it found.\n"
              "Without --repair the archive is only read (a read-only file can be checked).\n"
              "  --test    also decode every entry (needs the entries' password)\n"
              "  --repair  cover damaged stretches with deleted placeholders, fix the header\n"
              "            count and cut off bytes behind the last record\n"
              "  -q, --quiet   no progress line\n"
              "Exits 3 when damage or a failed test was found.\n");
        std::printf("%s%s", kPasswordHelp, kAnyPasswordHelp);
        return kExitOk;
    }
    std::string password;
    // Must come before Positional, which would reject a password option still left among the
    // words.
    if (!TakePassword(args, &password)) return kExitUsage;
    std::vector<std::string> words;
    if (!args.Positional(&words, "check")) return kExitUsage;
    if (words.size() != 1) {
        std::fprintf(stderr, "qvt check: expected one archive\n");
        return kExitUsage;
    }
    if (test && ArchiveExists(words[0]) && !PasswordAccepted(words[0], password, anyPassword))
        return kExitFailed;
    return Check(words[0], repair, test, password, quiet);
}

}  // namespace qvt
