// Checking and repairing: operation 11 of DoFile, CheckArchive, CheckEntry and
// FindNextMarker.
//
// The walk trusts nothing but the bytes: it starts at offset 125 and follows
// the record chain, counting what it finds. A record is sound when its header
// reads, its payload lies inside the file and its block records exactly fill
// the payload. A stretch that is not a sound record runs from where the record
// was expected up to the next record marker found in the raw bytes; a repair
// covers it with a deleted placeholder "-XX-" of exactly its length.
//
// Rules this walk adds to keep sound entries safe:
// - The scan for the next marker starts one byte behind the damaged record's
//   start, not behind what the failed read consumed: a damaged name length
//   or stored size can point far past the next record, which would then be
//   swallowed by the placeholder.
// - The scan chunks overlap by 23 bytes, so a marker across a chunk boundary
//   is found.
// - A stretch shorter than a placeholder header (52 bytes) cannot hold one
//   without overwriting the next record; a repair removes such a stretch by
//   writing the file without it beside the archive and renaming it over, so
//   a crash never leaves a half-moved rest.
// - A stretch longer than one placeholder can describe is covered by a chain,
//   and a record longer than kLongestRecord in all is damage.
// - A file record whose blocks cannot give exactly its fileSize (an add cut
//   short after its first header write) is damage (archive/sound_record.h).
// - A record whose structure is sound but whose test fails is counted as a
//   test failure and left as it is. A wrong password and damaged coded bytes
//   both show up as a checksum mismatch and cannot be told apart, and
//   overwriting the record would destroy what a right password still reads.
// - A read, seek or write failure (not damage) ends the check with that
//   error, and the clean-up close then neither rewrites the header nor cuts
//   the file, so a failed repair never truncates sound records.
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "archive/batch.h"
#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/operations.h"
#include "archive/sound_record.h"
#include "archive/session.h"
#include "codec/block_record.h"
#include "codec/byte_order.h"
#include "platform/durable.h"
#include "platform/runtime.h"

namespace {

constexpr uint32_t kPlaceholderHeaderSize = kRecordFixedSize + 4;  // with the 4 bytes of "-XX-"
constexpr char kPlaceholderName[] = "-XX-";

// Length of the archive file, taken when the walk starts and kept up to date
// when a repair removes a stretch.
int64_t checkFileLength = 0;
// Sum of storedSize over the deleted records the walk passed; a repair
// writes it as the header's deletedSize.
uint64_t checkDeletedSum = 0;

void SetErrnoError() {
    ArchiveError = errno != 0 ? errno : EIO;
}

// The scan and copy buffer: copyBufferSize bytes (5 MiB, 2 MiB when that
// cannot be had), but no more than the `needed` bytes left in the file, so
// that a small archive does not cost 5 MiB per scan.
uint8_t* AllocateScanBuffer(uint32_t* size, int64_t needed) {
    if (Operation.copyBufferSize == 0) Operation.copyBufferSize = kCopyBufferLarge;
    for (;;) {
        uint32_t want = Operation.copyBufferSize;
        if (needed >= 0 && needed < static_cast<int64_t>(want)) want = static_cast<uint32_t>(needed) + 1;
        if (want < 2 * kEntryMarkerSize) want = 2 * kEntryMarkerSize;
        auto* buffer = static_cast<uint8_t*>(ArchiveAlloc(want));
        if (buffer != nullptr) {
            *size = want;
            return buffer;
        }
        if (Operation.copyBufferSize == kCopyBufferSmall) return nullptr;  // ArchiveError is -1
        Operation.copyBufferSize = kCopyBufferSmall;
        ArchiveError = 0;
    }
}

// Result of looking at the payload of a record whose header read.
enum class Payload { kSound, kDamaged, kFailed };

bool ReadAt(FILE* stream, int64_t offset, void* buffer, size_t size) {
    if (RuntimeSeek(stream, offset, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return false;
    }
    if (RuntimeRead(buffer, size, stream) != size) {
        if (RuntimeHasError(stream))
            SetErrnoError();
        else
            ArchiveError = kUnexpectedEof;
        return false;
    }
    return true;
}

// Steps over the block records of the payload [begin, begin + storedSize):
// the payload is sound when it lies inside the file and blockCount records
// fill it exactly. Reads only the length fields of each block record.
Payload InspectPayload(int64_t begin) {
    ArchiveContext* archive = CurrentArchive;
    const int64_t end = begin + static_cast<int64_t>(archive->storedSize);
    if (end > checkFileLength || archive->deletedFlag > 1) return Payload::kDamaged;
    if (!RecordHeaderSizesAgree(archive->entryMode, archive->deletedFlag, archive->fileSize,
                                archive->blockCount))
        return Payload::kDamaged;
    // Directories have no block records to step over, and placeholders only
    // the stretch they cover, which by construction holds no marker: a
    // record that merely looks like one (fields shifted by a damaged name
    // length) would otherwise swallow the records behind it.
    if (archive->blockCount == 0) {
        if (archive->storedSize == 0) return Payload::kSound;
        if (archive->deletedFlag != 1 || archive->entryMode != 0 || archive->fileSize != 0)
            return Payload::kDamaged;
        if (RuntimeSeek(archive->input, begin, SEEK_SET) != 0) {
            ArchiveError = kSeekReadFailed;
            return Payload::kFailed;
        }
        const int64_t marker = FindNextMarker(0);
        if (ArchiveError != 0) return Payload::kFailed;
        return marker >= 0 && marker < end ? Payload::kDamaged : Payload::kSound;
    }
    int64_t at = begin;
    uint64_t storedBytes = 0;
    bool allStored = true;
    for (uint32_t i = 0; i < archive->blockCount; ++i) {
        uint8_t head[kCodedHeadSize];
        if (end - at < kStoredRecordOverhead) return Payload::kDamaged;
        if (!ReadAt(archive->input, at, head, kStoredRecordOverhead)) return Payload::kFailed;
        BlockRecordView record{};
        ParseRecordHead(head, &record);
        int64_t length = 0;
        if (IsStoredRecord(record)) {
            length = kStoredRecordOverhead + static_cast<int64_t>(Load32(head + kStoredLengthOffset));
            storedBytes += Load32(head + kStoredLengthOffset);
        } else {
            allStored = false;
            if (end - at < kCodedRecordOverhead) return Payload::kDamaged;
            if (!ReadAt(archive->input, at + kStoredRecordOverhead, head + kStoredRecordOverhead,
                        kCodedHeadSize - kStoredRecordOverhead))
                return Payload::kFailed;
            int64_t side = Load32(head + kSideLengthOffset);
            if (end - at < kCodedRecordOverhead + side) return Payload::kDamaged;
            uint8_t payloadLength[kLengthFieldSize];
            if (!ReadAt(archive->input, at + kCodedHeadSize + side, payloadLength, sizeof payloadLength))
                return Payload::kFailed;
            length = kCodedRecordOverhead + side + static_cast<int64_t>(Load32(payloadLength));
        }
        if (length > end - at) return Payload::kDamaged;
        at += length;
    }
    if (at != end) return Payload::kDamaged;
    if (archive->deletedFlag == 0 && !StoredBlocksFitRecord(archive->fileSize, storedBytes, allStored))
        return Payload::kDamaged;
    return Payload::kSound;
}

// Whether a complete record marker stands at offset. Leaves ArchiveError as
// it found it unless the stream fails.
bool StartsWithMarker(int64_t offset) {
    uint8_t marker[kEntryMarkerSize];
    const int32_t before = ArchiveError;
    if (!ReadAt(CurrentArchive->input, offset, marker, sizeof marker)) {
        if (ArchiveError == kUnexpectedEof) ArchiveError = before;
        return false;
    }
    return std::memcmp(marker, EntryMarker, kEntryMarkerSize) == 0;
}

// Removes the bytes [start, start + length) from the archive. The archive
// without them is written beside it, synced and renamed over it, so that a
// crash leaves the archive before or after the removal and never a half-moved
// rest; the session goes on with the new file.
void RemoveStretch(int64_t start, int64_t length) {
    ArchiveContext* archive = CurrentArchive;
    char scratch[kPathBufferSize + sizeof kRepairScratchSuffix];
    uint32_t size = 0;
    uint8_t* buffer = AllocateScanBuffer(&size, checkFileLength);
    if (buffer == nullptr) return;
    FILE* out = CreateScratchFile(kRepairScratchSuffix, scratch, sizeof scratch);
    if (out == nullptr) {
        const int32_t failure = ArchiveError;
        ArchiveFree(buffer);
        ArchiveError = failure;
        return;
    }
    // The header last, over the zeros the scratch file starts with.
    FILE* in = archive->input;
    bool ok = CopyArchiveRange(in, kArchiveHeaderSize, start - kArchiveHeaderSize, out, buffer, size) &&
              CopyArchiveRange(in, start + length, checkFileLength - start - length, out, buffer, size);
    if (ok && RuntimeSeek(out, 0, SEEK_SET) != 0) {
        ArchiveError = kSeekWriteFailed;
        ok = false;
    }
    ok = ok && CopyArchiveRange(in, 0, kArchiveHeaderSize, out, buffer, size);
    ArchiveFree(buffer);
    if (ok && RuntimeSync(out) != 0) {
        SetErrnoError();
        ok = false;
    }
    if (!ok) {
        const int32_t failure = ArchiveError;
        RuntimeClose(out);
        RuntimeRemove(scratch);
        ArchiveError = failure;
        return;
    }
    if (!ReplaceArchiveFile(out, scratch, true)) return;
    checkFileLength -= length;
}

// Covers [start, start + length) with deleted placeholders "-XX-": one when
// it can describe the stretch, else a chain, each record at most 4 GiB - 1
// long in all (a walk measures records in 32 bits) and none shorter than a
// placeholder header. Counts
// each in the walk. length is at least kPlaceholderHeaderSize.
bool CoverWithPlaceholders(int64_t start, int64_t length) {
    ArchiveContext* archive = CurrentArchive;
    char name[sizeof kPlaceholderName];
    std::memcpy(name, kPlaceholderName, sizeof kPlaceholderName);
    char* previousName = archive->entryName;
    archive->entryName = name;
    bool ok = true;
    while (length > 0 && ok) {
        int64_t piece = length < kLongestRecord ? length : kLongestRecord;
        // The rest must still hold a placeholder header.
        if (length - piece > 0 && length - piece < kPlaceholderHeaderSize) piece -= kPlaceholderHeaderSize;
        archive->deletedFlag = 1;
        archive->entryTime = 0;
        archive->entryMode = 0;
        archive->fileSize = 0;
        archive->blockCount = 0;
        archive->storedSize = static_cast<uint32_t>(piece - kPlaceholderHeaderSize);
        if (RuntimeSeek(archive->output, start, SEEK_SET) != 0) {
            ArchiveError = kSeekWriteFailed;
            ok = false;
            break;
        }
        WriteEntryHeader(1);
        if (ArchiveError != 0) {
            ok = false;
            break;
        }
        checkDeletedSum += archive->storedSize;
        start += piece;
        length -= piece;
        if (length > 0) {
            archive->entryCount += 1;
            Operation.fileRecords += 1;
        }
    }
    archive->entryName = previousName;
    return ok;
}

// Moves the walk to `next`, behind the record (or stretch) just looked at,
// and counts that as a directory or a file record.
bool PassRecord(FILE* stream, int64_t next) {
    if (RuntimeSeek(stream, next, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return false;
    }
    ArchiveContext* archive = CurrentArchive;
    archive->entryCount += 1;
    if ((archive->entryMode & kModeDirectory) != 0)
        Operation.directoryRecords += 1;
    else
        Operation.fileRecords += 1;
    return true;
}

}  // namespace

int64_t FindNextMarker(int keepPosition) {
    ArchiveError = 0;
    FILE* stream = CurrentArchive->input;
    const int64_t scanStart = RuntimeTell(stream);
    if (scanStart < 0) {
        SetErrnoError();
        return -1;
    }
    uint32_t size = 0;
    uint8_t* buffer = AllocateScanBuffer(&size, checkFileLength > 0 ? checkFileLength - scanStart : -1);
    if (buffer == nullptr) return -1;
    int64_t found = -1;
    int64_t chunkStart = scanStart;
    for (;;) {
        size_t got = RuntimeRead(buffer, size, stream);
        if (got == 0) {
            if (RuntimeHasError(stream)) SetErrnoError();
            break;
        }
        if (got >= kEntryMarkerSize) {
            const uint8_t* p = buffer;
            const uint8_t* last = buffer + (got - kEntryMarkerSize);
            while (p <= last) {
                p = static_cast<const uint8_t*>(std::memchr(p, EntryMarker[0], last - p + 1));
                if (p == nullptr) break;
                if (std::memcmp(p, EntryMarker, kEntryMarkerSize) == 0) {
                    found = chunkStart + (p - buffer);
                    break;
                }
                ++p;
            }
        }
        if (found >= 0) break;
        if (got < size) {
            if (RuntimeHasError(stream)) SetErrnoError();
            break;
        }
        // Step back so that a marker across the chunk boundary is seen whole.
        chunkStart += static_cast<int64_t>(got) - (kEntryMarkerSize - 1);
        if (RuntimeSeek(stream, chunkStart, SEEK_SET) != 0) {
            ArchiveError = kSeekReadFailed;
            break;
        }
    }
    ArchiveFree(buffer);
    const int32_t failure = ArchiveError;
    const int64_t target = (keepPosition == 1 && found >= 0) ? found : scanStart;
    if (RuntimeSeek(stream, target, SEEK_SET) != 0 && failure == 0) {
        ArchiveError = kSeekReadFailed;
        return -1;
    }
    ArchiveError = failure;
    return failure != 0 ? -1 : found;
}

namespace {

// What the walk found where it stood.
enum class Found {
    kEnd,     // the walk ends here (ArchiveError set when it failed)
    kPassed,  // a damaged stretch, counted (and repaired) and passed
    kSound,   // a sound record, still to be tested and passed
};

// Looks at the record where the walk stands. For a sound one, *start and
// *payloadStart are where it and its payload begin.
Found InspectRecord(int64_t* startOut, int64_t* payloadStartOut) {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    FILE* stream = archive->input;
    const int64_t start = RuntimeTell(stream);
    if (start < 0) {
        SetErrnoError();
        return Found::kEnd;
    }

    bool damaged = false;
    ReadEntryHeader();
    if (ArchiveError == kUnexpectedEof) {
        // Fewer bytes than a marker: the walk is complete. A marker whose
        // header runs past the end is a record cut short or a damaged name
        // length, which may hide the next record: damage.
        if (!StartsWithMarker(start)) return Found::kEnd;
        ArchiveError = kArchiveDamaged;
    }
    if (ArchiveError != 0) {
        // Only a header that does not parse is damage; a failing stream or
        // memory is a failure of the check itself.
        if (ArchiveError != kArchiveDamaged || RuntimeHasError(stream)) {
            if (ArchiveError == kArchiveDamaged) SetErrnoError();
            return Found::kEnd;
        }
        damaged = true;
    }

    int64_t payloadStart = 0;
    if (!damaged) {
        payloadStart = RuntimeTell(stream);
        if (payloadStart < 0) {
            SetErrnoError();
            return Found::kEnd;
        }
        if (payloadStart - start + static_cast<int64_t>(archive->storedSize) > kLongestRecord) {
            damaged = true;  // longer than any walk can step over
        } else {
            Payload payload = InspectPayload(payloadStart);
            if (payload == Payload::kFailed) return Found::kEnd;
            damaged = payload == Payload::kDamaged;
        }
    }

    if (!damaged) {
        *startOut = start;
        *payloadStartOut = payloadStart;
        return Found::kSound;
    }

    // A damaged stretch from start to the next marker.
    Operation.damagedRecords += 1;
    if (RuntimeSeek(stream, start + 1, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return Found::kEnd;
    }
    const int64_t marker = FindNextMarker(1);
    if (ArchiveError != 0) return Found::kEnd;
    const int64_t next = marker >= 0 ? marker : start;
    const int64_t stretch = next - start;

    if (Operation.repair != 0 && marker >= 0 && stretch < kPlaceholderHeaderSize) {
        RemoveStretch(start, stretch);
        if (ArchiveError != 0) return Found::kEnd;
        // The session now reads the file without the stretch.
        if (RuntimeSeek(CurrentArchive->input, start, SEEK_SET) != 0) {
            ArchiveError = kSeekReadFailed;
            return Found::kEnd;
        }
        return Found::kPassed;  // the next record now begins at start
    }

    if (Operation.repair != 0) {
        if (stretch >= kPlaceholderHeaderSize) {
            if (!CoverWithPlaceholders(start, stretch)) return Found::kEnd;
        } else {
            // Damage up to the end of the file, shorter than a placeholder:
            // the close cuts it off behind a placeholder header.
            if (!CoverWithPlaceholders(start, kPlaceholderHeaderSize)) return Found::kEnd;
        }
        if (marker < 0) {
            // Nothing behind the damage can be reached: the walk ends behind
            // the placeholder, and the close cuts off the rest.
            archive->entryCount += 1;
            Operation.fileRecords += 1;
            return Found::kEnd;
        }
    }

    if (!PassRecord(stream, next)) return Found::kEnd;
    if (marker < 0) return Found::kEnd;
    if (RuntimeTell(stream) < 0) {
        SetErrnoError();
        return Found::kEnd;
    }
    return Found::kPassed;
}

// Passes the sound record whose payload begins at payloadStart.
bool PassSoundRecord(int64_t payloadStart) {
    ArchiveContext* archive = CurrentArchive;
    if (!PassRecord(archive->input, payloadStart + archive->storedSize)) return false;
    if (archive->deletedFlag != 0) checkDeletedSum += archive->storedSize;
    return true;
}

// The fields of the header the walk read that a test reads again.
struct WalkedFields {
    WalkedFields()
        : deletedFlag(CurrentArchive->deletedFlag),
          mode(CurrentArchive->entryMode),
          stored(CurrentArchive->storedSize) {}
    void Restore() const {
        CurrentArchive->deletedFlag = deletedFlag;
        CurrentArchive->entryMode = mode;
        CurrentArchive->storedSize = stored;
    }
    uint32_t deletedFlag;
    uint16_t mode;
    uint32_t stored;
};

void CountTestFailure(const char* name, size_t nameLength, int32_t status) {
    if (CheckTestFailureHook != nullptr && name != nullptr) CheckTestFailureHook(name, nameLength, status);
    Operation.testFailures += 1;
}

// The walk with the entries' tests on the block threads. The walk, and any
// repair, runs on ahead as the reading side, each sound record's blocks read
// right behind its header; the tests are counted and reported in walk
// order, as the walk that tests each record in its turn does.
class TestedWalk final : public RecordSequence {
public:
    ~TestedWalk() override {
        for (Pending& p : pending_) AbandonEntryRestore(&p.restore);
    }

    bool NextEntry(uint32_t* blocks) override {
        if (stopped_ != 0) {
            ArchiveError = stopped_;
            return false;
        }
        int64_t start = 0;
        int64_t payloadStart = 0;
        for (;;) {
            const Found found = InspectRecord(&start, &payloadStart);
            if (found == Found::kSound) break;
            if (found == Found::kEnd || ArchiveError != 0) {
                if (ArchiveError == kUnexpectedEof) ArchiveError = 0;
                return false;
            }
        }
        ArchiveContext* archive = CurrentArchive;
        if (RuntimeSeek(archive->input, start, SEEK_SET) != 0) {
            ArchiveError = kSeekWriteFailed;
            return false;
        }
        pending_.emplace_back();
        Pending& p = pending_.back();
        p.payloadStart = payloadStart;
        // The name as the walk read it: the test reads the header again.
        p.named = archive->entryName != nullptr;
        if (p.named)
            p.name.assign(archive->entryName, static_cast<size_t>(payloadStart - start) - kRecordFixedSize);
        *blocks = 0;
        if (ReadEntryForRestore(&p.restore)) {
            *blocks = p.restore.blockCount;
        } else {
            p.status = ArchiveError;
            ArchiveError = 0;
        }
        return true;
    }

    void EntryRead(int64_t) override {
        Pending& p = pending_.back();
        p.fields.Restore();
        if (!PassSoundRecord(p.payloadStart)) {
            stopped_ = ArchiveError;
            ArchiveError = 0;
        }
    }

    bool BeginEntry() override {
        ArchiveError = pending_.front().status;
        return ArchiveError == 0;
    }

    void EndEntry(int32_t status, uint64_t total, int64_t after) override {
        Pending& p = pending_.front();
        if (status == 0) {
            if (!FinishEntryRestore(&p.restore, 1, total, after)) status = ArchiveError;
        } else {
            AbandonEntryRestore(&p.restore);
        }
        ArchiveError = 0;
        if (status != 0) CountTestFailure(p.named ? p.name.data() : nullptr, p.name.size(), status);
        pending_.pop_front();
    }

private:
    struct Pending {
        WalkedFields fields;  // as the walk read them, before the test read them again
        int64_t payloadStart = 0;
        int32_t status = 0;  // the header could not be read again so
        bool named = false;
        std::string name;
        EntryRestore restore;
    };
    int32_t stopped_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace

int CheckEntry() {
    ArchiveContext* archive = CurrentArchive;
    int64_t start = 0;
    int64_t payloadStart = 0;
    const Found found = InspectRecord(&start, &payloadStart);
    if (found != Found::kSound) return found == Found::kPassed ? 1 : 0;
    if (Operation.testEntries != 0) {
        if (RuntimeSeek(archive->input, start, SEEK_SET) != 0) {
            ArchiveError = kSeekWriteFailed;
            return 0;
        }
        const WalkedFields fields;
        // A failure is told with the name as the walk read it: the test reads
        // the header again, and a read that fails there leaves only part of it.
        char* walkedName = archive->entryName;
        archive->entryName = nullptr;
        TestFile(nullptr);
        if (ArchiveError != 0) {
            CountTestFailure(walkedName, static_cast<size_t>(payloadStart - start) - kRecordFixedSize,
                             ArchiveError);
            ReleaseStreamCodec();
            ArchiveError = 0;
        }
        ArchiveFree(walkedName);
        fields.Restore();
    }
    return PassSoundRecord(payloadStart) ? 1 : 0;
}

void CheckArchive() {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    FILE* stream = archive->input;
    if (RuntimeSeek(stream, 0, SEEK_END) != 0) {
        ArchiveError = kSeekReadFailed;
        return;
    }
    checkFileLength = RuntimeTell(stream);
    if (checkFileLength < 0) {
        SetErrnoError();
        return;
    }
    if (RuntimeSeek(stream, 0, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return;
    }
    Operation.headerCount = static_cast<int32_t>(archive->entryCount);
    ReadArchiveHeader();
    if (ArchiveError != 0) return;
    archive->entryCount = 0;
    checkDeletedSum = 0;

    if (Operation.testEntries != 0 && BlockThreads() > 1) {
        bool walked = false;
        {
            TestedWalk walk;
            walked = RestoreEntries(BlockThreads(), 1, walk);
        }
        if (!walked) return;
    } else {
        while (CheckEntry() == 1) {
            if (ArchiveError != 0) return;
        }
        if (ArchiveError == kUnexpectedEof) ArchiveError = 0;
        if (ArchiveError != 0) return;
    }
    Operation.walkedRecords = static_cast<int32_t>(archive->entryCount);
    if (Operation.repair != 0)
        archive->deletedSize =
            checkDeletedSum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(checkDeletedSum);
}

void RunCheckOperation(EntryInfo* info) {
    ArchiveError = 0;
    if (Operation.args == nullptr || Operation.argCount < 1 || Operation.args[0] == nullptr) {
        ArchiveError = kInvalidArgument;
        return;
    }
    const size_t length = std::strlen(Operation.args[0]);
    if (length >= kPathBufferSize) {
        ArchiveError = kPathTooLong;
        return;
    }
    char path[kPathBufferSize];
    std::memcpy(path, Operation.args[0], length + 1);
    if (OpenArchive(kModeCheck, path, info) != 0 || ArchiveError != 0) {
        // An open that failed has written nothing; keep the close from
        // rewriting a header it never read.
        Operation.repair = 0;
        return;
    }
    CheckArchive();
    if (ArchiveError != 0) {
        Operation.repair = 0;
        return;
    }
    CloseArchive(nullptr);
}
