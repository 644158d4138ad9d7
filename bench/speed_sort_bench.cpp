// Processor time of the encoder's suffix sort on the blocks the encoder sorts:
// each file is cut into 1 MiB blocks as the default add cuts it, every block
// goes through the encoder's filters (run length, delta, x86 calls, reversal,
// text codes) as the add would code it, and the filtered block is sorted by
// BwtForwardGuaranteed in a buffer of the encoder's size, best of several
// runs per block. Each result is checked against the suffix order of its
// block. --raw sorts the files' bytes unfiltered instead; --dump DIR also
// writes every filtered block to DIR/NAME.INDEX, for A/B harnesses.
// Usage: speed_sort_bench [-r RUNS] [--raw] [--dump DIR] FILE...   (RUNS default 3)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "codec/block_codec.h"
#include "codec/codec_context.h"
#include "codec/suffix_array.h"
#include "codec/suffix_sort.h"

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

// The blocks the encoder hands to its sort, in order.
std::vector<std::vector<uint8_t>>* captured = nullptr;

int CaptureAndSort(CodecContext&, uint32_t n, uint32_t* primaryOut, uint8_t* buffer) {
    captured->emplace_back(buffer, buffer + n);
    return BwtForwardGuaranteed(n, primaryOut, buffer);
}

// The blocks of one file as the default add sorts them: 1 MiB blocks, the
// x86 kind carried from block to block, analysis option 0, sampled-data
// detection on.
std::vector<std::vector<uint8_t>> FilteredBlocks(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> blocks;
    captured = &blocks;
    int32_t kind = 0;
    for (size_t pos = 0; pos < data.size(); pos += kBlock) {
        const uint32_t length = static_cast<uint32_t>(std::min(kBlock, data.size() - pos));
        const bool endsX86 = EncoderEndsAsX86(kind, 0, data.data() + pos, length);
        CodecContext codec;
        codec.dataKind = kind;
        codec.blockAnalysisOption = 0;
        codec.deltaDetectionOn = 1;
        std::vector<uint8_t> record;
        if (EncodeBlock(codec, data.data() + pos, length, "", &record, CaptureAndSort) < 0)
            std::fprintf(stderr, "the encoder failed on a block\n");
        kind = endsX86 ? 4 : 0;
    }
    captured = nullptr;
    return blocks;
}

std::vector<uint8_t> ReadFile(const char* path, bool* ok) {
    std::vector<uint8_t> data;
    FILE* in = std::fopen(path, "rb");
    *ok = in != nullptr;
    if (in == nullptr) return data;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + got);
    std::fclose(in);
    return data;
}

// Sorts the block, best of `runs`; false when the transform is not the one
// the suffix order gives.
bool TimeBlock(const std::vector<uint8_t>& block, int runs, double* best) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    const size_t size = 6 * static_cast<size_t>(n) + 3264;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    uint32_t primary = 0;
    *best = 1e30;
    for (int run = 0; run < runs; ++run) {
        std::memcpy(buffer.get(), block.data(), n);
        const double t0 = CpuSeconds();
        BwtForwardGuaranteed(n, &primary, buffer.get());
        *best = std::min(*best, CpuSeconds() - t0);
    }
    std::vector<uint32_t> sa(n);
    const uint32_t spareWords = n / 4 + 1024;
    std::vector<uint32_t> spare(spareWords);
    BuildSuffixArray(block.data(), n, sa.data(), spare.data(), spareWords, false);
    for (uint32_t k = 1; k < n; ++k)
        if (!Before(block.data(), n, sa[k - 1], sa[k])) return false;
    for (uint32_t k = 0; k < n; ++k) {
        if (sa[k] == 0 && primary != k) return false;
        if (buffer[k] != block[sa[k] == 0 ? n - 1 : sa[k] - 1]) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    bool raw = false;
    const char* dump = nullptr;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "-r") == 0 && first + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++first]));
        } else if (std::strcmp(argv[first], "--raw") == 0) {
            raw = true;
        } else if (std::strcmp(argv[first], "--dump") == 0 && first + 1 < argc) {
            dump = argv[++first];
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::printf("usage: %s [-r RUNS] [--raw] [--dump DIR] FILE...\n", argv[0]);
        return 0;
    }
    std::printf("%-16s %9s %9s %8s %12s\n", "file", "bytes", "sorted", "ms", "ms/MiB in");
    double total = 0;
    size_t bytes = 0;
    size_t sortedBytes = 0;
    bool allOk = true;
    for (int f = first; f < argc; ++f) {
        bool readable;
        const std::vector<uint8_t> data = ReadFile(argv[f], &readable);
        if (!readable) {
            std::fprintf(stderr, "cannot read %s\n", argv[f]);
            continue;
        }
        std::string name = argv[f];
        name = name.substr(name.find_last_of('/') + 1);
        std::vector<std::vector<uint8_t>> blocks;
        if (raw) {
            for (size_t pos = 0; pos < data.size(); pos += kBlock)
                blocks.emplace_back(data.begin() + pos, data.begin() + std::min(data.size(), pos + kBlock));
        } else {
            blocks = FilteredBlocks(data);
        }
        double fileSeconds = 0;
        size_t fileSorted = 0;
        bool ok = true;
        for (size_t b = 0; b < blocks.size(); ++b) {
            if (dump != nullptr) {
                const std::string path = std::string(dump) + "/" + name + "." + std::to_string(b);
                FILE* out = std::fopen(path.c_str(), "wb");
                if (out == nullptr ||
                    std::fwrite(blocks[b].data(), 1, blocks[b].size(), out) != blocks[b].size())
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                if (out != nullptr) std::fclose(out);
            }
            double best;
            ok = TimeBlock(blocks[b], runs, &best) && ok;
            fileSeconds += best;
            fileSorted += blocks[b].size();
        }
        std::printf("%-16s %9zu %9zu %8.1f %12.1f %s\n", name.c_str(), data.size(), fileSorted,
                    fileSeconds * 1e3, fileSeconds * 1e3 / (double(data.size()) / kBlock),
                    ok ? "ok" : "WRONG ORDER");
        total += fileSeconds;
        bytes += data.size();
        sortedBytes += fileSorted;
        allOk = allOk && ok;
    }
    std::printf("%-16s %9zu %9zu %8.1f %12.1f\n", "TOTAL", bytes, sortedBytes, total * 1e3,
                total * 1e3 / (double(bytes) / kBlock));
    return allOk ? 0 : 1;
}
