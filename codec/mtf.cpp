// Move-to-front in the variant that lets a byte reach the front only when it
// is seen at position 1 right after a non-zero rank; a byte returning after a
// long absence enters at position 1 and leaves the front byte alone. That
// keeps a single stray byte from costing the dominant byte of a run its rank 0.
#include "codec/mtf.h"

#include <cstring>

#include "codec/codec_state.h"

namespace {

inline void ResetList(uint8_t* list) {
    for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
}

}  // namespace

void MtfEncode(uint8_t* buf, uint8_t* end) {
    uint8_t list[256];
    ResetList(list);
    bool previousNonZero = false;
    for (uint8_t* p = buf; p < end; ++p) {
        const uint8_t c = *p;
        if (list[0] == c) {
            *p = 0;
            previousNonZero = false;
            continue;
        }
        if (list[1] == c) {
            *p = 1;
            if (previousNonZero) {
                list[1] = list[0];
                list[0] = c;
            }
            previousNonZero = true;
            continue;
        }
        // The list is a permutation, so c is found at some r >= 2.
        const uint8_t* at = static_cast<const uint8_t*>(std::memchr(list + 2, c, 254));
        const size_t r = static_cast<size_t>(at - list);
        *p = static_cast<uint8_t>(r);
        std::memmove(list + 2, list + 1, r - 1);
        list[1] = c;
        previousNonZero = true;
    }
}

void MtfDecode(uint8_t* buf, uint8_t* end) {
    uint8_t list[256];
    ResetList(list);
    bool previousNonZero = false;
    for (uint8_t* p = buf; p < end; ++p) {
        const uint8_t r = *p;
        if (r == 0) {
            *p = list[0];
            previousNonZero = false;
            continue;
        }
        const uint8_t c = list[r];
        *p = c;
        if (r == 1) {
            if (previousNonZero) {
                list[1] = list[0];
                list[0] = c;
            }
        } else {
            std::memmove(list + 2, list + 1, static_cast<size_t>(r) - 1);
            list[1] = c;
        }
        previousNonZero = true;
    }
}

uint32_t SplitSymbols(uint8_t* buf, uint8_t* end, uint8_t* side) {
    uint8_t largest = 1;
    uint32_t count = 0;
    for (uint8_t* p = buf; p < end; ++p) {
        const uint8_t b = *p;
        if (b <= 1) continue;
        side[count++] = b;
        *p = 2;
        if (b > largest) largest = b;
    }
    maxSideSymbol = largest;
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
