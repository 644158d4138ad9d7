// qvt: the archive library's command-line tool.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "archive/block_pipeline.h"
#include "archive/qvt.h"
#include "platform/durable.h"
#include "tools/qvt/cli.h"

namespace {

struct Command {
    const char* name;
    int (*run)(qvt::Args&);
    const char* summary;
};

const Command kCommands[] = {
    {"list", qvt::RunList, "list the live entries (table, --xml, --raw or --json)"},
    {"info", qvt::RunInfo, "entry counts, live and deleted bytes, blocks, ratio per entry"},
    {"exists", qvt::RunExists, "say whether a live entry of a name exists"},
    {"deleted-size", qvt::RunDeletedSize, "print the bytes held by deleted entries"},
    {"set-texts", qvt::RunSetTexts, "rewrite the header's password and PT texts"},
    {"add", qvt::RunAdd, "add files and directories"},
    {"extract", qvt::RunExtract, "extract entries (all, names, directories, patterns)"},
    {"delete", qvt::RunDelete, "mark entries deleted (names, directories, patterns)"},
    {"compact", qvt::RunCompact, "remove deleted entries"},
    {"check", qvt::RunCheck, "check the archive's structure, optionally test and repair"},
    {"test", qvt::RunTest, "decode the entries without writing, naming those that fail"},
};

void PrintHelp() {
    std::printf("usage: qvt COMMAND ARCHIVE [ARGS...]\n       qvt --version\n\nCommands:\n");
    for (const Command& c : kCommands) std::printf("  %-13s %s\n", c.name, c.summary);
    std::printf(
        "\n'qvt COMMAND --help' describes a command; 'man qvt' describes them all.\n"
        "Long commands show a progress line on a terminal (not with -q).\n"
        "Every command takes -j N (--threads N): blocks coded on N threads\n"
        "(default: every core, or $QVT_THREADS).\n"
        "Exit status: 0 success, 1 failure, 2 wrong arguments, 3 damage, failed tests\n"
        "or refused names found.\n");
}

void PrintVersion() {
    // The tool is released with the library; the format version is the one
    // the archive header carries.
    std::printf("qvt %s\nlibqvt %s\narchive format version 1\n", QVT_VERSION_STRING, QVT_VERSION_STRING);
}

// -j N / --threads N of any command; without it every core, unless
// QVT_THREADS says otherwise. False (after a message) for a bad count.
bool TakeThreads(qvt::Args& args) {
    std::string text;
    if (args.Value("--threads", "-j", &text, "a thread count")) {
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n < 1 || n > 64) {
            std::fprintf(stderr, "qvt: -j needs a thread count from 1 to 64, not '%s'\n", text.c_str());
            return false;
        }
        SetBlockThreads(static_cast<int>(n));
    } else if (std::getenv("QVT_THREADS") == nullptr) {
        const unsigned cores = std::thread::hardware_concurrency();
        SetBlockThreads(cores == 0 ? 1 : static_cast<int>(cores > 64 ? 64 : cores));
    }
    return true;
}

// Another process holding the archive makes the library wait for it without
// a sign; past a moment, say so once, above any progress line.
constexpr uint32_t kLockWaitNoticeAfter = 300;

void SayWaitingForArchive(void*) {
    static bool said = false;
    if (said) return;
    said = true;
    char text[128];
    std::snprintf(text, sizeof text,
                  "qvt: the archive is in use by another process; waiting for it (up to %u s)\n",
                  static_cast<unsigned>((RuntimeLockWait() + 999) / 1000));
    // One write, wiping the progress line first, so that a redraw of that
    // line cannot land between the wipe and the message.
    const std::string line = qvt::Progress::Enabled() ? qvt::Progress::WipeText() + text : text;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // The coders take and give back buffers of many megabytes on several
    // threads. glibc's sliding threshold would serve them from the threads'
    // heaps after the first, and those are trimmed late: a search-level add
    // kept twice the memory it used.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        PrintHelp();
        return argc < 2 ? qvt::kExitUsage : qvt::kExitOk;
    }
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
        PrintVersion();
        return qvt::kExitOk;
    }
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[1], c.name) == 0) {
            qvt::Args args(argc, argv, 2);
            if (!TakeThreads(args)) return qvt::kExitUsage;
            RuntimeSetLockWaitNotice(SayWaitingForArchive, nullptr, kLockWaitNoticeAfter);
            return c.run(args);
        }
    }
    std::fprintf(stderr, "qvt: unknown command '%s' (see qvt --help)\n", argv[1]);
    return qvt::kExitUsage;
}
