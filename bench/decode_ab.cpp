// One-process A/B of the decoder's fused entropy pass (DecodeRanks) between
// two builds of the codec, each a shared library loaded with its own symbols
// (bench/decode_ab.sh builds them from two revisions). The blocks of every
// file are coded once by A's encoder; then each block is decoded by A and by
// B in alternating order, several runs, and the best time of each is kept,
// so both variants see the same machine load. Prints per file A, B and B/A,
// and whether both gave the same ranks. The two builds must share this
// tree's CodecContext layout and DecodeRanks signature.
// Usage: decode_ab LIB_A LIB_B RUNS FILE...
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "codec/block_record.h"
#include "codec/byte_order.h"
#include "codec/codec_context.h"

namespace {

using Bytes = std::vector<uint8_t>;
using EncodeFn = int64_t (*)(CodecContext&, const uint8_t*, uint32_t, const char*, Bytes*, void*);
using RanksFn = bool (*)(CodecContext&, uint32_t, const uint8_t*, const uint8_t*, uint32_t, const uint8_t*,
                         const uint8_t*, uint8_t*, uint8_t*);
constexpr char kEncodeName[] = "_Z11EncodeBlockR12CodecContextPKhjPKcPSt6vectorIhSaIhEEPFiS0_jPjPhE";
constexpr char kRanksName[] = "_Z11DecodeRanksR12CodecContextjPKhS2_jS2_S2_PhS3_";
constexpr size_t kBlock = 1u << 20;

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Streams {
    uint32_t n, sideCount, sideLength, mainLength;
    uint8_t maxSide;
    const uint8_t* side;
    const uint8_t* main;
};

// Contexts whose destructors never run: each library frees what it
// allocated, and the process ends with them.
CodecContext* NewContext() {
    static unsigned char room[3][sizeof(CodecContext)] alignas(CodecContext);
    static int used = 0;
    return new (room[used++]) CodecContext;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::printf("usage: %s LIB_A LIB_B RUNS FILE...\n", argv[0]);
        return 2;
    }
    void* libA = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    void* libB = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (libA == nullptr || libB == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 2;
    }
    const auto encode = reinterpret_cast<EncodeFn>(dlsym(libA, kEncodeName));
    const RanksFn ranks[2] = {reinterpret_cast<RanksFn>(dlsym(libA, kRanksName)),
                              reinterpret_cast<RanksFn>(dlsym(libB, kRanksName))};
    if (encode == nullptr || ranks[0] == nullptr || ranks[1] == nullptr) {
        std::printf("a library lacks EncodeBlock or DecodeRanks\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[3]));
    CodecContext* const contexts[2] = {NewContext(), NewContext()};
    CodecContext* const coder = NewContext();
    double totals[2] = {};
    bool allSame = true;
    std::printf("%-16s %6s %10s %10s %7s\n", "file", "blocks", "A ms", "B ms", "B/A");
    for (int f = 4; f < argc; ++f) {
        FILE* in = std::fopen(argv[f], "rb");
        if (in == nullptr) continue;
        std::vector<Bytes> records;
        std::vector<Streams> streams;
        Bytes block(kBlock);
        size_t got;
        while ((got = std::fread(block.data(), 1, kBlock, in)) > 0) {
            coder->dataKind = 0;
            coder->blockAnalysisOption = 0;
            coder->deltaDetectionOn = 1;
            Bytes record;
            if (encode(*coder, block.data(), uint32_t(got), "", &record, nullptr) < 0) continue;
            BlockRecordView view{};
            ParseRecordHead(record.data(), &view);
            if (IsStoredRecord(view)) continue;
            ParseCodedCounts(record.data() + kRecordHeadSize, &view);
            Streams s;
            s.n = view.symbolCount;
            s.sideCount = view.sideCount;
            s.maxSide = view.maxSymbol;
            s.sideLength = Load32(record.data() + kSideLengthOffset);
            s.side = record.data() + kCodedHeadSize;
            s.mainLength = Load32(s.side + s.sideLength);
            s.main = s.side + s.sideLength + kLengthFieldSize;
            // A moved vector keeps its bytes where they are: s stays valid.
            records.push_back(std::move(record));
            streams.push_back(s);
        }
        std::fclose(in);
        const size_t count = streams.size();
        std::vector<Bytes> out[2], side[2];
        std::vector<double> best[2];
        for (int v = 0; v < 2; ++v) {
            out[v].resize(count);
            side[v].resize(count);
            best[v].assign(count, 1e30);
            for (size_t b = 0; b < count; ++b) {
                out[v][b].resize(streams[b].n);
                side[v][b].resize(streams[b].n + 1);
            }
        }
        bool same = true;
        for (int run = 0; run < runs; ++run) {
            for (size_t b = 0; b < count; ++b) {
                const Streams& s = streams[b];
                for (int k = 0; k < 2; ++k) {
                    const int v = k ^ (run & 1);  // who goes first alternates
                    CodecContext& ctx = *contexts[v];
                    ctx.maxSideSymbol = s.maxSide;
                    const double t0 = CpuSeconds();
                    const bool sound = ranks[v](ctx, s.n, s.main, s.main + s.mainLength, s.sideCount, s.side,
                                                s.side + s.sideLength, side[v][b].data(), out[v][b].data());
                    best[v][b] = std::min(best[v][b], CpuSeconds() - t0);
                    same = same && sound;
                }
            }
        }
        double sum[2] = {};
        for (size_t b = 0; b < count; ++b) {
            sum[0] += best[0][b];
            sum[1] += best[1][b];
            same = same && out[0][b] == out[1][b];
        }
        std::string name = argv[f];
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-16s %6zu %10.1f %10.1f %7.3f  %s\n", name.c_str(), count, sum[0] * 1e3, sum[1] * 1e3,
                    sum[0] > 0 ? sum[1] / sum[0] : 0.0, same ? "same ranks" : "DIFFERENT RANKS");
        totals[0] += sum[0];
        totals[1] += sum[1];
        allSame = allSame && same;
    }
    std::printf("%-16s %6s %10.1f %10.1f %7.3f  %s\n", "TOTAL", "", totals[0] * 1e3, totals[1] * 1e3,
                totals[0] > 0 ? totals[1] / totals[0] : 0.0, allSame ? "same ranks" : "DIFFERENT RANKS");
    return allSame ? 0 : 1;
}
