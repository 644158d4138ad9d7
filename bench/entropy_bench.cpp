// Throughput of move-to-front, the split and the two entropy coders on 1 MiB
// blocks of text, binary and random data, after a block sort done here with a
// plain rotation sort (so the figures do not depend on the codec's own sort).
// Usage: entropy_bench [text-file [binary-file]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_context.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 1 << 20;

// An unopenable file gives an empty vector, which Gather adds as nothing and main takes as a
// reason to skip the run.
Bytes ReadUpTo(const char* path, size_t limit) {
    Bytes b;
    FILE* f = std::fopen(path, "rb");
    if (!f) return b;
    b.resize(limit);
    // The buffer had to be full size for fread; here it shrinks to the count really read, so a
    // short file gives a short block.
    b.resize(std::fread(b.data(), 1, limit, f));
    std::fclose(f);
    return b;
}

// Fills a block from a list of files, each read whole, in turn.
Bytes Gather(const std::vector<std::string>& paths) {
    Bytes out;
    for (const std::string& p : paths) {
        if (out.size() >= kBlock) break;
        // Asking only for the room left keeps the total from passing kBlock, so the last file may
        // be cut.
        Bytes part = ReadUpTo(p.c_str(), kBlock - out.size());
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Last column of the sorted rotations, by prefix doubling.
Bytes RotationSortLastColumn(const Bytes& block) {
    const size_t n = block.size();
    std::vector<uint32_t> sa(n), rank(n), next(n);
    std::iota(sa.begin(), sa.end(), 0);
    for (size_t i = 0; i < n; ++i) rank[i] = block[i];
    // On entry rank orders the rotations by their first len bytes, with equal ranks for ties. The
    // pair of ranks at i and i + len, taken around the end, therefore orders them by 2 * len
    // bytes.
    for (size_t len = 1; len < n; len *= 2) {
        auto key = [&](uint32_t i) { return std::make_pair(rank[i], rank[(i + len) % n]); };
        std::sort(sa.begin(), sa.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
        next[sa[0]] = 0;
        // Ranks go to next because key still reads rank; the swap comes once all are written.
        // Rotations with equal keys share a rank.
        for (size_t i = 1; i < n; ++i) next[sa[i]] = next[sa[i - 1]] + (key(sa[i - 1]) < key(sa[i]) ? 1 : 0);
        rank.swap(next);
        // A top rank of n - 1 means no ties are left, so more doubling could not change the order.
        // A periodic block never gets there: "abab" keeps ranks 0, 1, 0, 1 until len reaches 4.
        if (rank[sa[n - 1]] == n - 1) break;
    }
    Bytes last(n);
    // Takes the byte before each rotation's start, wrapping to n - 1 for rotation 0. Tied
    // rotations are identical, so their order does not matter: "abab" gives "bbaa" either way.
    for (size_t i = 0; i < n; ++i) last[i] = block[(sa[i] + n - 1) % n];
    return last;
}

// Keeps the shortest round. The callable must set up its own input each time, and that setup is
// part of the measured time.
template <typename F>
double BestSeconds(int rounds, F&& f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void Run(const char* name, const Bytes& block) {
    const size_t n = block.size();
    const Bytes last = RotationSortLastColumn(block);
    Bytes ranks = last;
    MtfEncode(ranks.data(), ranks.data() + n);
    // A copy is split so that ranks stays whole as the input of the timed move-to-front decode.
    Bytes split = ranks;
    Bytes side(n);
    const uint32_t sideCount = SplitSymbols(codec, split.data(), split.data() + n, side.data());
    // Saved because the context is shared; it is put back before each side encode and decode.
    const uint8_t maxSide = codec.maxSideSymbol;

    Bytes mainOut(2 * n + 64), sideOut(2 * n + 64), work(n), sideBack(n + 1);
    uint32_t mainLen = 0, sideLen = 0;
    const int rounds = std::getenv("QVT_BENCH_ROUNDS") ? std::atoi(std::getenv("QVT_BENCH_ROUNDS")) : 5;

    const double tMtfEnc = BestSeconds(rounds, [&] {
        // The encoder works in place, so each round needs a fresh copy of last, and the figure
        // includes that copy.
        work = last;
        MtfEncode(work.data(), work.data() + n);
    });
    const double tMtfDec = BestSeconds(rounds, [&] {
        work = ranks;
        MtfDecode(work.data(), work.data() + n);
    });
    const double tMainEnc = BestSeconds(rounds, [&] {
        // Rewinds the output each round. The bytes and mainLen of the last round become the input
        // of the timed decode below, so encoding must run first.
        codec.streamPos = mainOut.data();
        mainLen = MainEncode(codec, static_cast<uint32_t>(n), split.data());
    });
    const double tSideEnc = BestSeconds(rounds, [&] {
        codec.streamPos = sideOut.data();
        codec.maxSideSymbol = maxSide;
        sideLen = SideEncode(codec, sideCount, side.data());
    });
    const double tMainDec = BestSeconds(rounds, [&] {
        codec.streamPos = mainOut.data();
        codec.streamEnd = mainOut.data() + mainLen;
        MainDecode(codec, static_cast<uint32_t>(n), work.data());
    });
    // Checks the decoded main symbols against the split ones, while work still holds them.
    const bool mainOk = std::memcmp(work.data(), split.data(), n) == 0;
    const double tSideDec = BestSeconds(rounds, [&] {
        codec.streamPos = sideOut.data();
        codec.streamEnd = sideOut.data() + sideLen;
        codec.maxSideSymbol = maxSide;
        SideDecode(codec, sideCount, sideBack.data());
    });
    const bool sideOk = std::memcmp(sideBack.data(), side.data(), sideCount) == 0;

    // Millions of bytes, so a full block counts as 1.048576. Every rate is based on the block
    // size, even for the side coder, which handles only sideCount symbols.
    const double mb = static_cast<double>(n) / 1e6;
    std::printf("%-7s %8zu bytes  side %7u (max %3u)  main %7u + side %7u = %5.3f bits/byte  %s\n", name, n,
                sideCount, maxSide, mainLen, sideLen, 8.0 * (mainLen + sideLen) / static_cast<double>(n),
                mainOk && sideOk ? "round trip ok" : "ROUND TRIP FAILED");
    std::printf(
        "        MB/s of block bytes: mtf enc %7.1f  dec %7.1f | main enc %6.1f  dec %6.1f | "
        "side enc %6.1f  dec %6.1f | all decode %6.1f\n",
        mb / tMtfEnc, mb / tMtfDec, mb / tMainEnc, mb / tMainDec, mb / tSideEnc, mb / tSideDec,
        mb / (tMainDec + tSideDec + tMtfDec));
}

}  // namespace

int main(int argc, char** argv) {
    Bytes text = argc > 1
                     ? ReadUpTo(argv[1], kBlock)
                     : Gather({"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GFDL-1.3",
                               "/usr/share/common-licenses/Apache-2.0", "/usr/share/common-licenses/LGPL-2.1",
                               "/usr/share/common-licenses/MPL-2.0", "/usr/share/common-licenses/GPL-2",
                               "/usr/share/common-licenses/Artistic", "/usr/share/common-licenses/CC0-1.0"});
    Bytes binary = ReadUpTo(argc > 2 ? argv[2] : "/usr/bin/bash", kBlock);
    Bytes random(kBlock);
    std::mt19937 rng(1);
    // The fixed seed gives the same block on every run.
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    if (!text.empty()) Run("text", text);
    if (!binary.empty()) Run("binary", binary);
    Run("random", random);
    return 0;
}
