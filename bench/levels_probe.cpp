// Which encoder settings pay on which files: codes each file with every
// candidate setting (block size x initial kind x analysis option x sampled-data
// detection) through the in-memory encoder and prints the total record size
// per setting, so that the level table is chosen from measurements.
// Usage: levels_probe FILE...
#include <chrono>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/state.h"
#include "codec/analysis.h"
#include "codec/block_codec.h"
#include "codec/bwt.h"
#include "codec/codec_context.h"

namespace {

struct Setting {
    const char* name;
    int32_t kind;
    int32_t option;
    int32_t delta;
    int32_t runLength = -1;  // given instead of the analysis's choice (-1: its own)
    int32_t trigram = -1;
    int32_t deltaMode = -1;
};

const Setting kSettings[] = {
    {"o0", 0, 0, 1},
    {"o0-nd", 0, 0, 0},
    {"o1", 0, 1, 1},
    {"o1-nd", 0, 1, 0},
    {"o3", 0, 3, 1},
    {"text", 1, 1, 1},
    {"rev", 3, 1, 0},
    {"x86", 4, 1, 0},
    {"o0-rl0", 0, 0, 1, 0},
    {"o0-rl1", 0, 0, 1, 1},
    {"o1-rl0", 0, 1, 1, 0},
    {"o1-rl1", 0, 1, 1, 1},
    {"o1-tg0", 0, 1, 1, -1, 0},
    {"o1-tg1", 0, 1, 1, -1, 1},
    {"rev-rl1", 3, 1, 0, 1},
    {"d1", 0, 0, 1, -1, -1, 1},
    {"d2", 0, 0, 1, -1, -1, 2},
    {"d3", 0, 0, 1, -1, -1, 3},
    {"d4", 0, 0, 1, -1, -1, 4},
    {"d5", 0, 0, 1, -1, -1, 5},
    {"d5-rl0", 0, 0, 1, 0, -1, 5},
    {"d3-rl0", 0, 0, 1, 0, -1, 3},
};
const uint32_t kSizes[] = {1u << 20, 2u << 20, 4u << 20, 8u << 20, 0xF00000};

std::vector<uint8_t> ReadFile(const char* path) {
    std::vector<uint8_t> data;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return data;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + got);
    std::fclose(f);
    return data;
}

// The forward sort the encoder is given (PROBE_QUICKSORT: the quicksort first).
ForwardSort probeSort = nullptr;

// Total record size of the file in blocks of blockSize with one setting.
int64_t CodeFile(const std::vector<uint8_t>& data, uint32_t blockSize, const Setting& s) {
    int64_t total = 0;
    size_t pos = 0;
    int32_t kind = s.kind;
    do {
        uint32_t length = static_cast<uint32_t>(std::min<size_t>(blockSize, data.size() - pos));
        if ((s.option & 2) != 0) length = ScanContentChange(data.data() + pos, length);
        std::vector<uint8_t> out;
        CodecContext codec;
        codec.dataKind = kind;
        codec.blockAnalysisOption = s.option;
        codec.deltaDetectionOn = s.delta;
        codec.runLengthChoice = s.runLength;
        codec.trigramChoice = s.trigram;
        codec.deltaChoice = s.deltaMode;
        const int64_t n = EncodeBlock(codec, data.data() + pos, length, "", &out, probeSort);
        if (n < 0) return -1;
        if (codec.dataKind == 4) kind = 4;
        total += n;
        pos += length;
    } while (pos < data.size());
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--time") {
        // --time KB FILE...: seconds to code each file in blocks of KB KiB, default setting
        const uint32_t size = static_cast<uint32_t>(std::stoul(argv[2])) << 10;
        probeSort = std::getenv("PROBE_QUICKSORT") != nullptr ? BwtForwardQuicksortFirst : nullptr;
        for (int i = 3; i < argc; ++i) {
            const std::vector<uint8_t> data = ReadFile(argv[i]);
            const auto start = std::chrono::steady_clock::now();
            const int64_t n = CodeFile(data, size, kSettings[1]);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%s %u KiB %lld bytes %.3f s %.1f MB/s\n", argv[i], size >> 10,
                        static_cast<long long>(n), s, data.size() / s / 1e6);
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::vector<uint8_t> data = ReadFile(argv[i]);
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        std::vector<uint32_t> sizes(std::begin(kSizes), std::end(kSizes));
        if (const char* list = std::getenv("PROBE_SIZES_KIB")) {  // e.g. "256,512"
            sizes.clear();
            for (std::string rest = list; !rest.empty();) {
                const size_t comma = rest.find(',');
                sizes.push_back(static_cast<uint32_t>(std::stoul(rest.substr(0, comma))) << 10);
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            }
        }
        for (uint32_t size : sizes) {
            if (size > (2u << 20) && size / 2 >= data.size()) continue;  // same as a smaller size
            for (const Setting& s : kSettings) {
                const int64_t n = CodeFile(data, size, s);
                std::printf("%s %zu %uK %s %lld\n", name.c_str(), data.size(), size >> 10, s.name,
                            static_cast<long long>(n));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
