// qvt: the archive library's command-line tool.
#include <cstdio>
#include <cstring>

#include "tools/qvt/cli.h"

namespace {

struct Command {
    const char* name;
    int (*run)(qvt::Args&);
    const char* summary;
};

const Command kCommands[] = {
    {"list", qvt::RunList, "list the live entries (table, --xml or --json)"},
    {"exists", qvt::RunExists, "say whether a live entry of a name exists"},
    {"deleted-size", qvt::RunDeletedSize, "print the bytes held by deleted entries"},
    {"set-texts", qvt::RunSetTexts, "rewrite the header's password and PT texts"},
    {"add", qvt::RunAdd, "add files and directories"},
    {"extract", qvt::RunExtract, "extract one entry, or all of them below a directory"},
    {"delete", qvt::RunDelete, "mark entries deleted"},
    {"compact", qvt::RunCompact, "remove deleted entries"},
    {"check", qvt::RunCheck, "check the archive's structure, optionally test and repair"},
    {"test", qvt::RunTest, "decode every entry without writing"},
};

void PrintHelp() {
    std::printf("usage: qvt COMMAND ARCHIVE [ARGS...]\n\nCommands:\n");
    for (const Command& c : kCommands) std::printf("  %-13s %s\n", c.name, c.summary);
    std::printf(
        "\n'qvt COMMAND --help' describes a command. Exit status: 0 success, 1 failure,\n"
        "2 wrong arguments, 3 damage, failed tests or refused names found.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        PrintHelp();
        return argc < 2 ? qvt::kExitUsage : qvt::kExitOk;
    }
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[1], c.name) == 0) {
            qvt::Args args(argc, argv, 2);
            return c.run(args);
        }
    }
    std::fprintf(stderr, "qvt: unknown command '%s' (see qvt --help)\n", argv[1]);
    return qvt::kExitUsage;
}
