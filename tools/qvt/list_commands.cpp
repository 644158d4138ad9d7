// qvt list, exists, deleted-size and set-texts: the read-only queries and the
// header texts.
#include <cstdio>
#include <ctime>

#include <filesystem>
#include <system_error>

#include "archive/batch.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace qvt {

namespace {

// Formats seconds since 1970 as UTC, so 0 gives '1970-01-01 00:00'. Those 16 characters fill the
// time column of RunList's table. A time that cannot be converted becomes '?' instead of failing
// the listing.
std::string FormatTime(int32_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#if defined(_WIN32)
    // The two functions take their arguments in opposite order and signal failure differently:
    // gmtime_s by a nonzero result, gmtime_r by a null pointer.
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
    // Read as unsigned: with a signed char, bytes from 0x80 up would be negative, pass the test
    // for control characters and print with too many hex digits.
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
            // The lead byte gives the length of the sequence: 0xC3 gives 2, 0xE2 gives 3, 0xF0
            // gives 4. A continuation byte such as 0x80 cannot start a character and gives 0,
            // which counts as invalid.
            size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            // The length is checked against the end of the text first, so a sequence cut off there
            // is not read past it. 0xC0 and 0xC1 are turned down because they could only encode
            // ASCII in two bytes.
            bool valid = len > 0 && i + len <= n && !(len == 2 && c < 0xC2);
            // Each following byte must have the form 10xxxxxx; the loop stops at the first that
            // does not.
            for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xC0) == 0x80;
            if (valid) {
                out.append(text, i, len);
                // The loop's own ++i adds the last step. A character of 3 bytes at index 5 moves i
                // to 7 here, and the next round starts at 8.
                i += len - 1;
            } else {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            }
        }
    }
    return out + "\"";
}

// XML character data: the markup characters as entities; control bytes and
// bytes that are not UTF-8 (which XML cannot carry at all) as \xHH text.
std::string XmlText(const std::string& text) {
    std::string out;
    // Printable runs first, so the entities are added to text that is already escaped and are not
    // altered afterwards. The double quote is replaced as well, because RunList also puts this
    // text into an attribute in double quotes.
    for (char c : Printable(text)) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

}  // namespace

int RunList(Args& args) {
    const bool xml = args.Flag("--xml");
    const bool raw = args.Flag("--raw");
    const bool json = args.Flag("--json");
    std::vector<std::string> words;
    if (args.WantsHelp()) {
        Usage("list",
              "ARCHIVE [--xml | --raw | --json]\n"
              "Lists the live entries of ARCHIVE: a table by default, or\n"
              "  --xml   an XML document: the library's list text inside one <List> root\n"
              "          element, names with control bytes shown as \\xHH\n"
              "  --raw   the library's list text exactly as it returns it\n"
              "  --json  JSON\n");
        return kExitOk;
    }
    if (!args.Positional(&words, "list")) return kExitUsage;
    // Adding the three flags as integers allows none or one of them; two would ask for two formats
    // in one output.
    if (words.size() != 1 || int(xml) + int(raw) + int(json) > 1) {
        std::fprintf(stderr, "qvt list: expected one archive and at most one of --xml, --raw, --json\n");
        return kExitUsage;
    }
    Listing listing;
    // One reading serves all four formats, and a failure is reported before anything is printed,
    // so no half document reaches standard output.
    int32_t status = ReadListing(words[0], &listing);
    if (status != 0) {
        ReportFailure(words[0], "cannot list", status);
        return kExitFailed;
    }
    if (raw) {
        // Written by length, so a NUL byte in the text does not end the output early.
        std::fwrite(listing.raw.data(), 1, listing.raw.size(), stdout);
        std::printf("\n");
        return kExitOk;
    }
    if (xml) {
        std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<List archive=\"%s\">\n",
                    XmlText(words[0]).c_str());
        std::printf("<ET>%s</ET><PT>%s</PT><ARList>", XmlText(listing.etText).c_str(),
                    XmlText(listing.ptText).c_str());
        // Times leave as plain stored seconds here and in the JSON form; only the table turns them
        // into dates.
        for (const ListedEntry& e : listing.entries)
            std::printf("<Line><FN>%s</FN><TS>%d</TS><OS>%u</OS><CS>%u</CS><FT>%d</FT></Line>\n",
                        XmlText(e.name).c_str(), static_cast<int>(e.time), static_cast<unsigned>(e.size),
                        static_cast<unsigned>(e.recordLength), e.directory ? 1 : 0);
        std::printf("</ARList>\n</List>\n");
        return kExitOk;
    }
    if (json) {
        // Whether a password text is there, not the text: it is the password,
        // reversibly scrambled (--raw keeps the library's text as it is).
        std::printf("{\"archive\":%s,\"passwordText\":%s,\"ptText\":%s,\"entries\":[",
                    JsonString(words[0]).c_str(), listing.etText.empty() ? "false" : "true",
                    JsonString(listing.ptText).c_str());
        // Counts by index because the comma goes before each entry except the first, which keeps
        // an empty list and the last entry valid JSON.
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
    // The widths must match those of the row format below, or the headings no longer stand over
    // their columns.
    std::printf("%12s %12s  %-16s  %-4s  %s\n", "size", "record", "modified (UTC)", "type", "name");
    // The sums are 64 bits wide because the single sizes can already fill 32: two entries of
    // 3000000000 bytes make 6000000000, beyond the 4294967295 a 32-bit sum can hold.
    uint64_t totalSize = 0;
    uint64_t totalRecords = 0;
    for (const ListedEntry& e : listing.entries) {
        std::printf("%12u %12u  %-16s  %-4s  %s\n", static_cast<unsigned>(e.size),
                    static_cast<unsigned>(e.recordLength), FormatTime(e.time).c_str(),
                    e.directory ? "dir" : "file", Printable(e.name).c_str());
        // Directory records are included in this total, while RunInfo leaves their sizes out, so
        // the two commands can show different sums for one archive.
        totalSize += e.size;
        totalRecords += e.recordLength;
    }
    std::printf("%12llu %12llu  %zu entr%s\n", static_cast<unsigned long long>(totalSize),
                static_cast<unsigned long long>(totalRecords), listing.entries.size(),
                listing.entries.size() == 1 ? "y" : "ies");
    // Tells only whether the text is there, for the same reason as in the JSON form.
    std::printf("password text: %s\n", listing.etText.empty() ? "not set" : "set");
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
    // Two results come back: status says whether the search could be made, found what it gave. A
    // failed search and the answer 'no' share the exit status, but only an answer prints yes or
    // no.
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
    // The same header figure that RunCompact reads before it compacts and that RunInfo shows
    // beside its own sum.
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
              "An empty value keeps the stored text. PT holds at most 20 bytes, the password\n"
              "text at most 36; longer ones are refused. Entries keep the password they were\n"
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
    // The header keeps the scrambled form of at most this many bytes of each
    // text (scrambling runs from the last byte, so a longer text would lose
    // its start without a word).
    constexpr size_t kLongestPt = 20;
    constexpr size_t kLongestPassword = 36;
    // Both limits are tested before the archive is touched, so a text that is too long neither
    // changes nor creates one. size() counts bytes, not characters: 20 ASCII letters pass, while
    // 11 letters of two UTF-8 bytes each make 22 and are refused.
    if (pt.size() > kLongestPt) {
        std::fprintf(stderr, "qvt set-texts: --pt text is %zu bytes; the header holds at most %zu\n",
                     pt.size(), kLongestPt);
        return kExitUsage;
    }
    if (password.size() > kLongestPassword) {
        std::fprintf(stderr, "qvt set-texts: the password text is %zu bytes; the header holds at most %zu\n",
                     password.size(), kLongestPassword);
        return kExitUsage;
    }
    // The PT text goes before the password. Both are plain C strings, so the compiler would not
    // notice if they were swapped.
    int32_t status = QVT_UpdatePassword(words[0].c_str(), pt.c_str(), password.c_str());
    if (status != 0) {
        ReportFailure(words[0], "cannot update the header texts", status);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace qvt

namespace qvt {

namespace {

// What RunInfo keeps of a BatchRecord after the walk. The name is copied into a string of its own,
// because the record gives only a pointer and a length to the callback.
struct InfoRecord {
    std::string name;
    uint32_t size;
    uint32_t stored;
    uint16_t blocks;
    bool directory;
    bool deleted;
};

// A select callback used only to look: it stores each record it is offered and returns false, so
// the walk takes none. Deleted records are kept with their flag for RunInfo to sort out. The
// values are listed in the order of InfoRecord's fields; size and stored have the same type, so
// swapping them would compile and spoil the figures.
bool CollectInfo(void* context, const BatchRecord& record, std::string*) {
    static_cast<std::vector<InfoRecord>*>(context)->push_back(
        {std::string(record.name, record.nameLength), record.size, record.storedSize, record.blockCount,
         record.directory, record.deleted});
    return false;
}

// Stored bytes as a share of the size, so smaller is better packed: 250 of 1000 gives '25.0%'. The
// value can exceed 100% when the stored form is larger. A size of zero gives '-' instead of a
// division by zero.
std::string Ratio(uint64_t stored, uint64_t size) {
    if (size == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f%%",
                  100.0 * static_cast<double>(stored) / static_cast<double>(size));
    return buffer;
}

}  // namespace

int RunInfo(Args& args) {
    const bool brief = args.Flag("--brief", "-b");
    if (args.WantsHelp()) {
        Usage("info",
              "ARCHIVE [--brief]\n"
              "Prints the entry counts (live files and directories, deleted records), the\n"
              "live and deleted bytes, block statistics, whether the header holds a password\n"
              "text and a PT text, and per live entry its size, stored bytes, ratio (stored\n"
              "bytes over size) and blocks. --brief leaves out the per-entry table.\n");
        return kExitOk;
    }
    std::vector<std::string> words;
    if (!args.Positional(&words, "info")) return kExitUsage;
    if (words.size() != 1) {
        std::fprintf(stderr, "qvt info: expected one archive\n");
        return kExitUsage;
    }
    const std::string& archive = words[0];
    if (!ArchiveExists(archive)) return kExitFailed;
    Listing listing;
    // The archive is gone through twice: the listing supplies the header texts, and the record
    // walk supplies blocks, stored sizes and deleted records.
    int32_t status = ReadListing(archive, &listing);
    std::vector<InfoRecord> records;
    // The walk starts only after a good listing, so status holds the first failure and a single
    // branch below reports either one.
    if (status == 0) {
        BatchRequest request;
        request.archivePath = archive.c_str();
        request.select = CollectInfo;
        // CollectInfo casts this pointer back to the vector, so both sides must agree on its type.
        request.context = &records;
        status = WalkRecords(request);
    }
    if (status != 0) {
        ReportFailure(archive, "cannot read the entries", status);
        return kExitFailed;
    }
    uint32_t deletedSize = 0;
    // The header's own figure, printed next to the sum counted from the records so that a reader
    // can compare the two.
    QVT_GetCumulatedDeletedSize(archive.c_str(), &deletedSize);
    uint64_t files = 0, directories = 0, deleted = 0, liveSize = 0, liveStored = 0, deletedStored = 0;
    uint64_t blocks = 0, mostBlocks = 0;
    for (const InfoRecord& r : records) {
        // A deleted record counts only here; the continue keeps it out of the live totals and the
        // block statistics.
        if (r.deleted) {
            ++deleted;
            deletedStored += r.stored;
            continue;
        }
        (r.directory ? directories : files) += 1;
        // A directory record's size is the directory's own, not content.
        if (!r.directory) liveSize += r.size;
        liveStored += r.stored;
        blocks += r.blocks;
        if (r.blocks > mostBlocks) mostBlocks = r.blocks;
    }
    std::error_code ec;
    // The form with an error code does not throw; a size that cannot be read is shown as 0 and the
    // report goes on.
    const auto fileSize = std::filesystem::file_size(archive, ec);
    std::printf("archive:          %s (%llu bytes, format version 1)\n", Printable(archive).c_str(),
                static_cast<unsigned long long>(ec ? 0 : fileSize));
    std::printf("entries:          %llu live (%llu file%s, %llu director%s), %llu deleted\n",
                static_cast<unsigned long long>(files + directories), static_cast<unsigned long long>(files),
                files == 1 ? "" : "s", static_cast<unsigned long long>(directories),
                directories == 1 ? "y" : "ies", static_cast<unsigned long long>(deleted));
    std::printf("live bytes:       %llu, stored as %llu (%s)\n", static_cast<unsigned long long>(liveSize),
                static_cast<unsigned long long>(liveStored), Ratio(liveStored, liveSize).c_str());
    std::printf("deleted bytes:    %llu stored (header: %u; 'qvt compact' frees them)\n",
                static_cast<unsigned long long>(deletedStored), static_cast<unsigned>(deletedSize));
    // With no live block the average is given as 0.0 instead of dividing by zero; 3000 stored
    // bytes in 3 blocks give 1000.0.
    std::printf(
        "blocks:           %llu in live files, at most %llu in one, %.1f stored bytes each on average\n",
        static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(mostBlocks),
        blocks ? static_cast<double>(liveStored) / static_cast<double>(blocks) : 0.0);
    std::printf("password text:    %s\n", listing.etText.empty() ? "not set" : "set");
    std::printf("PT text:          %s\n", listing.ptText.empty() ? "not set" : "set");
    if (brief) return kExitOk;
    std::printf("\n%12s %12s %8s %6s  %s\n", "size", "stored", "ratio", "blocks", "name");
    for (const InfoRecord& r : records) {
        // Deleted records were needed for the counts above, but the table shows live entries only.
        if (r.deleted) continue;
        // A directory shows '-' for its ratio, since its size is not content, and a slash after
        // its name sets it apart from a file.
        std::printf("%12u %12u %8s %6u  %s%s\n", static_cast<unsigned>(r.size),
                    static_cast<unsigned>(r.stored), r.directory ? "-" : Ratio(r.stored, r.size).c_str(),
                    static_cast<unsigned>(r.blocks), Printable(r.name).c_str(), r.directory ? "/" : "");
    }
    return kExitOk;
}

}  // namespace qvt
