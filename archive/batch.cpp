// One walk over the records for a whole command (see batch.h). The per-entry
// steps are the ones the exported calls use (ExtractFile, TestFile,
// DeleteEntry); only the search differs: the walk visits each record once,
// so a command over n entries costs n record visits instead of n searches.
#include "archive/batch.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/export_lock.h"
#include "archive/levels.h"
#include "archive/operations.h"
#include "archive/session.h"
#include "archive/session_helpers.h"
#include "platform/image_imports.h"
#include "platform/runtime.h"

void (*CheckTestFailureHook)(const char* name, size_t nameLength, int32_t status) = nullptr;

namespace {

// The part of the export frame these operations share: the operation record
// as an extract (opCode 2) or delete (opCode 6) of the archive sets it up.
bool BeginBatch(int32_t opCode, const BatchRequest& request) {
    QvtBindImageImports();
    ArchiveError = 0;
    if (request.archivePath == nullptr || request.select == nullptr) {
        ArchiveError = kInvalidArgument;
        return false;
    }
    if (std::strlen(request.archivePath) >= kPathBufferSize) {
        ArchiveError = kPathTooLong;
        return false;
    }
    Operation.args = static_cast<char**>(ArchiveAlloc(sizeof(char*)));
    if (Operation.args == nullptr) return false;
    Operation.args[0] = const_cast<char*>(request.archivePath);
    Operation.argCount = 1;
    Operation.opCode = opCode;
    Operation.createDirectories = opCode == 2 ? 1 : 0;
    Operation.analysisOption = 0;
    Operation.blockSize = kDefaultBlockSize;
    Operation.password = request.password != nullptr ? request.password : "";
    Operation.ptText = nullptr;
    Operation.newEntryName = nullptr;
    Operation.stopFilePath = nullptr;
    Operation.destinationPath = nullptr;
    return true;
}

// Closes what a failure left open, as the export frame does; the status of
// the failure stays the result.
int32_t EndBatch() {
    const int32_t status = ArchiveError;
    if (status != 0) {
        CloseArchive(nullptr);
        ReleaseStreamCodec();
    }
    ArchiveFree(Operation.args);
    Operation.args = nullptr;
    Operation.argCount = 0;
    ArchiveFree(Operation.destinationPath);
    Operation.destinationPath = nullptr;
    Operation.password = nullptr;
    ArchiveError = status;
    Operation.result = status;
    return status;
}

bool StopRequested(const BatchRequest& request) {
    if (request.stopFilePath == nullptr || RuntimeAccess(request.stopFilePath) != 0) return false;
    RuntimeRemove(request.stopFilePath);
    ArchiveError = kAddCancelled;
    return true;
}

bool SeekTo(int64_t offset) {
    if (RuntimeSeek(CurrentArchive->input, offset, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return false;
    }
    return true;
}

// Reads the header of entry `index` at the input's position into *record:
// its start in *start, its name copied into *name (the next header read frees
// the session's copy), record->name pointing at that copy. Returns false with
// ArchiveError set when the header cannot be read.
bool ReadBatchRecord(uint32_t index, std::string* name, BatchRecord* record, int64_t* start) {
    ArchiveContext* ctx = CurrentArchive;
    *start = RuntimeTell(ctx->input);
    if (*start < 0) {
        ArchiveError = StreamErrno();
        return false;
    }
    EntryInfo info{};
    SkipEntry(&info);
    if (ArchiveError != 0) return false;
    const size_t nameLength = info.length - kRecordFixedSize - ctx->storedSize;
    name->assign(ctx->entryName, nameLength);
    record->name = name->c_str();
    record->nameLength = nameLength;
    record->index = index;
    record->time = ctx->entryTime;
    record->size = ctx->fileSize;
    record->storedSize = ctx->storedSize;
    record->recordLength = info.length;
    record->mode = ctx->entryMode;
    record->blockCount = ctx->blockCount;
    record->directory = info.isDirectory != 0;
    record->deleted = info.deleted != 0;
    return true;
}

// Steps over the header's count of records from the first one. visit(record,
// start) sees each with its name copied (the next header read frees the
// session's copy); the walk goes on at the record's end whatever visit did
// to the position. Returns false with ArchiveError set when it stops early.
template <typename Visit>
bool WalkAll(Visit visit) {
    ArchiveContext* ctx = CurrentArchive;
    if (!SeekTo(kArchiveHeaderSize)) return false;
    std::string name;
    for (uint32_t i = 0; i < ctx->entryCount; ++i) {
        int64_t start;
        BatchRecord record{};
        if (!ReadBatchRecord(i, &name, &record, &start)) return false;
        if (!visit(record, start)) return false;
        if (!SeekTo(start + static_cast<int64_t>(record.recordLength))) return false;
    }
    return true;
}

// After a failed entry: what ExtractEntry left open is closed, so the walk
// can go on with the next record.
void DropFailedEntry() {
    ArchiveContext* ctx = CurrentArchive;
    if (ctx->output != nullptr && ctx->output != ctx->input) RuntimeClose(ctx->output);
    ctx->output = nullptr;
    ctx->outputPath = nullptr;
    ReleaseStreamCodec();
}

// Why the batch refuses to write a record where the selector put it: 0 when
// it may.
int32_t DestinationStatus(const BatchRecord& record, const std::string& destination, int testOnly) {
    if (testOnly) return 0;
    // Such a name has no file name to give; a shorter one would be a lie.
    if (std::memchr(record.name, 0, record.nameLength) != nullptr) return kInvalidArgument;
    if (destination.size() >= kPathBufferSize) return kPathTooLong;
    if (destination.empty() || destination.find('\0') != std::string::npos) return kInvalidArgument;
    return 0;
}

// ExtractSelected's walk with the blocks of consecutive entries restored
// together on the pool: the records are walked and read ahead, each entry
// written, checked and reported in order as the one-entry steps do it.
class PooledWalk final : public RecordSequence {
public:
    PooledWalk(const BatchRequest& request, int testOnly) : request_(request), testOnly_(testOnly) {}
    ~PooledWalk() override {
        for (Pending& p : pending_) AbandonEntryRestore(&p.restore);
    }

    bool NextEntry(uint32_t* blocks) override {
        ArchiveContext* ctx = CurrentArchive;
        if (stopped_ != 0) {
            ArchiveError = stopped_;
            return false;
        }
        while (next_ < ctx->entryCount) {
            const uint32_t index = next_++;
            int64_t start;
            Pending p;
            if (!ReadBatchRecord(index, &p.name, &p.record, &start)) return false;
            nextStart_ = start + static_cast<int64_t>(p.record.recordLength);
            bool taken = !p.record.deleted && request_.select(request_.context, p.record, &p.destination);
            if (!taken) {
                if (!SeekTo(nextStart_)) return false;
                continue;
            }
            if (StopRequested(request_)) return false;
            *blocks = 0;
            p.status = DestinationStatus(p.record, p.destination, testOnly_);
            if (p.status == 0) {
                if (!SeekTo(start)) return false;
                if (!ReadEntryForRestore(&p.restore)) {
                    p.status = ArchiveError;
                    ArchiveError = 0;
                } else if (EntryRestoreReadsBlocks(p.restore, testOnly_)) {
                    *blocks = p.restore.blockCount;
                }
            }
            pending_.push_back(std::move(p));
            return true;
        }
        ArchiveError = 0;
        return false;
    }

    void EntryRead(int64_t) override {
        // The walk goes on at the record's end whatever its blocks did.
        if (!SeekTo(nextStart_)) {
            stopped_ = ArchiveError;
            ArchiveError = 0;
        }
    }

    bool BeginEntry() override {
        Pending& p = pending_.front();
        ArchiveContext* ctx = CurrentArchive;
        if (p.status != 0) {
            ArchiveError = p.status;
            return false;
        }
        ctx->createDirectories = testOnly_ ? 0 : Operation.createDirectories;
        ctx->outputPath = nullptr;
        if (!testOnly_)
            std::memcpy(Operation.destinationPath, p.destination.c_str(), p.destination.size() + 1);
        if (OpenEntryRestore(&p.restore, testOnly_)) return true;
        const int32_t failure = ArchiveError;
        AbandonEntryRestore(&p.restore);
        ArchiveError = failure;
        return false;
    }

    void EndEntry(int32_t status, uint64_t total, int64_t after) override {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        ArchiveContext* ctx = CurrentArchive;
        if (status == 0) {
            if (!FinishEntryRestore(&p.restore, testOnly_, total, after)) status = ArchiveError;
        } else {
            AbandonEntryRestore(&p.restore);
        }
        ctx->outputPath = nullptr;
        ArchiveError = 0;
        p.record.name = p.name.c_str();
        if (request_.report != nullptr) request_.report(request_.context, p.record, status);
    }

private:
    struct Pending {
        BatchRecord record{};
        std::string name;
        std::string destination;
        int32_t status = 0;  // refused or unreadable before its blocks
        EntryRestore restore;
    };
    const BatchRequest& request_;
    const int testOnly_;
    uint32_t next_ = 0;
    int64_t nextStart_ = 0;
    int32_t stopped_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace

int32_t ExtractSelected(const BatchRequest& request, int testOnly) {
    if (!BeginBatch(2, request)) return EndBatch();
    if (!testOnly) {
        Operation.destinationPath = static_cast<char*>(ArchiveAlloc(kPathBufferSize));
        if (Operation.destinationPath == nullptr) return EndBatch();
    }
    char path[kPathBufferSize];
    std::memcpy(path, request.archivePath, std::strlen(request.archivePath) + 1);
    if (OpenArchive(kModeRead, path, nullptr) != 0) return EndBatch();

    if (BlockThreads() > 1) {
        if (!SeekTo(kArchiveHeaderSize)) return EndBatch();
        bool walked = false;
        {
            PooledWalk walk(request, testOnly);
            walked = RestoreEntries(BlockThreads(), testOnly, walk);
        }
        if (!walked) return EndBatch();
        CloseArchive(nullptr);
        return EndBatch();
    }
    std::string destination;
    const bool walked = WalkAll([&](const BatchRecord& record, int64_t start) {
        if (record.deleted) return true;
        destination.clear();
        if (!request.select(request.context, record, &destination)) return true;
        if (StopRequested(request)) return false;
        int32_t status = DestinationStatus(record, destination, testOnly);
        if (status == 0) {
            if (!SeekTo(start)) return false;
            if (testOnly) {
                TestFile(nullptr);
            } else {
                std::memcpy(Operation.destinationPath, destination.c_str(), destination.size() + 1);
                EntryInfo info{};
                ExtractFile(&info);
            }
            status = ArchiveError;
            if (status != 0) DropFailedEntry();
            ArchiveError = 0;
        }
        if (request.report != nullptr) request.report(request.context, record, status);
        return true;
    });
    if (!walked) return EndBatch();
    CloseArchive(nullptr);
    return EndBatch();
}

int32_t DeleteSelected(const BatchRequest& request, uint32_t* deleted) {
    if (deleted != nullptr) *deleted = 0;
    if (!BeginBatch(6, request)) return EndBatch();
    char path[kPathBufferSize];
    std::memcpy(path, request.archivePath, std::strlen(request.archivePath) + 1);
    if (OpenArchive(kModeDelete, path, nullptr) != 0) return EndBatch();

    struct Taken {
        int64_t start;
        std::string name;
        BatchRecord record;
    };
    std::vector<Taken> taken;
    std::string unused;
    const bool walked = WalkAll([&](const BatchRecord& record, int64_t start) {
        if (record.deleted) return true;
        if (!request.select(request.context, record, &unused)) return true;
        // DeleteEntry rewrites the header from the name as a C string, which
        // would shorten a name with a NUL inside and shift the fields.
        if (std::memchr(record.name, 0, record.nameLength) != nullptr) {
            if (request.report != nullptr) request.report(request.context, record, kInvalidArgument);
            return true;
        }
        taken.push_back({start, std::string(record.name, record.nameLength), record});
        return true;
    });
    if (!walked || StopRequested(request)) return EndBatch();

    ArchiveContext* ctx = CurrentArchive;
    size_t marked = 0;
    int32_t failure = 0;
    for (; marked < taken.size(); ++marked) {
        if (!SeekTo(taken[marked].start)) {
            failure = ArchiveError;
            break;
        }
        DeleteEntry();
        if (ArchiveError != 0) {
            failure = ArchiveError;
            break;
        }
    }
    if (failure != 0) {
        // Put back the flags already written, newest first; DeleteEntry
        // restored the header's deletedSize for the one that failed. The
        // stream's error indicator is cleared first, as the close does for
        // its second attempt, so these writes can tell their own outcome.
        RuntimeClearError(ctx->input);
        for (size_t i = marked; i-- > 0;) {
            ArchiveError = 0;
            if (!SeekTo(taken[i].start)) break;
            ReadEntryHeader();
            if (ArchiveError != 0) break;
            ctx->deletedFlag = 0;
            ctx->deletedSize -= ctx->storedSize < ctx->deletedSize ? ctx->storedSize : ctx->deletedSize;
            if (!SeekTo(taken[i].start)) break;
            WriteEntryHeader(1);
            if (ArchiveError != 0) break;
        }
        for (Taken& t : taken) {
            t.record.name = t.name.c_str();
            if (request.report != nullptr) request.report(request.context, t.record, failure);
        }
        ArchiveError = failure;
        return EndBatch();
    }
    CloseArchive(nullptr);
    const int32_t status = ArchiveError;
    if (deleted != nullptr && status == 0) *deleted = static_cast<uint32_t>(taken.size());
    for (Taken& t : taken) {
        t.record.name = t.name.c_str();
        if (request.report != nullptr) request.report(request.context, t.record, status);
    }
    return EndBatch();
}

int32_t WalkRecords(const BatchRequest& request) {
    if (!BeginBatch(4, request)) return EndBatch();
    char path[kPathBufferSize];
    std::memcpy(path, request.archivePath, std::strlen(request.archivePath) + 1);
    if (OpenArchive(kModeRead, path, nullptr) != 0) return EndBatch();
    std::string unused;
    const bool walked = WalkAll([&](const BatchRecord& record, int64_t) {
        request.select(request.context, record, &unused);
        return true;
    });
    if (!walked) return EndBatch();
    CloseArchive(nullptr);
    return EndBatch();
}

namespace {

struct AddReportRelay {
    const BatchAddRequest* request;
};

void RelayAddReport(void* context, size_t index, int32_t status, const EntryInfo& entry) {
    const BatchAddRequest& request = *static_cast<AddReportRelay*>(context)->request;
    if (request.report == nullptr) return;
    QvtAddResult result{};
    result.totalStored = entry.length;
    result.totalSize = entry.size;
    result.lastTime = entry.time;
    request.report(request.context, index, status, result);
}

}  // namespace

int32_t AddSources(const BatchAddRequest& request, size_t* added) {
    ExportCall call;
    if (added != nullptr) *added = 0;
    ArchiveError = 0;
    if (request.archivePath == nullptr || (request.count != 0 && request.sources == nullptr) ||
        request.level < kFastestLevel || request.level > kBestLevel) {
        ArchiveError = kInvalidArgument;
        return ArchiveError;
    }
    std::vector<char*> paths;
    std::vector<const char*> names;
    try {
        paths.reserve(request.count);
        names.reserve(request.count);
    } catch (const std::bad_alloc&) {
        ArchiveError = kOutOfMemory;
        return ArchiveError;
    }
    for (size_t i = 0; i < request.count; ++i) {
        paths.push_back(const_cast<char*>(request.sources[i].path));
        names.push_back(request.sources[i].name);
    }
    // The operation record as the add's export frame fills it.
    Operation.args = nullptr;
    Operation.argCount = 0;
    Operation.opCode = 1;
    Operation.createDirectories = 0;
    Operation.analysisOption = 0;
    Operation.blockSize = kDefaultBlockSize;
    Operation.deltaDetection = 1;
    Operation.wideNames = 0;
    Operation.password = request.password != nullptr ? request.password : "";
    Operation.ptText = nullptr;
    Operation.newEntryName = nullptr;
    Operation.stopFilePath = request.stopFilePath;
    Operation.destinationPath = nullptr;
    Operation.resultTotalStored = 0;
    Operation.resultTotalSize = 0;
    Operation.resultLastTime = 0;

    AddReportRelay relay{&request};
    size_t done = 0;
    addLevel = request.level;
    RunAddList(request.archivePath, paths.data(), names.data(), request.count, RelayAddReport, &relay, &done);
    addLevel = kDefaultLevel;
    const int32_t status = ArchiveError;
    if (status != 0) {
        CloseArchive(nullptr);
        ReleaseStreamCodec();
    }
    Operation.password = nullptr;
    Operation.newEntryName = nullptr;
    Operation.stopFilePath = nullptr;
    // A full disk or a cancelled add leaves the unfinished record's bytes
    // behind the last counted one; compaction cuts them off.
    if (status == 28 || status == kAddCancelled) QVT_CompressArchive(request.archivePath);
    if (added != nullptr) *added = done;
    ArchiveError = status;
    Operation.result = status;
    return status;
}
