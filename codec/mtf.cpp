// Move-to-front in the variant that lets a byte reach the front only when it
// is seen at position 1 right after a non-zero rank; a byte returning after a
// long absence enters at position 1 and leaves the front byte alone. That
// keeps a single stray byte from costing the dominant byte of a run its rank 0.
#include "codec/mtf.h"

#include <cstring>

#include "codec/mtf_step.h"

void MtfEncode(uint8_t* buf, uint8_t* end) {
    MtfList mtf;
    mtf.Reset();
    for (uint8_t* p = buf; p < end; ++p) *p = mtf.Encode(*p);
}

void MtfDecode(uint8_t* buf, uint8_t* end) {
    MtfList mtf;
    mtf.Reset();
    for (uint8_t* p = buf; p < end; ++p) *p = mtf.Decode(*p);
}

uint32_t SplitSymbols(CodecContext& ctx, uint8_t* buf, uint8_t* end, uint8_t* side) {
    uint8_t largest = 1;
    uint32_t count = 0;
    for (uint8_t* p = buf; p < end; ++p) {
        const uint8_t b = *p;
        if (b <= 1) continue;
        side[count++] = b;
        *p = 2;
        if (b > largest) largest = b;
    }
    ctx.maxSideSymbol = largest;
    return count;
}

uint32_t MtfEncodeSplit(CodecContext& ctx, uint8_t* buf, uint8_t* end, uint8_t* side) {
    MtfList mtf;
    mtf.Reset();
    uint32_t largest = 1;
    uint32_t count = 0;
    for (uint8_t* p = buf; p < end; ++p) {
        const uint32_t r = mtf.Encode(*p);
        // Stored every time and kept by the count only for a side rank: a
        // branch on the rank would follow the data.
        side[count] = static_cast<uint8_t>(r);
        count += r > 1 ? 1 : 0;
        *p = static_cast<uint8_t>(r > 1 ? 2 : r);
        largest = r > largest ? r : largest;
    }
    ctx.maxSideSymbol = static_cast<uint8_t>(largest);
    return count;
}

bool MergeSymbols(uint8_t* buf, uint8_t* end, const uint8_t* side, const uint8_t* sideEnd) {
    const uint8_t* s = side;
    for (uint8_t* p = buf; p < end; ++p) {
        if (*p != 2) continue;
        if (s >= sideEnd) return false;  // a damaged count: more escapes than side bytes
        *p = *s++;
    }
    return true;
}
