// Argument handling, messages, passwords and the list parser of qvt.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <system_error>

#include "archive/batch.h"
#include "archive/errors.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

#if defined(_WIN32)
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace qvt {

// Holds what the subcommands share: taking arguments apart, getting a password, reading a listing,
// creating temporary files and formatting sizes. Args keeps the words beside a parallel list of
// taken marks; Flag, Value and Values mark what they consume, and Positional, called last, returns
// the rest or refuses a leftover option. TakePassword builds on that and settles on one source.
// ReadListing takes two texts from the library's list and the entries from a walk over the
// records.
Args::Args(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) words_.emplace_back(argv[i]);
    taken_.assign(words_.size(), false);
    for (size_t i = 0; i < words_.size(); ++i) {
        // Words behind "--" are operands, so "-- --help" names an entry or file and does not ask
        // for help.
        if (words_[i] == "--") break;
        if (words_[i] == "--help" || words_[i] == "-h") {
            help_ = true;
            taken_[i] = true;
        }
    }
}

// Marks every occurrence, so a flag given twice does not end up as an unknown option. Short flags
// are compared whole: "-qx" is not split into "-q" and "-x".
bool Args::Flag(const char* longName, const char* shortName) {
    bool found = false;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] == "--") break;
        if (taken_[i]) continue;
        if (words_[i] == longName || (shortName != nullptr && words_[i] == shortName)) {
            taken_[i] = true;
            found = true;
        }
    }
    return found;
}

// The last occurrence wins: "--name=a --name b" gives "b". When the option is absent, *out keeps
// what the caller put there.
bool Args::Value(const char* longName, const char* shortName, std::string* out, const char* what) {
    bool found = false;
    const std::string withEquals = std::string(longName) + "=";
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] == "--") break;
        if (taken_[i]) continue;
        const std::string& w = words_[i];
        // "--name=" with nothing behind it counts as given, with an empty value. The form with "="
        // exists for the long name only.
        if (w.compare(0, withEquals.size(), withEquals) == 0) {
            *out = w.substr(withEquals.size());
            taken_[i] = true;
            found = true;
        } else if (w == longName || (shortName != nullptr && w == shortName)) {
            // The option is the last word. It does not count as found, so the caller carries on as
            // if it were absent until Positional sees missing_ and stops the command.
            if (i + 1 >= words_.size()) {
                // Said once, by Positional, before anything runs.
                missing_ = w + " needs " + what;
                taken_[i] = true;
                continue;
            }
            *out = words_[i + 1];
            // Both words are marked, or the value would turn up again as a positional word; the
            // extra step keeps it from being read as an option itself.
            taken_[i] = taken_[i + 1] = true;
            ++i;
            found = true;
        }
    }
    return found;
}

std::vector<std::string> Args::Values(const char* longName, const char* shortName) {
    std::vector<std::string> values;
    // Value keeps only the last occurrence; take them one by one.
    for (;;) {
        // Each pass takes the first occurrence not yet taken and starts over, so values come out
        // in command-line order. "-x a -x b" needs two passes that take something and a third that
        // finds nothing and returns.
        const std::string withEquals = std::string(longName) + "=";
        bool found = false;
        for (size_t i = 0; i < words_.size() && !found; ++i) {
            if (words_[i] == "--") break;
            if (taken_[i]) continue;
            const std::string& w = words_[i];
            if (w.compare(0, withEquals.size(), withEquals) == 0) {
                values.push_back(w.substr(withEquals.size()));
                taken_[i] = true;
                found = true;
            } else if (w == longName || (shortName != nullptr && w == shortName)) {
                if (i + 1 >= words_.size()) {
                    missing_ = w + " needs a pattern";
                    taken_[i] = true;
                    return values;
                }
                values.push_back(words_[i + 1]);
                taken_[i] = taken_[i + 1] = true;
                found = true;
            }
        }
        if (!found) return values;
    }
}

// Call this after all Flag, Value and Values calls, since anything they have not marked is judged
// here. Words are appended to *out, which may be partly filled when an unknown option makes it
// return false.
bool Args::Positional(std::vector<std::string>* out, const char* command) {
    if (!missing_.empty()) {
        std::fprintf(stderr, "qvt %s: %s (see qvt %s --help)\n", command, missing_.c_str(), command);
        return false;
    }
    bool afterDashes = false;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (taken_[i]) continue;
        const std::string& w = words_[i];
        // Only the first "--" is dropped; a second one is an ordinary word, as is anything after
        // it that starts with '-'.
        if (!afterDashes && w == "--") {
            afterDashes = true;
            continue;
        }
        // The size test lets a lone "-" through as a word.
        if (!afterDashes && w.size() > 1 && w[0] == '-') {
            std::fprintf(stderr, "qvt %s: unknown option '%s' (see qvt %s --help)\n", command, w.c_str(),
                         command);
            return false;
        }
        out->push_back(w);
    }
    return true;
}

std::string DescribeStatus(int32_t status) {
    // The lookup can yield null for a code it does not know, and a std::string must not be built
    // from null.
    const char* text = DescribeArchiveError(status);
    return text != nullptr ? text : "unknown error";
}

void ReportFailure(const std::string& archive, const std::string& what, int32_t status) {
    std::fprintf(stderr, "qvt: %s: %s: %s (code %d)\n", Printable(archive).c_str(), Printable(what).c_str(),
                 DescribeStatus(status).c_str(), static_cast<int>(status));
}

void Usage(const char* command, const char* text) {
    std::printf("usage: qvt %s %s", command, text);
}

const char kPasswordHelp[] =
    "  --password P        password (visible to other users: prefer the options below)\n"
    "  --ask-password      read the password from the terminal without echo (twice\n"
    "                      when adding, so that a typo cannot lock the entries)\n"
    "  --password-env VAR  take the password from environment variable VAR\n"
    "  --password-file F   take the password from the first line of file F\n"
    "                      (without these, $QVT_PASSWORD is used when set)\n";

namespace {

#if !defined(_WIN32)
// The terminal's settings while a prompt has its echo off: a signal that
// ends qvt then (Ctrl-C) must not leave the user's shell typing blind.
int promptTerminal = -1;
// Kept at file level because a signal handler receives only the signal number. PromptPassword
// fills both before it installs the handler.
termios promptSettings{};
// PromptPassword sizes its array of previous actions from this list and loops over it both to
// install and to restore, so a signal added here is covered in all three places.
const int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Uses only calls allowed inside a signal handler. Raising the signal again under its default
// action makes qvt end by that signal, so the shell sees an interruption and not a normal exit.
// The signal is blocked while the handler runs, so it takes effect on return.
void RestoreTerminalAndDie(int signal) {
    tcsetattr(promptTerminal, TCSAFLUSH, &promptSettings);
    if (write(promptTerminal, "\n", 1) < 0) {
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}
#endif

bool PromptPassword(const char* prompt, std::string* password) {
#if defined(_WIN32)
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    password->clear();
    for (;;) {
        // _getch does not echo, so no console mode has to be changed or put back here. It also
        // does no line editing, which is why backspace is handled below by dropping the last byte.
        int c = _getch();
        if (c == '\r' || c == '\n' || c == EOF) break;
        if (c == 8) {
            if (!password->empty()) password->pop_back();
            continue;
        }
        password->push_back(static_cast<char>(c));
    }
    std::fprintf(stderr, "\n");
    return true;
#else
    // Opens the terminal itself and not stdin, so the prompt still works when stdin is a pipe or a
    // file.
    int fd = open("/dev/tty", O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "qvt: --ask-password needs a terminal\n");
        return false;
    }
    termios old{};
    bool restore = tcgetattr(fd, &old) == 0;
    struct sigaction previous[sizeof kPromptSignals / sizeof kPromptSignals[0]];
    if (restore) {
        // The order matters: saved settings first, then the handlers, then echo off. A signal at
        // any point finds either the default action with echo still on, or a handler with valid
        // settings to put back.
        promptTerminal = fd;
        promptSettings = old;
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; ++i)
            sigaction(kPromptSignals[i], &action, &previous[i]);
        termios quiet = old;
        // Only the echo is cleared. The terminal keeps its line mode, so it handles backspace
        // itself and the loop below needs no editing code.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // The prompt only once the echo is off: an answer typed as soon as it
    // shows must neither appear on the screen nor be flushed with the
    // input that came before the prompt.
    if (write(fd, prompt, std::strlen(prompt)) < 0) {
    }
    password->clear();
    char c = 0;
    bool ended = false;  // a line end, not the end of input (Ctrl-D)
    // End of input and a read error both stop the loop with ended still false. Pressing Enter at
    // once sets it, so an empty password is accepted.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            ended = true;
            break;
        }
        password->push_back(c);
    }
    if (restore) {
        // Undone in reverse: echo back on while the handlers are still in place. With the handlers
        // removed first, a Ctrl-C in between would leave the echo off.
        tcsetattr(fd, TCSAFLUSH, &old);
        for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; ++i)
            sigaction(kPromptSignals[i], &previous[i], nullptr);
        promptTerminal = -1;
    }
    // The user's own Enter was not echoed, so the cursor is still on the prompt's line.
    if (write(fd, "\n", 1) < 0) {
    }
    close(fd);
    if (!ended) {
        // Taking what came before the end as the password would add entries
        // under a password nobody typed in full, or under none.
        std::fprintf(stderr, "qvt: no password read (the input ended)\n");
        return false;
    }
    return true;
#endif
}

}  // namespace

// The first source given wins, in this order: --password, --password-file, --ask-password,
// --password-env, $QVT_PASSWORD. All options are taken up front even when an earlier one decides,
// or Positional would call the others unknown.
bool TakePassword(Args& args, std::string* password, bool confirm) {
    std::string variable;
    std::string file;
    const bool fromLine = args.Value("--password", "-p", password, "a password");
    const bool ask = args.Flag("--ask-password");
    const bool fromVariable = args.Value("--password-env", nullptr, &variable, "a variable name");
    const bool fromFile = args.Value("--password-file", nullptr, &file, "a file name");
    if (fromLine) return true;
    if (fromFile) {
        FILE* f = std::fopen(file.c_str(), "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "qvt: cannot read the password file %s\n", Printable(file).c_str());
            return false;
        }
        // The first line, without its line end.
        password->clear();
        // An int, so that EOF stays distinct from a byte 0xFF in the password. A file holding
        // "abc\r\nx" gives "abc", and an empty file gives an empty password.
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n' && c != '\r')
            password->push_back(static_cast<char>(c));
        std::fclose(f);
        return true;
    }
    if (ask) {
        if (!PromptPassword("Password: ", password)) return false;
        if (!confirm) return true;
        // A typo here would make the new entries unreadable.
        std::string again;
        if (!PromptPassword("Password again: ", &again)) return false;
        if (again != *password) {
            std::fprintf(stderr, "qvt: the two passwords differ\n");
            return false;
        }
        return true;
    }
    // A variable named by the user has to exist, while the default one may be missing: then the
    // password is empty and the call still succeeds.
    if (!fromVariable) variable = "QVT_PASSWORD";
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr && fromVariable) {
        std::fprintf(stderr, "qvt: environment variable %s is not set\n", variable.c_str());
        return false;
    }
    *password = value != nullptr ? value : "";
    return true;
}

namespace {

// Works in one pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Each skip is one less than the entity's length because the loop adds the last step. Any
// other '&' is copied as it is.
std::string Unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (text.compare(i, 4, "&lt;") == 0) {
                out += '<';
                i += 3;
                continue;
            }
            if (text.compare(i, 4, "&gt;") == 0) {
                out += '>';
                i += 3;
                continue;
            }
            if (text.compare(i, 5, "&amp;") == 0) {
                out += '&';
                i += 4;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The text between <tag> and </tag> starting the search at *at.
bool Between(const std::string& text, const char* tag, size_t* at, std::string* out) {
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    // A failed search leaves both *at and *out alone, so the caller can look for its next tag from
    // the same place.
    size_t begin = text.find(open, *at);
    if (begin == std::string::npos) return false;
    // For "<ET>ab</ET>" begin becomes 4 and end 6, so the text is "ab", and *at moves to 11, just
    // behind the closing tag.
    begin += open.size();
    size_t end = text.find(close, begin);
    if (end == std::string::npos) return false;
    *out = text.substr(begin, end - begin);
    *at = end + close.size();
    return true;
}

}  // namespace

namespace {

// Serves only to collect, so it returns false for live and deleted records alike. The name is
// copied by its length, which keeps a NUL inside it.
bool CollectLive(void* context, const BatchRecord& record, std::string*) {
    if (record.deleted) return false;
    ListedEntry entry;
    entry.name.assign(record.name, record.nameLength);
    entry.time = record.time;
    entry.size = record.size;
    entry.recordLength = record.recordLength;
    entry.directory = record.directory;
    static_cast<Listing*>(context)->entries.push_back(entry);
    return false;
}

}  // namespace

// Entries are appended, so pass a fresh Listing. The archive is read twice, once for the text and
// once for the records, and a failure of either gives its status.
int32_t ReadListing(const std::string& archive, Listing* listing) {
    char* text = nullptr;
    int32_t status = QVT_ListFile(archive.c_str(), &text);
    // The text is the caller's to free and may be null. It is stored in raw before the status is
    // looked at.
    if (text != nullptr) {
        listing->raw = text;
        std::free(text);
    }
    if (status != 0) return status;
    const std::string& raw = listing->raw;
    size_t at = 0;
    std::string value;
    // Both searches share one position, so PT is looked for behind ET once ET was found. A text
    // that is missing leaves its field as it was.
    if (Between(raw, "ET", &at, &value)) listing->etText = Unescape(value);
    if (Between(raw, "PT", &at, &value)) listing->ptText = Unescape(value);
    // The entries from the records themselves: the list text cuts a name at
    // a NUL inside it.
    BatchRequest request;
    request.archivePath = archive.c_str();
    request.select = CollectLive;
    request.context = listing;
    return WalkRecords(request);
}

bool ArchiveExists(const std::string& archive) {
    // The overload with an error code reports trouble as false, where the other one would throw.
    std::error_code ec;
    if (std::filesystem::exists(archive, ec)) return true;
    std::fprintf(stderr, "qvt: %s: no such archive\n", Printable(archive).c_str());
    return false;
}

namespace {

// A fresh name in the temporary directory, or in the current one when there
// is none: on Windows a candidate for the given attempt, elsewhere the
// pattern that mkstemp and mkdtemp fill in.
#if defined(_WIN32)
std::filesystem::path TemporaryCandidate(unsigned attempt, const char* suffix) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = ".";
    // This is only a name, not yet a file. The process number separates parallel runs and the
    // attempt number separates the tries of one loop; whether the name is free is decided when the
    // caller creates it.
    return dir / ("qvt-" + std::to_string(_getpid()) + "-" + std::to_string(attempt) + "-" +
                  std::to_string(std::rand()) + suffix);
}
#else
std::vector<char> TemporaryPattern() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = ".";
    const std::string pattern = (dir / "qvt-XXXXXX").string();
    // mkstemp and mkdtemp write the final name over the X's, so they need a writable buffer ending
    // in NUL, not the string's constant text.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return buffer;
}
#endif

}  // namespace

// The file is closed again and stays on disk, so the caller has to delete it. *path is set only on
// success.
bool MakeTemporaryFile(std::string* path) {
#if defined(_WIN32)
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate = TemporaryCandidate(attempt, ".tmp").string();
        // _O_EXCL makes the open fail when the name is already there, so an existing file is never
        // taken over and the loop tries another name.
        int fd = _open(candidate.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            _close(fd);
            *path = candidate;
            return true;
        }
    }
    return false;
#else
    std::vector<char> buffer = TemporaryPattern();
    int fd = mkstemp(buffer.data());
    if (fd < 0) return false;
    close(fd);
    *path = buffer.data();
    return true;
#endif
}

bool MakeTemporaryDirectory(std::string* path) {
#if defined(_WIN32)
    // A failure that does not depend on the name, such as a directory that cannot be written, uses
    // up all 1000 attempts before false is returned.
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path candidate = TemporaryCandidate(attempt, "");
        // True only for a directory this call made.
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            *path = candidate.string();
            return true;
        }
    }
    return false;
#else
    std::vector<char> buffer = TemporaryPattern();
    // On success the buffer holds the finished name. The caller owns the directory and has to
    // remove it.
    if (mkdtemp(buffer.data()) == nullptr) return false;
    *path = buffer.data();
    return true;
#endif
}

std::string FormatBytes(uint64_t bytes) {
    // Units step by 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB". GiB is the last unit, so
    // even the largest uint64_t prints as "17179869184.00 GiB", which fits the buffer.
    char buffer[32];
    if (bytes < 1024)
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024ull * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f KiB", bytes / 1024.0);
    else if (bytes < 1024ull * 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f MiB", bytes / 1048576.0);
    else
        std::snprintf(buffer, sizeof buffer, "%.2f GiB", bytes / 1073741824.0);
    return buffer;
}

}  // namespace qvt
