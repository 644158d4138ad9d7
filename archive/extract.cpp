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

// Owns the temporary file of one extraction until it is committed; every
// early return abandons it.
class TargetGuard {
public:
    explicit TargetGuard(ArchiveContext* ctx) : ctx_(ctx) {}
    ~TargetGuard() { Abandon(); }
    ExtractTarget* get() { return &target_; }
    void Abandon() {
        if (ctx_->output == target_.stream) ctx_->output = nullptr;
        AbandonExtractTarget(&target_);
    }
    bool Commit(uint16_t mode, int64_t time) {
        if (ctx_->output == target_.stream) ctx_->output = nullptr;
        return CommitExtractTarget(&target_, mode, time);
    }

private:
    ArchiveContext* ctx_;
    ExtractTarget target_;
};

}  // namespace

void ExtractEntry(int testOnly) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (RuntimeTell(ctx->input) < 0) {
        ArchiveError = StreamErrno();
        return;
    }
    ReadEntryHeader();
    if (ArchiveError != 0) return;
    const int64_t payloadStart = RuntimeTell(ctx->input);
    if (payloadStart < 0) {
        ArchiveError = StreamErrno();
        return;
    }
    const int64_t recordEnd = payloadStart + static_cast<int64_t>(ctx->storedSize);

    const bool isDirectory = (ctx->entryMode & kModeDirectory) != 0;
    const char* destination = Operation.destinationPath;
    TargetGuard target(ctx);
    if (!testOnly) {
        if (destination == nullptr) {
            ArchiveError = kInvalidArgument;
            return;
        }
        if (ctx->createDirectories == 1 && !EnsureParents(destination)) {
            ctx->outputPath = Operation.destinationPath;
            return;
        }
        ctx->outputPath = Operation.destinationPath;
        if (isDirectory) {
            if (!EnsureEntryDirectory(destination, ctx->entryMode)) {
                ArchiveError = StreamErrno();
                return;
            }
        } else {
            if (!OpenExtractTarget(target.get(), destination)) return;
            ctx->output = target.get()->stream;
        }
    }

    if (testOnly || !isDirectory) {
        uint64_t sum = 0;
        if (ctx->blockCount > 1 && BlockThreads() > 1) {
            // Records read in order, blocks restored on the pool and written in order.
            if (!DecodeEntryBlocks(BlockThreads(), testOnly, ctx->blockCount, &sum)) return;
        } else
            for (uint32_t i = 0; i < ctx->blockCount; ++i) {
                int n = DecompressBlock(testOnly);
                if (ArchiveError != 0) return;
                if (n < 0) {
                    ArchiveError = kArchiveDamaged;
                    return;
                }
                sum += static_cast<uint64_t>(n);
                // The format cannot describe a file of 4 GiB or more.
                if (sum > kFormatLimit) {
                    ArchiveError = kSizeLimit;
                    return;
                }
            }
        if (!DecodedSizeMatchesRecord(ctx->entryMode, ctx->fileSize, sum)) {
            ArchiveError = kArchiveDamaged;
            return;
        }
        ctx->totalStored += static_cast<uint32_t>(sum);
    }

    const int64_t after = RuntimeTell(ctx->input);
    if (after < 0) {
        ArchiveError = StreamErrno();
        return;
    }
    // Blocks that ran on into the next record belong to no sound record.
    if (after > recordEnd) {
        ArchiveError = kArchiveDamaged;
        return;
    }
    if (testOnly || isDirectory) return;
    target.Commit(ctx->entryMode, ctx->entryTime);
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
