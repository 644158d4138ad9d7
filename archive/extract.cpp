// Operation 2 and the record-level step shared with the check's test: one
// entry record back into a file or directory, or decoded without writing.
#include <cerrno>
#include <cstring>

#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/destination_dirs.h"
#include "archive/extract_target.h"
#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"
#include "archive/sound_record.h"
#include "platform/replace_file.h"
#include "platform/runtime.h"

namespace {

constexpr uint64_t kFormatLimit = 0xFFFFFFFFull;

// Exists as a readable directory, or is created; false with errno set.
bool EnsureDirectory(const char* path) {
    FileStatus status;
    if (RuntimeStat(path, &status) == 0 && (status.mode & kModeDirectory) != 0 &&
        (status.mode & kModeOwnerRead) != 0)
        return true;
    return RuntimeMkdir(path) == 0;
}

// Creates the missing parents of the destination, outermost first.
bool EnsureParents(const char* destination) {
    std::vector<size_t> cuts = ParentDirectoryCuts(destination, kNativeSeparatorStyle);
    if (cuts.empty()) return true;
    // The working copy is sized to the destination, not to a fixed buffer.
    size_t length = std::strlen(destination);
    char* work = static_cast<char*>(ArchiveAlloc(length + 1));
    if (work == nullptr) return false;
    std::memcpy(work, destination, length + 1);
    bool ok = true;
    for (size_t cut : cuts) {
        char saved = work[cut];
        work[cut] = '\0';
        if (!EnsureDirectory(work)) {
            ArchiveError = StreamErrno();
            ok = false;
            break;
        }
        work[cut] = saved;
    }
    ArchiveFree(work);
    return ok;
}

}  // namespace

std::vector<size_t> ParentDirectoryCuts(const char* path, SeparatorStyle style) {
    std::vector<size_t> cuts;
    if (path == nullptr) return cuts;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
    for (size_t i = 0; p[i] != 0; ++i) {
        if (style == SeparatorStyle::kSlash) {
            if (p[i] != '/' || i == 0 || p[i - 1] == '/') continue;
            cuts.push_back(i);
            continue;
        }
        if (p[i] != '\\' || i == 0) continue;
        unsigned char before = p[i - 1];
        if (before == ':') continue;
        if (before >= 0x80) {
            // Lead byte and backslash form one character, unless the byte two
            // before is 0x80 or above as well.
            if (i < 2 || p[i - 2] < 0x80) continue;
        }
        cuts.push_back(i);
    }
    return cuts;
}

namespace {

// A directory record: a new directory gets the entry's bits with the owner's
// kept (entries below it still have to be written) and the creation mask
// applied; an existing one keeps its mode, never widened by an archive.
bool EnsureEntryDirectory(const char* path, uint16_t entryMode) {
    FileStatus status;
    if (RuntimeStat(path, &status) == 0 && (status.mode & kModeDirectory) != 0 &&
        (status.mode & kModeOwnerRead) != 0)
        return true;
    return RuntimeMkdirMode(path, static_cast<uint16_t>((entryMode & 0777) | 0700)) == 0;
}

}  // namespace

bool ReadEntryForRestore(EntryRestore* entry) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (RuntimeTell(ctx->input) < 0) {
        ArchiveError = StreamErrno();
        return false;
    }
    ReadEntryHeader();
    if (ArchiveError != 0) return false;
    const int64_t payloadStart = RuntimeTell(ctx->input);
    if (payloadStart < 0) {
        ArchiveError = StreamErrno();
        return false;
    }
    entry->recordEnd = payloadStart + static_cast<int64_t>(ctx->storedSize);
    entry->mode = ctx->entryMode;
    entry->fileSize = ctx->fileSize;
    entry->blockCount = ctx->blockCount;
    entry->time = ctx->entryTime;
    return true;
}

bool EntryRestoreReadsBlocks(const EntryRestore& entry, int testOnly) {
    return testOnly != 0 || (entry.mode & kModeDirectory) == 0;
}

bool OpenEntryRestore(EntryRestore* entry, int testOnly) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (testOnly) return true;
    const char* destination = Operation.destinationPath;
    if (destination == nullptr) {
        ArchiveError = kInvalidArgument;
        return false;
    }
    ctx->outputPath = Operation.destinationPath;
    if (ctx->createDirectories == 1 && !EnsureParents(destination)) return false;
    if ((entry->mode & kModeDirectory) != 0) {
        if (!EnsureEntryDirectory(destination, entry->mode)) {
            ArchiveError = StreamErrno();
            return false;
        }
        return true;
    }
    if (!OpenExtractTarget(&entry->target, destination)) return false;
    ctx->output = entry->target.stream;
    return true;
}

bool FinishEntryRestore(EntryRestore* entry, int testOnly, uint64_t sum, int64_t after) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (EntryRestoreReadsBlocks(*entry, testOnly)) {
        if (!DecodedSizeMatchesRecord(entry->mode, entry->fileSize, sum)) {
            ArchiveError = kArchiveDamaged;
            AbandonEntryRestore(entry);
            return false;
        }
        ctx->totalStored += static_cast<uint32_t>(sum);
    }
    // Blocks that ran on into the next record belong to no sound record.
    if (after > entry->recordEnd) {
        ArchiveError = kArchiveDamaged;
        AbandonEntryRestore(entry);
        return false;
    }
    if (testOnly || (entry->mode & kModeDirectory) != 0) return true;
    if (ctx->output == entry->target.stream) ctx->output = nullptr;
    return CommitExtractTarget(&entry->target, entry->mode, entry->time);
}

void AbandonEntryRestore(EntryRestore* entry) {
    ArchiveContext* ctx = CurrentArchive;
    if (ctx != nullptr && ctx->output == entry->target.stream) ctx->output = nullptr;
    AbandonExtractTarget(&entry->target);
}

void ExtractEntry(int testOnly) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    EntryRestore entry;
    if (!ReadEntryForRestore(&entry)) return;
    if (!OpenEntryRestore(&entry, testOnly)) {
        AbandonEntryRestore(&entry);
        return;
    }
    uint64_t sum = 0;
    if (EntryRestoreReadsBlocks(entry, testOnly)) {
        if (entry.blockCount > 1 && BlockThreads() > 1) {
            // Records read in order, blocks restored on the pool and written in order.
            if (!DecodeEntryBlocks(BlockThreads(), testOnly, entry.blockCount, &sum)) {
                AbandonEntryRestore(&entry);
                return;
            }
        } else
            for (uint32_t i = 0; i < entry.blockCount; ++i) {
                int n = DecompressBlock(testOnly);
                if (ArchiveError == 0 && n < 0) ArchiveError = kArchiveDamaged;
                sum += static_cast<uint64_t>(n < 0 ? 0 : n);
                // The format cannot describe a file of 4 GiB or more.
                if (ArchiveError == 0 && sum > kFormatLimit) ArchiveError = kSizeLimit;
                if (ArchiveError != 0) {
                    AbandonEntryRestore(&entry);
                    return;
                }
            }
    }
    const int64_t after = RuntimeTell(ctx->input);
    if (after < 0) {
        ArchiveError = StreamErrno();
        AbandonEntryRestore(&entry);
        return;
    }
    FinishEntryRestore(&entry, testOnly, sum, after);
}

void ExtractFile(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    ctx->createDirectories = Operation.createDirectories;
    ctx->outputPath = nullptr;
    ExtractEntry(0);
    if (ArchiveError != 0) return;
    if (info != nullptr) {
        info->name = Operation.destinationPath;
        info->time = ctx->entryTime;
    }
    // The destination buffer stays with the export frame, which frees it.
    ctx->outputPath = nullptr;
}

void TestFile(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    ctx->createDirectories = 0;
    // Test mode leaves outputPath alone (it holds the archive path in the
    // check's session), so no name is ever left behind in it.
    ExtractEntry(1);
    if (ArchiveError != 0) return;
    if (info != nullptr) {
        info->name = ctx->entryName;
        info->time = ctx->entryTime;
    }
    // The next record header read allocates afresh.
    ArchiveFree(ctx->entryName);
    ctx->entryName = nullptr;
    if (info != nullptr) info->name = nullptr;
}

void RunExtractOperation(EntryInfo* info) {
    char path[kPathBufferSize];
    if (!CopyArchivePath(Operation.args[0], path)) return;
    if (OpenArchive(kModeRead, path, info) != 0) return;
    ForEachNamedEntry(info, ExtractFile);
    if (ArchiveError != 0) return;
    CloseArchive(info);
}
