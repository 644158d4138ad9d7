// Main-stream coder: an order-3 context model over the symbols 0, 1 and 2 of
// the split rank array, driving the arithmetic engine. Encoder and decoder
// share the model step by step; only the engine calls differ.
#include "codec/main_coder.h"

#include "codec/arith.h"
#include "codec/main_model.h"

namespace {

// The encoder's view of MainModel. It knows each symbol before coding it,
// so it needs no order table and no branch on the symbol: the interval of x
// is the sum of the frequencies ranked below it, picked from the three
// packed counts by a lane mask, and the model's step is MainModel's table
// entry per (state, x).

struct EncoderTables {
    // Lanes (16 bits each) of the symbols ranked below x, by
    // f0 >= f1 | f1 >= f2 << 1 | f2 + (f0 >= f1) > f0 << 2, and x. The third
    // test is MainModel::Sorted's f2 >= f0 where f0 >= f1 and its
    // !(f0 >= f2) elsewhere.
    uint64_t below[8][4];

    constexpr EncoderTables() : below() {
        for (uint32_t combo = 0; combo < 8; ++combo) {
            const bool a = (combo & 1) != 0, b = (combo & 2) != 0, c = (combo & 4) != 0;
            // MainModel::Sorted's decision tree: order[0] top .. order[2] bottom.
            uint32_t o0 = 0, o1 = 0, o2 = 0;
            if (a) {
                if (b) {
                    o0 = 0, o1 = 1, o2 = 2;
                } else if (c) {
                    o0 = 2, o1 = 0, o2 = 1;
                } else {
                    o0 = 0, o1 = 2, o2 = 1;
                }
            } else if (!c) {
                o0 = 1, o1 = 0, o2 = 2;
            } else if (b) {
                o0 = 1, o1 = 2, o2 = 0;
            } else {
                o0 = 2, o1 = 1, o2 = 0;
            }
            const uint64_t lane[3] = {0xFFFFu, uint64_t{0xFFFFu} << 16, uint64_t{0xFFFFu} << 32};
            below[combo][o0] = lane[o1] | lane[o2];
            below[combo][o1] = lane[o2];
            below[combo][o2] = 0;
        }
    }
};

inline constexpr EncoderTables kTables{};

constexpr uint64_t kLaneOnes = 0x0000000100010001u;

// The model starts afresh for every block, so it lives on the stack of the
// call: 128 bytes, nothing a context needs to keep. With kZeroRuns, zeros in
// the run state, while symbol 0 ranks first and no rescale is due, take a
// path of their own: a 0 there is the top interval above the other two
// counts and a gain of 2 for it, the state unchanged, the steps below
// without their tables.
template <bool kZeroRuns>
uint32_t EncodeSymbols(uint8_t* out, uint32_t n, const uint8_t* symbols) {
    uint64_t counts[16] = {};
    uint32_t state = kRunState;  // as MainModel starts
    uint32_t k = kSteps.context[state];
    arith::Encoder coder(out);
    uint64_t laneOnes = kLaneOnes;
#if defined(__GNUC__)
    // One multiplication for the lane sum, not the compiler's shifts and adds.
    __asm__("" : "+r"(laneOnes));
#endif
    for (uint32_t i = 0; i < n; ++i) {
        if (kZeroRuns && state == kRunState && symbols[i] == 0) {
            const uint64_t c = counts[0];
            const uint32_t f0 = static_cast<uint32_t>(c & 0xFFFFu) + 1;
            const uint32_t f1 = static_cast<uint32_t>((c >> 16) & 0xFFFFu) + 1;
            const uint32_t f2 = static_cast<uint32_t>(c >> 32) + 1;
            if (f0 > f1 && f0 > f2) {
                const uint32_t below = f1 + f2;
                uint32_t total = f0 + below;
                const uint32_t start = i;
                while (i < n && symbols[i] == 0 && total <= kZeroRunLimit) {
                    coder.EncodeTop(below, total);
                    total += 2;
                    ++i;
                }
                counts[0] = c + 2 * static_cast<uint64_t>(i - start);
                if (i == n) break;
            }
        }
        // Anything above 2 cannot come from the split; code it as the escape
        // rather than index outside the model.
        const uint32_t x = symbols[i] <= 2 ? symbols[i] : 2;
        const uint64_t packed = counts[k];
        const uint64_t f = packed + kLaneOnes;
        const uint32_t f0 = static_cast<uint32_t>(f & 0xFFFFu);
        const uint32_t f1 = static_cast<uint32_t>((f >> 16) & 0xFFFFu);
        const uint32_t f2 = static_cast<uint32_t>(f >> 32);
        const uint32_t a = static_cast<uint32_t>(f0 >= f1);
        const uint32_t combo =
            a + 2 * static_cast<uint32_t>(f1 >= f2) + 4 * static_cast<uint32_t>(f2 + a > f0);
        const uint32_t total = f0 + f1 + f2;
        // Sum of the three 16-bit lanes (each sum stays below 2^16).
        const uint32_t lo = static_cast<uint32_t>(((f & kTables.below[combo][x]) * laneOnes) >> 32) & 0xFFFFu;
        const uint32_t hi = lo + static_cast<uint32_t>((f >> (16 * x)) & 0xFFFFu);
        coder.Encode(lo, hi, total);

        const StateStep& e = kSteps.step[state][x];
        uint64_t c = packed;
        // Rare, and a mask would lengthen the chain from one count to the next.
        if (total > e.limit) c = (c >> 1) & kHalveMask;
        counts[k] = c + e.gain;
        state = e.next;
        k = e.nextContext;
    }
    return coder.Finish();
}

}  // namespace

uint32_t MainEncode(CodecContext& ctx, uint32_t n, const uint8_t* symbols) {
    // The run path costs a test on every symbol and pays on the zeros that
    // follow three zeros (the run state's) only: blocks with few of them
    // (images, audio, compressed data) go without it.
    uint32_t runZeros = 0;
    for (uint32_t i = 3; i < n; ++i) {
        runZeros += (symbols[i] | symbols[i - 1] | symbols[i - 2] | symbols[i - 3]) == 0 ? 1 : 0;
    }
    return runZeros >= n / 8 ? EncodeSymbols<true>(ctx.streamPos, n, symbols)
                             : EncodeSymbols<false>(ctx.streamPos, n, symbols);
}

bool MainDecode(CodecContext& ctx, uint32_t n, uint8_t* out) {
    MainModel model;
    arith::Decoder coder(ctx.streamPos, ctx.streamEnd);
    for (uint32_t i = 0; i < n;) {
        const uint32_t stop = n - i > kSymbolsPerExhaustionTest ? i + kSymbolsPerExhaustionTest : n;
        for (; i < stop; ++i) out[i] = static_cast<uint8_t>(DecodeMainSymbol(model, coder));
        if (coder.Exhausted()) return false;
    }
    return true;
}
