// Block encoder: one block of the source in, one block record out.
//
// EncodeBlockInBuffer is the whole pipeline over bytes in the context's work
// buffer: checksum, analysis, filters, sort, move-to-front, split, the two
// coders, the stored fallback and scrambling. The archive's stream driver only
// reads the block from the source, hands the core a way to read it again, and
// writes the record.
//
// Work buffer (one heap block per call, 6 x max(N, L) + 3264 bytes, never
// shrinking): the block at its start; the scratch area of the filters that
// cannot work in place above 2N; after the sort the main-stream output, the
// side symbols and the side-stream output follow the block.
#include "codec/block_codec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/analysis.h"
#include "codec/bwt.h"
#include "codec/checksum.h"
#include "codec/filters.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"
#include "codec/suffix_sort.h"
#include "codec/text_transform.h"

namespace {

constexpr uint32_t kShortBlock = 3072;         // no text, reversal or x86 choice below this
constexpr uint32_t kSampledMinimum = 0x20000;  // sampled-data test only above this
constexpr uint32_t kSampledSkip = 512;         // the detector skips the block's first bytes
constexpr size_t kBufferExtra = 3264;

// First 32-byte boundary strictly above offset.
inline size_t AboveBoundary(size_t offset) {
    return (offset / 32 + 1) * 32;
}

inline size_t SortBufferSize(size_t length) {
    return 6 * length + kBufferExtra;
}

// Grows codecWorkBuffer to hold at least `needed` bytes, keeping its contents.
bool EnsureBuffer(CodecContext& ctx, size_t* bufferSize, size_t needed) {
    if (needed <= *bufferSize) return true;
    void* grown = realloc(ctx.codecWorkBuffer, needed);
    if (grown == nullptr) {
        ctx.error = kCodecOutOfMemory;
        return false;
    }
    ctx.codecWorkBuffer = static_cast<uint8_t*>(grown);
    *bufferSize = needed;
    return true;
}

// Sum of c * log2 c over the byte counts, v = 0..255 in order, zero counts
// skipped: the larger it is, the lower the order-0 entropy of the block.
double CountLogSum(const uint32_t* counts) {
    double sum = 0.0;
    for (int v = 0; v < 256; ++v) {
        if (counts[v] != 0) {
            const double c = static_cast<double>(counts[v]);
            sum += c * std::log2(c);
        }
    }
    return sum;
}

bool HoldsTrigramCodes(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (static_cast<uint8_t>(data[i] - 123) < 7) return true;
    }
    return false;
}

uint16_t ComposeFlags(const CodecContext& ctx) {
    uint16_t flags = 0;
    if (ctx.runLengthOn != 0) flags |= kFlagRunLength;
    flags |= static_cast<uint16_t>((ctx.dataKind & 7) << kFlagDataKindShift);
    flags |= static_cast<uint16_t>((ctx.deltaMode & 7) << kFlagDeltaModeShift);
    if (ctx.trigramOn != 0) flags |= kFlagTrigram;
    if (ctx.lastByteFixOn != 0) flags |= kFlagLastByteFix;
    return flags;
}

// Stored record of the `length` bytes at the work buffer's start.
void MakeStoredRecord(CodecContext& ctx, uint32_t length, const char* password, BlockRecordView* record) {
    XorWithPassword(password, ctx.codecWorkBuffer, length);
    *record = BlockRecordView{};
    record->sizeHint = length + kSizeHintExtra;
    record->checksum = ctx.blockChecksum;
    record->flags = kFlagStored;
    record->maxSymbol = 1;
    record->payload = ctx.codecWorkBuffer;
    record->payloadLength = length;
}

}  // namespace

size_t EncoderBufferSize(uint32_t n) {
    return SortBufferSize(n);
}

int EncodeBlockInBuffer(CodecContext& ctx, uint32_t readCapacity, size_t bufferSize, uint32_t length,
                        const char* password, const BlockReloader& reloader, BlockRecordView* record,
                        ForwardSort sort) {
    ctx.error = kCodecOk;
    if (password == nullptr) password = "";
    const size_t scratchOffset = AboveBoundary(2 * static_cast<size_t>(readCapacity));

    uint8_t* block = ctx.codecWorkBuffer;
    uint32_t L = length;
    const uint32_t originalLength = L;
    uint32_t sizeBase = L;
    ctx.lastByteFixOn = 0;
    ctx.blockChecksum = UpdateChecksum(block, block + L, 0xFFFFFFFFu);
    ctx.deltaMode = 0;

    if (L <= kStoredBlockLimit) {
        MakeStoredRecord(ctx, L, password, record);
        return 0;
    }
    if (L < kShortBlock) ctx.blockAnalysisOption = 0;

    // The block's byte counts as the analysis saw them, while no filter
    // has changed the block: the delta choice starts from them.
    uint32_t analysed[256];
    AnalyzeBlock(ctx, block, block + L, analysed);
    bool analysedIsCurrent = true;
    if (ctx.runLengthChoice >= 0) ctx.runLengthOn = ctx.runLengthChoice;
    if (ctx.trigramChoice >= 0) ctx.trigramOn = ctx.dataKind == 1 ? ctx.trigramChoice : 0;

    if (HasStride13Header(block, L)) {
        Stride13Encode(block, L, ctx.codecWorkBuffer + scratchOffset);
        analysedIsCurrent = false;
        ctx.runLengthOn = 1;
        ctx.dataKind = 0;
        ctx.deltaMode = 6;
    }

    if (ctx.runLengthOn == 1) {
        uint8_t* scratch = ctx.codecWorkBuffer + scratchOffset;
        L = RunLengthEncode(block, scratch, block + L);
        analysedIsCurrent = false;
        memmove(block, scratch, L);
        if (L > sizeBase) {
            if (!EnsureBuffer(ctx, &bufferSize, SortBufferSize(L))) return -1;
            block = ctx.codecWorkBuffer;
            sizeBase = L;
        }
    }

    if (ctx.deltaChoice >= 0 && ctx.deltaMode != 6) {
        if (ctx.deltaChoice >= 1 && ctx.deltaChoice <= 5 && (ctx.dataKind == 0 || ctx.dataKind == 3)) {
            ctx.deltaMode = ctx.deltaChoice;
            ctx.dataKind = 2;
        }
    } else if (L > kSampledMinimum && (ctx.dataKind == 0 || ctx.dataKind == 3) && ctx.deltaDetectionOn == 1 &&
               ctx.deltaMode != 6) {
        const int u = DetectSampleLayout(block + kSampledSkip, block + L);
        if (u != 0) {
            // The detector also takes text for samples; keep the delta
            // filter only where it really lowers the order-0 entropy.
            // The filtered bytes are counted without filtering, so a
            // rejected filter costs no pass over the block.
            if (!analysedIsCurrent) CountBytes(block, L, analysed);
            uint32_t after[256];
            ctx.deltaMode = u;
            CountDeltaBytes(ctx, block, block + L, after);
            if (CountLogSum(after) > CountLogSum(analysed)) {
                ctx.dataKind = 2;
            } else {
                ctx.deltaMode = 0;
            }
        }
    }
    if (ctx.deltaMode != 0) DeltaEncode(ctx, block, block + L);

    if (ctx.dataKind == 4) X86CallEncode(block, block + L);
    if (ctx.dataKind == 3 || ctx.dataKind == 4) ReverseBytes(block, block + L);

    if (ctx.dataKind == 1) {
        uint8_t* scratch = ctx.codecWorkBuffer + scratchOffset;
        L = TextEncode(block, scratch, L);
        memmove(block, scratch, L);
        if (!EnsureBuffer(ctx, &bufferSize, SortBufferSize(L))) return -1;
        block = ctx.codecWorkBuffer;
        if (L > sizeBase) sizeBase = L;
    }

    // The trigram codes 123-129 are also the text codes of 249-255, which
    // the run-length filter can emit after the analysis looked: a block
    // holding one of them would not decode, so it skips the substitution.
    if (ctx.trigramOn == 1 && HoldsTrigramCodes(block, L)) ctx.trigramOn = 0;
    if (ctx.trigramOn == 1) L = TrigramEncode(block, block + L);

    ctx.lastByteFixOn = LastByteFixApply(block, L);

    bool storeIt = L > kMaxTransformLength;  // the inverse numbers occurrences in 24 bits
    uint32_t primary = 0;
    if (!storeIt) {
        if (sort != nullptr) {
            sort(ctx, L, &primary, block);
            if (ctx.error != kCodecOk) return -1;
        } else {
            BwtForwardGuaranteed(L, &primary, block);
        }
    }

    uint32_t sideCount = 0;
    uint32_t payloadLength = 0;
    uint32_t sideLength = 0;
    const uint8_t* mainOut = nullptr;
    const uint8_t* sideOut = nullptr;
    if (!storeIt) {
        // The main-stream area has room for sizeBase bytes: a longer main
        // stream is not worth keeping and is not given its side stream.
        const size_t mainOffset = AboveBoundary(L);
        const size_t sideSymbolOffset = AboveBoundary(mainOffset + sizeBase);
        const size_t sideOutOffset = AboveBoundary(sideSymbolOffset + L);
        uint8_t* sideSymbols = ctx.codecWorkBuffer + sideSymbolOffset;
        sideCount = MtfEncodeSplit(ctx, block, block + L, sideSymbols);

        ctx.streamPos = ctx.codecWorkBuffer + mainOffset;
        payloadLength = MainEncode(ctx, L, block);
        if (ctx.error != kCodecOk) return -1;
        mainOut = ctx.codecWorkBuffer + mainOffset;
        if (payloadLength > sizeBase) {
            storeIt = true;
        } else {
            ctx.streamPos = ctx.codecWorkBuffer + sideOutOffset;
            sideLength = SideEncode(ctx, sideCount, sideSymbols);
            if (ctx.error != kCodecOk) return -1;
            sideOut = ctx.codecWorkBuffer + sideOutOffset;
            storeIt = static_cast<uint64_t>(sideLength) + payloadLength > sizeBase;
        }
    }

    if (storeIt) {
        const int64_t got = reloader.reload(reloader.context, ctx.codecWorkBuffer, originalLength);
        if (got < 0) {
            ctx.error = kCodecSourceFailed;
            return -1;
        }
        // The checksum follows the bytes actually stored.
        ctx.blockChecksum = UpdateChecksum(ctx.codecWorkBuffer, ctx.codecWorkBuffer + got, 0xFFFFFFFFu);
        MakeStoredRecord(ctx, static_cast<uint32_t>(got), password, record);
        return 0;
    }

    uint8_t* mainStream = const_cast<uint8_t*>(mainOut);
    uint8_t* sideStream = const_cast<uint8_t*>(sideOut);
    XorWithPassword(password, mainStream, payloadLength);
    XorWithPassword(password, sideStream, sideLength);
    *record = BlockRecordView{};
    record->sizeHint = sizeBase + kSizeHintExtra;
    record->checksum = ctx.blockChecksum;
    record->flags = ComposeFlags(ctx);
    record->symbolCount = L;
    record->sideCount = sideCount;
    record->primaryIndex = static_cast<int32_t>(primary);
    record->maxSymbol = ctx.maxSideSymbol;
    record->side = sideStream;
    record->sideLength = sideLength;
    record->payload = mainStream;
    record->payloadLength = payloadLength;
    return 0;
}

// Follows EncodeBlockInBuffer: the analysis may give kind 4 (never from a
// kind 1-3 start, which the add does not use), a stride-13 header then sets
// kind 0, and the later steps (delta, text) never make or leave kind 4.
bool EncoderEndsAsX86(int32_t entryKind, int32_t analysisOption, const uint8_t* data, uint32_t length) {
    if (length <= kStoredBlockLimit) return entryKind == 4;
    if (HasStride13Header(data, length)) return false;
    if (entryKind == 4) return true;
    if (length < kShortBlock || analysisOption == 0) return false;  // the x86 choice needs the option
    CodecContext scratch;
    scratch.dataKind = entryKind;
    scratch.blockAnalysisOption = analysisOption;
    AnalyzeBlock(scratch, data, data + length);
    return scratch.dataKind == 4;
}

// ---------------------------------------------------------------------------
// In-memory encoder.

namespace {

struct MemorySource {
    const uint8_t* data;
    uint32_t length;
};

int64_t ReloadFromMemory(void* context, uint8_t* dest, uint32_t length) {
    const MemorySource* source = static_cast<const MemorySource*>(context);
    uint32_t count = source->length;
    if (length < count) count = length;
    if (count != 0) memcpy(dest, source->data, count);
    return count;
}

}  // namespace

int64_t EncodeBlock(CodecContext& ctx, const uint8_t* data, uint32_t length, const char* password,
                    std::vector<uint8_t>* out, ForwardSort sort) {
    ctx.error = kCodecOk;
    if ((data == nullptr && length != 0) || out == nullptr) {
        ctx.error = kCodecInvalidArgument;
        return -1;
    }
    ReleaseCodecWorkBuffer(ctx);
    size_t bufferSize = EncoderBufferSize(length);
    ctx.codecWorkBuffer = static_cast<uint8_t*>(malloc(bufferSize));
    if (ctx.codecWorkBuffer == nullptr) {
        ctx.error = kCodecOutOfMemory;
        return -1;
    }
    if (length != 0) memcpy(ctx.codecWorkBuffer, data, length);
    MemorySource source{data, length};
    BlockRecordView record;
    if (EncodeBlockInBuffer(ctx, length, bufferSize, length, password,
                            BlockReloader{&source, ReloadFromMemory}, &record, sort) != 0) {
        ReleaseCodecWorkBuffer(ctx);
        return -1;
    }
    const uint32_t size = BlockRecordSize(record);
    const size_t start = out->size();
    out->resize(start + size);
    SerializeBlockRecord(record, out->data() + start);
    ReleaseCodecWorkBuffer(ctx);
    return size;
}
