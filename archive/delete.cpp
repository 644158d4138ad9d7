// Operation 6: marks entries deleted in place. No data moves; the header's
// deletedSize grows by the payload of each deleted record.
#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"
#include "platform/runtime.h"

void DeleteEntry() {
    ArchiveContext* ctx = CurrentArchive;
    int64_t start = 0;
    if (!ReadEntryHeaderAt(&start)) return;
    const uint32_t oldDeletedSize = ctx->deletedSize;
    ctx->deletedFlag = 1;
    uint64_t grown = static_cast<uint64_t>(ctx->deletedSize) + ctx->storedSize;
    ctx->deletedSize = grown > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(grown);
    if (RuntimeSeek(ctx->input, start, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
    } else {
        // Same name, same length: the new header covers the old one exactly.
        WriteEntryHeader(1);
    }
    // A header that was not rewritten must not be counted as deleted.
    if (ArchiveError != 0) ctx->deletedSize = oldDeletedSize;
}

void RunDeleteOperation(EntryInfo* info) {
    char path[kPathBufferSize];
    if (!CopyArchivePath(Operation.args[0], path)) return;
    if (OpenArchive(kModeDelete, path, info) != 0) return;
    ForEachNamedEntry(info, [](EntryInfo*) { DeleteEntry(); });
    if (ArchiveError != 0) return;
    CloseArchive(info);
}
