// Adding files: operation 1 (and 5) of DoFile, AddFile and CompressFile.
//
// A record is written in two passes: the header with storedSize 0, the block
// records behind it, then the header again with the final sizes. A failed add
// never leaves a half record behind: the record is uncounted and the archive is
// cut back to where the record began, so the archive holds exactly the entries
// it held before (the export's compaction after 28 and -16 then only removes
// records that were deleted before the call).
#include <cerrno>
#include <cstring>
#include <deque>

#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/levels.h"
#include "archive/operations.h"
#include "archive/session.h"
#include "codec/block_record.h"
#include "codec/byte_order.h"
#include "platform/durable.h"
#include "platform/runtime.h"
#include "platform/same_file.h"

namespace {

constexpr uint64_t kFormatLimit = 0xFFFFFFFFull;            // sizes and offsets are 32-bit
constexpr uint32_t kMaxBlocksPerRecord = 0xFFFF;            // blockCount is 16-bit
constexpr uint32_t kMaxNewNameLength = kMaxNameLength - 1;  // copied into a 2068-byte buffer

// Where the record in progress began, so that a failure can take it back.
int64_t recordStartPos = -1;
// Where this call's first record began and the count before it.
int64_t callStartPos = -1;
uint32_t callStartCount = 0;
// The archive this process added to last, its length and count then: when
// they still match, the walk to the logical end is known and is skipped
// (a tool that adds a whole tree calls the add once per file).
char lastAddedArchive[kPathBufferSize];
int64_t lastAddedEnd = -1;
uint32_t lastAddedCount = 0;

void SetErrnoError() {
    ArchiveError = errno != 0 ? errno : EIO;
}

uint32_t ClampBlockSize(uint32_t requested) {
    if (requested >= kMaxBlockSize) return kMaxBlockSize;
    if (requested <= kMinBlockSize) return kMinBlockSize;
    return requested;
}

int StatSource(const char* source, FileStatus* status) {
    if (Operation.wideNames == 1) return RuntimeStatWide(reinterpret_cast<const uint16_t*>(source), status);
    return RuntimeStat(source, status);
}

FILE* OpenSource(const char* source) {
    if (Operation.wideNames == 1) return RuntimeOpenWide(reinterpret_cast<const uint16_t*>(source), "rb");
    return RuntimeOpen(source, "rb");
}

size_t WideLength(const uint16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Cuts the archive back to `length` bytes. A write that failed for lack of
// space may leave bytes in the stream's buffer which a later flush would put
// back behind the cut once the cut freed space, so cut, flush by seeking,
// and cut again until the seek succeeds with nothing pending.
void CutArchiveBack(FILE* archive, int64_t length) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        RuntimeTruncate(archive, static_cast<uint64_t>(length));
        if (RuntimeSeek(archive, length, SEEK_SET) == 0) {
            RuntimeTruncate(archive, static_cast<uint64_t>(length));
            break;
        }
    }
    // The failure is already reported; the header rewrite at close must not
    // fail on the stale error indicator of the write that ran out of space.
    RuntimeClearError(archive);
}

// Takes back the record in progress after a failure: closes the source,
// uncounts the record and cuts the archive at the record's start. The
// failure's own ArchiveError is kept.
void AbandonRecord(uint32_t countBefore) {
    ArchiveContext* archive = CurrentArchive;
    const int32_t failure = ArchiveError;
    if (archive->input != nullptr && archive->input != archive->output) {
        RuntimeClose(archive->input);
        archive->input = nullptr;
    }
    archive->inputPath = nullptr;  // the caller owns the source path
    archive->entryCount = countBefore;
    if (archive->output != nullptr && recordStartPos >= 0) CutArchiveBack(archive->output, recordStartPos);
    recordStartPos = -1;
    ArchiveError = failure;
}

// Puts the records on disk before the header is written, so that a full
// disk shows up as 28 while the call can still be taken back.
void FlushRecords() {
    if (RuntimeFlush(CurrentArchive->output) != 0) SetErrnoError();
}

// Takes back every record of this call: the count and the bytes.
void TakeBackCall() {
    ArchiveContext* archive = CurrentArchive;
    const int32_t failure = ArchiveError;
    if (archive->input != nullptr && archive->input != archive->output) {
        RuntimeClose(archive->input);
        archive->input = nullptr;
    }
    archive->inputPath = nullptr;
    archive->entryCount = callStartCount;
    if (archive->output != nullptr && callStartPos >= 0) CutArchiveBack(archive->output, callStartPos);
    ArchiveError = failure;
}

// After the session is gone: cut the file back and restore the count in its
// header, through a stream of our own.
void RollBackFile(const char* path, uint32_t endCount) {
    if (callStartPos < static_cast<int64_t>(kArchiveHeaderSize)) return;
    FILE* file = RuntimeOpen(path, "r+b");
    if (file == nullptr) return;
    // Another writer may have taken the archive since the close released it.
    if (RuntimeLock(file, true) != 0 || !RuntimeStreamIsPath(file, path)) {
        RuntimeClose(file);
        return;
    }
    // Only an archive as this call left it is cut back: its header holds the
    // old count or ours, not one another writer wrote meanwhile.
    uint8_t held[4] = {};
    const uint32_t heldCount =
        RuntimeSeek(file, 3, SEEK_SET) == 0 && RuntimeRead(held, 4, file) == 4 ? Load32(held) : ~0u;
    if (heldCount != endCount && heldCount != callStartCount) {
        RuntimeUnlock(file);
        RuntimeClose(file);
        return;
    }
    CutArchiveBack(file, callStartPos);
    uint8_t count[4];
    Store32(count, callStartCount);
    if (RuntimeSeek(file, 3, SEEK_SET) == 0) RuntimeWrite(count, sizeof count, file);
    RuntimeSync(file);
    RuntimeUnlock(file);
    RuntimeClose(file);
}

// New records go behind the last counted record. Bytes behind it (left by an
// interrupted write) are not part of the archive, and a record appended after
// them could never be reached by a walk: they are cut off. An archive whose
// counted records cannot be walked is not written to at all.
void PositionAtLogicalEnd(const char* path) {
    ArchiveContext* archive = CurrentArchive;
    FILE* stream = archive->output;
    if (RuntimeSeek(stream, 0, SEEK_END) != 0) {
        ArchiveError = kSeekWriteFailed;
        return;
    }
    const int64_t physicalEnd = RuntimeTell(stream);
    if (physicalEnd < 0) {
        SetErrnoError();
        return;
    }
    if (physicalEnd == lastAddedEnd && archive->entryCount == lastAddedCount &&
        std::strcmp(path, lastAddedArchive) == 0)
        return;  // as this process left it
    ListAllFile(nullptr);
    // The walk's record names are not needed, and the close of an update
    // session does not expect one.
    ArchiveFree(archive->entryName);
    archive->entryName = nullptr;
    if (ArchiveError != 0) return;
    const int64_t logicalEnd = RuntimeTell(archive->input);
    if (logicalEnd < 0) {
        SetErrnoError();
        return;
    }
    if (logicalEnd > physicalEnd) {  // the last counted record is cut short
        ArchiveError = kArchiveDamaged;
        return;
    }
    if (logicalEnd < physicalEnd && RuntimeTruncate(stream, static_cast<uint64_t>(logicalEnd)) != 0) {
        SetErrnoError();
        return;
    }
    if (RuntimeSeek(stream, logicalEnd, SEEK_SET) != 0) ArchiveError = kSeekWriteFailed;
}

// Copies one source argument into its own buffer, checking its length:
// 516 bytes narrow, 1033 UTF-16 units wide.
void* CopySourcePath(const char* source) {
    if (Operation.wideNames == 1) {
        const uint16_t* wide = reinterpret_cast<const uint16_t*>(source);
        size_t units = WideLength(wide);
        if (units >= kWidePathUnits) {
            ArchiveError = kPathTooLong;
            return nullptr;
        }
        auto* copy = static_cast<uint16_t*>(ArchiveAlloc(kWidePathUnits * sizeof(uint16_t)));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, wide, (units + 1) * sizeof(uint16_t));
        return copy;
    }
    size_t length = std::strlen(source);
    if (length >= kPathBufferSize) {
        ArchiveError = kPathTooLong;
        return nullptr;
    }
    auto* copy = static_cast<char*>(ArchiveAlloc(kPathBufferSize));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, source, length + 1);
    return copy;
}

// Adding the archive to itself would read the bytes it is appending, without end.
bool SourceIsTheArchive(FILE* source) {
    FILE* archive = CurrentArchive->output;
    return archive != nullptr && source != nullptr && RuntimeSameFile(source, archive);
}

// The steps of CompressFile, so that the block pipeline can run them for
// several entries in flight: opening the source (reading side), the header
// before the blocks and its rewrite behind them (writing side).

// Queries the source and opens it into CurrentArchive->input (a directory is
// not opened). False with ArchiveError set when it cannot be added.
bool OpenEntrySource(const char* path, FileStatus* status) {
    ArchiveContext* archive = CurrentArchive;
    if (StatSource(path, status) != 0) {
        SetErrnoError();
        return false;
    }
    if (status->size > kFormatLimit) {
        ArchiveError = kSizeLimit;
        return false;
    }
    if ((status->mode & kModeDirectory) != 0) return true;
    // A pipe or device would block the open or never end; only regular files are read.
    if ((status->mode & kModeRegular) == 0) {
        ArchiveError = kOpenReadFailed;
        return false;
    }
    FILE* source = OpenSource(path);
    if (source == nullptr) {
        ArchiveError = kOpenReadFailed;
        return false;
    }
    archive->input = source;
    if (SourceIsTheArchive(source)) {
        ArchiveError = kSourceIsArchive;
        return false;
    }
    return true;
}

// Writes the record's header with storedSize 0.
bool BeginEntryRecord(const FileStatus& status) {
    ArchiveContext* archive = CurrentArchive;
    archive->entryTime = static_cast<int32_t>(status.modified);
    archive->entryMode = status.mode;
    archive->fileSize = static_cast<uint32_t>(status.size);
    archive->deletedFlag = 0;
    archive->storedSize = 0;
    archive->blockCount = 0;
    recordStartPos = RuntimeTell(archive->output);
    if (recordStartPos < 0) {
        SetErrnoError();
        return false;
    }
    WriteEntryHeader(0);
    return ArchiveError == 0;
}

// A directory record has no payload; its contents are not added.
bool EndDirectoryRecord() {
    ArchiveContext* archive = CurrentArchive;
    const int64_t end = RuntimeTell(archive->output);
    if (end < 0) {
        SetErrnoError();
        return false;
    }
    if (static_cast<uint64_t>(end) > kFormatLimit) {
        ArchiveError = kSizeLimit;
        return false;
    }
    archive->totalSize += archive->fileSize;
    return true;
}

// Behind the block records: where the record ends, if the format can say it.
bool FileRecordEnd(uint32_t blocks, int64_t* recordEnd) {
    ArchiveContext* archive = CurrentArchive;
    archive->blockCount = static_cast<uint16_t>(blocks);
    *recordEnd = RuntimeTell(archive->output);
    if (*recordEnd < 0) {
        SetErrnoError();
        return false;
    }
    if (static_cast<uint64_t>(*recordEnd) > kFormatLimit) {
        ArchiveError = kSizeLimit;
        return false;
    }
    return true;
}

// Closes the source read to its end: 0 or the failure's status.
int32_t CloseEntrySource() {
    ArchiveContext* archive = CurrentArchive;
    FILE* source = archive->input;
    archive->input = nullptr;
    return source != nullptr && RuntimeClose(source) != 0 ? kCloseReadFailed : 0;
}

// Rewrites the header with the sizes the blocks gave.
bool EndFileRecord(uint64_t sum, int64_t sourceEnd, int64_t recordEnd) {
    ArchiveContext* archive = CurrentArchive;
    // The record describes what was read, also when the file changed under us.
    archive->fileSize = static_cast<uint32_t>(sourceEnd);
    if (RuntimeSeek(archive->output, recordStartPos, SEEK_SET) != 0) {
        ArchiveError = kSeekWriteFailed;
        return false;
    }
    archive->storedSize = static_cast<uint32_t>(sum);
    WriteEntryHeader(0);
    if (ArchiveError != 0) return false;
    if (RuntimeSeek(archive->output, recordEnd, SEEK_SET) != 0) {
        ArchiveError = kSeekWriteFailed;
        return false;
    }
    archive->totalSize += archive->fileSize;
    archive->totalStored += archive->storedSize;
    return true;
}

}  // namespace

void CompressFile() {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;

    FileStatus status{};
    if (!OpenEntrySource(archive->inputPath, &status)) return;
    if (!BeginEntryRecord(status)) return;
    if ((status.mode & kModeDirectory) != 0) {
        EndDirectoryRecord();
        return;
    }
    FILE* source = archive->input;

    CodecContext* codec = StreamCodec();
    if (codec == nullptr) return;
    codec->dataKind = archive->initialDataKind;
    codec->deltaDetectionOn = archive->deltaDetection;

    uint64_t sum = 0;
    uint32_t blocks = 0;
    int64_t sourceEnd = 0;
    if (addLevel != kDefaultLevel) {
        WriteBlocksAtLevel(source, &sum, &blocks);
        if (ArchiveError != 0) return;
        sourceEnd = RuntimeTell(source);
        if (sourceEnd < 0) {
            SetErrnoError();
            return;
        }
        if (static_cast<uint64_t>(sourceEnd) > kFormatLimit || sum > kFormatLimit ||
            blocks > kMaxBlocksPerRecord) {
            ArchiveError = kSizeLimit;
            return;
        }
    } else if (!CompressSourceBlocks(archive->initialDataKind, &blocks, &sum, &sourceEnd)) {
        return;
    }

    int64_t recordEnd = 0;
    if (!FileRecordEnd(blocks, &recordEnd)) return;
    ArchiveError = CloseEntrySource();
    if (ArchiveError != 0) return;
    EndFileRecord(sum, sourceEnd, recordEnd);
}

int32_t AddFile(const char* source, int32_t analysisOption, int32_t deltaDetection, uint32_t blockSize,
                EntryInfo* info) {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    if (archive == nullptr || archive->output == nullptr || source == nullptr) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    const uint32_t countBefore = archive->entryCount;
    archive->analysisOption = analysisOption;
    archive->initialDataKind = 0;
    archive->blockSize = ClampBlockSize(blockSize);
    archive->entryCount += 1;
    archive->deltaDetection = deltaDetection;
    archive->inputPath = const_cast<char*>(source);
    recordStartPos = -1;

    CompressFile();
    if (ArchiveError != 0) {
        AbandonRecord(countBefore);
        return -1;
    }
    recordStartPos = -1;
    if (info != nullptr) {
        info->time = archive->entryTime;
        info->size = archive->fileSize;
        info->length = archive->storedSize;
    }
    archive->inputPath = nullptr;
    return 0;
}

namespace {

// The sources of one add, in order: each under its own name, or all under
// Operation.newEntryName (the export's add).
struct AddSources {
    char* const* paths;
    const char* const* names;  // null: Operation.newEntryName for every one
    size_t count;
    AddEntryReport report;  // may be null
    void* context;
};

void ReportEntry(const AddSources& list, size_t index, int32_t status, const EntryInfo& entry) {
    if (list.report != nullptr) list.report(list.context, index, status, entry);
}

// Whether source `index` is added: false with ArchiveError set when its
// arguments do not fit or it cannot be queried; *skipped for one its owner
// may not read (left out without an error, as the export's add has always
// done).
bool QuerySource(const AddSources& list, size_t index, bool* skipped) {
    const char* path = list.paths[index];
    const char* name = list.names != nullptr ? list.names[index] : Operation.newEntryName;
    if (path == nullptr || name == nullptr) {
        ArchiveError = kInvalidArgument;
        return false;
    }
    const size_t length =
        Operation.wideNames == 1 ? WideLength(reinterpret_cast<const uint16_t*>(path)) : std::strlen(path);
    if (length >= (Operation.wideNames == 1 ? kWidePathUnits : kPathBufferSize) ||
        std::strlen(name) > kMaxNewNameLength) {
        ArchiveError = kPathTooLong;
        return false;
    }
    FileStatus status{};
    if (StatSource(path, &status) != 0) {
        SetErrnoError();
        return false;
    }
    *skipped = (status.mode & kModeOwnerRead) == 0;
    return true;
}

// The add's settings for every entry of the call, as AddFile sets them.
void SetAddSettings(ArchiveContext* archive) {
    archive->analysisOption = Operation.analysisOption;
    archive->initialDataKind = 0;
    archive->blockSize = ClampBlockSize(Operation.blockSize);
    archive->deltaDetection = Operation.deltaDetection;
}

// The entries of an add for the block pipeline: the steps of CompressFile
// and AddFile, with what the reading side learnt of each entry kept until
// the writing side reaches it.
class PooledEntries final : public EntrySequence {
public:
    PooledEntries(const AddSources& list, EntryInfo* info)
        : list_(list), info_(info), countBefore_(CurrentArchive->entryCount) {}

    // The count before the entry being written, for its take-back.
    uint32_t CountBefore() const { return countBefore_; }

    bool OpenEntry(size_t index, bool* blocks, uint32_t* capacity) override {
        const char* path = list_.paths[index];
        Pending pending{};
        if (!QuerySource(list_, index, &pending.skipped)) return false;
        if (!pending.skipped && !OpenEntrySource(path, &pending.status)) return false;
        pending_.push_back(pending);
        *blocks = !pending.skipped && (pending.status.mode & kModeDirectory) == 0;
        *capacity = SourceBlockCapacity(CurrentArchive->blockSize, pending.status.size);
        return true;
    }

    bool BeginEntry(size_t index) override {
        const Pending& pending = pending_.front();
        if (pending.skipped) return true;
        if (list_.names != nullptr) Operation.newEntryName = list_.names[index];
        CurrentArchive->entryCount += 1;
        return BeginEntryRecord(pending.status);
    }

    bool EndEntry(size_t index, uint32_t blocks, uint64_t recordBytes, int64_t sourceEnd,
                  int32_t closeStatus) override {
        ArchiveContext* archive = CurrentArchive;
        const Pending pending = pending_.front();
        pending_.pop_front();
        EntryInfo entry{};
        if (!pending.skipped) {
            if ((pending.status.mode & kModeDirectory) != 0) {
                if (!EndDirectoryRecord()) return false;
            } else {
                int64_t recordEnd = 0;
                if (!FileRecordEnd(blocks, &recordEnd)) return false;
                if (closeStatus != 0) {
                    ArchiveError = closeStatus;
                    return false;
                }
                if (!EndFileRecord(recordBytes, sourceEnd, recordEnd)) return false;
            }
            recordStartPos = -1;
            countBefore_ = archive->entryCount;
            entry.time = archive->entryTime;
            entry.size = archive->fileSize;
            entry.length = archive->storedSize;
            if (info_ != nullptr) {
                info_->time = entry.time;
                info_->size = entry.size;
                info_->length = entry.length;
            }
        }
        ReportEntry(list_, index, 0, entry);
        return true;
    }

private:
    struct Pending {
        FileStatus status;
        bool skipped;
    };
    const AddSources& list_;
    EntryInfo* info_;
    uint32_t countBefore_;
    std::deque<Pending> pending_;  // opened, not yet written; at most the blocks in flight
};

// Whether the pool pays: more than one block in all. The search levels code
// each file's candidates on the threads; the fast levels' one-file loop
// codes its blocks on them too.
bool WorthThePool(const AddSources& list) {
    if (BlockThreads() < 2 || addLevel > kDefaultLevel || list.count == 0) return false;
    if (list.count > 1) return true;
    if (addLevel != kDefaultLevel) return false;
    FileStatus status{};
    if (StatSource(list.paths[0], &status) != 0) return false;  // the add reports it
    return status.size + 1 > SourceBlockCapacity(CurrentArchive->blockSize, status.size);
}

// Adds every source in order. Returns list.count, or the index of the source
// that failed with ArchiveError set and its record taken back (the records
// before it stay written).
size_t AddInOrder(const AddSources& list, EntryInfo* info) {
    ArchiveContext* archive = CurrentArchive;
    SetAddSettings(archive);
    if (WorthThePool(list)) {
        recordStartPos = -1;
        PooledEntries entries(list, info);
        size_t failed = 0;
        if (EncodeEntries(BlockThreads(), list.count, entries, &failed)) return list.count;
        AbandonRecord(entries.CountBefore());
        return failed;
    }
    for (size_t i = 0; i < list.count; ++i) {
        bool skipped = false;
        if (!QuerySource(list, i, &skipped)) return i;
        EntryInfo entry{};
        if (!skipped) {
            void* copy = CopySourcePath(list.paths[i]);
            if (copy == nullptr) return i;
            if (list.names != nullptr) Operation.newEntryName = list.names[i];
            AddFile(static_cast<const char*>(copy), Operation.analysisOption, Operation.deltaDetection,
                    Operation.blockSize, &entry);
            ArchiveFree(copy);
            if (ArchiveError != 0) return i;
            if (info != nullptr) {
                info->time = entry.time;
                info->size = entry.size;
                info->length = entry.length;
            }
        }
        ReportEntry(list, i, 0, entry);
    }
    return list.count;
}

// Opens the archive for an add (created when missing) at its logical end and
// notes where this call begins. False with ArchiveError set.
bool OpenForAdd(char* archivePath, EntryInfo* info) {
    const int mode = RuntimeAccess(archivePath) == 0 ? kModeUpdate : kModeCreate;
    if (OpenArchive(mode, archivePath, info) != 0 || ArchiveError != 0) return false;
    if (mode == kModeUpdate) {
        PositionAtLogicalEnd(archivePath);
        if (ArchiveError != 0) return false;
    }
    callStartCount = CurrentArchive->entryCount;
    callStartPos = RuntimeTell(CurrentArchive->output);
    if (callStartPos < 0) {
        SetErrnoError();
        return false;
    }
    return true;
}

// Commits the records written: the header written by the close is the
// commit. Until it is on disk with the new count any failure takes the
// whole call back, and the frame's close writes the header with the old
// count. False with ArchiveError set when the call was taken back.
bool CommitAdd(const char* archivePath, EntryInfo* info) {
    FlushRecords();
    int64_t end = -1;
    if (ArchiveError == 0) {
        end = RuntimeTell(CurrentArchive->output);
        if (end < 0) SetErrnoError();
    }
    lastAddedEnd = -1;
    if (ArchiveError != 0) {
        TakeBackCall();
        return false;
    }
    const uint32_t endCount = CurrentArchive->entryCount;

    CloseArchive(info);
    if (ArchiveError != 0) {
        // The header may or may not carry the new count now; a failure
        // reported to the caller must not leave the records in, so undo the
        // call on the file itself.
        const int32_t failure = ArchiveError;
        if (CurrentArchive != nullptr) CloseArchive(nullptr);
        RollBackFile(archivePath, endCount);
        ArchiveError = failure;
        return false;
    }
    std::memcpy(lastAddedArchive, archivePath, std::strlen(archivePath) + 1);
    lastAddedEnd = end;
    lastAddedCount = endCount;
    if (info != nullptr) {
        Operation.resultTotalStored = info->length;
        Operation.resultTotalSize = info->size;
        Operation.resultLastTime = info->time;
    }
    return true;
}

}  // namespace

void RunAddOperation(EntryInfo* info) {
    ArchiveError = 0;
    if (Operation.args == nullptr || Operation.argCount < 1 || Operation.args[0] == nullptr) {
        ArchiveError = kInvalidArgument;
        return;
    }
    const char* newName = Operation.newEntryName;
    if (newName == nullptr) {
        ArchiveError = kInvalidArgument;
        return;
    }
    if (std::strlen(newName) > kMaxNewNameLength) {
        ArchiveError = kPathTooLong;
        return;
    }
    const size_t archiveLength = std::strlen(Operation.args[0]);
    if (archiveLength >= kPathBufferSize) {
        ArchiveError = kPathTooLong;
        return;
    }
    char archivePath[kPathBufferSize];
    std::memcpy(archivePath, Operation.args[0], archiveLength + 1);

    // Every source is queried before the archive is touched; unreadable ones
    // are dropped without an error.
    const uint32_t sourceCount = Operation.argCount - 1;
    char** sources = Operation.args + 1;
    const AddSources list{sources, nullptr, sourceCount, nullptr, nullptr};
    for (uint32_t i = 0; i < sourceCount; ++i) {
        bool skipped = false;
        if (!QuerySource(list, i, &skipped)) return;
    }

    if (!OpenForAdd(archivePath, info)) return;
    AddInOrder(list, info);
    if (ArchiveError != 0) {
        TakeBackCall();
        return;
    }
    CommitAdd(archivePath, info);
}

void RunAddList(const char* archivePath, char* const* sources, const char* const* names, size_t count,
                AddEntryReport report, void* context, size_t* added) {
    ArchiveError = 0;
    *added = 0;
    const AddSources list{sources, names, count, report, context};
    const size_t archiveLength = std::strlen(archivePath);
    if (archiveLength >= kPathBufferSize) {
        ArchiveError = kPathTooLong;
        return;
    }
    char path[kPathBufferSize];
    std::memcpy(path, archivePath, archiveLength + 1);
    EntryInfo info{};
    if (!OpenForAdd(path, &info)) {
        // The frame closes what the open left, as after a failed export.
        if (count != 0) ReportEntry(list, 0, ArchiveError, EntryInfo{});
        return;
    }
    const size_t done = AddInOrder(list, &info);
    const int32_t failure = ArchiveError;
    if (failure != 0) ReportEntry(list, done, failure, EntryInfo{});
    // The entries before a failure stay: the archive is then the one their
    // adds alone would have left.
    ArchiveError = 0;
    if (!CommitAdd(path, &info)) return;
    *added = done;
    ArchiveError = failure;
}
