// Fuzz target for the block encoder: whatever the bytes and the options, the
// record it writes must decode to exactly those bytes.
//
// Input: one byte of options (bits 0-1 the analysis option, bit 2 the
// sampled-data detector, bit 3 a preset x86 kind, bit 4 the quicksort tried
// first), then the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/block_codec.h"
#include "codec/bwt.h"
#include "codec/codec_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t options = data[0];
    const uint8_t* block = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);

    CodecContext codec;
    codec.dataKind = (options & 8) != 0 ? 4 : 0;
    codec.blockAnalysisOption = options & 3;
    codec.deltaDetectionOn = (options >> 2) & 1;
    const ForwardSort sort = (options & 16) != 0 ? BwtForwardQuicksortFirst : nullptr;
    const char* password = (options & 32) != 0 ? "fuzz" : "";

    std::vector<uint8_t> record;
    const int64_t recordSize = EncodeBlock(codec, block, length, password, &record, sort);
    if (recordSize < 0 || static_cast<size_t>(recordSize) != record.size()) abort();
    // A stored record holds the block as it is; a coded one is kept only when
    // its two streams fit in the largest length the block reached (sizeHint - 32).
    const uint32_t sizeHint = record[0] | (record[1] << 8) | (record[2] << 16) | (uint32_t(record[3]) << 24);
    const bool stored = (record[9] & 0x80) != 0;
    if (stored ? record.size() != length + 14u : record.size() > sizeHint - 1u) abort();

    std::vector<uint8_t> restored;
    size_t consumed = 0;
    if (DecodeBlock(codec, record.data(), record.size(), password, &restored, &consumed) != length) abort();
    if (consumed != record.size() || restored.size() != length) abort();
    if (length != 0 && memcmp(restored.data(), block, length) != 0) abort();
    return 0;
}
