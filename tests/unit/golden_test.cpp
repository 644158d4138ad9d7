// Golden archives: the bytes the add writes for fixed inputs are pinned by
// small archives committed under tests/fixtures/, so that an accidental
// change of the encoder's or the record writer's output is caught. When a
// change of the bytes is intended, regenerate them with
//   QVT_REGENERATE_GOLDEN=1 unit_tests --gtest_filter='Golden*'
// and say why in the commit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/qvt.h"
#include "raw_archive.h"

using namespace rawarchive;

namespace {

struct Input {
    const char* name;
    Bytes data;
    const char* password;
};

// Integer-only tone: a parabola per half period, so that every platform
// makes the same samples (no floating-point library in the input).
int Tone(uint32_t phase, int amplitude) {
    const int64_t x = static_cast<int64_t>(phase & 0x7FFF) - 0x4000;  // half period of 32768 steps
    const int64_t v = amplitude * (0x10000000 - x * x) / 0x10000000;
    return (phase & 0x8000) ? static_cast<int>(-v) : static_cast<int>(v);
}

// 16-bit stereo samples of three tones, longer than the sampled-data threshold.
Bytes Samples(size_t frames) {
    Bytes out;
    out.reserve(frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        int l = Tone(i * 331, 900) + Tone(i * 1777, 300);
        int r = Tone(i * 245 + 9000, 700);
        for (int v : {l, r}) {
            out.push_back(static_cast<uint8_t>(v & 0xFF));
            out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        }
    }
    return out;
}

Bytes Runs() {
    Bytes out;
    out.insert(out.end(), 513, 'a');
    out.insert(out.end(), 514, 'b');
    Bytes words = Words(3000, 3);
    out.insert(out.end(), words.begin(), words.end());
    out.push_back(0x41);
    out.push_back(0xFF);  // a block that ends in 0xFF
    return out;
}

struct Golden {
    const char* file;
    std::vector<Input> inputs;
};

std::vector<Golden> Goldens() {
    return {
        {"golden_text.qv", {{"text.txt", Words(20000, 1), ""}}},
        {"golden_mixed.qv",
         {{"secret.txt", Words(6000, 2), "pw"},
          {"noise.bin", Noise(3000, 3), ""},
          {"empty", {}, ""},
          {"runs.txt", Runs(), ""},
          {"tiny", Bytes{'h', 'i'}, ""}}},
        {"golden_samples.qv", {{"tones.pcm", Samples(33000), ""}}},
    };
}

// The mode field comes from the file system (0644 here, other bits under
// another runtime); it is not the encoder's, so both sides carry one value.
void NormaliseModes(Bytes& bytes) {
    Archive a = Parse(bytes);
    for (const Record& r : a.records) {
        size_t at = r.offset + 28 + r.name.size() + 4;
        bytes[at] = 0xA4;
        bytes[at + 1] = 0x81;
    }
}

TEST(Golden, AddWritesThePinnedBytes) {
    const bool regenerate = std::getenv("QVT_REGENERATE_GOLDEN") != nullptr;
    ScratchDir dir;
    for (const Golden& g : Goldens()) {
        std::string archive = dir.Path(g.file);
        int i = 0;
        for (const Input& in : g.inputs) {
            std::string source = dir.Path("in" + std::to_string(i++));
            WriteBytes(source, in.data);
            Pin(source, 1700000000 + i);
            QvtAddResult result{};
            ASSERT_EQ(0, QVT_AddFile(archive.c_str(), source.c_str(), in.name, in.password, &result, nullptr))
                << g.file << " " << in.name;
        }
        Bytes written = ReadBytes(archive);
        ASSERT_TRUE(Parse(written).ok) << g.file;
        NormaliseModes(written);
        const std::string fixture = std::string(QVT_FIXTURE_DIR) + "/" + g.file;
        if (regenerate) {
            WriteBytes(fixture, written);
            continue;
        }
        Bytes pinned = ReadBytes(fixture);
        ASSERT_FALSE(pinned.empty()) << "missing fixture " << fixture;
        EXPECT_EQ(pinned.size(), written.size()) << g.file;
        EXPECT_TRUE(pinned == written) << g.file << " differs from the pinned bytes";
        // The pinned archive still restores every input.
        int k = 0;
        for (const Input& in : g.inputs) {
            std::string out = dir.Path("out" + std::to_string(k++));
            ASSERT_EQ(0, QVT_ExtractFile(fixture.c_str(), in.name, out.c_str(), in.password)) << in.name;
            EXPECT_EQ(in.data, ReadBytes(out)) << g.file << " " << in.name;
        }
    }
}

}  // namespace
