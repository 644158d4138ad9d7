// Stored form of the header's ET and PT texts. Each byte becomes two
// uppercase hex digits, both raised by a running 8-bit offset c; the text is
// processed from its last byte to its first.
//
// Constants, fixed for every archive this library writes:
//   ET key 0x6D2B79F5 (odd: c doubles each step), PT key 0x1F3A5C84 (even: c
//   only grows by the index), modulus M = 251, start S = 17, limit T = 53.
// With c <= T = 53 the largest character is 'F' + 53 = 0x7B, so every output
// character is printable ASCII, never NUL; the smallest is '0'.
#include <cstring>

#include "archive/session.h"

const uint32_t kScrambleKeyEt = 0x6D2B79F5u;
const uint32_t kScrambleKeyPt = 0x1F3A5C84u;

namespace {
constexpr uint32_t kScrambleModulus = 251;
constexpr uint8_t kScrambleStart = 17;
constexpr uint8_t kScrambleLimit = 53;
}  // namespace

char* ScrambleText(const char* text, uint32_t key) {
    static const char kHex[] = "0123456789ABCDEF";
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    char* out = static_cast<char*>(ArchiveAlloc(length * 2 + 1));
    if (out == nullptr) return nullptr;
    uint8_t c = kScrambleStart;
    const uint8_t keyOffset = static_cast<uint8_t>(key % kScrambleModulus);
    size_t used = 0;
    for (size_t i = length; i-- > 0;) {
        uint8_t d = static_cast<uint8_t>(text[i]) ^ static_cast<uint8_t>(c + keyOffset);
        if (key & 1u) c = static_cast<uint8_t>(c << 1);
        c = static_cast<uint8_t>(c + i);
        if (c > kScrambleLimit) c = kScrambleStart;
        out[used++] = static_cast<char>(kHex[d >> 4] + c);
        out[used++] = static_cast<char>(kHex[d & 0x0F] + c);
    }
    out[used] = '\0';
    return out;
}
