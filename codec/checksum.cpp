// Block checksum and password scrambling.
#include "codec/checksum.h"

#include <cstring>

#include "codec/byte_order.h"

// The per-byte rule rotates h right by one byte after XORing the byte into its
// low byte, so four bytes in a row amount to XORing their little-endian word
// into h. Whole words are therefore folded with XOR; only the tail goes byte
// by byte.
uint32_t UpdateChecksum(const uint8_t* first, const uint8_t* last, uint32_t seed) {
    uint32_t h = seed;
    if (first == nullptr || last <= first) return h;
    const uint8_t* p = first;
    size_t words = size_t(last - first) / 4;
    if (HostIsLittleEndian()) {
        uint64_t acc0 = 0, acc1 = 0;
        while (words >= 4) {
            acc0 ^= LoadNative64(p);
            acc1 ^= LoadNative64(p + 8);
            p += 16;
            words -= 4;
        }
        acc0 ^= acc1;
        h ^= uint32_t(acc0) ^ uint32_t(acc0 >> 32);
    }
    for (; words > 0; --words, p += 4) h ^= Load32(p);
    for (; p < last; ++p) h = (h >> 8) ^ (((h ^ *p) & 0xFFu) << 24);
    return h;
}

// Every stream restarts at the password's first byte, so the side stream and
// the payload of a record are scrambled independently.
uint32_t XorWithPassword(const char* password, uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    size_t keyLength = password ? strlen(password) : 0;
    if (keyLength == 0) return length;
    const uint8_t* key = reinterpret_cast<const uint8_t*>(password);

    // Repeat a short password into a stripe of whole copies, so the main
    // loop is a plain XOR of two arrays.
    enum { kStripeMax = 1024 };
    uint8_t stripe[kStripeMax];
    if (keyLength <= kStripeMax / 4) {
        size_t copies = kStripeMax / keyLength;
        size_t stripeLength = copies * keyLength;
        for (size_t c = 0; c < copies; ++c) memcpy(stripe + c * keyLength, key, keyLength);
        uint32_t done = 0;
        while (length - done >= stripeLength) {
            uint8_t* d = data + done;
            for (size_t i = 0; i < stripeLength; ++i) d[i] ^= stripe[i];
            done += uint32_t(stripeLength);
        }
        uint8_t* d = data + done;
        for (uint32_t i = 0; i < length - done; ++i) d[i] ^= stripe[i];
        return length;
    }
    size_t k = 0;
    for (uint32_t i = 0; i < length; ++i) {
        data[i] ^= key[k];
        if (++k == keyLength) k = 0;
    }
    return length;
}
