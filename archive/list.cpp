// Operation 4: the list text of an archive, one line per live record:
//   <ET>..</ET><PT>..</PT><ARList><Line><FN>name</FN><TS>time</TS>
//   <OS>size</OS><CS>record length</CS><FT>0|1</FT></Line>\n ... </ARList>
// A walk that meets damage or an early end lists what it read before.
#include "archive/list.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"

namespace {
// The list buffer grows by at least this step of 2 MiB (2,097,152 bytes), so many short lines are
// appended between two reallocations.
constexpr int32_t kListGrowth = 0x200000;
constexpr uint32_t kSmallestRecord = kRecordFixedSize;
}  // namespace

// Must count exactly what EscapeXml writes, since callers size their buffers by it: "a<b&" gives 1
// + 4 + 1 + 5 = 11. A character escaped in one function has to be added to the other as well.
size_t EscapedLength(const char* text) {
    size_t length = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case '<':
            case '>':
                length += 4;
                break;
            case '&':
                length += 5;
                break;
            default:
                length += 1;
                break;
        }
    }
    return length;
}

// Has no bound of its own and relies on the caller having sized buffer with EscapedLength plus
// one. The copies below leave out the NUL, which is written once after the loop.
void EscapeXml(const char* text, char* buffer) {
    char* out = buffer;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case '<':
                std::memcpy(out, "&lt;", 4);
                out += 4;
                break;
            case '>':
                std::memcpy(out, "&gt;", 4);
                out += 4;
                break;
            case '&':
                std::memcpy(out, "&amp;", 5);
                out += 5;
                break;
            default:
                *out++ = *p;
                break;
        }
    }
    *out = '\0';
}

// Growing frees the old buffer before piece is copied, so piece must not point into the list text,
// and a pointer returned earlier may dangle after the next call.
char* AppendListText(const char* piece) {
    size_t pieceLength = std::strlen(piece);
    size_t needed = static_cast<size_t>(Operation.listLength) + pieceLength + 1;
    // Length and capacity are kept as int32_t, so a text that would not fit one, NUL included, is
    // refused before anything changes.
    if (needed > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        ArchiveError = kOutOfMemory;
        return nullptr;
    }
    if (Operation.listText == nullptr || needed > static_cast<size_t>(Operation.listCapacity)) {
        size_t growth = pieceLength > static_cast<size_t>(kListGrowth) ? pieceLength : kListGrowth;
        // With a capacity of 2,097,152, a length of 2,097,100 and a piece of 100 bytes, needed is
        // 2,097,201 and the new capacity 4,194,304.
        size_t capacity = static_cast<size_t>(Operation.listCapacity) + growth;
        // A first piece longer than the step would otherwise leave no room
        // for its NUL.
        if (capacity < needed) capacity = needed;
        // Near the int32_t limit the spare room is dropped; needed passed the check above, so the
        // cast below cannot overflow.
        if (capacity > static_cast<size_t>(std::numeric_limits<int32_t>::max())) capacity = needed;
        char* grown = static_cast<char*>(ArchiveAlloc(capacity));
        if (grown == nullptr) return nullptr;
        if (Operation.listText != nullptr)
            std::memcpy(grown, Operation.listText, static_cast<size_t>(Operation.listLength));
        grown[Operation.listLength] = '\0';
        ArchiveFree(Operation.listText);
        Operation.listText = grown;
        Operation.listCapacity = static_cast<int32_t>(capacity);
    }
    // The NUL is copied too but not counted in listLength, so the next piece overwrites it and the
    // text is terminated after each append.
    std::memcpy(Operation.listText + Operation.listLength, piece, pieceLength + 1);
    Operation.listLength += static_cast<int32_t>(pieceLength);
    return Operation.listText;
}

namespace {

// "<TAG>escaped</TAG>" appended; the buffers are sized to the text.
bool AppendTagged(const char* tag, const char* text) {
    size_t escaped = EscapedLength(text);
    // The 6 covers the five characters of "<>" and "</>" plus the NUL: for tag "ET" and an empty
    // text that is 0 + 4 + 6 = 10, the size of "<ET></ET>" with its NUL.
    size_t size = escaped + 2 * std::strlen(tag) + 6;
    char* piece = static_cast<char*>(ArchiveAlloc(size));
    if (piece == nullptr) return false;
    char* body = static_cast<char*>(ArchiveAlloc(escaped + 1));
    if (body == nullptr) {
        ArchiveFree(piece);
        return false;
    }
    EscapeXml(text, body);
    std::snprintf(piece, size, "<%s>%s</%s>", tag, body, tag);
    ArchiveFree(body);
    bool ok = AppendListText(piece) != nullptr;
    ArchiveFree(piece);
    return ok;
}

bool AppendLine(const EntryInfo& record) {
    size_t escaped = EscapedLength(record.name);
    // Fixed markup of a line is 69 bytes; four numbers of up to 11 characters.
    size_t size = escaped + 69 + 4 * 11 + 1;
    char* body = static_cast<char*>(ArchiveAlloc(escaped + 1));
    if (body == nullptr) return false;
    char* line = static_cast<char*>(ArchiveAlloc(size));
    if (line == nullptr) {
        ArchiveFree(body);
        return false;
    }
    EscapeXml(record.name, body);
    std::snprintf(line, size, "<Line><FN>%s</FN><TS>%d</TS><OS>%d</OS><CS>%d</CS><FT>%d</FT></Line>\n", body,
                  static_cast<int>(record.time), static_cast<int>(record.size),
                  static_cast<int>(record.length), record.isDirectory ? 1 : 0);
    ArchiveFree(body);
    bool ok = AppendListText(line) != nullptr;
    ArchiveFree(line);
    return ok;
}

}  // namespace

void RunListOperation(EntryInfo* info) {
    char etBuffer[kEtTextSize] = {};
    char ptBuffer[kPtTextSize] = {};
    char path[kPathBufferSize];
    Operation.password = etBuffer;
    Operation.ptText = ptBuffer;
    // The two pointers must not outlive this call: they point at our stack.
    struct Restore {
        // Runs on every return path below, the early ones included.
        ~Restore() {
            Operation.password = nullptr;
            Operation.ptText = nullptr;
        }
    } restore;

    if (!CopyArchivePath(Operation.args[0], path)) return;
    if (OpenArchive(kModeList, path, info) != 0) return;

    // A header may claim more records than the file can hold; the array is
    // sized by what can be there (each record takes at least 48 bytes).
    uint32_t count = info->count;
    int64_t length = StreamLength(CurrentArchive->input);
    if (length < 0) return;
    // The subtraction is done only for a file longer than its header; a negative difference would
    // turn into a huge unsigned count.
    uint64_t room = length > kArchiveHeaderSize
                        ? static_cast<uint64_t>(length - kArchiveHeaderSize) / kSmallestRecord
                        : 0;
    uint32_t capacity = count < room ? count : static_cast<uint32_t>(room);

    // The extra element keeps the request above zero bytes when the archive has no records.
    EntryInfo** records = static_cast<EntryInfo**>(ArchiveAlloc((capacity + 1) * sizeof(EntryInfo*)));
    EntryInfo* storage = records != nullptr
                             ? static_cast<EntryInfo*>(ArchiveAlloc((capacity + 1) * sizeof(EntryInfo)))
                             : nullptr;
    if (storage != nullptr) {
        // Slots the walk never reaches keep a null name, which the line loop uses to skip them and
        // the clean-up relies on when it frees every slot.
        std::memset(storage, 0, (capacity + 1) * sizeof(EntryInfo));
        for (uint32_t i = 0; i < capacity; ++i) records[i] = &storage[i];

        DebugLog("Before ListAllFile\r\n");
        ListAllFileLimited(records, capacity);
        // Damage and an early end are cleared so that the records read so far are listed as a
        // success; after any other error no text is built and ArchiveError stays set.
        if (ArchiveError == 0 || ArchiveError == kArchiveDamaged || ArchiveError == kUnexpectedEof) {
            ArchiveError = 0;
            DebugLog("After ListAllFile\r\n");
            // The chain stops at the first append that fails, and ok then keeps the lines and the
            // closing tag from being added.
            bool ok = AppendTagged("ET", etBuffer) && AppendTagged("PT", ptBuffer) &&
                      AppendListText("<ARList>") != nullptr;
            DebugLog("DoFile(LIST): Before loop to get list\r\n");
            for (uint32_t i = 0; ok && i < capacity; ++i) {
                if (records[i]->deleted == 0 && records[i]->name != nullptr) ok = AppendLine(*records[i]);
            }
            ok = ok && AppendListText("</ARList>") != nullptr;
            if (ok) {
                DebugLog("DoFile(LIST): before listbuff dump\r\n");
                DebugLog(Operation.listText);
                DebugLog("DoFile(LIST): after listbuff dump\r\n");
                CloseArchive(nullptr);
                if (ArchiveError == 0) DebugLog("DoFile(LIST): after CloseArchive\r\n");
            }
        }
    }
    if (storage != nullptr) {
        // The names are separate allocations, released for deleted records too, and before the
        // storage that holds their pointers.
        for (uint32_t i = 0; i < capacity; ++i) ArchiveFree(storage[i].name);
    }
    ArchiveFree(storage);
    ArchiveFree(records);
}
