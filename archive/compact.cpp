// Operation 8: removes deleted records. The compacted archive is written to a
// scratch file beside the archive, synced, and renamed over it in one step:
// a crash or power loss at any moment leaves either the old archive or the
// new one under the archive's name, never a half-moved mix. It costs free
// space for one copy of what follows the first deleted record; when that is
// not there the write fails (28), the scratch file is removed and the
// archive is as it was. A scratch file a crash left behind is removed by the
// next writer (see RemoveStaleScratchFiles), and the scratch file holds no
// archive header until its last write, so it is never taken for an archive.
//
// An archive without deleted records is not copied: the close only resets
// the deleted size and cuts bytes behind the last counted record.
#include <cstring>

#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"
#include "platform/durable.h"
#include "platform/runtime.h"

namespace {

uint8_t* AllocateCopyBuffer() {
    uint8_t* buffer = static_cast<uint8_t*>(ArchiveAlloc(Operation.copyBufferSize));
    if (buffer != nullptr) return buffer;
    Operation.copyBufferSize = kCopyBufferSmall;
    ArchiveError = 0;
    return static_cast<uint8_t*>(ArchiveAlloc(Operation.copyBufferSize));
}

// Writes the live records from the first deleted one on (input is at its
// start) behind a copy of the records before it (out holds a header of
// zeros), then the header with the new count. Returns the new count through
// *count.
bool WriteCompacted(FILE* out, EntryInfo* info, uint8_t* buffer, size_t bufferSize, uint32_t* count) {
    ArchiveContext* ctx = CurrentArchive;
    const int64_t firstDeleted = RuntimeTell(ctx->input);
    if (firstDeleted < 0) {
        ArchiveError = StreamErrno();
        return false;
    }
    if (!CopyArchiveRange(ctx->input, kArchiveHeaderSize, firstDeleted - kArchiveHeaderSize, out, buffer,
                          bufferSize))
        return false;
    uint32_t kept = LastFoundIndex();
    int64_t r = firstDeleted;
    // Only the counted records are walked: bytes behind the last one (an
    // interrupted add) are not records and are left out.
    for (uint32_t i = LastFoundIndex(); i < ctx->entryCount; ++i) {
        if (RuntimeSeek(ctx->input, r, SEEK_SET) != 0) {
            ArchiveError = kSeekReadFailed;
            return false;
        }
        SkipEntry(info);
        if (ArchiveError != 0) return false;
        const int64_t end = RuntimeTell(ctx->input);
        if (end < 0) {
            ArchiveError = StreamErrno();
            return false;
        }
        if (!info->deleted) {
            if (!CopyArchiveRange(ctx->input, r, end - r, out, buffer, bufferSize)) return false;
            ++kept;
        }
        r = end;
    }
    // The header goes through the session's own writer, aimed at the copy.
    const uint32_t countBefore = ctx->entryCount;
    const uint32_t deletedBefore = ctx->deletedSize;
    FILE* archive = ctx->output;
    ctx->output = out;
    ctx->entryCount = kept;
    bool ok = RuntimeSeek(out, 0, SEEK_SET) == 0;
    if (!ok) ArchiveError = kSeekWriteFailed;
    if (ok) {
        WriteArchiveHeader();  // compact mode: deleted size 0
        ok = ArchiveError == 0;
    }
    ctx->output = archive;
    ctx->entryCount = countBefore;
    ctx->deletedSize = deletedBefore;
    if (!ok) return false;
    if (RuntimeSync(out) != 0) {
        ArchiveError = StreamErrno();
        return false;
    }
    *count = kept;
    return true;
}

}  // namespace

void PackArchive(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    char scratch[kPathBufferSize + sizeof kCompactScratchSuffix];
    uint8_t* buffer = AllocateCopyBuffer();
    if (buffer == nullptr) {
        SkipCloseWrites();
        return;
    }
    FILE* out = CreateScratchFile(kCompactScratchSuffix, scratch, sizeof scratch);
    if (out == nullptr) {
        const int32_t failure = ArchiveError;
        ArchiveFree(buffer);
        SkipCloseWrites();
        ArchiveError = failure;
        return;
    }
    uint32_t count = 0;
    const bool written = WriteCompacted(out, info, buffer, Operation.copyBufferSize, &count);
    ArchiveFree(buffer);
    if (!written) {
        // Nothing of the archive was touched: drop the copy, keep the failure.
        const int32_t failure = ArchiveError;
        RuntimeClose(out);
        RuntimeRemove(scratch);
        SkipCloseWrites();
        ArchiveError = failure;
        return;
    }
    if (!ReplaceArchiveFile(out, scratch, false)) return;
    ctx->entryCount = count;
    ctx->deletedSize = 0;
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
        // The walk failed: nothing was moved, and nothing is written.
        SkipCloseWrites();
        ArchiveFree(first);
        return;
    }
    ArchiveFree(first);
    CloseArchive(info);
}
