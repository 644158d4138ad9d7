// Archive sessions and the primitives over the archive format.
//
// Archive header, 125 bytes at offset 0, little-endian, unaligned:
//   0  magic "QV"       2  version 1        3  entryCount (u32)
//   7  deletedSize (u32: payload bytes of deleted records)
//   11 etText (73 bytes, NUL-terminated, byte 72 always 0)
//   84 ptText (41 bytes, NUL-terminated)
// Entry record, n = name length (0..2068):
//   0  marker (24 bytes)   24 n (u32)   28 name   28+n entryTime (i32)
//   32+n entryMode (u16)   34+n storedSize (u32)  38+n fileSize (u32)
//   42+n blockCount (u16)  44+n deletedFlag (u32) 48+n payload (storedSize bytes)
#include "archive/session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "archive/session_helpers.h"
#include "codec/byte_order.h"
#include "platform/durable.h"
#include "platform/runtime.h"

const uint8_t EntryMarker[kEntryMarkerSize] = {
    0x12, 0, 0, 0, 0xF6, 0, 0, 0, 0x66, 0, 0, 0, 0x93, 0, 0, 0, 0x77, 0, 0, 0, 0x02, 0, 0, 0,
};

namespace {

uint32_t lastFoundIndex;
// Set when OpenArchive completed: only then does the header image describe
// the file, and only then may the close write it back. A failed open (a file
// that is no archive, another version) must leave the file as it was.
bool sessionHeaderSound;
// The session's stream that holds the archive's lock.
FILE* lockedStream;

bool ModeReadsRecords(int32_t mode) {
    return mode == kModeRead || mode == kModeList || mode == kModeDelete || mode == kModeCompact ||
           mode == kModeCheck;
}

// Copies a scrambled text into a header field of `size` bytes: what does
// not fit is cut, the field always ends in NUL and is zero behind it.
void StoreText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text == nullptr) return;
    size_t length = std::strlen(text);
    if (length > size - 1) length = size - 1;
    std::memcpy(field, text, length);
}

bool ScrambleInto(char* field, size_t size, const char* text, uint32_t key) {
    char* scrambled = ScrambleText(text, key);
    if (scrambled == nullptr) return false;
    StoreText(field, size, scrambled);
    ArchiveFree(scrambled);
    return true;
}

// Walks over the header again, keeping the in-memory header image: during a
// session the image is authoritative (counts and texts may have changed).
bool RewindAndCheckHeader(ArchiveContext* ctx) {
    if (RuntimeSeek(ctx->input, 0, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return false;
    }
    ArchiveContext saved = *ctx;
    ReadArchiveHeader();
    std::memcpy(ctx->magic, saved.magic, sizeof ctx->magic);
    ctx->version = saved.version;
    ctx->entryCount = saved.entryCount;
    ctx->deletedSize = saved.deletedSize;
    std::memcpy(ctx->etText, saved.etText, sizeof ctx->etText);
    std::memcpy(ctx->ptText, saved.ptText, sizeof ctx->ptText);
    return ArchiveError == 0;
}

}  // namespace

namespace {
size_t allocationLimit;  // 0: none

// Opens path and locks it, shared for readers and exclusive for writers, for
// the whole session. A writer that replaced the file by a rename while we
// waited leaves our lock on a file no longer named path: then the file now
// there is opened and locked instead. Null on failure: ArchiveError is the
// lock's failure (the archive is in use), or 0 when the open itself failed.
FILE* OpenLocked(const char* path, const char* mode, bool exclusive) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        FILE* stream = RuntimeOpen(path, mode);
        if (stream == nullptr) return nullptr;
        if (RuntimeLock(stream, exclusive) != 0) {
            const int error = errno;
            RuntimeClose(stream);
            ArchiveError = error == EAGAIN || error == EWOULDBLOCK || error == EACCES || error == 0
                               ? kArchiveInUse
                               : error;
            return nullptr;
        }
        if (RuntimeStreamIsPath(stream, path)) {
            lockedStream = stream;
            return stream;
        }
        RuntimeUnlock(stream);
        RuntimeClose(stream);
    }
    ArchiveError = kArchiveInUse;
    return nullptr;
}

bool ModeWrites(int32_t mode) {
    return mode == kModeCreate || mode == kModeUpdate || mode == kModeDelete || mode == kModeCompact ||
           (mode == kModeCheck && Operation.repair != 0);
}

// A compaction or repair killed before its rename leaves its scratch file.
// Whoever holds the exclusive lock next may remove it: the lock is held for
// as long as a scratch file is written and until it is renamed, so no other
// process can be working on it. A directory of that name is left alone.
void RemoveStaleScratchFiles(const char* path) {
    for (const char* suffix : {kCompactScratchSuffix, kRepairScratchSuffix}) {
        char scratch[kPathBufferSize + sizeof kCompactScratchSuffix];
        const size_t length = std::strlen(path);
        const size_t extra = std::strlen(suffix);
        if (length + extra + 1 > sizeof scratch) continue;
        std::memcpy(scratch, path, length);
        std::memcpy(scratch + length, suffix, extra + 1);
        FileStatus status;
        if (RuntimeStat(scratch, &status) == 0 && (status.mode & kModeDirectory) != 0) continue;
        RuntimeRemove(scratch);  // a link is removed, never followed
    }
}

void UnlockAndClose(FILE* stream) {
    if (stream == nullptr) return;
    if (stream == lockedStream) {
        RuntimeUnlock(stream);
        lockedStream = nullptr;
    }
    RuntimeClose(stream);
}

}  // namespace

void ArchiveFailAllocationsAbove(size_t limit) {
    allocationLimit = limit;
}

void* ArchiveAlloc(size_t size) {
    void* block =
        allocationLimit != 0 && size > allocationLimit ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) ArchiveError = kOutOfMemory;
    return block;
}

void ArchiveFree(void* block) {
    std::free(block);
}

int32_t StreamErrno() {
    return errno != 0 ? errno : EIO;
}

void ForEachNamedEntry(EntryInfo* info, void (*action)(EntryInfo* info)) {
    for (uint32_t i = 1; i < Operation.argCount; ++i) {
        FindFile(Operation.args[i], info);
        if (ArchiveError == kEntryNotFound) {
            ArchiveError = 0;
            continue;
        }
        if (ArchiveError != 0) return;
        action(info);
        if (ArchiveError != 0) return;
    }
}

bool CopyArchivePath(const char* path, char* buffer) {
    if (path == nullptr) {
        ArchiveError = kInvalidArgument;
        return false;
    }
    size_t length = std::strlen(path);
    if (length >= kPathBufferSize) {
        ArchiveError = kPathTooLong;
        return false;
    }
    std::memcpy(buffer, path, length + 1);
    return true;
}

uint32_t LastFoundIndex() {
    return lastFoundIndex;
}

int64_t StreamLength(FILE* stream) {
    int64_t here = RuntimeTell(stream);
    if (here < 0) {
        ArchiveError = StreamErrno();
        return -1;
    }
    if (RuntimeSeek(stream, 0, SEEK_END) != 0) {
        ArchiveError = kSeekReadFailed;
        return -1;
    }
    int64_t end = RuntimeTell(stream);
    if (end < 0) {
        ArchiveError = StreamErrno();
        return -1;
    }
    if (RuntimeSeek(stream, here, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return -1;
    }
    return end;
}

void ReadArchiveHeader() {
    ArchiveContext* ctx = CurrentArchive;
    uint8_t bytes[kArchiveHeaderSize] = {};
    size_t got = RuntimeRead(bytes, sizeof bytes, ctx->input);
    int32_t error = 0;
    if (got < sizeof bytes || RuntimeHasError(ctx->input)) {
        if (RuntimeHasError(ctx->input)) error = StreamErrno();
        if (RuntimeAtEnd(ctx->input)) error = kUnexpectedEof;
        if (error == 0) error = StreamErrno();
    }
    std::memcpy(ctx->magic, bytes, 2);
    ctx->version = bytes[2];
    ctx->entryCount = Load32(bytes + 3);
    ctx->deletedSize = Load32(bytes + 7);
    std::memcpy(ctx->etText, bytes + 11, kEtTextSize);
    std::memcpy(ctx->ptText, bytes + 84, kPtTextSize);
    if (ctx->magic[0] != 'Q' || ctx->magic[1] != 'V')
        error = kArchiveDamaged;
    else if (ctx->version != 1)
        error = kUnsupportedVersion;
    ArchiveError = error;
}

void WriteArchiveHeader() {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (ctx->openMode == kModeCompact) ctx->deletedSize = 0;
    ctx->etText[kEtTextSize - 1] = '\0';
    uint8_t bytes[kArchiveHeaderSize];
    std::memcpy(bytes, ctx->magic, 2);
    bytes[2] = ctx->version;
    Store32(bytes + 3, ctx->entryCount);
    Store32(bytes + 7, ctx->deletedSize);
    std::memcpy(bytes + 11, ctx->etText, kEtTextSize);
    std::memcpy(bytes + 84, ctx->ptText, kPtTextSize);
    // One write, then a flush: a full disk shows up here as its own errno
    // rather than later as a failed close.
    if (RuntimeWrite(bytes, sizeof bytes, ctx->output) != sizeof bytes || RuntimeHasError(ctx->output) ||
        RuntimeFlush(ctx->output) != 0) {
        ArchiveError = StreamErrno();
    }
}

void ReadEntryHeader() {
    ArchiveContext* ctx = CurrentArchive;
    FILE* in = ctx->input;
    ArchiveError = 0;
    uint8_t marker[kEntryMarkerSize];
    size_t got = RuntimeRead(marker, sizeof marker, in);
    if (got < sizeof marker || RuntimeHasError(in)) {
        // The end of the file where a record should start ends a walk; any
        // other failure to read a marker counts as damage.
        ArchiveError = RuntimeAtEnd(in) ? kUnexpectedEof : kArchiveDamaged;
        return;
    }
    if (std::memcmp(marker, EntryMarker, sizeof marker) != 0) {
        ArchiveError = kArchiveDamaged;
        return;
    }
    uint8_t lengthBytes[4];
    if (RuntimeRead(lengthBytes, 4, in) != 4 || RuntimeHasError(in)) {
        ArchiveError = RuntimeAtEnd(in) ? kUnexpectedEof : StreamErrno();
        return;
    }
    uint32_t nameLength = Load32(lengthBytes);
    if (nameLength > kMaxNameLength) {
        ArchiveError = kArchiveDamaged;
        return;
    }
    ArchiveFree(ctx->entryName);
    ctx->entryName = static_cast<char*>(ArchiveAlloc(nameLength + 1));
    if (ctx->entryName == nullptr) return;
    uint8_t fields[20] = {};
    size_t nameGot = RuntimeRead(ctx->entryName, nameLength, in);
    size_t fieldsGot = nameGot == nameLength ? RuntimeRead(fields, sizeof fields, in) : 0;
    ctx->entryName[nameGot] = '\0';
    ctx->entryTime = static_cast<int32_t>(Load32(fields));
    ctx->entryMode = Load16(fields + 4);
    ctx->storedSize = Load32(fields + 6);
    ctx->fileSize = Load32(fields + 10);
    ctx->blockCount = Load16(fields + 14);
    ctx->deletedFlag = Load32(fields + 16);
    if (nameGot != nameLength || fieldsGot != sizeof fields || RuntimeHasError(in)) {
        ArchiveError = RuntimeAtEnd(in) ? kUnexpectedEof : StreamErrno();
    }
}

void WriteEntryHeader(int useEntryName) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    const char* name = useEntryName ? ctx->entryName : Operation.newEntryName;
    if (name == nullptr) name = "";
    size_t nameLength = std::strlen(name);
    // The add's name argument goes through a buffer of kMaxNameLength bytes.
    if (!useEntryName && nameLength > kMaxNameLength - 1) nameLength = kMaxNameLength - 1;
    if (nameLength > kMaxNameLength) nameLength = kMaxNameLength;
    uint8_t bytes[kRecordFixedSize + kMaxNameLength];
    std::memcpy(bytes, EntryMarker, kEntryMarkerSize);
    Store32(bytes + 24, static_cast<uint32_t>(nameLength));
    std::memcpy(bytes + 28, name, nameLength);
    uint8_t* p = bytes + 28 + nameLength;
    Store32(p, static_cast<uint32_t>(ctx->entryTime));
    Store16(p + 4, ctx->entryMode);
    Store32(p + 6, ctx->storedSize);
    Store32(p + 10, ctx->fileSize);
    Store16(p + 14, ctx->blockCount);
    Store32(p + 16, ctx->deletedFlag);
    size_t total = kRecordFixedSize + nameLength;
    // One write for the whole header: an injected or real failure never
    // leaves half a header with the following fields shifted.
    if (RuntimeWrite(bytes, total, ctx->output) != total || RuntimeHasError(ctx->output))
        ArchiveError = StreamErrno();
}

bool ReadEntryHeaderAt(int64_t* start) {
    ArchiveError = 0;
    *start = RuntimeTell(CurrentArchive->input);
    if (*start < 0) {
        ArchiveError = StreamErrno();
        return false;
    }
    ReadEntryHeader();
    return ArchiveError == 0;
}

void SkipEntry(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    int64_t start = 0;
    if (!ReadEntryHeaderAt(&start)) return;
    int64_t headerEnd = RuntimeTell(ctx->input);
    if (headerEnd < 0) {
        ArchiveError = StreamErrno();
        return;
    }
    // A seek past the end of a file succeeds, so a payload cut short would
    // go unnoticed: the file ends inside this record.
    int64_t length = StreamLength(ctx->input);
    if (length < 0) return;
    if (headerEnd + static_cast<int64_t>(ctx->storedSize) > length) {
        ArchiveError = kUnexpectedEof;
        return;
    }
    if (RuntimeSeek(ctx->input, static_cast<int64_t>(ctx->storedSize), SEEK_CUR) != 0) {
        ArchiveError = kArchiveDamaged;
        return;
    }
    int64_t end = RuntimeTell(ctx->input);
    if (end < 0) {
        ArchiveError = StreamErrno();
        return;
    }
    // The stored size alone may reach 4 GiB - 1; with the header and name
    // the record's length would no longer fit info->length, and a walk that
    // steps back or on by it would land inside the payload.
    if (end - start > kLongestRecord) {
        ArchiveError = kArchiveDamaged;
        return;
    }
    if (info != nullptr) {
        info->name = ctx->entryName;
        info->time = ctx->entryTime;
        info->size = ctx->fileSize;
        info->length = static_cast<uint32_t>(end - start);
        info->deleted = ctx->deletedFlag != 0 ? 1 : 0;
        info->isDirectory = (ctx->entryMode & 0x4000) != 0 ? 1 : 0;
    }
}

void ListAllFileLimited(EntryInfo** infos, uint32_t capacity) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (!RewindAndCheckHeader(ctx)) return;
    uint32_t i = 0;
    for (; i < ctx->entryCount; ++i) {
        if (infos == nullptr) {
            SkipEntry(nullptr);
            if (ArchiveError != 0) break;
            continue;
        }
        if (i >= capacity) {
            ArchiveError = kUnexpectedEof;
            break;
        }
        SkipEntry(infos[i]);
        if (ArchiveError != 0) break;
        const char* source = infos[i]->deleted ? "" : infos[i]->name;
        infos[i]->name = RuntimeStrdup(source);
        if (infos[i]->name == nullptr) {
            ArchiveError = kOutOfMemory;
            break;
        }
    }
    if (ArchiveError != 0 && infos != nullptr) {
        // Records that were not read keep no name.
        uint32_t limit = ctx->entryCount < capacity ? ctx->entryCount : capacity;
        for (uint32_t j = i; j < limit; ++j) infos[j]->name = nullptr;
    }
}

void ListAllFile(EntryInfo** infos) {
    ListAllFileLimited(infos, CurrentArchive->entryCount);
}

namespace {

// The walk of FindFile and FindFirstDeleted: true when the record just
// stepped over matches; input is then moved back to its start.
template <typename Match>
bool WalkTo(EntryInfo* info, Match match) {
    ArchiveContext* ctx = CurrentArchive;
    for (uint32_t i = 0; i < ctx->entryCount; ++i) {
        SkipEntry(info);
        if (ArchiveError != 0) return false;
        if (match(*info)) {
            if (RuntimeSeek(ctx->input, -static_cast<int64_t>(info->length), SEEK_CUR) != 0) {
                ArchiveError = kSeekReadFailed;
                return false;
            }
            lastFoundIndex = i;
            return true;
        }
    }
    ArchiveError = kEntryNotFound;
    return false;
}

}  // namespace

void FindFile(const char* name, EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (!RewindAndCheckHeader(ctx)) return;
    if (name == nullptr) {
        ctx->totalSize = 0;
        ctx->totalStored = 0;
        return;
    }
    EntryInfo* own = nullptr;
    if (info == nullptr) {
        own = static_cast<EntryInfo*>(ArchiveAlloc(sizeof(EntryInfo)));
        if (own == nullptr) return;
        std::memset(own, 0, sizeof *own);
        info = own;
    }
    const size_t wantedLength = std::strlen(name);
    WalkTo(info, [&](const EntryInfo& record) {
        if (record.deleted) return false;
        // Byte for byte over the stored length, so a name with a NUL inside
        // never matches its prefix.
        size_t storedLength = record.length - kRecordFixedSize - ctx->storedSize;
        return storedLength == wantedLength && std::memcmp(record.name, name, wantedLength) == 0;
    });
    ArchiveFree(own);
}

int FindFirstDeleted(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    ArchiveError = 0;
    if (!RewindAndCheckHeader(ctx)) return 0;
    EntryInfo* own = nullptr;
    if (info == nullptr) {
        own = static_cast<EntryInfo*>(ArchiveAlloc(sizeof(EntryInfo)));
        if (own == nullptr) return 0;
        std::memset(own, 0, sizeof *own);
        info = own;
    }
    bool found = WalkTo(info, [](const EntryInfo& record) { return record.deleted != 0; });
    ArchiveFree(own);
    return found && ArchiveError == 0 ? 1 : 0;
}

int32_t OpenArchive(int32_t mode, const char* path, EntryInfo* info) {
    ArchiveError = 0;
    ArchiveContext* ctx = static_cast<ArchiveContext*>(ArchiveAlloc(sizeof(ArchiveContext)));
    if (ctx == nullptr) return -1;
    std::memset(ctx, 0, sizeof *ctx);
    CurrentArchive = ctx;
    sessionHeaderSound = false;
    lockedStream = nullptr;
    ctx->openMode = mode;
    Operation.copyBufferSize = kCopyBufferLarge;
    if (path == nullptr) {
        ArchiveError = kInvalidArgument;
        return -1;
    }

    switch (mode) {
        case kModeCreate: {
            ctx->outputPath = RuntimeStrdup(path);
            if (ctx->outputPath == nullptr) {
                ArchiveError = kOutOfMemory;
                break;
            }
            {
                // Created without truncating, then locked: another add that
                // creates the same archive at the same moment must not have
                // its records cut away by our open.
                const bool existed = RuntimeAccess(path) == 0;
                if (!existed) {
                    FILE* created = RuntimeOpen(path, "ab");
                    if (created == nullptr) {
                        ArchiveError = kOpenWriteFailed;
                        break;
                    }
                    RuntimeClose(created);
                }
                ctx->output = OpenLocked(path, "r+b", true);
                if (ctx->output == nullptr) {
                    if (ArchiveError == 0) ArchiveError = kOpenWriteFailed;
                    break;
                }
                const int64_t length = StreamLength(ctx->output);
                if (length < 0) break;
                if (!existed && length > 0) {
                    ArchiveError = kArchiveInUse;  // another process made it meanwhile
                    break;
                }
                if (length > 0 && RuntimeTruncate(ctx->output, 0) != 0) {
                    ArchiveError = kOpenWriteFailed;
                    break;
                }
                if (RuntimeSeek(ctx->output, 0, SEEK_SET) != 0) {
                    ArchiveError = kSeekWriteFailed;
                    break;
                }
            }
            ctx->magic[0] = 'Q';
            ctx->magic[1] = 'V';
            ctx->version = 1;
            ctx->entryCount = 0;
            if (!ScrambleInto(ctx->etText, kEtTextSize, Operation.password, kScrambleKeyEt)) break;
            std::memset(ctx->ptText, 0, kPtTextSize);
            if (Operation.ptText != nullptr &&
                !ScrambleInto(ctx->ptText, kPtTextSize, Operation.ptText, kScrambleKeyPt))
                break;
            WriteArchiveHeader();
            break;
        }
        case kModeRead:
        case kModeList3:
        case kModeList:
        case kModeDeletedSize: {
            ctx->inputPath = RuntimeStrdup(path);
            if (ctx->inputPath == nullptr) {
                ArchiveError = kOutOfMemory;
                break;
            }
            ctx->input = OpenLocked(path, "rb", false);
            if (ctx->input == nullptr) {
                if (ArchiveError == 0) ArchiveError = kOpenReadFailed;
                break;
            }
            ReadArchiveHeader();
            if (ArchiveError != 0) break;
            if (mode == kModeList3 || mode == kModeList) {
                // The list's own buffers; a stored text without its NUL is cut.
                if (Operation.password != nullptr) {
                    char* buffer = const_cast<char*>(Operation.password);
                    std::memcpy(buffer, ctx->etText, kEtTextSize);
                    buffer[kEtTextSize - 1] = '\0';
                }
                if (Operation.ptText != nullptr) {
                    char* buffer = const_cast<char*>(Operation.ptText);
                    std::memcpy(buffer, ctx->ptText, kPtTextSize);
                    buffer[kPtTextSize - 1] = '\0';
                }
            } else if (mode == kModeDeletedSize) {
                Operation.resultDeletedSize = ctx->deletedSize;
            }
            break;
        }
        case kModeUpdate:
        case kModeDelete:
        case kModeCompact:
        case kModeCheck: {
            ctx->outputPath = RuntimeStrdup(path);
            if (ctx->outputPath == nullptr) {
                ArchiveError = kOutOfMemory;
                break;
            }
            if (mode != kModeUpdate) {
                FileStatus status;
                if (RuntimeStat(path, &status) != 0) {
                    ArchiveError = kOpenWriteFailed;
                    break;
                }
            }
            // A check that repairs nothing writes nothing: it takes a reader's
            // lock, and a file we may only read can still be checked.
            const bool writes = !(mode == kModeCheck && Operation.repair == 0);
            ctx->output = OpenLocked(path, "r+b", writes);
            if (ctx->output == nullptr && ArchiveError == 0 && !writes)
                ctx->output = OpenLocked(path, "rb", false);
            if (ctx->output == nullptr) {
                if (ArchiveError == 0) ArchiveError = kOpenWriteFailed;
                break;
            }
            ctx->input = ctx->output;
            if (RuntimeSeek(ctx->input, 0, SEEK_SET) != 0) {
                ArchiveError = kSeekWriteFailed;
                break;
            }
            ReadArchiveHeader();
            if (ArchiveError != 0) break;
            if (RuntimeSeek(ctx->input, 0, SEEK_END) != 0) ArchiveError = kSeekReadFailed;
            break;
        }
        default:
            ArchiveError = kInvalidOpenMode;
            break;
    }
    if (ArchiveError != 0) return -1;
    if (ModeWrites(mode)) RemoveStaleScratchFiles(path);
    sessionHeaderSound = true;
    if (info != nullptr) info->count = ctx->entryCount;
    return 0;
}

void CloseArchive(EntryInfo* info) {
    ArchiveContext* ctx = CurrentArchive;
    if (ctx == nullptr) return;
    ArchiveError = 0;
    const int32_t mode = ctx->openMode;
    const bool repair = mode == kModeCheck && Operation.repair != 0;
    const bool writesHeader =
        mode == kModeCreate || mode == kModeUpdate || mode == kModeDelete || mode == kModeCompact || repair;
    const bool truncates = mode == kModeDelete || mode == kModeCompact || repair;
    int32_t status = 0;

    if (writesHeader && ctx->output != nullptr && sessionHeaderSound) {
        // The records must be on the disk before the header that counts them:
        // after a power loss the old header then still describes sound data.
        // A failed sync is reported; the header is still written, so that it
        // agrees with the records (an add takes its records back after a
        // failed close).
        if (RuntimeSync(ctx->output) != 0) {
            status = StreamErrno();
            RuntimeClearError(ctx->output);
        }
    }
    if (writesHeader && ctx->output != nullptr && sessionHeaderSound) {
        bool written = false;
        // One more attempt after a failure: records may have moved already,
        // and the old header would no longer describe them. The first
        // failure stays the status either way.
        for (int attempt = 0; attempt < 2 && !written; ++attempt) {
            if (attempt > 0) RuntimeClearError(ctx->output);
            if (RuntimeSeek(ctx->output, 0, SEEK_SET) != 0) {
                if (status == 0) status = kSeekWriteFailed;
                continue;
            }
            WriteArchiveHeader();
            if (ArchiveError != 0) {
                if (status == 0) status = ArchiveError;
                continue;
            }
            written = true;
        }
        const int32_t headerStatus = written ? 0 : status;
        // Cut off what lies behind the last counted record, but only after a
        // walk over every counted record succeeded: when the walk stops early
        // nothing is cut, since the bytes behind the stop may still be sound
        // records. The walk's error is then the status of the close.
        if (headerStatus == 0 && truncates) {
            ListAllFile(nullptr);
            int32_t walkStatus = ArchiveError;
            if (walkStatus == 0) {
                int64_t end = RuntimeTell(ctx->input);
                if (end < 0)
                    walkStatus = StreamErrno();
                else if (RuntimeTruncate(ctx->input, static_cast<uint64_t>(end)) != 0)
                    walkStatus = StreamErrno();
            }
            if (status == 0) status = walkStatus;
        }
        if (headerStatus == 0 && RuntimeSync(ctx->output) != 0 && status == 0) status = StreamErrno();
    }

    if (lockedStream != nullptr && (lockedStream == ctx->input || lockedStream == ctx->output)) {
        RuntimeUnlock(lockedStream);
    }
    lockedStream = nullptr;
    if (ctx->input != nullptr) {
        if (RuntimeClose(ctx->input) != 0 && status == 0) status = kCloseReadFailed;
    }
    if (ctx->output != nullptr && ctx->output != ctx->input) {
        if (RuntimeClose(ctx->output) != 0 && status == 0) status = kCloseWriteFailed;
    }
    ctx->input = nullptr;
    ctx->output = nullptr;

    // Only the copy OpenArchive made is ours; the operations point the other
    // path field at strings they own (destination, source) for a while.
    if (mode == kModeRead || mode == kModeList3 || mode == kModeList || mode == kModeDeletedSize)
        ArchiveFree(ctx->inputPath);
    else
        ArchiveFree(ctx->outputPath);
    ctx->inputPath = nullptr;
    ctx->outputPath = nullptr;

    if (info != nullptr) {
        info->size = ctx->totalSize;
        info->length = ctx->totalStored;
        info->count = ctx->entryCount;
    }
    if (ModeReadsRecords(mode)) ArchiveFree(ctx->entryName);
    ctx->entryName = nullptr;
    ArchiveFree(ctx);
    CurrentArchive = nullptr;
    sessionHeaderSound = false;
    ArchiveError = status;
}

void SkipCloseWrites() {
    sessionHeaderSound = false;
}

bool ScratchPathFor(const char* path, const char* suffix, char* out, size_t outSize) {
    const size_t length = std::strlen(path);
    const size_t extra = std::strlen(suffix);
    if (length + extra + 1 > outSize) {
        ArchiveError = kPathTooLong;
        return false;
    }
    std::memcpy(out, path, length);
    std::memcpy(out + length, suffix, extra + 1);
    return true;
}

FILE* CreateScratchFile(const char* suffix, char* scratch, size_t scratchSize) {
    if (!ScratchPathFor(CurrentArchive->outputPath, suffix, scratch, scratchSize)) return nullptr;
    FILE* out = RuntimeCreateScratch(scratch);
    if (out == nullptr) {
        ArchiveError = kOpenWriteFailed;
        return nullptr;
    }
    const uint8_t zeros[kArchiveHeaderSize] = {};
    if (RuntimeWrite(zeros, sizeof zeros, out) != sizeof zeros || RuntimeHasError(out)) {
        ArchiveError = StreamErrno();
        RuntimeClose(out);
        RuntimeRemove(scratch);
        return nullptr;
    }
    return out;
}

bool ReplaceArchiveFile(FILE* temp, const char* tempPath, bool keepOpen) {
    ArchiveContext* ctx = CurrentArchive;
    const char* path = ctx->outputPath;
    FILE* old = ctx->output;
    int32_t failure = 0;
    // The scratch file was made owner-only; with the name it takes the old
    // file's permission bits, so compacting a private archive keeps it so.
    if (RuntimeCopyPermissions(old, temp) != 0) failure = StreamErrno();
    if (!RuntimeReplaceNeedsClosedFiles()) {
        // POSIX: the new file is locked before it takes the name, so a writer
        // that waited on the old file and then finds the new one waits again.
        if (failure == 0 && RuntimeLock(temp, true) != 0) {
            failure = kArchiveInUse;
        } else if (failure == 0 && RuntimeReplace(tempPath, path) != 0) {
            failure = StreamErrno();
            RuntimeUnlock(temp);
        }
        if (failure != 0) {
            RuntimeClose(temp);
            RuntimeRemove(tempPath);
            sessionHeaderSound = false;
            ArchiveError = failure;
            return false;
        }
        UnlockAndClose(old);
        ctx->input = nullptr;
        ctx->output = nullptr;
        if (keepOpen) {
            ctx->input = temp;
            ctx->output = temp;
            lockedStream = temp;
        } else {
            RuntimeUnlock(temp);
            if (RuntimeClose(temp) != 0) failure = kCloseWriteFailed;
            sessionHeaderSound = false;
        }
        ArchiveError = failure;
        return failure == 0;
    }
    // Windows: an open file cannot be renamed over.
    if (RuntimeClose(temp) != 0 && failure == 0) failure = kCloseWriteFailed;
    UnlockAndClose(old);
    ctx->input = nullptr;
    ctx->output = nullptr;
    if (failure == 0 && RuntimeReplace(tempPath, path) != 0) failure = StreamErrno();
    if (failure != 0) RuntimeRemove(tempPath);
    if (keepOpen || failure != 0) {
        ArchiveError = 0;
        FILE* reopened = OpenLocked(path, "r+b", true);
        if (reopened == nullptr) {
            if (failure == 0) failure = ArchiveError != 0 ? ArchiveError : kOpenWriteFailed;
            sessionHeaderSound = false;
        } else {
            ctx->input = reopened;
            ctx->output = reopened;
        }
    }
    if (!keepOpen || failure != 0) sessionHeaderSound = false;
    ArchiveError = failure;
    return failure == 0;
}

// Appends the bytes [from, from + length) of the archive to out.
bool CopyArchiveRange(FILE* in, int64_t from, int64_t length, FILE* out, uint8_t* buffer, size_t bufferSize) {
    if (RuntimeSeek(in, from, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return false;
    }
    while (length > 0) {
        size_t chunk = length < static_cast<int64_t>(bufferSize) ? static_cast<size_t>(length) : bufferSize;
        size_t got = RuntimeRead(buffer, chunk, in);
        if (RuntimeHasError(in)) {
            ArchiveError = StreamErrno();
            return false;
        }
        if (got != chunk) {
            ArchiveError = kUnexpectedEof;
            return false;
        }
        if (RuntimeWrite(buffer, got, out) != got || RuntimeHasError(out)) {
            ArchiveError = StreamErrno();
            return false;
        }
        length -= static_cast<int64_t>(got);
    }
    return true;
}
