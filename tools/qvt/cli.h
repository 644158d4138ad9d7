// Shared pieces of the qvt command-line tool: argument handling, messages,
// passwords, the parsed list and the progress display.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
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
    // "what" names the value in the message when it is missing ("a directory").
    bool Value(const char* longName, const char* shortName, std::string* out, const char* what = "a value");
    // Every value of an option that may be given more than once.
    std::vector<std::string> Values(const char* longName, const char* shortName);
    // Everything not taken; fails with a message when an unknown option is left.
    bool Positional(std::vector<std::string>* out, const char* command);
    bool WantsHelp() const { return help_; }

private:
    std::vector<std::string> words_;
    std::vector<bool> taken_;
    bool help_ = false;
    std::string missing_;
};

// Prints "qvt: ARCHIVE: WHAT: DESCRIPTION (code N)" to stderr.
void ReportFailure(const std::string& archive, const std::string& what, int32_t status);
std::string DescribeStatus(int32_t status);
void Usage(const char* command, const char* text);  // prints the help text of a command

// Password from --password, --password-file F, --ask-password (asked twice
// with confirm), --password-env VAR or $QVT_PASSWORD.
bool TakePassword(Args& args, std::string* password, bool confirm = false);
extern const char kPasswordHelp[];

// Whether the password is the one recorded (scrambled) in the archive's
// header; kUnknown when the header cannot be read or its text is no
// password's scrambled form (damage). PasswordAccepted prints
// why a password is refused; anyPassword accepts any.
enum class PasswordFit { kMatches, kDiffers, kUnknown };
PasswordFit PasswordFitsArchive(const std::string& archive, const std::string& password);
bool PasswordAccepted(const std::string& archive, const std::string& password, bool anyPassword);
extern const char kAnyPasswordHelp[];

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
// Prints "qvt: ARCHIVE: no such archive" and returns false when it does not exist.
bool ArchiveExists(const std::string& archive);
// Creates an empty file of a fresh name in the temporary directory.
bool MakeTemporaryFile(std::string* path);
// Creates an empty directory of a fresh name in the temporary directory,
// open to its owner only.
bool MakeTemporaryDirectory(std::string* path);

// Calls QVT_ListFile and parses its text; returns the library status.
int32_t ReadListing(const std::string& archive, Listing* listing);

// A one-line progress display on a terminal (stderr); silent otherwise.
class Progress {
public:
    using Probe = uint64_t (*)(void* context);
    // With entryProbe, the line also counts entries (done / entryTotal), and
    // many small entries are reason enough to show it.
    Progress(const char* verb, uint64_t total, Probe probe, void* context, uint64_t entryTotal = 0,
             Probe entryProbe = nullptr);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    static bool Enabled();
    // Wipes the line a progress line stands on, for a message printed
    // between two redraws.
    static void ClearLine();
    // What ClearLine writes, for a caller that writes it with its own text in one call.
    static std::string WipeText();

private:
    struct State;
    State* state_;
};
// Bytes read so far from an open file of this process, -1 when unknown.
int64_t ReadPositionOfOpenFile(const std::string& path);
// A probe for commands that read the archive from start to end (check,
// compact): how far this process has read it.
struct ArchiveWatch {
    std::string path;
};
uint64_t ArchiveProbe(void* context);
uint64_t ArchiveSize(const std::string& path);

std::string FormatBytes(uint64_t bytes);
// A name as it can be shown on a terminal: control bytes, C1 controls and
// bytes that are not UTF-8 become \xHH.
std::string Printable(const std::string& text);

// Shell-style patterns: '*' (any bytes, separators too), '?', [set].
bool HasPattern(const std::string& text);
bool PatternMatches(const std::string& pattern, const std::string& text);
// Whether a pattern matches the name, its last part or a directory above it.
bool Excluded(const std::vector<std::string>& patterns, const std::string& name);

// The entries that operands select: an exact name, a directory name (with or
// without a trailing separator) for everything below it, or a pattern
// matched against the name and the directories above it. No operands select
// everything. Exclusions win.
class Selection {
public:
    Selection(const std::vector<std::string>& operands, const std::vector<std::string>& excludes);
    bool Takes(const std::string& name);
    // Operands that selected nothing so far.
    std::vector<std::string> Unmatched() const;
    bool All() const { return operands_.empty(); }

private:
    std::vector<std::string> operands_;
    std::vector<std::string> excludes_;
    std::vector<bool> matched_;
    std::unordered_multimap<std::string, size_t> plain_;  // names with '/' separators
    std::vector<size_t> patterns_;
};

// Subcommands.
int RunList(Args& args);
int RunInfo(Args& args);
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
