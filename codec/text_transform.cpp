// Text transform (capital escapes, line-start spaces, the text order table)
// and the trigram substitution that follows it on large English-like text.
#include "codec/text_transform.h"

#include <cstring>

#include "codec/filters.h"

namespace {

struct TextTables {
    uint8_t code[256];           // value -> code
    uint8_t value[256];          // code -> value
    uint8_t encodeSpecial[256];  // capitals, 30 and line feed
    uint8_t decodeSpecial[256];  // the values 30 and line feed
};

// The text order table: vowels first among the letters, a few punctuation
// characters moved, and the high values rotated so that 249-255 sit right
// behind the small letters where the trigram codes go.
constexpr TextTables MakeTextTables() {
    TextTables t{};
    for (int v = 0; v < 256; ++v) t.code[v] = uint8_t(v);
    const uint8_t pairs[][2] = {
        {10, 31}, {31, 32}, {32, 10}, {30, 96}, {96, 30}, {35, 44}, {44, 45}, {45, 35},
        {36, 59}, {59, 36}, {37, 58}, {58, 37}, {38, 63}, {63, 38}, {61, 62}, {62, 61},
    };
    for (const auto& p : pairs) t.code[p[0]] = p[1];
    const char order[] = "AEIOUBCDGFHRLSMNPQJKTWVXYZ";
    for (int i = 0; i < 26; ++i) {
        t.code[uint8_t(order[i])] = uint8_t(65 + i);
        t.code[uint8_t(order[i] + 32)] = uint8_t(97 + i);
    }
    for (int v = 123; v <= 248; ++v) t.code[v] = uint8_t(v + 7);
    for (int v = 249; v <= 255; ++v) t.code[v] = uint8_t(v - 126);
    for (int v = 0; v < 256; ++v) t.value[t.code[v]] = uint8_t(v);
    for (int v = 'A'; v <= 'Z'; ++v) t.encodeSpecial[v] = 1;
    t.encodeSpecial[30] = t.encodeSpecial[10] = 1;
    t.decodeSpecial[30] = t.decodeSpecial[10] = 1;
    return t;
}

constexpr TextTables kText = MakeTextTables();

constexpr uint8_t kEscapeCode = 96;  // code of value 30, written before a capital
constexpr uint8_t kEscapeValue = 30;
constexpr uint8_t kSpaceCode = 10;  // code of a space, inserted after a line feed
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kSpace = 32;

inline bool IsSmall(uint8_t c) {
    return c >= 97 && c <= 122;
}

// Trigram groups, as text-encoded bytes.
constexpr uint8_t kFirstGroupCode = 123;
struct Group {
    uint8_t length;
    uint8_t bytes[3];
};
constexpr Group kGroups[7] = {
    {2, {0x76, 0x61, 0}},    {2, {0x63, 0x6E, 0}},    {3, {0x6B, 0x61, 0x77}}, {3, {0x61, 0x70, 0x68}},
    {3, {0x6A, 0x64, 0x6C}}, {3, {0x79, 0x64, 0x65}}, {3, {0x75, 0x6B, 0x62}},
};

// Groups by their first byte: no byte starts two groups, so one lookup tells
// which group could start at a position.
// The bytes at a position, read as a little-endian word, match the group of
// their first byte when (word & mask) == bytes.
struct GroupIndex {
    uint8_t code[256];
    uint8_t length[256];
    uint32_t mask[256];
    uint32_t bytes[256];  // 1 with mask 0 where no group starts: never matches
};
constexpr GroupIndex MakeGroupIndex() {
    GroupIndex g{};
    for (int c = 0; c < 256; ++c) g.bytes[c] = 1;
    for (int i = 0; i < 7; ++i) {
        const Group& group = kGroups[i];
        const uint8_t first = group.bytes[0];
        g.code[first] = uint8_t(kFirstGroupCode + i);
        g.length[first] = group.length;
        g.mask[first] = group.length == 3 ? 0xFFFFFFu : 0xFFFFu;
        g.bytes[first] = uint32_t(first) | uint32_t(group.bytes[1]) << 8 | uint32_t(group.bytes[2]) << 16;
    }
    return g;
}
constexpr bool FirstBytesDistinct() {
    for (int i = 0; i < 7; ++i)
        for (int j = i + 1; j < 7; ++j)
            if (kGroups[i].bytes[0] == kGroups[j].bytes[0]) return false;
    return true;
}
static_assert(FirstBytesDistinct(), "one lookup per position needs distinct first bytes");
constexpr GroupIndex kGroupIndex = MakeGroupIndex();

}  // namespace

uint32_t TextEncode(const uint8_t* source, uint8_t* destination, uint32_t length) {
    if (source == nullptr || destination == nullptr || length == 0) return 0;
    uint8_t* d = destination;
    const uint8_t* s = source;
    const uint8_t* end = source + length - 1;
    while (s < end) {
        const uint8_t c = *s++;
        if (!kText.encodeSpecial[c]) {
            *d++ = kText.code[c];
        } else if (c == kLineFeed) {
            *d++ = kText.code[kLineFeed];
            if (IsSmall(*s) || *s == kSpace) *d++ = kSpaceCode;
        } else {  // a capital letter or 30
            *d++ = kEscapeCode;
            *d++ = kText.code[uint8_t(c + 32)];
        }
    }
    // The last byte gets neither an escape nor an inserted space.
    *d++ = kText.code[*end];
    return uint32_t(d - destination);
}

// Only an escape and a line feed make a code depend on its neighbour; every
// other code is a plain table lookup. Writes never overtake reads, since each
// step consumes at least as many codes as it writes bytes. A stream that ends
// right after an escape (never written so by the encoder) stops there.
uint32_t TextDecode(uint8_t* block, uint32_t length) {
    if (block == nullptr || length == 0) return 0;
    const uint8_t* in = block;
    const uint8_t* end = block + length;
    uint8_t* out = block;
    while (in < end) {
        const uint8_t a = kText.value[*in++];
        if (!kText.decodeSpecial[a]) {
            *out++ = a;
        } else if (a == kEscapeValue) {
            if (in == end) {
                *out++ = a;  // a final 30 is a plain byte
                break;
            }
            *out++ = uint8_t(kText.value[*in++] - 32);
        } else {  // a line feed drops the space inserted after it
            *out++ = a;
            if (in < end && kText.value[*in] == kSpace) ++in;
        }
    }
    return uint32_t(out - block);
}

uint32_t TrigramEncode(uint8_t* first, uint8_t* last) {
    if (first == nullptr || last <= first) return 0;
    const uint32_t length = uint32_t(last - first);
    uint8_t* out = first;
    uint32_t i = 0;
    // A group is replaced only while at least four bytes remain.
    if (length > 3) {
        const uint32_t limit = length - 3;
        // One comparison per position: the first bytes of the groups are
        // common letters, so a test byte by byte would branch unpredictably.
        while (i < limit) {
            const uint8_t* at = first + i;
            const uint8_t c = at[0];
            const uint32_t word = uint32_t(c) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16;
            if ((word & kGroupIndex.mask[c]) == kGroupIndex.bytes[c]) {
                *out++ = kGroupIndex.code[c];
                i += kGroupIndex.length[c];
            } else {
                *out++ = c;
                ++i;
            }
        }
    }
    while (i < length) *out++ = first[i++];
    return uint32_t(out - first);
}

namespace {
// What each byte expands to, padded to four bytes so that the main loop
// writes a whole word and advances by the true length, without branching.
struct Expansion {
    uint8_t bytes[256][4];
    uint8_t length[256];
};
constexpr Expansion MakeExpansion() {
    Expansion e{};
    for (int c = 0; c < 256; ++c) {
        e.bytes[c][0] = uint8_t(c);
        e.length[c] = 1;
    }
    for (int i = 0; i < 7; ++i) {
        const int c = kFirstGroupCode + i;
        for (int k = 0; k < 3; ++k) e.bytes[c][k] = kGroups[i].bytes[k];
        e.length[c] = kGroups[i].length;
    }
    return e;
}
constexpr Expansion kExpansion = MakeExpansion();
}  // namespace

uint32_t TrigramDecode(const uint8_t* source, uint8_t* destination, const uint8_t* sourceEnd,
                       const uint8_t* destinationEnd) {
    if (source == nullptr || sourceEnd <= source) return 0;
    const uint8_t* s = source;
    uint8_t* d = destination;
    while (s < sourceEnd && destinationEnd - d >= 4) {
        const uint8_t c = *s++;
        memcpy(d, kExpansion.bytes[c], 4);
        d += kExpansion.length[c];
    }
    while (s < sourceEnd) {
        const uint8_t c = *s++;
        const uint8_t n = kExpansion.length[c];
        if (destinationEnd - d < n) return kFilterOverflow;
        memcpy(d, kExpansion.bytes[c], n);
        d += n;
    }
    return uint32_t(d - destination);
}
