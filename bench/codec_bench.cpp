// Throughput of the block codec on 1 MiB blocks: the whole encoder and
// decoder cores (bytes to record and back, as an add and an extract run them)
// and the inverse transform alone. Prints MB/s of original bytes, best of
// several runs, and the record size.
// Usage: codec_bench [FILE...]   (each file's first MiB is one block; without
// files: synthetic text, binary and random blocks)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/state.h"
#include "codec/block_codec.h"
#include "codec/bwt.h"
#include "codec/codec_context.h"
#include "codec/suffix_sort.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1u << 20;

Bytes Text() {
    static const char* const kWords[] = {"the ",    "quick ", "brown ",  "fox ",     "Jumps ",
                                         "over ",   "a ",     "lazy ",   "dog. ",    "Archive ",
                                         "blocks ", "are ",   "sorted ", "and ",     "coded\n",
                                         "while ",  "their ", "order ",  "matters ", "most "};
    std::mt19937 rng(1);
    Bytes b;
    while (b.size() < kBlock) {
        const char* w = kWords[rng() % 20];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(kBlock);
    return b;
}

Bytes Binary() {
    std::mt19937 rng(2);
    Bytes b;
    uint32_t v = 0;
    while (b.size() < kBlock) {
        v += rng() % 17;
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        b.push_back(uint8_t(rng() % 6));
        b.push_back(0);
    }
    b.resize(kBlock);
    return b;
}

Bytes Random() {
    std::mt19937 rng(3);
    Bytes b(kBlock);
    for (uint8_t& x : b) x = uint8_t(rng());
    return b;
}

Bytes ReadBlock(const char* path) {
    Bytes b(kBlock);
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return Bytes();
    b.resize(fread(b.data(), 1, kBlock, f));
    fclose(f);
    return b;
}

template <typename F>
double BestSeconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

void Run(const std::string& name, const Bytes& block) {
    const double mb = double(block.size()) / 1e6;
    Bytes record;
    auto encode = [&] {
        record.clear();
        codec.dataKind = 0;
        codec.blockAnalysisOption = 0;
        codec.deltaDetectionOn = 1;
        EncodeBlock(codec, block.data(), uint32_t(block.size()), "", &record);
    };
    const double encodeS = BestSeconds(3, encode);

    Bytes restored;
    bool ok = true;
    auto decode = [&] {
        ok = DecodeBlock(codec, record.data(), record.size(), "", &restored, nullptr) ==
                 int64_t(block.size()) &&
             restored == block;
    };
    const double decodeS = BestSeconds(5, decode);

    // The inverse transform alone, on the last column of this block.
    const uint32_t n = uint32_t(block.size());
    Bytes buffer(6 * size_t(n) + 3264);
    std::copy(block.begin(), block.end(), buffer.begin());
    uint32_t primary = 0;
    BwtForwardGuaranteed(n, &primary, buffer.data());
    const Bytes lastColumn(buffer.begin(), buffer.begin() + n);
    std::vector<uint32_t> work(n);
    Bytes data;
    auto inverse = [&] {
        data = lastColumn;
        BwtInverse(codec, n, primary, data.data(), work.data());
    };
    const double inverseS = BestSeconds(5, inverse);
    const bool inverseOk = data == block;

    const uint16_t flags = uint16_t(record[8] | (record[9] << 8));
    printf("%-20s %8zu -> %8zu %-6s  encode %7.2f MB/s  decode %7.2f MB/s  BwtInverse %7.2f MB/s  %s\n",
           name.c_str(), block.size(), record.size(), (flags & 0x8000) ? "stored" : "coded", mb / encodeS,
           mb / decodeS, mb / inverseS, ok && inverseOk ? "ok" : "MISMATCH");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            const Bytes block = ReadBlock(argv[i]);
            if (block.empty()) {
                fprintf(stderr, "cannot read %s\n", argv[i]);
                continue;
            }
            std::string name = argv[i];
            const size_t slash = name.find_last_of('/');
            if (slash != std::string::npos) name = name.substr(slash + 1);
            Run(name, block);
        }
        return 0;
    }
    Run("text", Text());
    Run("binary", Binary());
    Run("random", Random());
    return 0;
}
