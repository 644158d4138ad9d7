// Shared pieces of the qvt command-line tool: argument handling, messages,
// passwords, the parsed list and the progress display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvt {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // the operation failed
constexpr int kExitUsage = 2;     // wrong arguments
constexpr int kExitProblems = 3;  // done, but damage, failed tests or refused names were found

// A subcommand's arguments after its name: options and positional words.
class Args {
public:
    Args(int argc, char** argv, int first);
    // Takes a flag such as "--json"; true when it was given.
    bool Flag(const char* longName, const char* shortName = nullptr);
    // Takes an option with a value ("--name N", "--name=N", "-o N").
    bool Value(const char* longName, const char* shortName, std::string* out);
    // Everything not taken; fails with a message when an unknown option is left.
    bool Positional(std::vector<std::string>* out, const char* command);
    bool WantsHelp() const { return help_; }

private:
    std::vector<std::string> words_;
    std::vector<bool> taken_;
    bool help_ = false;
};

// Prints "qvt: ARCHIVE: WHAT: DESCRIPTION (code N)" to stderr.
void ReportFailure(const std::string& archive, const std::string& what, int32_t status);
std::string DescribeStatus(int32_t status);
void Usage(const char* command, const char* text);  // prints the help text of a command

// Password from --password, --ask-password, --password-env VAR or $QVT_PASSWORD.
bool TakePassword(Args& args, std::string* password);
extern const char kPasswordHelp[];

struct ListedEntry {
    std::string name;  // unescaped
    int32_t time = 0;
    uint32_t size = 0;
    uint32_t recordLength = 0;
    bool directory = false;
};
struct Listing {
    std::string raw;
    std::string etText;
    std::string ptText;
    std::vector<ListedEntry> entries;
};
// Calls QVT_ListFile and parses its text; returns the library status.
int32_t ReadListing(const std::string& archive, Listing* listing);

// A one-line progress display on a terminal (stderr); silent otherwise.
class Progress {
public:
    using Probe = uint64_t (*)(void* context);
    Progress(const char* verb, uint64_t total, Probe probe, void* context);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    static bool Enabled();

private:
    struct State;
    State* state_;
};
// Bytes read so far from an open file of this process, -1 when unknown.
int64_t ReadPositionOfOpenFile(const std::string& path);

std::string FormatBytes(uint64_t bytes);
// A name as it can be shown on a terminal: control bytes become '?'.
std::string Printable(const std::string& text);

// Subcommands.
int RunList(Args& args);
int RunExists(Args& args);
int RunDeletedSize(Args& args);
int RunSetTexts(Args& args);
int RunAdd(Args& args);
int RunExtract(Args& args);
int RunDelete(Args& args);
int RunCompact(Args& args);
int RunCheck(Args& args);
int RunTest(Args& args);

// Turns an entry name into a relative path below an extraction directory:
// separators are '/' and '\\', and names with "..", an absolute start, a
// drive letter or a ':' are refused (false, with the reason).
bool SafeRelativePath(const std::string& name, std::vector<std::string>* parts, std::string* reason);

}  // namespace qvt
