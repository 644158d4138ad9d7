// The stream drivers: they move bytes between the archive's streams and the
// in-memory codec cores and turn the cores' results into ArchiveError.
#include "archive/block_stream.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "archive/state.h"
#include "codec/analysis.h"
#include "codec/block_codec.h"
#include "codec/byte_order.h"
#include "platform/runtime.h"

namespace {

// Constant-initialised: the library may be entered by a program that never
// ran our start-up code.
CodecContext* streamCodec = nullptr;
// The one-thread add's work buffer, kept from block to block (a fresh one
// would be faulted in page by page for every block) and lent to streamCodec
// only for the block's encoding, so a decoder sharing the context never
// frees or keeps it. It holds at least encodeBufferSize bytes.
uint8_t* encodeBuffer = nullptr;
size_t encodeBufferSize = 0;

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

struct StreamSource {
    ArchiveContext* archive;
    int64_t startPos;
    uint32_t capacity;
    int32_t error;  // what a failed reload met
};

// The stored fallback reads the block's bytes again from its start.
int64_t ReloadFromStream(void* context, uint8_t* dest, uint32_t length) {
    StreamSource* source = static_cast<StreamSource*>(context);
    FILE* input = source->archive->input;
    if (RuntimeSeek(input, source->startPos, SEEK_SET) != 0) {
        source->error = kSeekReadFailed;
        return -1;
    }
    errno = 0;
    const size_t got = RuntimeRead(dest, length, input);
    if (got < length && RuntimeHasError(input)) {
        source->error = ErrnoOr(EIO);
        return -1;
    }
    return static_cast<int64_t>(got);
}

}  // namespace

int64_t ReadSourceBlock(ArchiveContext* archive, uint32_t capacity, uint8_t* dest) {
    FILE* input = archive->input;
    errno = 0;
    const size_t got = RuntimeRead(dest, capacity, input);
    // A read error is reported even when the stream also reached its end:
    // the bytes of the block would otherwise be lost without a word.
    if (got < capacity && RuntimeHasError(input)) {
        ArchiveError = ErrnoOr(EIO);
        return -1;
    }
    uint32_t length = static_cast<uint32_t>(got);
    if ((archive->analysisOption & 2) != 0) {
        const uint32_t cut = ScanContentChange(dest, length);
        if (cut != length) {
            if (RuntimeSeek(input, -static_cast<int64_t>(length - cut), SEEK_CUR) != 0) {
                ArchiveError = kSeekReadFailed;
                return -1;
            }
            length = cut;
        }
    }
    return length;
}

uint32_t ReadRecordFromStream(void* context, void* dest, uint32_t n) {
    StreamRecord* record = static_cast<StreamRecord*>(context);
    FILE* input = record->input;
    errno = 0;
    const size_t got = RuntimeRead(dest, n, input);
    if (got < n) {
        // Cut short is -5 even when the stream also flags an error.
        if (RuntimeAtEnd(input) || !RuntimeHasError(input)) {
            record->error = kUnexpectedEof;
        } else {
            record->error = ErrnoOr(EIO);
        }
    }
    return static_cast<uint32_t>(got);
}

int32_t ArchiveErrorOfCodec(CodecError error, int32_t streamError) {
    switch (error) {
        case kCodecOk:
            return 0;
        case kCodecOutOfMemory:
            return kOutOfMemory;
        case kCodecDamaged:
            return kChecksumMismatch;
        case kCodecCutShort:
            return streamError != 0 ? streamError : kUnexpectedEof;
        case kCodecSourceFailed:
            return streamError != 0 ? streamError : kSeekReadFailed;
        case kCodecInvalidArgument:
            return kInvalidArgument;
    }
    return kArchiveDamaged;
}

uint32_t SourceBlockCapacity(const ArchiveContext* archive) {
    return SourceBlockCapacity(archive->blockSize, archive->fileSize);
}

uint32_t SourceBlockCapacity(uint32_t blockSize, uint64_t fileSize) {
    // Computed wide: a file of 4 GiB - 1 bytes must not wrap to a capacity of 0.
    if (blockSize < kMinBlockSize) blockSize = kMinBlockSize;
    if (blockSize > kMaxBlockSize) blockSize = kMaxBlockSize;
    const uint64_t wanted = fileSize + 1;
    return wanted < blockSize ? static_cast<uint32_t>(wanted) : blockSize;
}

CodecContext* StreamCodec() {
    if (streamCodec == nullptr) streamCodec = new (std::nothrow) CodecContext;
    if (streamCodec == nullptr) ArchiveError = kOutOfMemory;
    return streamCodec;
}

void ReleaseStreamCodec() {
    if (streamCodec != nullptr) ReleaseCodecContext(*streamCodec);
    free(encodeBuffer);
    encodeBuffer = nullptr;
    encodeBufferSize = 0;
}

int CompressBlock() {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    if (archive == nullptr || archive->input == nullptr || archive->output == nullptr) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    CodecContext* codec = StreamCodec();
    if (codec == nullptr) return -1;
    const uint32_t capacity = SourceBlockCapacity(archive);

    const size_t bufferSize = EncoderBufferSize(capacity);
    if (encodeBuffer == nullptr || encodeBufferSize < bufferSize) {
        free(encodeBuffer);
        encodeBufferSize = 0;
        encodeBuffer = static_cast<uint8_t*>(malloc(bufferSize));
        if (encodeBuffer == nullptr) {
            ArchiveError = kOutOfMemory;
            return -1;
        }
        encodeBufferSize = bufferSize;
    }
    ReleaseCodecWorkBuffer(*codec);
    codec->codecWorkBuffer = encodeBuffer;
    // Taken back on every way out. The encoder is told the size the buffer
    // has: it may grow (move) it, and a smaller figure would make it shrink.
    struct TakeBack {
        CodecContext* codec;
        ~TakeBack() {
            encodeBuffer = codec->codecWorkBuffer;
            codec->codecWorkBuffer = nullptr;
        }
    } takeBack{codec};
    errno = 0;
    const int64_t startPos = RuntimeTell(archive->input);
    if (startPos < 0) ArchiveError = ErrnoOr(EIO);
    const int64_t archiveStart = RuntimeTell(archive->output);
    if (archiveStart < 0 && ArchiveError == 0) ArchiveError = ErrnoOr(EIO);
    if (ArchiveError != 0) return -1;

    StreamSource source{archive, startPos, capacity, 0};
    const int64_t length = ReadSourceBlock(archive, capacity, codec->codecWorkBuffer);
    if (length < 0) return -1;

    BlockRecordView record;
    if (EncodeBlockInBuffer(*codec, capacity, encodeBufferSize, static_cast<uint32_t>(length),
                            Operation.password, BlockReloader{&source, ReloadFromStream}, &record) != 0) {
        ArchiveError = ArchiveErrorOfCodec(codec->error, source.error);
        return -1;
    }

    // The record goes out in pieces, straight from the work buffer.
    uint8_t head[kCodedHeadSize];
    const uint32_t headSize = WriteRecordHead(record, head);
    uint8_t lengthField[kLengthFieldSize];
    Store32(lengthField, record.payloadLength);
    FILE* output = archive->output;
    const bool written = WriteAll(output, head, headSize) &&
                         (IsStoredRecord(record) || WriteAll(output, record.side, record.sideLength)) &&
                         WriteAll(output, lengthField, sizeof lengthField) &&
                         WriteAll(output, record.payload, record.payloadLength);
    if (!written) return -1;

    errno = 0;
    const int64_t end = RuntimeTell(output);
    if (end < 0) {
        ArchiveError = ErrnoOr(EIO);
        return -1;
    }
    return static_cast<int>(end - archiveStart);
}

int DecompressBlock(int testOnly) {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    if (archive == nullptr || archive->input == nullptr || (testOnly == 0 && archive->output == nullptr)) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    CodecContext* codec = StreamCodec();
    if (codec == nullptr) return -1;
    uint8_t* block = nullptr;
    StreamRecord source{archive->input, 0};
    const int64_t length =
        DecodeRecord(*codec, RecordReader{&source, ReadRecordFromStream}, Operation.password, &block);
    if (length < 0) {
        ArchiveError = ArchiveErrorOfCodec(codec->error, source.error);
        return -1;
    }
    if (testOnly == 0 && length != 0) {
        errno = 0;
        const size_t written = RuntimeWrite(block, static_cast<size_t>(length), archive->output);
        if (written != static_cast<size_t>(length) || RuntimeHasError(archive->output)) {
            ArchiveError = ErrnoOr(EIO);
            return -1;
        }
    }
    ReleaseCodecWorkBuffer(*codec);
    return static_cast<int>(length);
}

bool WriteAll(FILE* output, const void* data, size_t size) {
    if (size == 0) return true;
    errno = 0;
    if (RuntimeWrite(data, size, output) != size || RuntimeHasError(output)) {
        ArchiveError = ErrnoOr(EIO);
        return false;
    }
    return true;
}
