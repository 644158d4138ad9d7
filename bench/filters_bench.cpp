// Throughput of the codec's filters on 1 MiB blocks of text, binary and
// random data. Prints MB/s per filter and direction.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "codec/codec_context.h"
#include "codec/filters.h"
#include "codec/text_transform.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

constexpr size_t kBlock = 1u << 20;

// The fixed seed makes the word sequence, and so the block, the same on every run.
std::vector<uint8_t> TextBlock() {
    static const char* words[] = {"the ",  "quick ", "brown ", "fox ",   "Jumps ", "over ",
                                  "a ",    "lazy ",  "dog.\n", "Where ", "is ",    "it ",
                                  "going", "?\n",    "and ",   "then ",  "away, "};
    std::mt19937 rng(1);
    std::vector<uint8_t> v;
    while (v.size() < kBlock) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        v.insert(v.end(), w, w + strlen(w));
    }
    // The last word can run past the block size, so the excess is cut off.
    v.resize(kBlock);
    return v;
}

// Something like an executable: small integers, zero runs, call opcodes.
std::vector<uint8_t> BinaryBlock() {
    std::mt19937 rng(2);
    std::vector<uint8_t> v;
    while (v.size() < kBlock) {
        // One draw in six gives a run of 8 to 47 zeros, one gives a call opcode with its operand,
        // and the other four give eight bytes below 32.
        switch (rng() % 6) {
            case 0:
                v.insert(v.end(), 8 + rng() % 40, 0);
                break;
            case 1: {
                v.push_back(0xE8);
                uint32_t d = rng() % 5000;
                // Stores the operand low byte first: 4660, which is 0x1234, becomes 34 12 00 00.
                for (int i = 0; i < 4; ++i) v.push_back(uint8_t(d >> (8 * i)));
                break;
            }
            default:
                for (int i = 0; i < 8; ++i) v.push_back(uint8_t(rng() % 32));
        }
    }
    v.resize(kBlock);
    return v;
}

std::vector<uint8_t> RandomBlock() {
    std::mt19937 rng(3);
    std::vector<uint8_t> v(kBlock);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Best of repeated rounds for about 0.3 s: the figure least disturbed by
// other work on the machine.
template <class F>
double MegabytesPerSecond(size_t bytes, F&& f) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    double best = 1e30;
    // The body runs before the time check, so even a call slower than 0.3 s is measured once.
    do {
        const auto t0 = clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
    } while (std::chrono::duration<double>(clock::now() - start).count() < 0.3);
    // Decimal megabytes: 1,048,576 bytes in 1 ms give about 1049.
    return double(bytes) / best / 1e6;
}

// Writes to a volatile must be carried out, which keeps the results of the timed calls in use.
volatile uint32_t sink;

void Run(const char* name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> work(data);
    std::vector<uint8_t> out(3 * data.size() + 64);
    // Stays valid through the later assignments to work, since data has the same size and fits the
    // storage already held.
    uint8_t* w = work.data();
    const uint32_t n = uint32_t(work.size());
    std::printf("%-7s", name);

    std::printf(" checksum %7.0f",
                MegabytesPerSecond(n, [&] { sink = UpdateChecksum(w, w + n, 0xFFFFFFFFu); }));
    std::printf(" | xor %6.0f", MegabytesPerSecond(n, [&] { sink = XorWithPassword("secret", w, n); }));
    // The number of rounds depends on the clock, so what the password step leaves in work is not
    // predictable; the original bytes are put back for the next filter.
    work = data;

    uint32_t rl = 0;
    // rl keeps the coded length from the last round, and the decoder below needs it to know where
    // its input in out ends.
    double rle = MegabytesPerSecond(n, [&] { rl = RunLengthEncode(w, out.data(), w + n); });
    std::vector<uint8_t> back(n);
    double rld = MegabytesPerSecond(
        n, [&] { sink = RunLengthDecode(out.data(), back.data(), out.data() + rl, back.data() + n); });
    std::printf(" | rle %5.0f/%5.0f", rle, rld);

    // No copy is made between rounds, so the time is that of the filter alone, and each round gets
    // w as the previous one left it.
    for (int mode = 1; mode <= 5; ++mode) {
        codec.deltaMode = mode;
        double e = MegabytesPerSecond(n, [&] { DeltaEncode(codec, w, w + n); });
        double d = MegabytesPerSecond(n, [&] { DeltaDecode(codec, w, w + n); });
        std::printf(" | d%d %5.0f/%5.0f", mode, e, d);
    }
    // The context outlives this call, so the last mode must not stay set in it.
    codec.deltaMode = 0;
    work = data;
    double s13e = MegabytesPerSecond(n, [&] { Stride13Encode(w, n, out.data()); });
    double s13d = MegabytesPerSecond(n, [&] { Stride13Decode(w, n, out.data()); });
    std::printf(" | s13 %5.0f/%5.0f", s13e, s13d);
    double xe = MegabytesPerSecond(n, [&] { X86CallEncode(w, w + n); });
    double xd = MegabytesPerSecond(n, [&] { X86CallDecode(w, w + n); });
    std::printf(" | x86 %5.0f/%5.0f", xe, xd);
    std::printf(" | rev %5.0f", MegabytesPerSecond(n, [&] { ReverseBytes(w, w + n); }));
    work = data;

    uint32_t tl = 0;
    double te = MegabytesPerSecond(n, [&] { tl = TextEncode(data.data(), out.data(), n); });
    // Keeps the text codes apart, because out is written again by the trigram decoder and both
    // tests below start from these bytes.
    std::vector<uint8_t> coded(out.begin(), out.begin() + tl);
    double td = MegabytesPerSecond(n, [&] {
        // Decoding happens in place, so each round needs a new copy, which counts in the time.
        // back holds only n bytes, hence the cap for a coded form longer than the input.
        std::memcpy(back.data(), coded.data(), std::min<size_t>(tl, n));
        sink = TextDecode(back.data(), std::min<uint32_t>(tl, n));
    });
    std::vector<uint8_t> tri(coded);
    uint32_t gl = 0;
    double ge = MegabytesPerSecond(n, [&] {
        // The trigram coder also overwrites its input, so the text codes are restored before each
        // round.
        std::memcpy(tri.data(), coded.data(), tl);
        gl = TrigramEncode(tri.data(), tri.data() + tl);
    });
    // Reads what the last encoding round left in tri, up to gl, with the end of out as the output
    // limit.
    double gd = MegabytesPerSecond(
        n, [&] { sink = TrigramDecode(tri.data(), out.data(), tri.data() + gl, out.data() + out.size()); });
    std::printf(" | text %5.0f/%5.0f | trigram %5.0f/%5.0f\n", te, td, ge, gd);
}

}  // namespace

int main() {
    std::printf("MB/s on 1 MiB blocks (encode/decode)\n");
    Run("text", TextBlock());
    Run("binary", BinaryBlock());
    Run("random", RandomBlock());
    return 0;
}
