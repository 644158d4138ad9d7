// Throughput of the block-sorting transform on 1 MiB blocks: the quicksort
// (BwtForward), the sort that cannot give up (BwtForwardGuaranteed) and the
// inverse, and how often the quicksort gives up.
// Usage: bwt_bench [text-file [binary-file]]
//        bwt_bench --inverse [-r ROUNDS] FILE...
// The second form times only the inverse, in processor time of this thread,
// on every 1 MiB block of each file (at most four), best of ROUNDS per block.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/bwt.h"
#include "codec/suffix_sort.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

// Binds the file's codec context, which gives the quicksort the same three-argument call as
// BwtForwardGuaranteed, so TimeForward can take either one.
int QuickForward(uint32_t n, uint32_t* primary, uint8_t* buffer) {
    return BwtForward(codec, n, primary, buffer);
}

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 1 << 20;

// The limit is on the total size of out, not on what one call adds, so several files can fill one
// block. With 1,000,000 bytes present and a limit of 1,048,576, a full 65,536-byte chunk is cut to
// 48,576. A file that cannot be opened adds nothing.
void AppendFile(Bytes& out, const std::string& path, size_t limit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    uint8_t chunk[65536];
    size_t got;
    while (out.size() < limit && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        size_t take = std::min(got, limit - out.size());
        out.insert(out.end(), chunk, chunk + take);
    }
    std::fclose(f);
}

// Real prose when no file is named: the licence and copyright texts every
// Debian system carries.
Bytes DefaultText() {
    Bytes text;
    const char* dirs[] = {"/usr/share/common-licenses", "/usr/share/doc"};
    for (const char* dir : dirs) {
        DIR* d = opendir(dir);
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string base = std::string(dir) + "/" + e->d_name;
            // Entries here are package directories, so the text is one level down; where there is
            // no such file, AppendFile leaves text as it was.
            if (std::strcmp(dir, "/usr/share/doc") == 0) base += "/copyright";
            AppendFile(text, base, kBlock);
            if (text.size() >= kBlock) break;
        }
        closedir(d);
        // The break above leaves only the readdir loop; this second test, after the directory is
        // closed, ends the outer one.
        if (text.size() >= kBlock) break;
    }
    return text;
}

Bytes DefaultBinary() {
    const char* candidates[] = {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/bin/cmake",
                                "/usr/bin/bash"};
    for (const char* c : candidates) {
        Bytes b;
        AppendFile(b, c, kBlock);
        // Anything under 512 KiB is passed over for the next candidate; if none qualifies, the
        // empty result makes main print "(no data)".
        if (b.size() >= kBlock / 2) return b;
    }
    return Bytes();
}

Bytes RandomBlock() {
    // The fixed seed gives the same block on every run, so results can be compared between runs.
    std::mt19937 rng(12345);
    Bytes b(kBlock);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A 3,000-byte passage repeated with a few changes: the kind of block on
// which the quicksort runs out of iterations.
Bytes RepetitiveBlock(const Bytes& text) {
    std::mt19937 rng(99);
    Bytes b;
    size_t unit = std::min<size_t>(3000, text.size());
    while (b.size() < kBlock) {
        for (size_t i = 0; i < unit && b.size() < kBlock; ++i)
            b.push_back(rng() % 500 == 0 ? static_cast<uint8_t>('a' + rng() % 26) : text[i]);
    }
    return b;
}

// A final 0xFF is replaced by 0xFF minus the byte before it: after 0x41 it becomes 0xBE. The block
// is changed in place, so callers must do this before sorting and compare the inverse with the
// changed block.
void FixEnd(Bytes& b) {
    if (!b.empty() && b.back() == 0xFF)
        b.back() = static_cast<uint8_t>(0xFF - (b.size() > 1 ? b[b.size() - 2] : 0));
}

// seconds is the best round, while result, primary and last come from the final one. A result of 0
// means the sort gave up, and then last holds no usable column.
struct Timing {
    double seconds;
    int result;
    uint32_t primary;
    Bytes last;
};

template <class Fn>
Timing TimeForward(Fn fn, const Bytes& block, int rounds) {
    uint32_t n = static_cast<uint32_t>(block.size());
    // The sort works inside this buffer, with the block in its first n bytes: 6,294,720 bytes for
    // 1 MiB. The cast makes the product a size_t rather than a 32-bit value.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[6 * static_cast<size_t>(n) + 3264]);
    Timing t{1e30, 0, 0, Bytes()};
    for (int r = 0; r < rounds; ++r) {
        // The previous round overwrote the input with its output, so the block is put back, before
        // the clock starts.
        std::memcpy(buffer.get(), block.data(), n);
        auto start = std::chrono::steady_clock::now();
        uint32_t p = 0;
        int result = fn(n, &p, buffer.get());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < t.seconds) t.seconds = s;
        t.result = result;
        t.primary = p;
    }
    t.last.assign(buffer.get(), buffer.get() + n);
    return t;
}

// The inverse also works in place, so each round starts from a fresh copy of the last column, made
// outside the timed span. ok reflects the output of the final round.
double TimeInverse(const Bytes& last, uint32_t primary, const Bytes& expected, int rounds, bool* ok) {
    uint32_t n = static_cast<uint32_t>(last.size());
    Bytes data(n);
    std::vector<uint32_t> work(n);
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        data = last;
        auto start = std::chrono::steady_clock::now();
        BwtInverse(codec, n, primary, data.data(), work.data());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
    }
    *ok = data == expected;
    return best;
}

double MBps(size_t bytes, double seconds) {
    return bytes / 1048576.0 / seconds;
}

// Only differences between two calls are meaningful; time the thread spends waiting or preempted
// is not counted, unlike with the steady clock used above.
double ThreadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int InverseOnly(int argc, char** argv) {
    int rounds = 15;
    int first = 2;
    // For "--inverse -r 5 file" the files start at argv[4]. atoi gives 0 for text that is no
    // number, which max raises to one round.
    if (argc > 3 && std::strcmp(argv[2], "-r") == 0) {
        rounds = std::max(1, std::atoi(argv[3]));
        first = 4;
    }
    double totalBytes = 0, totalSeconds = 0;
    bool allOk = true;
    std::printf("%-24s %9s %10s %10s\n", "file", "bytes", "ms", "MB/s");
    for (int a = first; a < argc; ++a) {
        Bytes all;
        AppendFile(all, argv[a], 4 * kBlock);
        double seconds = 0;
        bool ok = true;
        // The last block may be short: a file of 2.5 MiB gives two full blocks and one of 512 KiB.
        // The file's time is the sum of each block's best.
        for (size_t off = 0; off < all.size(); off += kBlock) {
            Bytes block(all.begin() + off, all.begin() + std::min(all.size(), off + kBlock));
            FixEnd(block);
            // One round is enough, as only the column and primary are used here, not the time.
            const Timing g = TimeForward(BwtForwardGuaranteed, block, 1);
            const uint32_t n = static_cast<uint32_t>(block.size());
            Bytes data(n);
            std::vector<uint32_t> work(n);
            double best = 1e30;
            for (int r = 0; r < rounds; ++r) {
                data = g.last;
                const double start = ThreadSeconds();
                BwtInverse(codec, n, g.primary, data.data(), work.data());
                best = std::min(best, ThreadSeconds() - start);
            }
            ok = ok && data == block;
            seconds += best;
        }
        const char* slash = std::strrchr(argv[a], '/');
        std::printf("%-24s %9zu %10.3f %10.2f%s\n", slash ? slash + 1 : argv[a], all.size(), seconds * 1e3,
                    MBps(all.size(), seconds), ok ? "" : "  INVERSE MISMATCH");
        totalBytes += all.size();
        totalSeconds += seconds;
        allOk = allOk && ok;
    }
    // The total rate is all bytes over all time, not a mean of the rows: 4 MiB in 1 s and 4 MiB in
    // 4 s give 1.6, not 2.5.
    std::printf("%-24s %9.0f %10.3f %10.2f\n", "total", totalBytes, totalSeconds * 1e3,
                MBps(static_cast<size_t>(totalBytes), totalSeconds));
    return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--inverse") == 0) return InverseOnly(argc, argv);
    Bytes text, binary;
    if (argc > 1)
        AppendFile(text, argv[1], kBlock);
    else
        text = DefaultText();
    if (argc > 2)
        AppendFile(binary, argv[2], kBlock);
    else
        binary = DefaultBinary();

    struct Set {
        const char* name;
        Bytes data;
    } sets[] = {
        {"text", text}, {"binary", binary}, {"random", RandomBlock()}, {"repetitive", RepetitiveBlock(text)}};

    const int rounds = 3;
    std::printf("%-11s %9s %13s %12s %12s %10s\n", "block", "bytes", "BwtForward", "Guaranteed", "BwtInverse",
                "gave up");
    for (Set& s : sets) {
        if (s.data.empty()) {
            std::printf("%-11s (no data)\n", s.name);
            continue;
        }
        FixEnd(s.data);
        Timing q = TimeForward(QuickForward, s.data, rounds);
        Timing g = TimeForward(BwtForwardGuaranteed, s.data, rounds);
        bool ok = false;
        // The inverse is fed from the guaranteed sort, because the quicksort may have given up and
        // left nothing to invert.
        double inv = TimeInverse(g.last, g.primary, s.data, rounds, &ok);
        // A quicksort that gave up has no output to compare, so it counts as agreeing; otherwise
        // both column and primary must match.
        bool same = q.result == 0 || (q.last == g.last && q.primary == g.primary);
        std::printf("%-11s %9zu %8.2f MB/s %7.2f MB/s %7.2f MB/s %10s%s%s\n", s.name, s.data.size(),
                    MBps(s.data.size(), q.seconds), MBps(s.data.size(), g.seconds), MBps(s.data.size(), inv),
                    q.result ? "no" : "yes", ok ? "" : "  INVERSE MISMATCH", same ? "" : "  SORTS DIFFER");
    }

    std::printf("(BwtForward on a block it gave up on: the rate until it gave up)\n");

    // Give-up rate over slices: 64 KiB and 256 KiB windows of each block.
    for (size_t window : {size_t(65536), size_t(262144)}) {
        int total = 0, gaveUp = 0;
        for (Set& s : sets) {
            // Only whole windows count: a 1 MiB block gives 16 of 64 KiB or 4 of 256 KiB, and a
            // shorter tail is left out.
            for (size_t off = 0; off + window <= s.data.size(); off += window) {
                Bytes slice(s.data.begin() + off, s.data.begin() + off + window);
                // Each slice ends on a different byte of the block, so the end adjustment made to
                // the whole block does not cover it.
                FixEnd(slice);
                ++total;
                if (TimeForward(QuickForward, slice, 1).result == 0) ++gaveUp;
            }
        }
        std::printf("windows of %zu bytes: BwtForward gave up on %d of %d\n", window, gaveUp, total);
    }
    return 0;
}
