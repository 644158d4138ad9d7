// Block encoder: one block of the source in, one block record out.
//
// EncodeBlockInBuffer is the whole pipeline over bytes in codecWorkBuffer:
// checksum, analysis, filters, sort, move-to-front, split, the two coders,
// the stored fallback and scrambling. CompressBlock only reads the block from
// the source, hands the core a way to read it again, and writes the record.
//
// Work buffer (one heap block per call, 6 x max(N, L) + 3264 bytes, never
// shrinking): the block at its start; the scratch area of the filters that
// cannot work in place above 2N; after the sort the main-stream output, the
// side symbols and the side-stream output follow the block.
#include "codec/block_codec.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "archive/state.h"
#include "codec/analysis.h"
#include "codec/bwt.h"
#include "codec/checksum.h"
#include "codec/codec_state.h"
#include "codec/filters.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"
#include "codec/suffix_sort.h"
#include "codec/text_transform.h"
#include "platform/runtime.h"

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
bool EnsureBuffer(size_t* bufferSize, size_t needed) {
    if (needed <= *bufferSize) return true;
    void* grown = realloc(codecWorkBuffer, needed);
    if (grown == nullptr) {
        ArchiveError = kOutOfMemory;
        return false;
    }
    codecWorkBuffer = static_cast<uint8_t*>(grown);
    *bufferSize = needed;
    return true;
}

void CountBytes(const uint8_t* data, uint32_t length, uint32_t* counts) {
    // Four interleaved tables keep repeated bytes from stalling on one counter.
    uint32_t part[4][256];
    memset(part, 0, sizeof(part));
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++part[0][data[i]];
        ++part[1][data[i + 1]];
        ++part[2][data[i + 2]];
        ++part[3][data[i + 3]];
    }
    for (; i < length; ++i) ++part[0][data[i]];
    for (int v = 0; v < 256; ++v) counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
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

void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t ComposeFlags() {
    uint16_t flags = 0;
    if (runLengthOn != 0) flags |= kFlagRunLength;
    flags |= static_cast<uint16_t>((dataKind & 7) << kFlagDataKindShift);
    flags |= static_cast<uint16_t>((deltaMode & 7) << kFlagDeltaModeShift);
    if (trigramOn != 0) flags |= kFlagTrigram;
    if (lastByteFixOn != 0) flags |= kFlagLastByteFix;
    return flags;
}

// Stored record of the `length` bytes at codecWorkBuffer's start.
void MakeStoredRecord(uint32_t length, const char* password, BlockRecordView* record) {
    XorWithPassword(password, codecWorkBuffer, length);
    *record = BlockRecordView{};
    record->sizeHint = length + kSizeHintExtra;
    record->checksum = blockChecksum;
    record->flags = kFlagStored;
    record->maxSymbol = 1;
    record->payload = codecWorkBuffer;
    record->payloadLength = length;
}

}  // namespace

bool encoderQuicksortFirst = false;

size_t EncoderBufferSize(uint32_t n) {
    return SortBufferSize(n);
}

bool IsStoredRecord(const BlockRecordView& record) {
    return (record.flags & kFlagStored) != 0;
}

uint32_t BlockRecordSize(const BlockRecordView& record) {
    if (IsStoredRecord(record)) return kStoredRecordOverhead + record.payloadLength;
    return kCodedRecordOverhead + record.sideLength + record.payloadLength;
}

void SerializeBlockRecord(const BlockRecordView& record, uint8_t* out) {
    Store32(out, record.sizeHint);
    Store32(out + 4, record.checksum);
    Store16(out + 8, record.flags);
    uint8_t* p = out + 10;
    if (!IsStoredRecord(record)) {
        Store32(p, record.symbolCount);
        Store32(p + 4, record.sideCount);
        Store32(p + 8, static_cast<uint32_t>(record.primaryIndex));
        p[12] = record.maxSymbol;
        Store32(p + 13, record.sideLength);
        p += 17;
        if (record.sideLength != 0) memcpy(p, record.side, record.sideLength);
        p += record.sideLength;
    }
    Store32(p, record.payloadLength);
    if (record.payloadLength != 0) memcpy(p + 4, record.payload, record.payloadLength);
}

int EncodeBlockInBuffer(uint32_t readCapacity, size_t bufferSize, uint32_t length, const char* password,
                        const BlockReloader& reloader, BlockRecordView* record) {
    ArchiveError = 0;
    if (password == nullptr) password = "";
    const int32_t entryDataKind = dataKind;
    const int32_t entryAnalysisOption = blockAnalysisOption;
    const size_t scratchOffset = AboveBoundary(2 * static_cast<size_t>(readCapacity));

    // When BwtForward gives up, the block is read again and the whole pass
    // runs once more from the state the call began with (dataKind and the
    // analysis option as on entry), so the analysis makes the same choices and
    // the filters produce the same bytes; only the sort differs, a suffix sort
    // that cannot give up and yields the same last column and primary index.
    // The record is thus exactly the one BwtForward would have produced.
    //
    // Since that sort gives BwtForward's result wherever BwtForward succeeds,
    // the record does not depend on which of the two runs; by default the
    // encoder goes straight to the sort that cannot give up, which is also
    // the faster one on most data (and never pays for a quicksort that gives up).
    for (int pass = 0; pass < 2; ++pass) {
        uint8_t* block = codecWorkBuffer;
        uint32_t L = length;
        const uint32_t originalLength = L;
        uint32_t sizeBase = L;
        lastByteFixOn = 0;
        blockChecksum = UpdateChecksum(block, block + L, 0xFFFFFFFFu);
        deltaMode = 0;

        if (L <= kStoredBlockLimit) {
            MakeStoredRecord(L, password, record);
            return 0;
        }
        if (L < kShortBlock) blockAnalysisOption = 0;

        AnalyzeBlock(block, block + L);

        if (HasStride13Header(block, L)) {
            Stride13Encode(block, L, codecWorkBuffer + scratchOffset);
            runLengthOn = 1;
            dataKind = 0;
            deltaMode = 6;
        }

        if (runLengthOn == 1) {
            uint8_t* scratch = codecWorkBuffer + scratchOffset;
            L = RunLengthEncode(block, scratch, block + L);
            memmove(block, scratch, L);
            if (L > sizeBase) {
                if (!EnsureBuffer(&bufferSize, SortBufferSize(L))) return -1;
                block = codecWorkBuffer;
                sizeBase = L;
            }
        }

        bool deltaApplied = false;
        if (L > kSampledMinimum && (dataKind == 0 || dataKind == 3) && deltaDetectionOn == 1 &&
            deltaMode != 6) {
            const int u = DetectSampleLayout(block + kSampledSkip, block + L);
            if (u != 0) {
                // The detector also takes text for samples; keep the delta
                // filter only where it really lowers the order-0 entropy.
                uint32_t before[256];
                uint32_t after[256];
                CountBytes(block, L, before);
                deltaMode = u;
                DeltaEncode(block, block + L);
                CountBytes(block, L, after);
                if (CountLogSum(after) > CountLogSum(before)) {
                    dataKind = 2;
                    deltaApplied = true;
                } else {
                    DeltaDecode(block, block + L);
                    deltaMode = 0;
                }
            }
        }
        if (deltaMode != 0 && !deltaApplied) DeltaEncode(block, block + L);

        if (dataKind == 4) X86CallEncode(block, block + L);
        if (dataKind == 3 || dataKind == 4) ReverseBytes(block, block + L);

        if (dataKind == 1) {
            uint8_t* scratch = codecWorkBuffer + scratchOffset;
            L = TextEncode(block, scratch, L);
            memmove(block, scratch, L);
            if (!EnsureBuffer(&bufferSize, SortBufferSize(L))) return -1;
            block = codecWorkBuffer;
            if (L > sizeBase) sizeBase = L;
        }

        // The trigram codes 123-129 are also the text codes of 249-255, which
        // the run-length filter can emit after the analysis looked: a block
        // holding one of them would not decode, so it skips the substitution.
        if (trigramOn == 1 && HoldsTrigramCodes(block, L)) trigramOn = 0;
        if (trigramOn == 1) L = TrigramEncode(block, block + L);

        lastByteFixOn = LastByteFixApply(block, L);

        bool storeIt = L > kMaxTransformLength;  // the inverse numbers occurrences in 24 bits
        uint32_t primary = 0;
        if (!storeIt) {
            if (pass == 0 && encoderQuicksortFirst) {
                if (BwtForward(L, &primary, block) == 0) {
                    const int64_t again =
                        reloader.reload(reloader.context, codecWorkBuffer, originalLength, false);
                    if (again < 0) {
                        if (ArchiveError == 0) ArchiveError = kSeekReadFailed;
                        return -1;
                    }
                    length = static_cast<uint32_t>(again);
                    dataKind = entryDataKind;
                    blockAnalysisOption = entryAnalysisOption;
                    continue;
                }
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
            MtfEncode(block, block + L);
            // The main-stream area has room for sizeBase bytes: a longer main
            // stream is not worth keeping and is not given its side stream.
            const size_t mainOffset = AboveBoundary(L);
            const size_t sideSymbolOffset = AboveBoundary(mainOffset + sizeBase);
            const size_t sideOutOffset = AboveBoundary(sideSymbolOffset + L);
            uint8_t* sideSymbols = codecWorkBuffer + sideSymbolOffset;
            sideCount = SplitSymbols(block, block + L, sideSymbols);

            streamPos = codecWorkBuffer + mainOffset;
            payloadLength = MainEncode(L, block);
            if (ArchiveError != 0) return -1;
            mainOut = codecWorkBuffer + mainOffset;
            if (payloadLength > sizeBase) {
                storeIt = true;
            } else {
                streamPos = codecWorkBuffer + sideOutOffset;
                sideLength = SideEncode(sideCount, sideSymbols);
                if (ArchiveError != 0) return -1;
                sideOut = codecWorkBuffer + sideOutOffset;
                storeIt = static_cast<uint64_t>(sideLength) + payloadLength > sizeBase;
            }
        }

        if (storeIt) {
            const int64_t got = reloader.reload(reloader.context, codecWorkBuffer, originalLength, true);
            if (got < 0) {
                if (ArchiveError == 0) ArchiveError = kSeekReadFailed;
                return -1;
            }
            // The checksum follows the bytes actually stored.
            blockChecksum = UpdateChecksum(codecWorkBuffer, codecWorkBuffer + got, 0xFFFFFFFFu);
            MakeStoredRecord(static_cast<uint32_t>(got), password, record);
            return 0;
        }

        uint8_t* mainStream = const_cast<uint8_t*>(mainOut);
        uint8_t* sideStream = const_cast<uint8_t*>(sideOut);
        XorWithPassword(password, mainStream, payloadLength);
        XorWithPassword(password, sideStream, sideLength);
        *record = BlockRecordView{};
        record->sizeHint = sizeBase + kSizeHintExtra;
        record->checksum = blockChecksum;
        record->flags = ComposeFlags();
        record->symbolCount = L;
        record->sideCount = sideCount;
        record->primaryIndex = static_cast<int32_t>(primary);
        record->maxSymbol = maxSideSymbol;
        record->side = sideStream;
        record->sideLength = sideLength;
        record->payload = mainStream;
        record->payloadLength = payloadLength;
        return 0;
    }
    // Both passes ended in a give-up, which the second sort cannot do.
    ArchiveError = kOutOfMemory;
    return -1;
}

// ---------------------------------------------------------------------------
// In-memory encoder.

namespace {

struct MemorySource {
    const uint8_t* data;
    uint32_t length;
};

int64_t ReloadFromMemory(void* context, uint8_t* dest, uint32_t length, bool forStoredFallback) {
    const MemorySource* source = static_cast<const MemorySource*>(context);
    uint32_t count = source->length;
    if (forStoredFallback && length < count) count = length;
    if (count != 0) memcpy(dest, source->data, count);
    return count;
}

}  // namespace

int64_t EncodeBlock(const uint8_t* data, uint32_t length, const char* password, std::vector<uint8_t>* out) {
    ArchiveError = 0;
    if ((data == nullptr && length != 0) || out == nullptr) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    ReleaseCodecWorkBuffer();
    size_t bufferSize = EncoderBufferSize(length);
    codecWorkBuffer = static_cast<uint8_t*>(malloc(bufferSize));
    if (codecWorkBuffer == nullptr) {
        ArchiveError = kOutOfMemory;
        return -1;
    }
    if (length != 0) memcpy(codecWorkBuffer, data, length);
    MemorySource source{data, length};
    BlockRecordView record;
    if (EncodeBlockInBuffer(length, bufferSize, length, password, BlockReloader{&source, ReloadFromMemory},
                            &record) != 0) {
        ReleaseCodecWorkBuffer();
        return -1;
    }
    const uint32_t size = BlockRecordSize(record);
    const size_t start = out->size();
    out->resize(start + size);
    SerializeBlockRecord(record, out->data() + start);
    ReleaseCodecWorkBuffer();
    return size;
}

// ---------------------------------------------------------------------------
// Stream driver.

namespace {

struct StreamSource {
    ArchiveContext* archive;
    int64_t startPos;
    uint32_t capacity;
};

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// Reads the block (at most capacity bytes) and cuts it where its content
// changes, moving the source back to the cut. Returns the length or -1.
int64_t ReadSourceBlock(StreamSource* source, uint8_t* dest) {
    FILE* input = source->archive->input;
    errno = 0;
    const size_t got = RuntimeRead(dest, source->capacity, input);
    // A read error is reported even when the stream also reached its end:
    // the bytes of the block would otherwise be lost without a word.
    if (got < source->capacity && RuntimeHasError(input)) {
        ArchiveError = ErrnoOr(EIO);
        return -1;
    }
    uint32_t length = static_cast<uint32_t>(got);
    if ((source->archive->analysisOption & 2) != 0) {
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

int64_t ReloadFromStream(void* context, uint8_t* dest, uint32_t length, bool forStoredFallback) {
    StreamSource* source = static_cast<StreamSource*>(context);
    FILE* input = source->archive->input;
    if (RuntimeSeek(input, source->startPos, SEEK_SET) != 0) {
        ArchiveError = kSeekReadFailed;
        return -1;
    }
    // The give-up pass reads and cuts exactly as the first read did, so the
    // source ends up where (and with the end-of-file state) it did then.
    if (!forStoredFallback) return ReadSourceBlock(source, dest);
    errno = 0;
    const size_t got = RuntimeRead(dest, length, input);
    if (got < length && RuntimeHasError(input)) {
        ArchiveError = ErrnoOr(EIO);
        return -1;
    }
    return static_cast<int64_t>(got);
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

}  // namespace

int CompressBlock() {
    ArchiveError = 0;
    ArchiveContext* archive = CurrentArchive;
    if (archive == nullptr || archive->input == nullptr || archive->output == nullptr) {
        ArchiveError = kInvalidArgument;
        return -1;
    }
    // Computed wide: a file of 4 GiB - 1 bytes must not wrap to a capacity of 0.
    uint32_t blockSize = archive->blockSize;
    if (blockSize < 0x10000) blockSize = 0x10000;
    if (blockSize > kMaxBlockSize) blockSize = kMaxBlockSize;
    const uint64_t wanted = static_cast<uint64_t>(archive->fileSize) + 1;
    const uint32_t capacity = wanted < blockSize ? static_cast<uint32_t>(wanted) : blockSize;

    ReleaseCodecWorkBuffer();
    const size_t bufferSize = EncoderBufferSize(capacity);
    codecWorkBuffer = static_cast<uint8_t*>(malloc(bufferSize));
    if (codecWorkBuffer == nullptr) {
        ArchiveError = kOutOfMemory;
        return -1;
    }
    errno = 0;
    const int64_t startPos = RuntimeTell(archive->input);
    if (startPos < 0) ArchiveError = ErrnoOr(EIO);
    const int64_t archiveStart = RuntimeTell(archive->output);
    if (archiveStart < 0 && ArchiveError == 0) ArchiveError = ErrnoOr(EIO);
    if (ArchiveError != 0) return -1;

    StreamSource source{archive, startPos, capacity};
    const int64_t length = ReadSourceBlock(&source, codecWorkBuffer);
    if (length < 0) return -1;

    BlockRecordView record;
    if (EncodeBlockInBuffer(capacity, bufferSize, static_cast<uint32_t>(length), Operation.password,
                            BlockReloader{&source, ReloadFromStream}, &record) != 0) {
        return -1;
    }

    uint8_t head[27];
    Store32(head, record.sizeHint);
    Store32(head + 4, record.checksum);
    Store16(head + 8, record.flags);
    uint8_t lengthField[4];
    Store32(lengthField, record.payloadLength);
    FILE* output = archive->output;
    bool written;
    if (IsStoredRecord(record)) {
        written = WriteAll(output, head, 10);
    } else {
        Store32(head + 10, record.symbolCount);
        Store32(head + 14, record.sideCount);
        Store32(head + 18, static_cast<uint32_t>(record.primaryIndex));
        head[22] = record.maxSymbol;
        Store32(head + 23, record.sideLength);
        written = WriteAll(output, head, 27) && WriteAll(output, record.side, record.sideLength);
    }
    written =
        written && WriteAll(output, lengthField, 4) && WriteAll(output, record.payload, record.payloadLength);
    if (!written) return -1;

    errno = 0;
    const int64_t end = RuntimeTell(output);
    if (end < 0) {
        ArchiveError = ErrnoOr(EIO);
        return -1;
    }
    ReleaseCodecWorkBuffer();
    return static_cast<int>(end - archiveStart);
}
