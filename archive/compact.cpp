// Operation 8: removes deleted records by moving the live ones that follow
// the first deleted record down over them, in place, with one large buffer;
// the close then writes the new count and cuts the file.
//
// Positions: w is where the next live record goes, r the start of the next
// record to look at. [125, w) always holds the compacted records and
// [r, end) the untouched rest, so after a failure the archive can be made
// consistent again by covering [w, r) with one deleted record.
#include <cstring>

#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"
#include "platform/runtime.h"

namespace {

constexpr uint32_t kRecordFixedSize = 48;
const char kFillerName[] = "-XX-";

struct Move {
    int64_t from;
    int64_t to;
    uint32_t length;
    uint32_t done;
    size_t pending;  // bytes read into the buffer and not yet written
};

// Copies the rest of a move in chunks. Each chunk is read before the area it
// lands on is written, and since to < from a write never reaches bytes not
// yet read. Resumable: after a failure the same call goes on where it stopped.
bool ContinueMove(Move& move, uint8_t* buffer, size_t bufferSize) {
    FILE* stream = CurrentArchive->input;
    while (move.done < move.length) {
        if (move.pending == 0) {
            size_t chunk = move.length - move.done;
            if (chunk > bufferSize) chunk = bufferSize;
            if (RuntimeSeek(stream, move.from + move.done, SEEK_SET) != 0) {
                ArchiveError = kSeekReadFailed;
                return false;
            }
            size_t got = RuntimeRead(buffer, chunk, stream);
            if (RuntimeHasError(stream)) {
                ArchiveError = StreamErrno();
                return false;
            }
            if (got == 0) {
                ArchiveError = kUnexpectedEof;
                return false;
            }
            move.pending = got;
        }
        if (RuntimeSeek(stream, move.to + move.done, SEEK_SET) != 0) {
            ArchiveError = kSeekReadFailed;
            return false;
        }
        if (RuntimeWrite(buffer, move.pending, stream) != move.pending || RuntimeHasError(stream)) {
            ArchiveError = StreamErrno();
            return false;
        }
        move.done += static_cast<uint32_t>(move.pending);
        move.pending = 0;
    }
    return true;
}

// Writes one deleted record over [start, end); false when it cannot.
bool CoverWithDeletedRecord(int64_t start, int64_t end) {
    ArchiveContext* ctx = CurrentArchive;
    int64_t gap = end - start;
    const char* name = gap >= static_cast<int64_t>(kRecordFixedSize + 4) ? kFillerName : "";
    uint32_t header = kRecordFixedSize + static_cast<uint32_t>(std::strlen(name));
    if (gap < static_cast<int64_t>(header)) return false;
    char* copy = static_cast<char*>(ArchiveAlloc(std::strlen(name) + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, name, std::strlen(name) + 1);
    ArchiveFree(ctx->entryName);
    ctx->entryName = copy;
    ctx->entryTime = 0;
    ctx->entryMode = 0;
    ctx->fileSize = 0;
    ctx->blockCount = 0;
    ctx->deletedFlag = 1;
    ctx->storedSize = static_cast<uint32_t>(gap - header);
    if (RuntimeSeek(ctx->output, start, SEEK_SET) != 0) return false;
    WriteEntryHeader(1);
    if (ArchiveError != 0) return false;
    ctx->entryCount += 1;
    ctx->deletedSize += ctx->storedSize;
    return true;
}

// After a failed compaction deleted records may remain: the close must keep
// counting them instead of writing a deleted size of 0.
void KeepDeletedSizeAfterFailure() {
    if (ArchiveError != 0) CurrentArchive->openMode = kModeDelete;
}

uint32_t SaturatingSub(uint32_t a, uint32_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

void PackArchive(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    uint8_t* buffer = static_cast<uint8_t*>(ArchiveAlloc(Operation.copyBufferSize));
    if (buffer == nullptr) {
        Operation.copyBufferSize = kCopyBufferSmall;
        ArchiveError = 0;
        buffer = static_cast<uint8_t*>(ArchiveAlloc(Operation.copyBufferSize));
        if (buffer == nullptr) {
            KeepDeletedSizeAfterFailure();
            return;
        }
    }
    const size_t bufferSize = Operation.copyBufferSize;

    // Only the counted records are walked: bytes behind the last one (an
    // interrupted add) are not records, and the close cuts them off.
    uint32_t remaining = ctx->entryCount - LastFoundIndex();
    int64_t w = RuntimeTell(ctx->input);
    if (w < 0) {
        ArchiveError = StreamErrno();
        ArchiveFree(buffer);
        KeepDeletedSizeAfterFailure();
        return;
    }
    SkipEntry(info);
    if (ArchiveError != 0) {
        ArchiveFree(buffer);
        KeepDeletedSizeAfterFailure();
        return;
    }
    uint32_t removedCount = 1;
    uint32_t removedSize = ctx->storedSize;
    ctx->entryCount -= 1;
    ctx->deletedSize = SaturatingSub(ctx->deletedSize, ctx->storedSize);
    remaining -= 1;
    int64_t r = w + info->length;
    bool movedAny = false;
    Move move{};
    bool moving = false;

    while (remaining > 0) {
        if (RuntimeSeek(ctx->input, r, SEEK_SET) != 0) {
            ArchiveError = kSeekReadFailed;
            break;
        }
        SkipEntry(info);
        if (ArchiveError != 0) break;
        uint32_t length = info->length;
        if (info->deleted) {
            ctx->entryCount -= 1;
            ctx->deletedSize = SaturatingSub(ctx->deletedSize, ctx->storedSize);
            removedCount += 1;
            removedSize += ctx->storedSize;
            remaining -= 1;
            r += length;
            continue;
        }
        move = Move{r, w, length, 0, 0};
        moving = true;
        movedAny = true;
        if (!ContinueMove(move, buffer, bufferSize)) break;
        moving = false;
        w += length;
        r += length;
        remaining -= 1;
    }

    if (ArchiveError != 0) {
        // Leave a consistent archive behind and still report the failure.
        const int32_t failure = ArchiveError;
        RuntimeClearError(ctx->input);
        ArchiveError = 0;
        bool consistent = true;
        if (moving) {
            consistent = ContinueMove(move, buffer, bufferSize);
            if (consistent) {
                w += move.length;
                r += move.length;
            }
        }
        if (consistent) {
            if (!movedAny) {
                // [w, r) still holds the deleted records as they were.
                ctx->entryCount += removedCount;
                ctx->deletedSize += removedSize;
            } else if (r > w) {
                consistent = CoverWithDeletedRecord(w, r);
            }
        }
        RuntimeClearError(ctx->input);
        ArchiveError = failure;
    }
    ArchiveFree(buffer);
    KeepDeletedSizeAfterFailure();
}

void RunCompactOperation(EntryInfo* info) {
    char path[kPathBufferSize];
    if (!CopyArchivePath(Operation.args[0], path)) return;
    EntryInfo* first = static_cast<EntryInfo*>(ArchiveAlloc(sizeof(EntryInfo)));
    if (first == nullptr) return;
    std::memset(first, 0, sizeof *first);
    if (OpenArchive(kModeCompact, path, info) != 0) {
        ArchiveFree(first);
        return;
    }
    if (FindFirstDeleted(first)) {
        PackArchive(first);
        if (ArchiveError != 0) {
            ArchiveFree(first);
            return;
        }
    } else if (ArchiveError != kEntryNotFound && ArchiveError != 0) {
        // The walk failed: nothing was moved, and the deleted records that may
        // be there keep being counted.
        CurrentArchive->openMode = kModeDelete;
        ArchiveFree(first);
        return;
    }
    ArchiveFree(first);
    CloseArchive(info);
}
