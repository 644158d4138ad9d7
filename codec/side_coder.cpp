// Side-stream coder: every side rank 2..maxSideSymbol is coded as a length
// class (roughly its highest bit) with one adaptive model, then for classes
// above 0 as an offset inside the class with one adaptive model per class.
// Small models adapt fast and keep the decoder's linear search short.
#include "codec/side_coder.h"

#include "codec/arith.h"
#include "codec/codec_state.h"

namespace {

constexpr int kMaxClasses = 8;          // classes 0..7 for maxSideSymbol 255
constexpr uint32_t kModelRoom = 256;    // symbols a model can hold
constexpr uint32_t kClassThreshold = 256;
constexpr uint32_t kOffsetThresholdCap = 16384;

// Frequencies are kept in non-increasing order of index, so the frequent
// symbols sit at the low indices, which own the top of the range. cum[k] is
// the sum of freq[k+1..m]; index k owns [cum[k], cum[k-1]).
struct AdaptiveModel {
    uint32_t m;
    uint32_t threshold;
    uint16_t symbolAt[kModelRoom + 1];
    uint16_t indexOf[kModelRoom];
    uint32_t freq[kModelRoom + 1];
    uint32_t cum[kModelRoom + 1];

    void Init(uint32_t symbols, uint32_t rescaleAt)
    {
        m = symbols;
        threshold = rescaleAt;
        for (uint32_t j = 0; j < m; ++j) {
            symbolAt[j + 1] = static_cast<uint16_t>(j);
            indexOf[j] = static_cast<uint16_t>(j + 1);
            freq[j + 1] = 1;
        }
        for (uint32_t k = 0; k <= m; ++k) cum[k] = m - k;
    }

    // Halving rounds up, so every symbol keeps a non-empty interval and the
    // order of the frequencies is kept.
    void RescaleIfFull()
    {
        if (cum[0] < threshold) return;
        uint32_t sum = 0;
        cum[m] = 0;
        for (uint32_t k = m; k >= 1; --k) {
            freq[k] = (freq[k] + 1) / 2;
            sum += freq[k];
            cum[k - 1] = sum;
        }
    }

    inline void Swap(uint32_t a, uint32_t b)
    {
        const uint16_t sa = symbolAt[a], sb = symbolAt[b];
        symbolAt[a] = sb;
        symbolAt[b] = sa;
        indexOf[sa] = static_cast<uint16_t>(b);
        indexOf[sb] = static_cast<uint16_t>(a);
    }

    // First index of the run of equal frequencies that ends at i.
    inline uint32_t RunStart(uint32_t i, uint32_t f) const
    {
        uint32_t k = i;
        while (k > 1 && freq[k - 1] == f) --k;
        return k;
    }

    void UpdateByOne(uint32_t i)
    {
        const uint32_t k = RunStart(i, freq[i]);
        if (k < i) Swap(k, i);
        ++freq[k];
        for (uint32_t t = 0; t < k; ++t) ++cum[t];
    }

    // A gain of 2 may carry the symbol past a run of f + 1 as well.
    void UpdateByTwo(uint32_t i)
    {
        const uint32_t f = freq[i];
        const uint32_t k = RunStart(i, f);
        if (k < i) Swap(k, i);
        const uint32_t j = RunStart(k, f + 1);
        if (j < k) Swap(j, k);
        ++freq[j];
        ++freq[k];
        for (uint32_t t = j; t < k; ++t) ++cum[t];
        for (uint32_t t = 0; t < j; ++t) cum[t] += 2;
    }

    inline void Encode(arith::Encoder& coder, uint32_t symbol) const
    {
        const uint32_t i = indexOf[symbol];
        coder.Encode(cum[i], cum[i - 1], cum[0]);
    }

    // Returns the index of the decoded symbol.
    inline uint32_t Decode(arith::Decoder& coder) const
    {
        const uint32_t target = coder.Target(cum[0]);
        uint32_t i = 1;
        while (i < m && cum[i] > target) ++i;  // cum[m] = 0 ends it in any case
        coder.Consume(cum[i], cum[i - 1], cum[0]);
        return i;
    }
};

AdaptiveModel classModel;
AdaptiveModel offsetModels[kMaxClasses];  // entry 0 unused: class 0 has no offset

struct Layout {
    uint32_t lastClass;                  // D
    uint32_t offsets[kMaxClasses];       // offsets of each class 1..D
    uint32_t maxSymbol;                  // M
};

// Sizes and resets every model for M = maxSideSymbol. Any byte value is
// accepted: a damaged M only gives different (still bounded) models.
Layout BuildModels()
{
    Layout layout{};
    layout.maxSymbol = maxSideSymbol;
    int remaining = static_cast<int>(layout.maxSymbol) - 1;
    uint32_t d = 1;
    while (remaining > 0) {
        const int full = 1 << d;
        if (remaining >= full) {
            layout.offsets[d] = static_cast<uint32_t>(full);
            layout.lastClass = d;
            remaining -= full;
            ++d;
        } else {
            // Too few left for a class of their own: fold them into the last one.
            if (d > 1) layout.offsets[d - 1] += static_cast<uint32_t>(remaining);
            remaining = 0;
        }
    }
    classModel.Init(layout.lastClass + 1, kClassThreshold);
    for (uint32_t c = 1; c <= layout.lastClass; ++c) {
        const uint32_t cap = 128 * layout.offsets[c];
        offsetModels[c].Init(layout.offsets[c], cap < kOffsetThresholdCap ? cap : kOffsetThresholdCap);
    }
    return layout;
}

inline uint32_t HighBit(uint32_t v)  // v >= 1
{
    return 31u - static_cast<uint32_t>(__builtin_clz(v));
}

}  // namespace

uint32_t SideEncode(uint32_t count, const uint8_t* symbols)
{
    const Layout layout = BuildModels();
    arith::Encoder coder(streamPos);
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t b = symbols[n];
        uint32_t d = 0;
        uint32_t offset = 0;
        if (b > 2 && layout.lastClass > 0) {
            d = HighBit(b - 1);
            if (d > layout.lastClass) d = layout.lastClass;
            offset = b - 1 - (1u << d);
            // Only a symbol above maxSideSymbol could miss its class; the
            // split never produces one, but it must not index past the model.
            if (offset >= layout.offsets[d]) offset = layout.offsets[d] - 1;
        }
        const uint32_t ci = classModel.indexOf[d];
        classModel.Encode(coder, d);
        classModel.RescaleIfFull();
        classModel.UpdateByTwo(ci);
        if (d == 0) continue;
        AdaptiveModel& om = offsetModels[d];
        const uint32_t oi = om.indexOf[offset];
        om.Encode(coder, offset);
        om.RescaleIfFull();
        om.UpdateByOne(oi);
    }
    return coder.Finish();
}

void SideDecode(uint32_t count, uint8_t* out)
{
    const Layout layout = BuildModels();
    arith::Decoder coder(streamPos, streamEnd);
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t ci = classModel.Decode(coder);
        const uint32_t d = classModel.symbolAt[ci];
        classModel.RescaleIfFull();
        classModel.UpdateByTwo(ci);
        if (d == 0) {
            out[n] = 2;
            continue;
        }
        AdaptiveModel& om = offsetModels[d];
        const uint32_t oi = om.Decode(coder);
        const uint32_t offset = om.symbolAt[oi];
        om.RescaleIfFull();
        om.UpdateByOne(oi);
        // The reserved offset past maxSideSymbol only comes from a damaged
        // stream; keep the output inside 2..maxSideSymbol all the same.
        const uint32_t b = offset + (1u << d) + 1;
        out[n] = static_cast<uint8_t>(b <= layout.maxSymbol ? b : layout.maxSymbol);
    }
}
