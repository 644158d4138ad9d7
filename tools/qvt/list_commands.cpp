// qvt list, exists, deleted-size and set-texts: the read-only queries and the
// header texts.
#include <cstdio>
#include <ctime>

#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace qvt {

namespace {

std::string FormatTime(int32_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#if defined(_WIN32)
    if (gmtime_s(&parts, &t) != 0) return "?";
#else
    if (gmtime_r(&t, &parts) == nullptr) return "?";
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &parts);
    return buffer;
}

// JSON string: valid UTF-8 passes, other bytes are shown as the Latin-1
// characters of their values so that the output stays valid.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        char buffer[8];
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            bool valid = len > 0 && i + len <= n && !(len == 2 && c < 0xC2);
            for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xC0) == 0x80;
            if (valid) {
                out.append(text, i, len);
                i += len - 1;
            } else {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            }
        }
    }
    return out + "\"";
}

}  // namespace

int RunList(Args& args) {
    const bool xml = args.Flag("--xml");
    const bool json = args.Flag("--json");
    std::vector<std::string> words;
    if (args.WantsHelp()) {
        Usage("list",
              "ARCHIVE [--xml | --json]\n"
              "Lists the live entries of ARCHIVE: a table by default, the library's\n"
              "list text with --xml, JSON with --json.\n");
        return kExitOk;
    }
    if (!args.Positional(&words, "list")) return kExitUsage;
    if (words.size() != 1 || (xml && json)) {
        std::fprintf(stderr, "qvt list: expected one archive and at most one of --xml, --json\n");
        return kExitUsage;
    }
    Listing listing;
    int32_t status = ReadListing(words[0], &listing);
    if (status != 0) {
        ReportFailure(words[0], "cannot list", status);
        return kExitFailed;
    }
    if (xml) {
        std::fwrite(listing.raw.data(), 1, listing.raw.size(), stdout);
        std::printf("\n");
        return kExitOk;
    }
    if (json) {
        std::printf("{\"archive\":%s,\"etText\":%s,\"ptText\":%s,\"entries\":[", JsonString(words[0]).c_str(),
                    JsonString(listing.etText).c_str(), JsonString(listing.ptText).c_str());
        for (size_t i = 0; i < listing.entries.size(); ++i) {
            const ListedEntry& e = listing.entries[i];
            std::printf("%s{\"name\":%s,\"time\":%d,\"size\":%u,\"recordLength\":%u,\"directory\":%s}",
                        i ? "," : "", JsonString(e.name).c_str(), static_cast<int>(e.time),
                        static_cast<unsigned>(e.size), static_cast<unsigned>(e.recordLength),
                        e.directory ? "true" : "false");
        }
        std::printf("]}\n");
        return kExitOk;
    }
    std::printf("%12s %12s  %-16s  %-4s  %s\n", "size", "record", "modified (UTC)", "type", "name");
    uint64_t totalSize = 0;
    uint64_t totalRecords = 0;
    for (const ListedEntry& e : listing.entries) {
        std::printf("%12u %12u  %-16s  %-4s  %s\n", static_cast<unsigned>(e.size),
                    static_cast<unsigned>(e.recordLength), FormatTime(e.time).c_str(),
                    e.directory ? "dir" : "file", Printable(e.name).c_str());
        totalSize += e.size;
        totalRecords += e.recordLength;
    }
    std::printf("%12llu %12llu  %zu entr%s\n", static_cast<unsigned long long>(totalSize),
                static_cast<unsigned long long>(totalRecords), listing.entries.size(),
                listing.entries.size() == 1 ? "y" : "ies");
    return kExitOk;
}

int RunExists(Args& args) {
    std::vector<std::string> words;
    if (args.WantsHelp()) {
        Usage("exists",
              "ARCHIVE NAME\n"
              "Prints yes and exits 0 when ARCHIVE holds a live entry NAME; prints no and\n"
              "exits 1 otherwise (also when ARCHIVE is missing or not an archive).\n");
        return kExitOk;
    }
    if (!args.Positional(&words, "exists")) return kExitUsage;
    if (words.size() != 2) {
        std::fprintf(stderr, "qvt exists: expected ARCHIVE NAME\n");
        return kExitUsage;
    }
    int32_t found = 0;
    int32_t status = QVT_CheckFileExisted(words[0].c_str(), words[1].c_str(), &found);
    if (status != 0) {
        ReportFailure(words[0], "cannot search", status);
        return kExitFailed;
    }
    std::printf("%s\n", found ? "yes" : "no");
    return found ? kExitOk : kExitFailed;
}

int RunDeletedSize(Args& args) {
    std::vector<std::string> words;
    if (args.WantsHelp()) {
        Usage("deleted-size",
              "ARCHIVE\n"
              "Prints the payload bytes held by deleted entries (what compact would free).\n");
        return kExitOk;
    }
    if (!args.Positional(&words, "deleted-size")) return kExitUsage;
    if (words.size() != 1) {
        std::fprintf(stderr, "qvt deleted-size: expected one archive\n");
        return kExitUsage;
    }
    uint32_t size = 0;
    int32_t status = QVT_GetCumulatedDeletedSize(words[0].c_str(), &size);
    if (status != 0) {
        ReportFailure(words[0], "cannot read the header", status);
        return kExitFailed;
    }
    std::printf("%u\n", static_cast<unsigned>(size));
    return kExitOk;
}

int RunSetTexts(Args& args) {
    std::string pt;
    const bool hasPt = args.Value("--pt", nullptr, &pt);
    std::string password;
    if (args.WantsHelp()) {
        Usage("set-texts",
              "ARCHIVE [--pt TEXT] [password options]\n"
              "Rewrites the header texts: the stored (scrambled) password and the PT text.\n"
              "An empty value keeps the stored text. Entries keep the password they were\n"
              "added with. Creates an empty archive when ARCHIVE does not exist.\n");
        std::printf("%s", kPasswordHelp);
        return kExitOk;
    }
    if (!TakePassword(args, &password)) return kExitUsage;
    std::vector<std::string> words;
    if (!args.Positional(&words, "set-texts")) return kExitUsage;
    if (words.size() != 1) {
        std::fprintf(stderr, "qvt set-texts: expected one archive\n");
        return kExitUsage;
    }
    if (!hasPt) pt.clear();
    int32_t status = QVT_UpdatePassword(words[0].c_str(), pt.c_str(), password.c_str());
    if (status != 0) {
        ReportFailure(words[0], "cannot update the header texts", status);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace qvt
