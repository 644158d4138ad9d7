// The arithmetic engine and the main-stream and side-stream coders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/arith.h"
#include "codec/codec_context.h"
#include "codec/main_coder.h"
#include "codec/main_model.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSentinel = 0xCC;

// Generous room: the coders write without a capacity check.
size_t RoomFor(size_t symbols) {
    return 2 * symbols + 64;
}

Bytes EncodeMain(const Bytes& symbols) {
    Bytes out(RoomFor(symbols.size()), kSentinel);
    codec.streamPos = out.data();
    const uint32_t n = MainEncode(codec, static_cast<uint32_t>(symbols.size()), symbols.data());
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, out.size());
    for (size_t i = n; i < out.size(); ++i) {
        if (out[i] != kSentinel) {
            ADD_FAILURE() << "main coder wrote past its result at " << i;
            break;
        }
    }
    out.resize(n);
    return out;
}

Bytes EncodeSide(const Bytes& symbols, uint8_t maxSide) {
    Bytes out(RoomFor(symbols.size()), kSentinel);
    codec.streamPos = out.data();
    codec.maxSideSymbol = maxSide;
    const uint32_t n = SideEncode(codec, static_cast<uint32_t>(symbols.size()), symbols.data());
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, out.size());
    for (size_t i = n; i < out.size(); ++i) {
        if (out[i] != kSentinel) {
            ADD_FAILURE() << "side coder wrote past its result at " << i;
            break;
        }
    }
    out.resize(n);
    return out;
}

// The stream is copied into a heap block of exactly its size, so that a read
// past codec.streamEnd is caught by the address sanitizer build; the output block
// is exactly n bytes for the same reason.
Bytes DecodeMain(const Bytes& stream, size_t n) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size() + (stream.empty() ? 1 : 0)]);
    if (!stream.empty()) std::memcpy(in.get(), stream.data(), stream.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[n + (n == 0 ? 1 : 0)]);
    codec.streamPos = in.get();
    codec.streamEnd = in.get() + stream.size();
    MainDecode(codec, static_cast<uint32_t>(n), out.get());
    return Bytes(out.get(), out.get() + n);
}

Bytes DecodeSide(const Bytes& stream, size_t n, uint8_t maxSide) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size() + (stream.empty() ? 1 : 0)]);
    if (!stream.empty()) std::memcpy(in.get(), stream.data(), stream.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[n + (n == 0 ? 1 : 0)]);
    codec.streamPos = in.get();
    codec.streamEnd = in.get() + stream.size();
    codec.maxSideSymbol = maxSide;
    SideDecode(codec, static_cast<uint32_t>(n), out.get());
    return Bytes(out.get(), out.get() + n);
}

Bytes Repeat(std::initializer_list<uint8_t> unit, int times) {
    Bytes b;
    for (int i = 0; i < times; ++i) b.insert(b.end(), unit);
    return b;
}

// --- an independent rendering of the engine and both models -----------------
// Written plainly from the format's rules (bit vectors, the bitwise
// renormalisation loop, the division for every target, cumulative sums
// recomputed from the frequencies on every use), to compare the codec's
// optimised coders with, byte for byte and symbol for symbol, on long and on
// hostile inputs that the published vectors do not reach.

class RefEngine {
public:
    void Encode(uint32_t lo, uint32_t hi, uint32_t total) {
        const int64_t range = high_ - low_ + 1;
        high_ = low_ + range * hi / total - 1;
        low_ = low_ + range * lo / total;
        while (true) {
            if (high_ < 32768) {
                Emit(0);
            } else if (low_ >= 32768) {
                Emit(1);
                low_ -= 32768;
                high_ -= 32768;
            } else if (low_ >= 16384 && high_ < 49152) {
                ++pending_;
                low_ -= 16384;
                high_ -= 16384;
            } else {
                break;
            }
            low_ *= 2;
            high_ = high_ * 2 + 1;
        }
    }
    Bytes Finish() {
        ++pending_;
        Emit(low_ < 16384 ? 0 : 1);
        Bytes out(bits_.size() / 8 + 1, 0);
        for (size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= static_cast<uint8_t>(bits_[i] << (i % 8));
        return out;
    }

private:
    void Emit(int b) {
        bits_.push_back(b);
        for (; pending_ > 0; --pending_) bits_.push_back(1 - b);
    }
    std::vector<int> bits_;
    int64_t low_ = 0, high_ = 65535, pending_ = 0;
};

class RefDecoder {
public:
    explicit RefDecoder(const Bytes& stream) : stream_(stream) {
        for (int i = 0; i < 16; ++i) value_ = 2 * value_ + Bit();
    }
    int64_t Target(int64_t total) const { return ((value_ - low_ + 1) * total - 1) / (high_ - low_ + 1); }
    void Consume(int64_t lo, int64_t hi, int64_t total) {
        const int64_t range = high_ - low_ + 1;
        high_ = low_ + range * hi / total - 1;
        low_ = low_ + range * lo / total;
        while (true) {
            if (high_ < 32768) {
            } else if (low_ >= 32768) {
                value_ -= 32768;
                low_ -= 32768;
                high_ -= 32768;
            } else if (low_ >= 16384 && high_ < 49152) {
                value_ -= 16384;
                low_ -= 16384;
                high_ -= 16384;
            } else {
                break;
            }
            low_ *= 2;
            high_ = high_ * 2 + 1;
            value_ = 2 * value_ + Bit();
        }
    }

private:
    int Bit() {
        const size_t byte = next_ / 8;
        const int b = byte < stream_.size() ? (stream_[byte] >> (next_ % 8)) & 1 : 0;
        ++next_;
        return b;
    }
    const Bytes& stream_;
    size_t next_ = 0;
    int64_t low_ = 0, high_ = 65535, value_ = 0;
};

class RefMainModel {
public:
    // The three-entry cumulative table of the current context; index 1..3.
    void Table(int64_t cum[4], int symbolAtIndex[4]) {
        static const int contextOf[27] = {0, 1, 7, 2, 3, 8, 4, 10, 9,  2, 12, 11, 2, 3,
                                          8, 5, 5, 9, 4, 7, 8, 4,  10, 9, 6,  6,  13};
        ctx_ = contextOf[9 * s3_ + 3 * s2_ + s1_];
        const int64_t f[3] = {c_[ctx_][0] + 1, c_[ctx_][1] + 1, c_[ctx_][2] + 1};
        total_ = f[0] + f[1] + f[2];
        int top, mid, bot;
        if (f[0] >= f[1] && f[1] >= f[2]) {
            top = 0;
            mid = 1;
            bot = 2;
        } else if (f[0] >= f[1] && f[1] < f[2] && f[2] >= f[0]) {
            top = 2;
            mid = 0;
            bot = 1;
        } else if (f[0] >= f[1] && f[1] < f[2] && f[2] < f[0]) {
            top = 0;
            mid = 2;
            bot = 1;
        } else if (f[0] < f[1] && f[0] >= f[2]) {
            top = 1;
            mid = 0;
            bot = 2;
        } else if (f[0] < f[1] && f[0] < f[2] && f[1] >= f[2]) {
            top = 1;
            mid = 2;
            bot = 0;
        } else {
            top = 2;
            mid = 1;
            bot = 0;
        }
        cum[0] = total_;
        cum[1] = f[mid] + f[bot];
        cum[2] = f[bot];
        cum[3] = 0;
        symbolAtIndex[1] = top;
        symbolAtIndex[2] = mid;
        symbolAtIndex[3] = bot;
    }
    void Update(int x) {
        static const int limitOf[14] = {256, 96, 128, 128, 144, 144, 144, 144, 144, 144, 144, 128, 128, 256};
        if (ctx_ == 0 && x == 0 && !zeroRun_) {
            c_[0][0] = c_[0][0] / 2 + 3;
            c_[0][1] /= 2;
            c_[0][2] /= 2;
            zeroRun_ = true;
        } else {
            if (x != 0) zeroRun_ = false;
            const int64_t limit = zeroRun_ ? 8192 : limitOf[ctx_];
            if (total_ > limit) {
                for (auto& v : c_[ctx_]) v /= 2;
            }
            c_[ctx_][x] += 2;
        }
        s3_ = s2_;
        s2_ = s1_;
        s1_ = x;
    }

private:
    int64_t c_[14][3] = {};
    int s1_ = 0, s2_ = 0, s3_ = 0, ctx_ = 0;
    int64_t total_ = 0;
    bool zeroRun_ = true;
};

Bytes RefMainEncode(const Bytes& symbols) {
    RefMainModel model;
    RefEngine engine;
    for (uint8_t x : symbols) {
        int64_t cum[4];
        int at[4];
        model.Table(cum, at);
        const int index = at[1] == x ? 1 : at[2] == x ? 2 : 3;
        engine.Encode(static_cast<uint32_t>(cum[index]), static_cast<uint32_t>(cum[index - 1]),
                      static_cast<uint32_t>(cum[0]));
        model.Update(x);
    }
    return engine.Finish();
}

Bytes RefMainDecode(const Bytes& stream, size_t n) {
    RefMainModel model;
    RefDecoder decoder(stream);
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        int64_t cum[4];
        int at[4];
        model.Table(cum, at);
        const int64_t target = decoder.Target(cum[0]);
        int k = 1;
        while (cum[k] > target) ++k;
        decoder.Consume(cum[k], cum[k - 1], cum[0]);
        out.push_back(static_cast<uint8_t>(at[k]));
        model.Update(at[k]);
    }
    return out;
}

struct RefModel {
    std::vector<int> symbolAt;  // by index, 1-based (entry 0 unused)
    std::vector<int64_t> freq;  // by index, 1-based
    int64_t threshold = 0;

    RefModel(int m, int64_t rescaleAt) : symbolAt(m + 1), freq(m + 1, 1), threshold(rescaleAt) {
        for (int j = 0; j < m; ++j) symbolAt[j + 1] = j;
    }
    int m() const { return static_cast<int>(freq.size()) - 1; }
    int64_t Cum(int k) const {
        int64_t s = 0;
        for (int t = k + 1; t <= m(); ++t) s += freq[t];
        return s;
    }
    int IndexOf(int symbol) const {
        return static_cast<int>(std::find(symbolAt.begin() + 1, symbolAt.end(), symbol) - symbolAt.begin());
    }
    void Code(RefEngine& e, int symbol, int gain) {
        const int i = IndexOf(symbol);
        const int64_t total = Cum(0);
        e.Encode(static_cast<uint32_t>(Cum(i)), static_cast<uint32_t>(Cum(i - 1)),
                 static_cast<uint32_t>(total));
        Update(i, total, gain);
    }
    int Decode(RefDecoder& d, int gain) {
        const int64_t total = Cum(0);
        const int64_t target = d.Target(total);
        int i = 1;
        while (Cum(i) > target) ++i;
        d.Consume(Cum(i), Cum(i - 1), total);
        const int symbol = symbolAt[i];
        Update(i, total, gain);
        return symbol;
    }
    void Update(int i, int64_t total, int gain) {
        if (total >= threshold) {
            for (int k = 1; k <= m(); ++k) freq[k] = (freq[k] + 1) / 2;
        }
        const int64_t f = freq[i];
        int k = i;
        while (k > 1 && freq[k - 1] == f) --k;
        std::swap(symbolAt[k], symbolAt[i]);
        if (gain == 1) {
            freq[k] += 1;
            return;
        }
        int j = k;
        while (j > 1 && freq[j - 1] == f + 1) --j;
        std::swap(symbolAt[j], symbolAt[k]);
        freq[j] += 1;
        freq[k] += 1;
    }
};

struct RefSideModels {
    int last = 0;
    std::vector<int> offsets = std::vector<int>(9, 0);
    std::vector<RefModel> models;  // [0] the class model, [d] the offsets of class d

    explicit RefSideModels(int maxSide) {
        int r = maxSide - 1, d = 1;
        while (r > 0) {
            if (r >= (1 << d)) {
                offsets[d] = 1 << d;
                last = d;
                r -= 1 << d;
                ++d;
            } else {
                if (d - 1 >= 1) offsets[d - 1] += r;
                r = 0;
            }
        }
        models.emplace_back(last + 1, 256);
        for (int c = 1; c <= last; ++c) models.emplace_back(offsets[c], std::min(128 * offsets[c], 16384));
    }
};

Bytes RefSideEncode(const Bytes& symbols, int maxSide) {
    RefSideModels side(maxSide);
    RefEngine engine;
    for (uint8_t b : symbols) {
        int cls = 0;
        if (b > 2) {
            int lg = 0;
            while ((2 << lg) <= b - 1) ++lg;
            cls = std::min(lg, side.last);
        }
        side.models[0].Code(engine, cls, 2);
        if (cls > 0) side.models[cls].Code(engine, b - 1 - (1 << cls), 1);
    }
    return engine.Finish();
}

// Symbols as decoded, before any bound is applied.
std::vector<int> RefSideDecode(const Bytes& stream, size_t n, int maxSide) {
    RefSideModels side(maxSide);
    RefDecoder decoder(stream);
    std::vector<int> out;
    for (size_t i = 0; i < n; ++i) {
        const int cls = side.models[0].Decode(decoder, 2);
        out.push_back(cls == 0 ? 2 : side.models[cls].Decode(decoder, 1) + (1 << cls) + 1);
    }
    return out;
}

// --- published stream vectors -------------------------------------------------

struct MainVector {
    Bytes symbols;
    Bytes stream;
};

class MainStreamVectors : public ::testing::TestWithParam<MainVector> {};

TEST_P(MainStreamVectors, EncodesExactlyAndDecodesBack) {
    const MainVector& v = GetParam();
    EXPECT_EQ(EncodeMain(v.symbols), v.stream);
    EXPECT_EQ(RefMainEncode(v.symbols), v.stream);
    EXPECT_EQ(DecodeMain(v.stream, v.symbols.size()), v.symbols);
    EXPECT_EQ(RefMainDecode(v.stream, v.symbols.size()), v.symbols);
}

INSTANTIATE_TEST_SUITE_P(Codec, MainStreamVectors,
                         ::testing::Values(MainVector{{}, {0x02}}, MainVector{{0}, {0x03}},
                                           MainVector{Bytes(8, 0), {0x2f}}, MainVector{{1}, {0x06}},
                                           MainVector{{2}, {0x04}}, MainVector{{0, 1, 2}, {0x3d}},
                                           MainVector{{2, 2, 2, 2}, {0x80, 0x00}},
                                           MainVector{Bytes(100, 0), {0xff, 0x00}},
                                           MainVector{Repeat({1, 0}, 10), {0x85, 0x04}}));

struct SideVector {
    Bytes symbols;
    uint8_t maxSide;
    Bytes stream;
};

class SideStreamVectors : public ::testing::TestWithParam<SideVector> {};

TEST_P(SideStreamVectors, EncodesExactlyAndDecodesBack) {
    const SideVector& v = GetParam();
    EXPECT_EQ(EncodeSide(v.symbols, v.maxSide), v.stream);
    EXPECT_EQ(RefSideEncode(v.symbols, v.maxSide), v.stream);
    EXPECT_EQ(DecodeSide(v.stream, v.symbols.size(), v.maxSide), v.symbols);
    EXPECT_EQ(RefSideDecode(v.stream, v.symbols.size(), v.maxSide),
              std::vector<int>(v.symbols.begin(), v.symbols.end()));
}

INSTANTIATE_TEST_SUITE_P(Codec, SideStreamVectors,
                         ::testing::Values(SideVector{{}, 1, {0x02}}, SideVector{{2}, 2, {0x02}},
                                           SideVector{Bytes(10, 2), 2, {0x02}}, SideVector{{3}, 3, {0x0a}},
                                           SideVector{{2, 3, 4}, 4, {0xe9, 0x00}},
                                           SideVector{{5, 5, 5}, 5, {0x3c}},
                                           SideVector{{255}, 255, {0x00, 0x0a}},
                                           SideVector{{200, 3, 2}, 200, {0x00, 0x76, 0x00}}));

// --- the engine on its own ----------------------------------------------------

// A deterministic pseudo-model both sides can replay: for step i a total and
// a split of it into three intervals.
struct StepModel {
    uint32_t total;
    uint32_t cut1, cut2;  // [0, cut1), [cut1, cut2), [cut2, total)
};

std::vector<StepModel> MakeSteps(size_t count, uint32_t seed, uint32_t maxTotal) {
    std::mt19937 rng(seed);
    std::vector<StepModel> steps(count);
    for (auto& s : steps) {
        s.total = std::uniform_int_distribution<uint32_t>(3, maxTotal)(rng);
        s.cut1 = std::uniform_int_distribution<uint32_t>(1, s.total - 2)(rng);
        s.cut2 = std::uniform_int_distribution<uint32_t>(s.cut1 + 1, s.total - 1)(rng);
    }
    return steps;
}

TEST(CodecArith, EmptyMessageIsOneByte) {
    uint8_t out[8];
    std::memset(out, kSentinel, sizeof out);
    arith::Encoder e(out);
    EXPECT_EQ(e.Finish(), 1u);
    EXPECT_EQ(out[0], 0x02);
    EXPECT_EQ(out[1], kSentinel);
}

TEST(CodecArith, CertainSymbolsCostNoBits) {
    uint8_t out[8];
    arith::Encoder e(out);
    for (int i = 0; i < 1000; ++i) e.Encode(0, 257, 257);
    EXPECT_EQ(e.Finish(), 1u);
    EXPECT_EQ(out[0], 0x02);
}

TEST(CodecArith, RandomIntervalsMatchReferenceAndRoundTrip) {
    for (uint32_t maxTotal : {3u, 300u, 16384u}) {
        const std::vector<StepModel> steps = MakeSteps(20000, maxTotal, maxTotal);
        std::mt19937 rng(maxTotal + 1);
        std::vector<int> choice(steps.size());
        // Skewed choices: mostly the widest interval, sometimes a thin one.
        for (auto& c : choice) c = std::uniform_int_distribution<int>(0, 9)(rng) < 7 ? 2 : (rng() & 1);
        Bytes out(steps.size() * 4 + 16);
        arith::Encoder e(out.data());
        RefEngine ref;
        for (size_t i = 0; i < steps.size(); ++i) {
            const StepModel& s = steps[i];
            const uint32_t lo[3] = {0, s.cut1, s.cut2}, hi[3] = {s.cut1, s.cut2, s.total};
            e.Encode(lo[choice[i]], hi[choice[i]], s.total);
            ref.Encode(lo[choice[i]], hi[choice[i]], s.total);
        }
        out.resize(e.Finish());
        ASSERT_EQ(out, ref.Finish()) << "total up to " << maxTotal;

        arith::Decoder d(out.data(), out.data() + out.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            const StepModel& s = steps[i];
            const uint32_t t = d.Target(s.total);
            ASSERT_LT(t, s.total);
            const int k = t >= s.cut2 ? 2 : t >= s.cut1 ? 1 : 0;
            ASSERT_EQ(k, choice[i]) << "step " << i;
            const uint32_t lo[3] = {0, s.cut1, s.cut2}, hi[3] = {s.cut1, s.cut2, s.total};
            d.Consume(lo[k], hi[k], s.total);
        }
    }
}

// EncodeTop keeps the range as the top interval's width instead of forming
// range * total / total; the stream must be Encode's at every total, also
// past the reciprocal table.
TEST(CodecArith, EncodeTopWritesWhatEncodeWrites) {
    for (uint32_t maxTotal : {3u, 257u, 16384u, arith::kReciprocalCount + 2000}) {
        const std::vector<StepModel> steps = MakeSteps(20000, maxTotal + 7, maxTotal);
        Bytes a(steps.size() * 4 + 16), b(steps.size() * 4 + 16);
        arith::Encoder plain(a.data()), top(b.data());
        for (size_t i = 0; i < steps.size(); ++i) {
            // Mostly the top interval, as a zero run codes it; now and then
            // a thin one, so that the underflow and settled runs alternate.
            const StepModel& s = steps[i];
            const uint32_t lo = i % 5 == 4 ? s.total - 1 : s.cut1;
            plain.Encode(lo, s.total, s.total);
            top.EncodeTop(lo, s.total);
        }
        a.resize(plain.Finish());
        b.resize(top.Finish());
        ASSERT_EQ(b, a) << "total up to " << maxTotal;
    }
}

TEST(CodecArith, LongUnderflowChainRoundTrips) {
    // Always the middle third: the interval keeps straddling the half, so
    // the owed opposite bits pile up across many symbols.
    constexpr int kCount = 5000;
    Bytes out(kCount + 16);
    arith::Encoder e(out.data());
    RefEngine ref;
    for (int i = 0; i < kCount; ++i) {
        e.Encode(1000, 2000, 3000);
        ref.Encode(1000, 2000, 3000);
    }
    e.Encode(0, 1, 3000);
    ref.Encode(0, 1, 3000);
    out.resize(e.Finish());
    ASSERT_EQ(out, ref.Finish());
    arith::Decoder d(out.data(), out.data() + out.size());
    for (int i = 0; i < kCount; ++i) {
        const uint32_t t = d.Target(3000);
        ASSERT_TRUE(t >= 1000 && t < 2000) << i;
        d.Consume(1000, 2000, 3000);
    }
    EXPECT_LT(d.Target(3000), 1u);
}

// The same chain resolved both ways: by the thinnest bottom interval (the
// owed bits are ones) and by the thinnest top one (they are zeros, which the
// encoder gets by a carry through every byte it stored since the chain began).
TEST(CodecArith, UnderflowChainsResolveEitherWayAtEveryLength) {
    struct Case {
        int count;
        uint32_t lo, hi;
    };
    for (const Case& c : {Case{0, 0, 1}, Case{0, 2999, 3000}, Case{17, 0, 1}, Case{17, 2999, 3000},
                          Case{40, 0, 1}, Case{40, 2999, 3000}, Case{3000, 0, 1}, Case{3000, 2999, 3000}}) {
        SCOPED_TRACE(testing::Message() << c.count << " then [" << c.lo << ", " << c.hi << ")");
        Bytes out(c.count + 64);
        arith::Encoder e(out.data());
        RefEngine ref;
        // A prefix whose last stored byte is below 0xFF, so that the carry
        // has somewhere to stop.
        for (uint32_t lo : {100u, 2500u, 700u}) {
            e.Encode(lo, lo + 300, 3000);
            ref.Encode(lo, lo + 300, 3000);
        }
        for (int i = 0; i < c.count; ++i) {
            e.Encode(1000, 2000, 3000);
            ref.Encode(1000, 2000, 3000);
        }
        for (int i = 0; i < 3; ++i) {
            e.Encode(c.lo, c.hi, 3000);
            ref.Encode(c.lo, c.hi, 3000);
        }
        out.resize(e.Finish());
        ASSERT_EQ(out, ref.Finish());
    }
}

// Runs of k middle-third symbols owe about k opposite bits before the next
// settled one; every k from 0 to 40 crosses the point where the encoder
// leaves its one-step append for the bitwise path. Each run ends in a
// random interval (uniform choice of the three, or always the thinnest), so
// settled bits of every count follow the owed ones.
TEST(CodecArith, OwedBitRunsOfEveryLengthMatchReference) {
    struct Pattern {
        const char* name;
        bool thinnest;
    };
    for (const Pattern& p : {Pattern{"uniform choice", false}, Pattern{"thinnest interval", true}}) {
        SCOPED_TRACE(p.name);
        const std::vector<StepModel> steps = MakeSteps(41 * 3, p.thinnest ? 7 : 8, 16384);
        std::mt19937 rng(p.thinnest ? 9 : 10);
        Bytes out(64 * 1024);
        arith::Encoder e(out.data());
        RefEngine ref;
        std::vector<int> choices;
        size_t step = 0;
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k <= 40; ++k) {
                for (int j = 0; j < k; ++j) {
                    e.Encode(1000, 2000, 3000);
                    ref.Encode(1000, 2000, 3000);
                }
                const StepModel& s = steps[step++];
                const uint32_t lo[3] = {0, s.cut1, s.cut2}, hi[3] = {s.cut1, s.cut2, s.total};
                int c = static_cast<int>(rng() % 3);
                if (p.thinnest) {
                    const uint32_t w[3] = {s.cut1, s.cut2 - s.cut1, s.total - s.cut2};
                    c = w[0] <= w[1] && w[0] <= w[2] ? 0 : w[1] <= w[2] ? 1 : 2;
                }
                choices.push_back(c);
                e.Encode(lo[c], hi[c], s.total);
                ref.Encode(lo[c], hi[c], s.total);
            }
        }
        out.resize(e.Finish());
        ASSERT_EQ(out, ref.Finish());

        arith::Decoder d(out.data(), out.data() + out.size());
        step = 0;
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k <= 40; ++k) {
                for (int j = 0; j < k; ++j) {
                    const uint32_t t = d.Target(3000);
                    ASSERT_TRUE(t >= 1000 && t < 2000);
                    d.Consume(1000, 2000, 3000);
                }
                const StepModel& s = steps[step];
                const uint32_t t = d.Target(s.total);
                const int c = t >= s.cut2 ? 2 : t >= s.cut1 ? 1 : 0;
                ASSERT_EQ(c, choices[step]) << "run " << k;
                const uint32_t lo[3] = {0, s.cut1, s.cut2}, hi[3] = {s.cut1, s.cut2, s.total};
                d.Consume(lo[c], hi[c], s.total);
                ++step;
            }
        }
    }
}

TEST(CodecArith, LongestUnderflowRunAtOnce) {
    // [32767, 32769) of 65536 leaves low = 0x7FFF and high = 0x8000: fifteen
    // underflow steps in a row, the most a 16-bit state allows. (Outside
    // the totals the models use, but within the engine's arithmetic.)
    // Random steps follow, so that a state which only looks renormalised
    // shows in the later bits.
    const std::vector<StepModel> steps = MakeSteps(300, 43, 5000);
    Bytes out(1024);
    arith::Encoder e(out.data());
    RefEngine ref;
    e.Encode(32767, 32769, 65536);
    ref.Encode(32767, 32769, 65536);
    for (const StepModel& st : steps) {
        e.Encode(st.cut1, st.cut2, st.total);
        ref.Encode(st.cut1, st.cut2, st.total);
    }
    out.resize(e.Finish());
    ASSERT_EQ(out, ref.Finish());
    arith::Decoder d(out.data(), out.data() + out.size());
    const uint32_t t = d.Target(65536);
    EXPECT_TRUE(t == 32767 || t == 32768) << t;
    d.Consume(32767, 32769, 65536);
    for (const StepModel& st : steps) {
        const uint32_t tt = d.Target(st.total);
        ASSERT_TRUE(tt >= st.cut1 && tt < st.cut2);
        d.Consume(st.cut1, st.cut2, st.total);
    }
}

TEST(CodecArith, ScaledDecisionAgreesWithTarget) {
    // The main decoder decides by Scaled(total) > c * Range() instead of
    // Target(total) >= c; check the two on many states, boundaries included.
    std::mt19937 rng(41);
    for (int round = 0; round < 200; ++round) {
        Bytes stream(40);
        for (auto& x : stream) x = static_cast<uint8_t>(rng());
        arith::Decoder d(stream.data(), stream.data() + stream.size());
        for (int step = 0; step < 100; ++step) {
            const uint32_t total = 2 + rng() % 8193;
            const uint32_t t = d.Target(total);
            ASSERT_LT(t, total);
            for (uint32_t c : {t, t + 1, t > 0 ? t - 1 : 0u, 1u, total - 1}) {
                ASSERT_EQ(d.Scaled(total) > c * d.Range(), t >= c) << total << " " << c;
            }
            // Continue with the interval the target falls in, of a random split.
            const uint32_t cut = 1 + rng() % (total - 1);
            if (t >= cut) {
                d.Consume(cut, total, total);
            } else {
                d.Consume(0, cut, total);
            }
        }
    }
}

TEST(CodecArith, ConsumeSmallStepsAsConsume) {
    // The side models narrow by ConsumeSmall: two decoders on one stream, one
    // stepped by Consume and one by ConsumeSmall, agree on every value and
    // range, for totals at the edges (1, the class model's, the offset cap
    // and the largest that keeps every interval non-empty at the narrowest
    // range, 16385) and random ones, intervals at the top, the bottom and
    // anywhere, and streams that run out.
    std::mt19937 rng(61);
    constexpr uint32_t kLargest = 16385;
    static_assert(kLargest < arith::kReciprocalCount, "inside the reciprocal table");
    const uint32_t edges[] = {1, 2, 3, 255, 256, 257, 258, 16383, 16384, kLargest};
    for (int round = 0; round < 300; ++round) {
        Bytes stream(rng() % 48);
        for (auto& x : stream) x = static_cast<uint8_t>(round % 3 == 0 ? 0xFF : rng());
        arith::Decoder plain(stream.data(), stream.data() + stream.size());
        arith::Decoder small(stream.data(), stream.data() + stream.size());
        for (int step = 0; step < 200; ++step) {
            const uint32_t total =
                step % 3 == 0 ? edges[rng() % (sizeof(edges) / sizeof(edges[0]))] : 1 + rng() % kLargest;
            // At the bottom, at the top, the target's own, anywhere.
            const uint32_t t = plain.Target(total);
            const uint32_t kind = rng() % 4;
            const uint32_t lo = kind == 0 ? 0 : kind == 2 ? (t < total ? t : total - 1) : rng() % total;
            const uint32_t hi = kind == 0   ? 1 + rng() % total
                                : kind == 1 ? total
                                : kind == 2 ? lo + 1
                                            : lo + 1 + rng() % (total - lo);
            plain.Consume(lo, hi, total);
            small.ConsumeSmall(lo, hi, total);
            ASSERT_EQ(small.Range(), plain.Range()) << round << " " << step;
            ASSERT_EQ(small.Scaled(total), plain.Scaled(total)) << round << " " << step;
            ASSERT_EQ(small.Exhausted(), plain.Exhausted()) << round << " " << step;
        }
        // A difference in the low end would show in later renormalisations:
        // a few more steps of an interval that moves it.
        for (int step = 0; step < 20; ++step) {
            plain.Consume(1, 2, 2);
            small.ConsumeSmall(1, 2, 2);
            ASSERT_EQ(small.Target(16384), plain.Target(16384)) << round << " " << step;
        }
    }
}

// --- round trips --------------------------------------------------------------

Bytes RandomSymbols(std::mt19937& rng, size_t n, int p0, int p1)  // percentages for 0 and 1
{
    Bytes b(n);
    std::uniform_int_distribution<int> pct(0, 99);
    for (auto& x : b) {
        const int v = pct(rng);
        x = v < p0 ? 0 : v < p0 + p1 ? 1 : 2;
    }
    return b;
}

TEST(CodecMainCoder, RoundTripsAndMatchesReference) {
    std::mt19937 rng(5);
    std::vector<Bytes> inputs = {Bytes(),         Bytes{0},        Bytes{2},
                                 Bytes(70000, 0), Bytes(70000, 2), Bytes(70000, 1)};
    // Long zero runs broken by single escapes: the zero-run mode and its
    // halving step alternate.
    Bytes runs;
    for (int i = 0; i < 300; ++i) {
        runs.insert(runs.end(), static_cast<size_t>(1 + (i * 37) % 400), 0);
        runs.push_back(static_cast<uint8_t>(1 + i % 2));
    }
    inputs.push_back(runs);
    inputs.push_back(RandomSymbols(rng, 50000, 33, 33));
    inputs.push_back(RandomSymbols(rng, 50000, 90, 7));
    inputs.push_back(RandomSymbols(rng, 50000, 5, 5));
    inputs.push_back(RandomSymbols(rng, 50000, 60, 0));
    for (size_t k = 0; k < inputs.size(); ++k) {
        const Bytes& s = inputs[k];
        const Bytes stream = EncodeMain(s);
        ASSERT_EQ(stream, RefMainEncode(s)) << "input " << k;
        ASSERT_EQ(DecodeMain(stream, s.size()), s) << "input " << k;
    }
}

// The encoder picks each interval from its own tables (the ranks by three
// comparisons, the model's step by state); on inputs full of ties, rescales
// and zero-run starts and ends its stream must be the reference's.
TEST(CodecMainCoder, EncoderTablesFollowTheReference) {
    std::mt19937 rng(23);
    std::vector<Bytes> inputs;
    Bytes cycle, pairs, runs, stairs;
    for (int i = 0; i < 6000; ++i) cycle.push_back(static_cast<uint8_t>(i % 3));
    for (int i = 0; i < 6000; ++i) pairs.push_back(static_cast<uint8_t>((i / 2) % 2 == 0 ? 2 : i % 3));
    for (int i = 0; i < 400; ++i) {
        runs.insert(runs.end(), static_cast<size_t>((i * 53) % 90), 0);
        runs.push_back(static_cast<uint8_t>(1 + (i / 3) % 2));
    }
    // Each symbol in runs of 1..7: the counts overtake each other one by one.
    for (int i = 0; i < 3000; ++i) {
        stairs.insert(stairs.end(), static_cast<size_t>(1 + i % 7), static_cast<uint8_t>(i % 3));
    }
    inputs.push_back(cycle);
    inputs.push_back(pairs);
    inputs.push_back(runs);
    inputs.push_back(stairs);
    for (int p0 : {0, 20, 33, 50, 90, 98}) inputs.push_back(RandomSymbols(rng, 30000, p0, (100 - p0) / 2));
    for (size_t k = 0; k < inputs.size(); ++k) {
        ASSERT_EQ(EncodeMain(inputs[k]), RefMainEncode(inputs[k])) << "input " << k;
    }
}

// Zeros in the run state take a path of their own while symbol 0 ranks
// first and no rescale is due; its entries and exits must give the
// reference's stream: runs that start with 0 ranked below 1 or 2, runs across
// the rescale limit, a run to the end of the input, foreign symbols after it;
// and the plain path of blocks with few such zeros.
TEST(CodecMainCoder, ZeroRunsFollowTheReference) {
    std::mt19937 rng(41);
    Bytes lowFirst;  // context 0 learns 1 and 2 first, then a long run
    for (int i = 0; i < 900; ++i) lowFirst.insert(lowFirst.end(), {0, 0, 0, static_cast<uint8_t>(1 + i % 2)});
    lowFirst.insert(lowFirst.end(), 5000, 0);
    lowFirst.push_back(1);
    Bytes limits;  // runs ending just before, at and after the rescale limit
    for (int len : {4090, 4091, 4092, 4093, 4094, 8200, 1, 2, 3, 4, 5}) {
        limits.insert(limits.end(), static_cast<size_t>(len), 0);
        limits.push_back(2);
    }
    Bytes sparse;  // few zeros after zeros: the blocks that go without the run path
    for (int i = 0; i < 1500; ++i) {
        for (int j = 0; j < 60; ++j) sparse.push_back(static_cast<uint8_t>(1 + (i + j) % 2));
        sparse.insert(sparse.end(), 8, 0);
    }
    Bytes foreign = Bytes(3000, 0);
    foreign.insert(foreign.end(), {3, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 7});
    const std::vector<Bytes> inputs = {
        Bytes(),
        Bytes{0},
        Bytes(4, 0),
        Bytes(5, 0),
        Bytes(size_t{1} << 20, 0),
        lowFirst,
        limits,
        sparse,
        foreign,
        RandomSymbols(rng, 40000, 97, 2),
        RandomSymbols(rng, 40000, 75, 15),
    };
    for (size_t k = 0; k < inputs.size(); ++k) {
        // A foreign symbol is coded as the escape.
        Bytes expect = inputs[k];
        for (uint8_t& x : expect) x = x > 2 ? 2 : x;
        const Bytes stream = EncodeMain(inputs[k]);
        ASSERT_EQ(stream, RefMainEncode(expect)) << "input " << k;
        ASSERT_EQ(DecodeMain(stream, inputs[k].size()), expect) << "input " << k;
    }
}

// The model keeps each context's packed counts and picks its order by masks
// and comparisons; at every step its table must be the reference's: ties of
// every kind, the rescale of every context, zero-run starts and ends.
TEST(CodecMainCoder, ModelTablesFollowTheReferenceAtEveryStep) {
    std::mt19937 rng(17);
    std::vector<Bytes> inputs = {Bytes(20000, 0), Bytes(3000, 1), Bytes(3000, 2)};
    Bytes cycle, pairs, runs;
    for (int i = 0; i < 6000; ++i) cycle.push_back(static_cast<uint8_t>(i % 3));
    for (int i = 0; i < 6000; ++i) pairs.push_back(static_cast<uint8_t>((i / 2) % 2 == 0 ? 2 : i % 3));
    for (int i = 0; i < 400; ++i) {
        runs.insert(runs.end(), static_cast<size_t>((i * 53) % 90), 0);
        runs.push_back(static_cast<uint8_t>(1 + (i / 3) % 2));
    }
    inputs.push_back(cycle);
    inputs.push_back(pairs);
    inputs.push_back(runs);
    for (int p0 : {33, 50, 90, 98}) inputs.push_back(RandomSymbols(rng, 30000, p0, (100 - p0) / 2));
    for (size_t k = 0; k < inputs.size(); ++k) {
        MainModel model;
        RefMainModel ref;
        for (size_t i = 0; i < inputs[k].size(); ++i) {
            int64_t cum[4];
            int at[4];
            ref.Table(cum, at);
            const MainModel::Table t = model.Current();
            ASSERT_EQ(t.total, cum[0]) << "input " << k << " step " << i;
            ASSERT_EQ(t.fMid + t.fBot, cum[1]) << "input " << k << " step " << i;
            ASSERT_EQ(t.fBot, cum[2]) << "input " << k << " step " << i;
            ASSERT_EQ(t.order[0], at[1]) << "input " << k << " step " << i;
            ASSERT_EQ(t.order[1], at[2]) << "input " << k << " step " << i;
            ASSERT_EQ(t.order[2], at[3]) << "input " << k << " step " << i;
            model.Update(t, inputs[k][i]);
            ref.Update(inputs[k][i]);
        }
    }
}

TEST(CodecMainCoder, CompressesSkewedRanks) {
    std::mt19937 rng(9);
    const Bytes s = RandomSymbols(rng, 100000, 90, 7);
    // About 0.6 bits per symbol of entropy; a coder that did not adapt would
    // need log2(3) = 1.58.
    EXPECT_LT(EncodeMain(s).size(), s.size() / 8);
    EXPECT_LT(EncodeMain(Bytes(100000, 0)).size(), 200u);
}

TEST(CodecMainCoder, DecodingPastTheStreamGivesZeroBits) {
    const Bytes eight = DecodeMain({0x2f}, 40);
    ASSERT_EQ(eight.size(), 40u);
    EXPECT_EQ(Bytes(eight.begin(), eight.begin() + 8), Bytes(8, 0));
    for (uint8_t x : eight) EXPECT_LE(x, 2);
    // With no stream at all the decoder still returns its n symbols.
    const Bytes none = DecodeMain({}, 100);
    for (uint8_t x : none) EXPECT_LE(x, 2);
}

TEST(CodecSideCoder, RoundTripsForEveryMaxSideSymbol) {
    std::mt19937 rng(13);
    for (int m = 2; m <= 255; ++m) {
        std::uniform_int_distribution<int> pick(2, m);
        // Mostly small ranks, as move-to-front gives, with the largest kept in.
        Bytes s;
        for (int i = 0; i < 600; ++i) {
            const int v = (i % 3 == 0) ? pick(rng) : std::min(m, 2 + static_cast<int>(rng() % 4));
            s.push_back(static_cast<uint8_t>(v));
        }
        s.push_back(static_cast<uint8_t>(m));
        const Bytes stream = EncodeSide(s, static_cast<uint8_t>(m));
        ASSERT_EQ(stream, RefSideEncode(s, m)) << "maxSideSymbol " << m;
        ASSERT_EQ(DecodeSide(stream, s.size(), static_cast<uint8_t>(m)), s) << "maxSideSymbol " << m;
    }
}

TEST(CodecSideCoder, LongInputsExerciseEveryRescale) {
    // 40000 uniform ranks 2..255 fill the offset model of class 7 past its
    // 16384 limit and every smaller model several times.
    std::mt19937 rng(17);
    for (int m : {255, 129, 6}) {
        std::uniform_int_distribution<int> pick(2, m);
        Bytes s(40000);
        for (auto& x : s) x = static_cast<uint8_t>(pick(rng));
        const Bytes stream = EncodeSide(s, static_cast<uint8_t>(m));
        ASSERT_EQ(stream, RefSideEncode(s, m)) << m;
        ASSERT_EQ(DecodeSide(stream, s.size(), static_cast<uint8_t>(m)), s) << m;
    }
    const Bytes twos(50000, 2);
    const Bytes stream = EncodeSide(twos, 200);
    EXPECT_EQ(stream, RefSideEncode(twos, 200));
    EXPECT_EQ(DecodeSide(stream, twos.size(), 200), twos);
}

// The decoder keeps each model in blocks of 16 lanes, the encoder finds runs
// in groups of 8. Layouts whose largest offset model ends on, just past or
// far from a block edge (10, 18, 19, 34, 64, 65, 95, 128, 137, 190 and 191
// offsets), each with ranks that keep long
// runs of equal counts and rescale every model (uniform), hand every rank the
// same count in turn (sweep), pile on a few ranks (skewed), or raise one rank
// after another through the whole run ahead of it (stretches).
TEST(CodecSideCoder, EveryLayoutRoundTripsAcrossBlockEdgesAndRescales) {
    enum Kind { kUniform, kSweep, kSkewed, kStretches };
    std::mt19937 rng(47);
    for (int maxSide : {17, 33, 34, 48, 65, 126, 127, 128, 200, 253, 254, 255}) {
        for (Kind kind : {kUniform, kSweep, kSkewed, kStretches}) {
            std::uniform_int_distribution<int> pick(2, maxSide);
            std::geometric_distribution<int> tail(0.05);
            Bytes s(40000);
            for (size_t i = 0; i < s.size(); ++i) {
                const int span = maxSide - 1;
                const int v = kind == kUniform  ? pick(rng)
                              : kind == kSweep  ? 2 + static_cast<int>(i % span)
                              : kind == kSkewed ? std::max(2, maxSide - tail(rng))
                                                : 2 + static_cast<int>((i / 700) % span);
                s[i] = static_cast<uint8_t>(v);
            }
            const Bytes stream = EncodeSide(s, static_cast<uint8_t>(maxSide));
            ASSERT_EQ(stream, RefSideEncode(s, maxSide)) << "maxSideSymbol " << maxSide << " kind " << kind;
            ASSERT_EQ(DecodeSide(stream, s.size(), static_cast<uint8_t>(maxSide)), s)
                << "maxSideSymbol " << maxSide << " kind " << kind;
        }
    }
}

// The decoder takes an offset model of at most eight symbols in one
// register and a larger one in blocks of 16 lanes. For every size of the
// last class's model from 2 to 23 (maxSideSymbol 3..30, the folded sizes
// included), ranks piled on that class rescale its model several times;
// the stream, then the same stream with flipped bits, decode as the plain
// models do.
TEST(CodecSideCoder, LastClassOfEverySizeRescalesAsTheReferenceDoes) {
    std::mt19937 rng(59);
    for (int maxSide = 3; maxSide <= 30; ++maxSide) {
        const RefSideModels layout(maxSide);
        const int first = (1 << layout.last) + 1;  // the last class's smallest rank
        const int size = layout.offsets[layout.last];
        std::geometric_distribution<int> tail(0.2);
        Bytes s(static_cast<size_t>(3 * 128 * size + 200));
        for (size_t i = 0; i < s.size(); ++i) {
            const int v = i % 16 == 0 ? 2 : std::min(maxSide, first + tail(rng) % size);
            s[i] = static_cast<uint8_t>(v);
        }
        const Bytes stream = EncodeSide(s, static_cast<uint8_t>(maxSide));
        ASSERT_EQ(stream, RefSideEncode(s, maxSide)) << maxSide;
        ASSERT_EQ(DecodeSide(stream, s.size(), static_cast<uint8_t>(maxSide)), s) << maxSide;
        for (size_t bit : {stream.size() * 2, stream.size() * 5}) {
            Bytes damaged = stream;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            // Past the stream's end the decoder stops at its next exhaustion
            // test: what it wrote up to there (never a 0) is compared.
            const size_t n = s.size() + 300;
            Bytes side(n, 0);
            codec.streamPos = damaged.data();
            codec.streamEnd = damaged.data() + damaged.size();
            codec.maxSideSymbol = static_cast<uint8_t>(maxSide);
            const bool whole = SideDecode(codec, static_cast<uint32_t>(n), side.data());
            const size_t written =
                whole ? n : static_cast<size_t>(std::find(side.begin(), side.end(), 0) - side.begin());
            EXPECT_TRUE(written == n || written % kSymbolsPerExhaustionTest == 0)
                << maxSide << " " << written;
            const std::vector<int> ref = RefSideDecode(damaged, n, maxSide);
            for (size_t i = 0; i < written; ++i) {
                ASSERT_EQ(side[i], std::min(ref[i], maxSide)) << maxSide << " bit " << bit << " symbol " << i;
            }
        }
    }
}

TEST(CodecSideCoder, OnlyTwosWithMaxTwoCostNothing) {
    EXPECT_EQ(EncodeSide(Bytes(100000, 2), 2), (Bytes{0x02}));
    EXPECT_EQ(DecodeSide({0x02}, 1000, 2), Bytes(1000, 2));
}

// The whole chain after the transform: ranks, split, both streams and back.
TEST(CodecCoders, RanksSplitAndStreamsRoundTrip) {
    std::mt19937 rng(21);
    std::vector<Bytes> blocks;
    Bytes text;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon, ", "zeta. "};
    while (text.size() < 60000) {
        const char* w = words[rng() % 6];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    blocks.push_back(text);
    Bytes noise(60000);
    for (auto& x : noise) x = static_cast<uint8_t>(rng());
    blocks.push_back(noise);
    blocks.push_back(Bytes(60000, 0x41));
    blocks.push_back(Bytes{7});
    blocks.push_back(Bytes());
    for (size_t k = 0; k < blocks.size(); ++k) {
        const Bytes& original = blocks[k];
        Bytes ranks = original;
        MtfEncode(ranks.data(), ranks.data() + ranks.size());
        Bytes side(ranks.size() + 1);
        const uint32_t sideCount =
            SplitSymbols(codec, ranks.data(), ranks.data() + ranks.size(), side.data());
        const uint8_t maxSide = codec.maxSideSymbol;
        side.resize(sideCount);
        const Bytes mainStream = EncodeMain(ranks);
        const Bytes sideStream = EncodeSide(side, maxSide);

        Bytes restored = DecodeMain(mainStream, ranks.size());
        const Bytes sideBack = DecodeSide(sideStream, sideCount, maxSide);
        ASSERT_TRUE(MergeSymbols(restored.data(), restored.data() + restored.size(), sideBack.data(),
                                 sideBack.data() + sideBack.size()));
        MtfDecode(restored.data(), restored.data() + restored.size());
        ASSERT_EQ(restored, original) << "block " << k;
    }
}

// --- damaged and hostile streams --------------------------------------------------

TEST(CodecCoders, RandomStreamsDecodeAsTheReferenceDoes) {
    std::mt19937 rng(23);
    for (int round = 0; round < 300; ++round) {
        Bytes stream(rng() % 64);
        for (auto& x : stream) x = static_cast<uint8_t>(rng());
        const size_t n = rng() % 3000;
        const Bytes main = DecodeMain(stream, n);
        ASSERT_EQ(main, RefMainDecode(stream, n)) << "round " << round;
        for (uint8_t x : main) ASSERT_LE(x, 2);
        // Every byte value of codec.maxSideSymbol, including ones a sound record
        // never carries (0) and ones the data does not match. The reserved
        // offset past codec.maxSideSymbol, which only a damaged stream reaches, is
        // kept at codec.maxSideSymbol.
        const uint8_t m = static_cast<uint8_t>(round % 256);
        const int top = std::max<int>(2, m);
        const Bytes side = DecodeSide(stream, n, m);
        const std::vector<int> ref = RefSideDecode(stream, n, m);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(side[i], std::min(ref[i], top)) << "round " << round << " symbol " << i;
            ASSERT_GE(side[i], 2);
        }
    }
}

TEST(CodecCoders, StreamsOfEveryLengthNearTheWordReadsDecodeAsTheReferenceDoes) {
    // The decoder takes eight stream bytes a load while eight remain and one
    // byte a round near the end, where bytes past the stream read as 0. On
    // lengths around those edges, with content that settles many bits at
    // once (zeros, ones) or few (random, a real stream), and with counts that
    // run far past the stream, both coders give the reference's symbols.
    std::mt19937 rng(43);
    Bytes sideSymbols(3000);
    for (auto& x : sideSymbols) x = static_cast<uint8_t>(2 + rng() % 200);
    const Bytes realMain = EncodeMain(RandomSymbols(rng, 4000, 60, 25));
    const Bytes realSide = EncodeSide(sideSymbols, 201);
    for (size_t length : {0, 1, 2, 7, 8, 9, 10, 15, 16, 17, 23, 24, 25, 63, 64, 65, 300}) {
        for (int content = 0; content < 4; ++content) {
            Bytes stream(length);
            for (size_t i = 0; i < length; ++i) {
                stream[i] = content == 0   ? 0x00
                            : content == 1 ? 0xFF
                            : content == 2 ? static_cast<uint8_t>(rng())
                                           : (i < realMain.size() ? realMain[i] : 0);
            }
            const size_t n = 8 * length + 200;
            ASSERT_EQ(DecodeMain(stream, n), RefMainDecode(stream, n)) << length << " " << content;
            if (content == 3) {
                for (size_t i = 0; i < length; ++i) stream[i] = i < realSide.size() ? realSide[i] : 0;
            }
            const Bytes side = DecodeSide(stream, n, 201);
            const std::vector<int> ref = RefSideDecode(stream, n, 201);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(side[i], std::min(ref[i], 201)) << length << " " << content << " symbol " << i;
            }
        }
    }
}

TEST(CodecCoders, CutStreamsReadAsZeroPadded) {
    std::mt19937 rng(29);
    const Bytes symbols = RandomSymbols(rng, 4000, 50, 30);
    Bytes side(1500);
    for (auto& x : side) x = static_cast<uint8_t>(2 + rng() % 254);
    const Bytes mainStream = EncodeMain(symbols);
    const Bytes sideStream = EncodeSide(side, 255);
    for (size_t cut = 0; cut <= mainStream.size(); cut += 1 + cut / 16) {
        Bytes shortStream(mainStream.begin(), mainStream.begin() + cut);
        Bytes padded = shortStream;
        padded.resize(cut + 16, 0);
        ASSERT_EQ(DecodeMain(shortStream, symbols.size()), DecodeMain(padded, symbols.size())) << cut;
    }
    for (size_t cut = 0; cut <= sideStream.size(); cut += 1 + cut / 16) {
        Bytes shortStream(sideStream.begin(), sideStream.begin() + cut);
        Bytes padded = shortStream;
        padded.resize(cut + 16, 0);
        ASSERT_EQ(DecodeSide(shortStream, side.size(), 255), DecodeSide(padded, side.size(), 255)) << cut;
    }
    // The whole stream, cut of only its final byte, still decodes the leading
    // symbols it fully carries.
    const Bytes nearlyAll(mainStream.begin(), mainStream.end() - 1);
    const Bytes back = DecodeMain(nearlyAll, symbols.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 100), Bytes(symbols.begin(), symbols.begin() + 100));
}

TEST(CodecCoders, WrongMaxSideSymbolStaysBounded) {
    std::mt19937 rng(31);
    Bytes side(2000);
    for (auto& x : side) x = static_cast<uint8_t>(2 + rng() % 199);
    const Bytes stream = EncodeSide(side, 200);
    for (int m = 0; m <= 255; ++m) {
        const Bytes out = DecodeSide(stream, side.size(), static_cast<uint8_t>(m));
        const int top = std::max(2, m);
        for (uint8_t x : out) {
            ASSERT_GE(x, 2) << m;
            ASSERT_LE(x, top) << m;
        }
        if (m == 200) {
            EXPECT_EQ(out, side);
        }
    }
}

TEST(CodecCoders, EncodersStayInsideTheirModelsOnForeignSymbols) {
    // Symbols the split cannot produce: the main coder codes anything above
    // 2 as the escape, the side coder keeps a symbol inside its class model.
    EXPECT_EQ(EncodeMain({0, 5, 1, 255}), EncodeMain({0, 2, 1, 2}));
    const Bytes foreign = {250, 3, 0, 1, 11, 10};
    const Bytes stream = EncodeSide(foreign, 10);
    for (uint8_t x : DecodeSide(stream, foreign.size(), 10)) {
        EXPECT_GE(x, 2);
        EXPECT_LE(x, 10);
    }
    // With no class above 0 everything is the escape's own value.
    EXPECT_EQ(EncodeSide({7, 9, 200}, 2), (Bytes{0x02}));
}

TEST(CodecCoders, FlippedBitsInSideStreamsDecodeAsTheReferenceDoes) {
    // A damaged side stream sends every model on from counts the encoder
    // never had; the decoder's lanes must follow the plain models all the same.
    std::mt19937 rng(53);
    for (int maxSide : {255, 254, 34, 17}) {
        std::uniform_int_distribution<int> pick(2, maxSide);
        Bytes s(1500);
        for (auto& x : s)
            x = static_cast<uint8_t>(rng() % 3 == 0 ? pick(rng)
                                                    : std::min(maxSide, 2 + static_cast<int>(rng() % 5)));
        const Bytes stream = EncodeSide(s, static_cast<uint8_t>(maxSide));
        for (size_t bit = 5; bit < stream.size() * 8; bit += stream.size() * 8 / 40 + 1) {
            Bytes damaged = stream;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const size_t n = s.size() + 500;
            const Bytes side = DecodeSide(damaged, n, static_cast<uint8_t>(maxSide));
            const std::vector<int> ref = RefSideDecode(damaged, n, maxSide);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(side[i], std::min(ref[i], maxSide)) << maxSide << " bit " << bit << " symbol " << i;
            }
        }
    }
}

TEST(CodecCoders, FlippedBitsDecodeAsTheReferenceDoes) {
    std::mt19937 rng(37);
    const Bytes symbols = RandomSymbols(rng, 3000, 70, 20);
    const Bytes stream = EncodeMain(symbols);
    for (size_t bit = 0; bit < stream.size() * 8; bit += 3) {
        Bytes damaged = stream;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(DecodeMain(damaged, symbols.size()), RefMainDecode(damaged, symbols.size())) << bit;
    }
}

}  // namespace
