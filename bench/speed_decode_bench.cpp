// The decoder's stages one by one on the 1 MiB blocks of the files named:
// processor time of the main and side stream decoders, the merge, the
// move-to-front and the inverse transform, and of the fused entropy pass
// (DecodeRanks) that replaces the first four, measured in alternating runs
// (best of several) and checked to give the same bytes.
// Usage: speed_decode_bench FILE...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codec/block_codec.h"
#include "codec/bwt.h"
#include "codec/codec_context.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 1u << 20;
constexpr int kRuns = 7;

// Processor time of this process, so time spent waiting while other programs run is not counted.
double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Reads byte by byte because the record's fields are not aligned. The bytes 00 00 10 00 give
// 1,048,576.
uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The two pointers lead into the encoded record and are good only as long as that vector lives,
// one pass of the block loop.
struct Streams {
    uint32_t n, sideCount, sideLength, mainLength;
    int32_t primary;
    uint8_t maxSide;
    const uint8_t* side;
    const uint8_t* main;
};

// kStages sizes the arrays and ends the loops, so a new stage goes before it, with its name at the
// same place in kNames.
enum Stage { kMain, kSide, kMerge, kMtf, kInverse, kFused, kStages };
const char* const kNames[kStages] = {"main", "side", "merge", "mtf", "unbwt", "fused"};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: %s FILE...\n", argv[0]);
        return 0;
    }
    double total[kStages] = {};
    size_t bytes = 0;
    bool allOk = true;
    std::printf("%-16s %8s  %s\n", "file", "blocks",
                "ms per stage: main side merge mtf unbwt | fused (main..mtf)");
    for (int f = 1; f < argc; ++f) {
        FILE* in = std::fopen(argv[f], "rb");
        if (in == nullptr) continue;
        double sum[kStages] = {};
        int blocks = 0;
        bool ok = true;
        Bytes block(kBlock);
        size_t got;
        while ((got = std::fread(block.data(), 1, kBlock, in)) > 0) {
            // Set again for every block because the context is shared and the encoder takes its
            // settings from it.
            codec.dataKind = 0;
            codec.blockAnalysisOption = 0;
            codec.deltaDetectionOn = 1;
            Bytes record;
            if (EncodeBlock(codec, block.data(), uint32_t(got), "", &record) < 0) continue;
            const uint16_t flags = uint16_t(record[8] | record[9] << 8);
            // A stored block has no entropy streams to time. It is left out of the block and byte
            // counts, as is a block that fails to encode.
            if (flags & kFlagStored) continue;
            Streams s;
            const uint8_t* p = record.data() + 10;
            s.n = Load32(p);
            s.sideCount = Load32(p + 4);
            s.primary = int32_t(Load32(p + 8));
            s.maxSide = p[12];
            s.sideLength = Load32(p + 13);
            s.side = p + 17;
            // The main stream's length follows the side stream directly. With a sideLength of 1000
            // it lies at p + 1017 and the stream itself at p + 1021.
            s.mainLength = Load32(s.side + s.sideLength);
            s.main = s.side + s.sideLength + 4;
            Bytes mainCopy(s.main, s.main + s.mainLength), sideCopy(s.side, s.side + s.sideLength);
            // work gives the inverse transform one 32-bit word per symbol, plus 64 bytes.
            Bytes ranks(s.n), sideSymbols(s.n + 1), staged(s.n), fused(s.n), work(4 * size_t(s.n) + 64);
            double best[kStages];
            std::fill(best, best + kStages, 1e30);
            for (int run = 0; run < kRuns; ++run) {
                // Both ways of decoding share the context, so the value from the record is set at
                // the start of every run.
                codec.maxSideSymbol = s.maxSide;
                double t0 = CpuSeconds();
                codec.streamPos = mainCopy.data();
                codec.streamEnd = mainCopy.data() + s.mainLength;
                MainDecode(codec, s.n, ranks.data());
                // Each reading closes one stage and opens the next, so the few pointer assignments
                // between the decoders count towards the side stage.
                double t1 = CpuSeconds();
                codec.streamPos = sideCopy.data();
                codec.streamEnd = sideCopy.data() + s.sideLength;
                SideDecode(codec, s.sideCount, sideSymbols.data());
                double t2 = CpuSeconds();
                MergeSymbols(ranks.data(), ranks.data() + s.n, sideSymbols.data(),
                             sideSymbols.data() + s.sideCount);
                double t3 = CpuSeconds();
                MtfDecode(ranks.data(), ranks.data() + s.n);
                double t4 = CpuSeconds();
                // Kept before the inverse transform is handed ranks, since the fused pass ends at
                // this same point. The copy falls after the last reading and is not timed.
                staged = ranks;
                best[kMain] = std::min(best[kMain], t1 - t0);
                best[kSide] = std::min(best[kSide], t2 - t1);
                best[kMerge] = std::min(best[kMerge], t3 - t2);
                best[kMtf] = std::min(best[kMtf], t4 - t3);
                if (s.primary >= 0) {
                    t0 = CpuSeconds();
                    BwtInverse(codec, s.n, uint32_t(s.primary), ranks.data(),
                               reinterpret_cast<uint32_t*>(work.data()));
                    best[kInverse] = std::min(best[kInverse], CpuSeconds() - t0);
                } else {
                    // A negative primary means no inverse transform is run; zero replaces the 1e30
                    // start value, which would swamp the sums.
                    best[kInverse] = 0;
                }
                t0 = CpuSeconds();
                const bool sound = DecodeRanks(codec, s.n, mainCopy.data(), mainCopy.data() + s.mainLength,
                                               s.sideCount, sideCopy.data(), sideCopy.data() + s.sideLength,
                                               sideSymbols.data(), fused.data());
                best[kFused] = std::min(best[kFused], CpuSeconds() - t0);
                // fused keeps its bytes from run to run, so equal bytes alone could come from an
                // earlier run; the pass must also report success.
                ok = ok && sound && fused == staged;
            }
            // Each stage's best is taken on its own, so one sum may combine times from different
            // runs.
            for (int k = 0; k < kStages; ++k) sum[k] += best[k];
            ++blocks;
            // Counts the bytes read from the file, not s.n, the symbol count given in the record.
            bytes += got;
        }
        std::fclose(in);
        std::string name = argv[f];
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-16s %8d ", name.c_str(), blocks);
        for (int k = 0; k < kStages; ++k) {
            std::printf(" %s %6.1f", kNames[k], sum[k] * 1e3);
            total[k] += sum[k];
        }
        std::printf("  %s\n", ok ? "same bytes" : "DIFFERENT BYTES");
        allOk = allOk && ok;
    }
    std::printf("%-16s %8zu ", "TOTAL MB", bytes / 1000000);
    for (int k = 0; k < kStages; ++k) std::printf(" %s %6.1f", kNames[k], total[k] * 1e3);
    // The inverse transform is left out of the staged sum because the fused pass does not cover
    // it.
    std::printf("\nstaged main..mtf %.1f ms, fused %.1f ms\n",
                (total[kMain] + total[kSide] + total[kMerge] + total[kMtf]) * 1e3, total[kFused] * 1e3);
    // The exit status lets a script notice a mismatch in any file; files that could not be opened
    // do not affect it.
    return allOk ? 0 : 1;
}
