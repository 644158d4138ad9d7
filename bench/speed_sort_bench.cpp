// Processor time of the encoder's suffix sort (BuildSuffixArray) on the 1 MiB
// blocks of the files named, best of several runs per block, and a check of
// each result against the order of its neighbours.
// Usage: speed_sort_bench [-r RUNS] FILE...   (RUNS per block, default 3)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codec/suffix_array.h"

namespace {

constexpr size_t kBlock = 1u << 20;

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Suffix a sorts before suffix b with the end above every byte.
bool Before(const uint8_t* text, uint32_t n, uint32_t a, uint32_t b) {
    const uint32_t la = n - a, lb = n - b;
    const int c = std::memcmp(text + a, text + b, std::min(la, lb));
    if (c != 0) return c < 0;
    return la > lb;  // the shorter one reaches the end, which orders above
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: %s FILE...\n", argv[0]);
        return 0;
    }
    int runs = 3;
    int first = 1;
    if (argc > 3 && std::strcmp(argv[1], "-r") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    double total = 0;
    size_t bytes = 0;
    bool allOk = true;
    for (int f = first; f < argc; ++f) {
        FILE* in = std::fopen(argv[f], "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "cannot read %s\n", argv[f]);
            continue;
        }
        std::vector<uint8_t> block(kBlock);
        double fileSeconds = 0;
        size_t fileBytes = 0;
        bool ok = true;
        size_t got;
        while ((got = std::fread(block.data(), 1, kBlock, in)) > 0) {
            const uint32_t n = uint32_t(got);
            std::vector<uint32_t> sa(n);
            const uint32_t spareWords = n / 4 + 1024;
            std::vector<uint32_t> spare(spareWords);
            double best = 1e30;
            for (int run = 0; run < runs; ++run) {
                const double t0 = CpuSeconds();
                BuildSuffixArray(block.data(), n, sa.data(), spare.data(), spareWords, false);
                best = std::min(best, CpuSeconds() - t0);
            }
            for (uint32_t k = 1; k < n && ok; ++k) ok = Before(block.data(), n, sa[k - 1], sa[k]);
            fileSeconds += best;
            fileBytes += n;
        }
        std::fclose(in);
        std::string name = argv[f];
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-16s %9zu bytes %8.1f ms %6.1f ms/MiB %s\n", name.c_str(), fileBytes, fileSeconds * 1e3,
                    fileSeconds * 1e3 / (double(fileBytes) / kBlock), ok ? "ok" : "WRONG ORDER");
        total += fileSeconds;
        bytes += fileBytes;
        allOk = allOk && ok;
    }
    std::printf("%-16s %9zu bytes %8.1f ms %6.1f ms/MiB\n", "TOTAL", bytes, total * 1e3,
                total * 1e3 / (double(bytes) / kBlock));
    return allOk ? 0 : 1;
}
