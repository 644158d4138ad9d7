// Argument handling, messages, passwords and the list parser of qvt.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/errors.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

#if defined(_WIN32)
#include <conio.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace qvt {

Args::Args(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) words_.emplace_back(argv[i]);
    taken_.assign(words_.size(), false);
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] == "--") break;
        if (words_[i] == "--help" || words_[i] == "-h") {
            help_ = true;
            taken_[i] = true;
        }
    }
}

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

bool Args::Value(const char* longName, const char* shortName, std::string* out) {
    bool found = false;
    const std::string withEquals = std::string(longName) + "=";
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] == "--") break;
        if (taken_[i]) continue;
        const std::string& w = words_[i];
        if (w.compare(0, withEquals.size(), withEquals) == 0) {
            *out = w.substr(withEquals.size());
            taken_[i] = true;
            found = true;
        } else if ((w == longName || (shortName != nullptr && w == shortName)) && i + 1 < words_.size()) {
            *out = words_[i + 1];
            taken_[i] = taken_[i + 1] = true;
            ++i;
            found = true;
        }
    }
    return found;
}

bool Args::Positional(std::vector<std::string>* out, const char* command) {
    bool afterDashes = false;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (taken_[i]) continue;
        const std::string& w = words_[i];
        if (!afterDashes && w == "--") {
            afterDashes = true;
            continue;
        }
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
    const char* text = DescribeArchiveError(status);
    return text != nullptr ? text : "unknown error";
}

void ReportFailure(const std::string& archive, const std::string& what, int32_t status) {
    std::fprintf(stderr, "qvt: %s: %s: %s (code %d)\n", archive.c_str(), what.c_str(),
                 DescribeStatus(status).c_str(), static_cast<int>(status));
}

void Usage(const char* command, const char* text) {
    std::printf("usage: qvt %s %s", command, text);
}

const char kPasswordHelp[] =
    "  --password P        password (visible to other users: prefer the two below)\n"
    "  --ask-password      read the password from the terminal without echo\n"
    "  --password-env VAR  take the password from environment variable VAR\n"
    "                      (without these, $QVT_PASSWORD is used when set)\n";

namespace {

bool PromptPassword(std::string* password) {
#if defined(_WIN32)
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    password->clear();
    for (;;) {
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
    int fd = open("/dev/tty", O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "qvt: --ask-password needs a terminal\n");
        return false;
    }
    const char prompt[] = "Password: ";
    if (write(fd, prompt, sizeof prompt - 1) < 0) {
    }
    termios old{};
    bool restore = tcgetattr(fd, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    password->clear();
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') password->push_back(c);
    if (restore) tcsetattr(fd, TCSAFLUSH, &old);
    if (write(fd, "\n", 1) < 0) {
    }
    close(fd);
    return true;
#endif
}

}  // namespace

bool TakePassword(Args& args, std::string* password) {
    std::string variable;
    const bool fromLine = args.Value("--password", "-p", password);
    const bool ask = args.Flag("--ask-password");
    const bool fromVariable = args.Value("--password-env", nullptr, &variable);
    if (fromLine) return true;
    if (ask) return PromptPassword(password);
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
    size_t begin = text.find(open, *at);
    if (begin == std::string::npos) return false;
    begin += open.size();
    size_t end = text.find(close, begin);
    if (end == std::string::npos) return false;
    *out = text.substr(begin, end - begin);
    *at = end + close.size();
    return true;
}

int64_t Number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

int32_t ReadListing(const std::string& archive, Listing* listing) {
    char* text = nullptr;
    int32_t status = QVT_ListFile(archive.c_str(), &text);
    if (text != nullptr) {
        listing->raw = text;
        std::free(text);
    }
    if (status != 0) return status;
    const std::string& raw = listing->raw;
    size_t at = 0;
    std::string value;
    if (Between(raw, "ET", &at, &value)) listing->etText = Unescape(value);
    if (Between(raw, "PT", &at, &value)) listing->ptText = Unescape(value);
    for (;;) {
        std::string line;
        if (!Between(raw, "Line", &at, &line)) break;
        ListedEntry entry;
        size_t p = 0;
        if (Between(line, "FN", &p, &value)) entry.name = Unescape(value);
        if (Between(line, "TS", &p, &value)) entry.time = static_cast<int32_t>(Number(value));
        if (Between(line, "OS", &p, &value)) entry.size = static_cast<uint32_t>(Number(value));
        if (Between(line, "CS", &p, &value)) entry.recordLength = static_cast<uint32_t>(Number(value));
        if (Between(line, "FT", &p, &value)) entry.directory = Number(value) == 1;
        listing->entries.push_back(entry);
    }
    return 0;
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string FormatBytes(uint64_t bytes) {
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
