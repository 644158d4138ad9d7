// Block decoder: one block record in, the original block out.
//
// DecodeRecord reads the record through a RecordReader and undoes the
// encoder's steps in exactly the reverse order; DecompressBlock feeds it from
// the archive and writes the block to the destination.
//
// A record comes from a file that may be damaged or hostile, and a wrong
// password turns both streams into noise while leaving every count intact.
// So every count is checked against the buffers before it is used, and every
// inverse step that can lengthen the block is bounded by the block area: a
// record that does not fit is a damaged block (-2), like one whose checksum
// fails, never a read or write outside the buffer.
//
// Coded-form work buffer, in three areas (at most the format's 5 x sizeHint
// + 64 bytes for a sound record):
//   block area  [0, sizeHint)          the symbols, then the block step by step
//   main area   above sizeHint         the main stream, then the side symbols,
//                                      the transform's work words and the
//                                      output of the lengthening filters
//   side area   above the main area    the side stream
#include "codec/block_codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/state.h"
#include "codec/bwt.h"
#include "codec/checksum.h"
#include "codec/codec_state.h"
#include "codec/filters.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"
#include "codec/text_transform.h"
#include "platform/runtime.h"

namespace {

inline size_t AboveBoundary(size_t offset) {
    return (offset / 32 + 1) * 32;
}

inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int64_t Damaged() {
    ArchiveError = kChecksumMismatch;
    return -1;
}

bool ReadExact(const RecordReader& reader, void* dest, uint32_t n) {
    if (n == 0) return true;
    if (reader.read(reader.context, dest, n) == n) return true;
    if (ArchiveError == 0) ArchiveError = kUnexpectedEof;
    return false;
}

bool Allocate(size_t size) {
    ReleaseCodecWorkBuffer();
    codecWorkBuffer = static_cast<uint8_t*>(malloc(size));
    if (codecWorkBuffer == nullptr) {
        ArchiveError = kOutOfMemory;
        return false;
    }
    return true;
}

}  // namespace

int64_t DecodeRecord(const RecordReader& reader, const char* password, uint8_t** block) {
    ArchiveError = 0;
    if (password == nullptr) password = "";
    uint8_t head[10];
    if (!ReadExact(reader, head, sizeof(head))) return -1;
    const uint32_t sizeHint = Load32(head);
    blockChecksum = Load32(head + 4);
    const uint16_t flags = static_cast<uint16_t>(head[8] | (head[9] << 8));
    // No sound record needs more; a hostile one must not make us allocate gigabytes.
    if (sizeHint > kMaxSizeHint) return Damaged();

    uint8_t field[4];
    if ((flags & kFlagStored) != 0) {
        // Stored form: bits 0-14 mean nothing here.
        // The payload has to fit the sizeHint bytes the format sizes the
        // buffer by; only the payload itself is allocated.
        if (!ReadExact(reader, field, 4)) return -1;
        const uint32_t payloadLength = Load32(field);
        if (payloadLength > sizeHint) return Damaged();
        if (!Allocate(payloadLength != 0 ? payloadLength : 1)) return -1;
        if (!ReadExact(reader, codecWorkBuffer, payloadLength)) return -1;
        XorWithPassword(password, codecWorkBuffer, payloadLength);
        if (UpdateChecksum(codecWorkBuffer, codecWorkBuffer + payloadLength, 0xFFFFFFFFu) != blockChecksum) {
            return Damaged();
        }
        *block = codecWorkBuffer;
        return payloadLength;
    }

    runLengthOn = flags & kFlagRunLength;
    dataKind = (flags >> kFlagDataKindShift) & 7;
    deltaMode = (flags >> kFlagDeltaModeShift) & 7;
    trigramOn = (flags & kFlagTrigram) != 0 ? 1 : 0;
    const bool lastByteFix = (flags & kFlagLastByteFix) != 0;

    uint8_t counts[13];
    if (!ReadExact(reader, counts, sizeof(counts))) return -1;
    const uint32_t n = Load32(counts);
    const uint32_t sideCount = Load32(counts + 4);
    const int32_t primaryIndex = static_cast<int32_t>(Load32(counts + 8));
    maxSideSymbol = counts[12];

    // The block area holds sizeHint bytes; every length of the block must fit it.
    const uint32_t capacity = sizeHint;
    if (n > capacity || sideCount > n || maxSideSymbol == 0) return Damaged();
    if (primaryIndex != -1 &&
        (primaryIndex < 0 || static_cast<uint32_t>(primaryIndex) >= n || n > kMaxTransformLength)) {
        return Damaged();
    }

    // The side stream may take the room the format gives it (the rest of a
    // 5 x sizeHint + 64 buffer); only what this record needs is allocated, so
    // a hostile sizeHint with small counts costs about two block areas.
    if (!ReadExact(reader, field, 4)) return -1;
    const uint32_t sideLength = Load32(field);
    if (sideLength > 3 * static_cast<size_t>(capacity) + 32) return Damaged();
    const size_t mainOffset = AboveBoundary(capacity);
    const size_t sideOffset = AboveBoundary(mainOffset + capacity);
    const size_t mainRoom = sideOffset - mainOffset;
    // The transform's n work words start at the main area and may run over
    // the side area, whose stream is decoded by then.
    size_t bufferSize = sideOffset + sideLength + 32;
    if (primaryIndex != -1 && mainOffset + 4 * static_cast<size_t>(n) + 32 > bufferSize) {
        bufferSize = mainOffset + 4 * static_cast<size_t>(n) + 32;
    }
    // The fused entropy pass keeps the side symbols behind the side stream;
    // a sound record leaves room for them within the format's 5 x sizeHint
    // + 64 bytes, any other takes the stage-by-stage way.
    const size_t sideSymbolOffset = AboveBoundary(sideOffset + sideLength);
    const bool fused = sideSymbolOffset + sideCount <= 5 * static_cast<size_t>(capacity) + 64;
    if (fused && sideSymbolOffset + sideCount > bufferSize) bufferSize = sideSymbolOffset + sideCount;
    if (!Allocate(bufferSize)) return -1;
    uint8_t* blockArea = codecWorkBuffer;
    uint8_t* mainArea = codecWorkBuffer + mainOffset;
    uint8_t* sideArea = codecWorkBuffer + sideOffset;
    if (!ReadExact(reader, sideArea, sideLength)) return -1;
    if (!ReadExact(reader, field, 4)) return -1;
    const uint32_t payloadLength = Load32(field);
    if (payloadLength > mainRoom) return Damaged();
    // Work is spent per claimed symbol; no main stream holds more than this
    // many per byte, so a count beyond it is damage before any of it is done.
    if (n > static_cast<uint64_t>(kMaxSymbolsPerStreamByte) * payloadLength) return Damaged();
    if (!ReadExact(reader, mainArea, payloadLength)) return -1;

    XorWithPassword(password, mainArea, payloadLength);
    XorWithPassword(password, sideArea, sideLength);

    if (fused) {
        if (!DecodeRanks(n, mainArea, mainArea + payloadLength, sideCount, sideArea, sideArea + sideLength,
                         codecWorkBuffer + sideSymbolOffset, blockArea)) {
            return Damaged();
        }
    } else {
        streamPos = mainArea;
        streamEnd = mainArea + payloadLength;
        // A stream that runs out before its count is reached is damage at once,
        // not a block's worth of symbols made of the zeros behind it.
        if (!MainDecode(n, blockArea)) return Damaged();
        streamPos = sideArea;
        streamEnd = sideArea + sideLength;
        if (!SideDecode(sideCount, mainArea)) return Damaged();
        if (!MergeSymbols(blockArea, blockArea + n, mainArea, mainArea + sideCount)) return Damaged();
        MtfDecode(blockArea, blockArea + n);
    }
    if (primaryIndex != -1) {
        if (BwtInverse(n, static_cast<uint32_t>(primaryIndex), blockArea,
                       reinterpret_cast<uint32_t*>(mainArea)) == 0) {
            return Damaged();
        }
        if (ArchiveError != 0) return -1;
    }

    // Inverse filters, the reverse of the encoder's order. Lengthening steps
    // write into the main area, bounded so that the result still fits the
    // block area it is copied back to.
    uint32_t L = n;
    uint8_t* const outputEnd = mainArea + capacity;
    if (lastByteFix) {
        if (L < 2) return Damaged();
        LastByteFixUndo(blockArea, L);
    }
    if (trigramOn == 1) {
        const uint32_t grown = TrigramDecode(blockArea, mainArea, blockArea + L, outputEnd);
        if (grown == kFilterOverflow || grown > capacity) return Damaged();
        L = grown;
        memcpy(blockArea, mainArea, L);
    }
    if (dataKind == 1) L = TextDecode(blockArea, L);
    if (dataKind == 3 || dataKind == 4) {
        ReverseBytes(blockArea, blockArea + L);
        if (dataKind == 4) X86CallDecode(blockArea, blockArea + L);
    }
    if (deltaMode != 0) DeltaDecode(blockArea, blockArea + L);
    if (runLengthOn == 1) {
        const uint32_t grown = RunLengthDecode(blockArea, mainArea, blockArea + L, outputEnd);
        if (grown == kFilterOverflow || grown > capacity) return Damaged();
        L = grown;
        memcpy(blockArea, mainArea, L);
    }
    if (deltaMode == 6) Stride13Decode(blockArea, L, mainArea);

    if (UpdateChecksum(blockArea, blockArea + L, 0xFFFFFFFFu) != blockChecksum) return Damaged();
    *block = blockArea;
    return L;
}

// ---------------------------------------------------------------------------
// In-memory decoder.

namespace {

struct MemoryRecord {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

uint32_t ReadFromMemory(void* context, void* dest, uint32_t n) {
    MemoryRecord* record = static_cast<MemoryRecord*>(context);
    const size_t left = record->size - record->pos;
    const uint32_t count = left < n ? static_cast<uint32_t>(left) : n;
    if (count != 0) memcpy(dest, record->data + record->pos, count);
    record->pos += count;
    if (count < n) ArchiveError = kUnexpectedEof;
    return count;
}

}  // namespace

int64_t DecodeBlock(const uint8_t* record, size_t size, const char* password, std::vector<uint8_t>* out,
                    size_t* consumed) {
    ArchiveError = 0;
    if ((record == nullptr && size != 0) || out == nullptr) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    MemoryRecord source{record, size, 0};
    uint8_t* block = nullptr;
    const int64_t length = DecodeRecord(RecordReader{&source, ReadFromMemory}, password, &block);
    if (length >= 0) {
        out->assign(block, block + length);
        if (consumed != nullptr) *consumed = source.pos;
    }
    ReleaseCodecWorkBuffer();
    return length;
}

// ---------------------------------------------------------------------------
// Stream driver.

namespace {

uint32_t ReadFromStream(void* context, void* dest, uint32_t n) {
    FILE* input = static_cast<FILE*>(context);
    errno = 0;
    const size_t got = RuntimeRead(dest, n, input);
    if (got < n) {
        // Cut short is -5 even when the stream also flags an error.
        if (RuntimeAtEnd(input) || !RuntimeHasError(input)) {
            ArchiveError = kUnexpectedEof;
        } else {
            ArchiveError = errno != 0 ? errno : EIO;
        }
    }
    return static_cast<uint32_t>(got);
}

}  // namespace

int DecompressBlock(int testOnly) {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    if (archive == nullptr || archive->input == nullptr || (testOnly == 0 && archive->output == nullptr)) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    uint8_t* block = nullptr;
    const int64_t length =
        DecodeRecord(RecordReader{archive->input, ReadFromStream}, Operation.password, &block);
    if (length < 0) return -1;
    if (testOnly == 0 && length != 0) {
        errno = 0;
        const size_t written = RuntimeWrite(block, static_cast<size_t>(length), archive->output);
        if (written != static_cast<size_t>(length) || RuntimeHasError(archive->output)) {
            ArchiveError = errno != 0 ? errno : EIO;
            return -1;
        }
    }
    ReleaseCodecWorkBuffer();
    return static_cast<int>(length);
}
