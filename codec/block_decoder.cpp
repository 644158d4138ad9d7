// Block decoder: one block record in, the original block out.
//
// DecodeRecord reads the record through a RecordReader and undoes the
// encoder's steps in exactly the reverse order; the archive's stream driver
// feeds it from the archive and writes the block to the destination.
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
//                                      the transform's work words; then the
//                                      block, each time a lengthening filter
//                                      moves it from one area to the other
//   side area   above the main area    the side stream
#include "codec/block_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/byte_order.h"
#include "codec/bwt.h"
#include "codec/checksum.h"
#include "codec/filters.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/page_hints.h"
#include "codec/side_coder.h"
#include "codec/text_transform.h"

namespace {

inline size_t AboveBoundary(size_t offset) {
    return (offset / 32 + 1) * 32;
}

int64_t Damaged(CodecContext& ctx) {
    ctx.error = kCodecDamaged;
    return -1;
}

bool ReadExact(CodecContext& ctx, const RecordReader& reader, void* dest, uint32_t n) {
    if (n == 0) return true;
    if (reader.read(reader.context, dest, n) == n) return true;
    ctx.error = kCodecCutShort;
    return false;
}

// Buffers up to this size are kept for the next record: a fresh one of a few
// megabytes costs a page fault per 4 KB on first touch, about a twentieth of
// a block's decoding. Larger ones are rare and given back at once.
constexpr size_t kKeptBufferLimit = size_t{32} << 20;

// The pages of a fresh buffer that the record will write, mapped in one call.
// The whole 2 MiB stretches inside them may come as huge pages, which are
// mapped faster still and hold no byte the record does not write.
void MapIn(uint8_t* buffer, size_t length) {
    AskForLargePages(buffer, length);
    MapPagesIn(buffer, length);
}

// roomy: what any record like this one may need. A stream's records share a
// sizeHint but not their counts, and a buffer grown record by record faults
// in fresh pages for each larger one; so a buffer that is kept gets roomy
// bytes when this record needs half of that, or outgrew the last one.
// Untouched, the extra bytes cost no memory.
bool Allocate(CodecContext& ctx, size_t size, size_t roomy, bool mapIn) {
    ReleaseCodecWorkBuffer(ctx);
    ForgetTakenKeptBuffer(ctx);
    if (ctx.keptBuffer != nullptr && ctx.keptSize >= size) {
        ctx.codecWorkBuffer = ctx.keptBuffer;
        ctx.keptInUse = true;
        return true;
    }
    const size_t needed = size;
    if (roomy > size && roomy <= kKeptBufferLimit && (ctx.keptBuffer != nullptr || size >= roomy / 2))
        size = roomy;
    free(ctx.keptBuffer);
    ctx.keptBuffer = nullptr;
    ctx.keptSize = 0;
    ctx.codecWorkBuffer = static_cast<uint8_t*>(malloc(size));
    if (ctx.codecWorkBuffer == nullptr) {
        ctx.error = kCodecOutOfMemory;
        return false;
    }
    if (mapIn) MapIn(ctx.codecWorkBuffer, needed);
    if (size <= kKeptBufferLimit) {
        ctx.keptBuffer = ctx.codecWorkBuffer;
        ctx.keptSize = size;
        ctx.keptInUse = true;
    }
    return true;
}

// Whether the fused entropy pass has room for the side symbols behind the
// side stream in the buffer the format sizes.
bool FusedFits(uint32_t capacity, uint32_t sideLength, uint32_t sideCount) {
    const size_t mainOffset = AboveBoundary(capacity);
    const size_t sideOffset = AboveBoundary(mainOffset + capacity);
    const size_t sideSymbolOffset = AboveBoundary(sideOffset + sideLength);
    return sideSymbolOffset + sideCount <= 5 * static_cast<size_t>(capacity) + 64;
}

// restoreHere: the block is to be restored in this buffer, so all of it
// will be written (a reader that hands records to other threads writes only
// the streams).
int ReadRecord(CodecContext& ctx, const RecordReader& reader, BlockRecordView* out, bool restoreHere) {
    ctx.error = kCodecOk;
    BlockRecordView& record = *out;
    record = BlockRecordView{};
    uint8_t head[kRecordHeadSize];
    if (!ReadExact(ctx, reader, head, sizeof(head))) return -1;
    ParseRecordHead(head, &record);
    const uint32_t sizeHint = record.sizeHint;
    const uint16_t flags = record.flags;
    // No sound record needs more; a hostile one must not make us allocate gigabytes.
    if (sizeHint > kMaxSizeHint) return Damaged(ctx);

    uint8_t field[kLengthFieldSize];
    if (IsStoredFlags(flags)) {
        // Stored form: bits 0-14 mean nothing here.
        // The payload has to fit the sizeHint bytes the format sizes the
        // buffer by; only the payload itself is allocated.
        if (!ReadExact(ctx, reader, field, 4)) return -1;
        const uint32_t payloadLength = Load32(field);
        if (payloadLength > sizeHint) return Damaged(ctx);
        if (!Allocate(ctx, payloadLength != 0 ? payloadLength : 1, 0, false)) return -1;
        if (!ReadExact(ctx, reader, ctx.codecWorkBuffer, payloadLength)) return -1;
        record.payloadLength = payloadLength;
        return 0;
    }

    uint8_t counts[kCodedCountsSize];
    if (!ReadExact(ctx, reader, counts, sizeof(counts))) return -1;
    ParseCodedCounts(counts, &record);
    const uint32_t n = record.symbolCount;
    const uint32_t sideCount = record.sideCount;
    const int32_t primaryIndex = record.primaryIndex;

    // The block area holds sizeHint bytes; every length of the block must fit it.
    const uint32_t capacity = sizeHint;
    if (n > capacity || sideCount > n || record.maxSymbol == 0) return Damaged(ctx);
    if (primaryIndex != -1 &&
        (primaryIndex < 0 || static_cast<uint32_t>(primaryIndex) >= n || n > kMaxTransformLength)) {
        return Damaged(ctx);
    }

    // The side stream may take the room the format gives it (the rest of a
    // 5 x sizeHint + 64 buffer); only what this record needs is allocated, so
    // a hostile sizeHint with small counts costs about two block areas.
    if (!ReadExact(ctx, reader, field, 4)) return -1;
    const uint32_t sideLength = Load32(field);
    if (sideLength > 3 * static_cast<size_t>(capacity) + 32) return Damaged(ctx);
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
    if (FusedFits(capacity, sideLength, sideCount) && sideSymbolOffset + sideCount > bufferSize)
        bufferSize = sideSymbolOffset + sideCount;
    // No sound record of this sizeHint needs more than the format's buffer.
    if (!Allocate(ctx, bufferSize, 5 * static_cast<size_t>(capacity) + 64, restoreHere)) return -1;
    uint8_t* mainArea = ctx.codecWorkBuffer + mainOffset;
    uint8_t* sideArea = ctx.codecWorkBuffer + sideOffset;
    if (!ReadExact(ctx, reader, sideArea, sideLength)) return -1;
    if (!ReadExact(ctx, reader, field, 4)) return -1;
    const uint32_t payloadLength = Load32(field);
    if (payloadLength > mainRoom) return Damaged(ctx);
    // Work is spent per claimed symbol; no main stream holds more than this
    // many per byte, so a count beyond it is damage before any of it is done.
    if (n > static_cast<uint64_t>(kMaxSymbolsPerStreamByte) * payloadLength) return Damaged(ctx);
    if (!ReadExact(ctx, reader, mainArea, payloadLength)) return -1;
    record.sideLength = sideLength;
    record.payloadLength = payloadLength;
    return 0;
}

}  // namespace

int ReadBlockRecord(CodecContext& ctx, const RecordReader& reader, BlockRecordView* out) {
    return ReadRecord(ctx, reader, out, false);
}

void BlockRecordAreas(const BlockRecordView& record, size_t* payloadOffset, size_t* sideOffset) {
    if (IsStoredFlags(record.flags)) {
        *payloadOffset = 0;
        *sideOffset = 0;
        return;
    }
    *payloadOffset = AboveBoundary(record.sizeHint);
    *sideOffset = AboveBoundary(*payloadOffset + record.sizeHint);
}

int64_t RestoreBlock(CodecContext& ctx, const BlockRecordView& record, const char* password,
                     uint8_t** block) {
    ctx.error = kCodecOk;
    if (password == nullptr) password = "";
    ctx.blockChecksum = record.checksum;
    const uint16_t flags = record.flags;
    const uint32_t payloadLength = record.payloadLength;
    if (IsStoredFlags(flags)) {
        XorWithPassword(password, ctx.codecWorkBuffer, payloadLength);
        if (UpdateChecksum(ctx.codecWorkBuffer, ctx.codecWorkBuffer + payloadLength, 0xFFFFFFFFu) !=
            ctx.blockChecksum) {
            return Damaged(ctx);
        }
        *block = ctx.codecWorkBuffer;
        return payloadLength;
    }
    ctx.runLengthOn = flags & kFlagRunLength;
    ctx.dataKind = (flags >> kFlagDataKindShift) & 7;
    ctx.deltaMode = (flags >> kFlagDeltaModeShift) & 7;
    ctx.trigramOn = (flags & kFlagTrigram) != 0 ? 1 : 0;
    const bool lastByteFix = (flags & kFlagLastByteFix) != 0;
    ctx.maxSideSymbol = record.maxSymbol;
    const uint32_t n = record.symbolCount;
    const uint32_t sideCount = record.sideCount;
    const int32_t primaryIndex = record.primaryIndex;
    const uint32_t sideLength = record.sideLength;
    const uint32_t capacity = record.sizeHint;
    const size_t mainOffset = AboveBoundary(capacity);
    const size_t sideOffset = AboveBoundary(mainOffset + capacity);
    const size_t sideSymbolOffset = AboveBoundary(sideOffset + sideLength);
    const bool fused = FusedFits(capacity, sideLength, sideCount);
    uint8_t* blockArea = ctx.codecWorkBuffer;
    uint8_t* mainArea = ctx.codecWorkBuffer + mainOffset;
    uint8_t* sideArea = ctx.codecWorkBuffer + sideOffset;

    XorWithPassword(password, mainArea, payloadLength);
    XorWithPassword(password, sideArea, sideLength);

    // The column's byte counts, when the fused pass made them on its way.
    uint32_t byteCounts[256];
    const uint32_t* columnCounts = nullptr;
    if (fused) {
        if (!DecodeRanks(ctx, n, mainArea, mainArea + payloadLength, sideCount, sideArea,
                         sideArea + sideLength, ctx.codecWorkBuffer + sideSymbolOffset, blockArea,
                         byteCounts)) {
            return ctx.error != kCodecOk ? -1 : Damaged(ctx);
        }
        columnCounts = byteCounts;
    } else {
        ctx.streamPos = mainArea;
        ctx.streamEnd = mainArea + payloadLength;
        // A stream that runs out before its count is reached is damage at once,
        // not a block's worth of symbols made of the zeros behind it.
        if (!MainDecode(ctx, n, blockArea)) return Damaged(ctx);
        ctx.streamPos = sideArea;
        ctx.streamEnd = sideArea + sideLength;
        if (!SideDecode(ctx, sideCount, mainArea)) return ctx.error != kCodecOk ? -1 : Damaged(ctx);
        if (!MergeSymbols(blockArea, blockArea + n, mainArea, mainArea + sideCount)) return Damaged(ctx);
        MtfDecode(blockArea, blockArea + n);
    }
    if (primaryIndex != -1) {
        if (BwtInverse(ctx, n, static_cast<uint32_t>(primaryIndex), blockArea,
                       reinterpret_cast<uint32_t*>(mainArea), columnCounts) == 0) {
            return Damaged(ctx);
        }
    }

    // Inverse filters, the reverse of the encoder's order. A lengthening step
    // writes from the block's area into the other one, bounded so that the
    // result fits either, and the block stays where it was written; both
    // areas hold capacity bytes.
    uint32_t L = n;
    uint8_t* at = blockArea;
    uint8_t* other = mainArea;
    if (lastByteFix) {
        if (L < 2) return Damaged(ctx);
        LastByteFixUndo(at, L);
    }
    if (ctx.trigramOn == 1) {
        const uint32_t grown = TrigramDecode(at, other, at + L, other + capacity);
        if (grown == kFilterOverflow || grown > capacity) return Damaged(ctx);
        L = grown;
        std::swap(at, other);
    }
    if (ctx.dataKind == 1) L = TextDecode(at, L);
    if (ctx.dataKind == 3 || ctx.dataKind == 4) {
        ReverseBytes(at, at + L);
        if (ctx.dataKind == 4) X86CallDecode(at, at + L);
    }
    if (ctx.deltaMode != 0) DeltaDecode(ctx, at, at + L);
    if (ctx.runLengthOn == 1) {
        const uint32_t grown = RunLengthDecode(at, other, at + L, other + capacity);
        if (grown == kFilterOverflow || grown > capacity) return Damaged(ctx);
        L = grown;
        std::swap(at, other);
    }
    if (ctx.deltaMode == 6) Stride13Decode(at, L, other);

    if (UpdateChecksum(at, at + L, 0xFFFFFFFFu) != ctx.blockChecksum) return Damaged(ctx);
    *block = at;
    return L;
}

int64_t DecodeRecord(CodecContext& ctx, const RecordReader& reader, const char* password, uint8_t** block) {
    BlockRecordView record;
    if (ReadRecord(ctx, reader, &record, true) != 0) return -1;
    return RestoreBlock(ctx, record, password, block);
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
    return count;
}

}  // namespace

int64_t DecodeBlock(CodecContext& ctx, const uint8_t* record, size_t size, const char* password,
                    std::vector<uint8_t>* out, size_t* consumed) {
    ctx.error = kCodecOk;
    if ((record == nullptr && size != 0) || out == nullptr) {
        ctx.error = kCodecInvalidArgument;
        return -1;
    }
    MemoryRecord source{record, size, 0};
    uint8_t* block = nullptr;
    const int64_t length = DecodeRecord(ctx, RecordReader{&source, ReadFromMemory}, password, &block);
    if (length >= 0) {
        out->assign(block, block + length);
        if (consumed != nullptr) *consumed = source.pos;
    }
    ReleaseCodecWorkBuffer(ctx);
    return length;
}
