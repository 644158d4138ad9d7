// The main stream's model (see main_coder.cpp), in a header so that the
// decoder's fused loop can step it beside the side stream's.
#pragma once
#include <cstdint>

#include "codec/arith.h"

// The per-symbol steps are called once per symbol from loops that do much
// else; the compiler's size limits would otherwise leave them as calls.
#if defined(__GNUC__)
#define QVT_STEP inline __attribute__((always_inline))
#else
#define QVT_STEP inline
#endif

// Context number by 9 * s3 + 3 * s2 + s1 (s1 the previous symbol). Histories
// that behave alike share a context, so 27 histories need only 14 tables.
inline constexpr uint8_t kContextOf[27] = {
    0, 1,  7,  2, 3,  8, 4, 10, 9,   // s3 = 0
    2, 12, 11, 2, 3,  8, 5, 5,  9,   // s3 = 1
    4, 7,  8,  4, 10, 9, 6, 6,  13,  // s3 = 2
};

// Rescale limit of each context's total; small limits adapt fast where the
// statistics drift, the zero-run mode lets long runs of 0 grow to 8192.
inline constexpr uint32_t kLimitOf[16] = {
    256, 96, 128, 128, 144, 144, 144, 144, 144, 144, 144, 128, 128, 256, 256, 256,
};
inline constexpr uint32_t kZeroRunLimit = 8192;

// 3 * (history % 9): the next history less its newest symbol.
inline constexpr uint8_t kHistoryBase[27] = {
    0, 3, 6, 9, 12, 15, 18, 21, 24, 0, 3, 6, 9, 12, 15, 18, 21, 24, 0, 3, 6, 9, 12, 15, 18, 21, 24,
};

// Counts of one context packed as c0 | c1 << 16 | c2 << 32: one 8-byte load
// and store per symbol, where three separate counts would have the next
// symbol's wide load wait on a narrow store it cannot be forwarded from.
// Every count stays below 2^14.
constexpr uint64_t kHalveMask = 0x00007FFF7FFF7FFFu;

// The model's state: history + 27 * zeroRun. The run mode only ever holds
// with history 0, so state 27 is the run of zeros.
constexpr uint32_t kStates = 54;
constexpr uint32_t kRunState = 27;

// What follows x in a state, so that a step is one table entry, not the
// mode's tests: the gain in x's lane, the rescale limit (0 as the run mode
// starts: it starts with a halving), the next state and its context.
struct StateStep {
    uint64_t gain = 0;   // 2 (3 as the run mode starts) in x's lane
    uint16_t limit = 0;  // halve first when the total is above this
    uint8_t next = 0;
    uint8_t nextContext = 0;
};

struct StepTable {
    uint8_t context[kStates];
    StateStep step[kStates][4];  // [state][x], x = 0..2

    constexpr StepTable() : context(), step() {
        for (uint32_t s = 0; s < kStates; ++s) context[s] = kContextOf[s % 27];
        for (uint32_t s = 0; s < kStates; ++s) {
            const uint32_t history = s % 27;
            const uint32_t zeroRun = s / 27;
            const uint32_t k = kContextOf[history];
            for (uint32_t x = 0; x < 3; ++x) {
                // Fourth zero after a non-zero symbol: the run mode starts with a
                // halved context 0 and a head start (3 instead of 2) for symbol 0.
                const uint32_t isZero = x == 0 ? 1u : 0u;
                const uint32_t first = k == 0 ? 1u : 0u;
                const uint32_t enter = isZero & first & (zeroRun ^ 1u);
                const uint32_t run = isZero & (zeroRun | first);
                const uint32_t next = kHistoryBase[history] + x + 27 * run;
                step[s][x].gain = static_cast<uint64_t>(2 + enter) << (16 * x);
                step[s][x].limit = static_cast<uint16_t>(enter != 0 ? 0
                                                         : run != 0 ? kZeroRunLimit
                                                                    : kLimitOf[k]);
                step[s][x].next = static_cast<uint8_t>(next);
                step[s][x].nextContext = context[next];
            }
        }
    }
};

inline constexpr StepTable kSteps{};

struct MainModel {
    uint64_t counts[16] = {};  // room for 16 contexts, 14 used
    uint32_t state = kRunState;
    uint32_t context = 0;  // kSteps.context[state]

    // The cumulative table of the current context, ordered so that the most
    // frequent symbol owns the top of the range: order[0] top .. order[2] bottom.
    struct Table {
        uint32_t context;
        uint32_t total;
        uint32_t fMid;  // frequency of order[1]
        uint32_t fBot;  // frequency of order[2]
        uint8_t order[3];
    };

    // Each arm names its middle and bottom frequencies directly, so they
    // stay in registers instead of being picked from an array by index.
    static inline Table Sorted(uint32_t context, uint64_t packed) {
        Table t;
        t.context = context;
        const uint32_t f0 = static_cast<uint32_t>(packed & 0xFFFFu) + 1;
        const uint32_t f1 = static_cast<uint32_t>((packed >> 16) & 0xFFFFu) + 1;
        const uint32_t f2 = static_cast<uint32_t>(packed >> 32) + 1;
        t.total = f0 + f1 + f2;
        if (f0 >= f1) {
            if (f1 >= f2) {
                t.order[0] = 0;
                t.order[1] = 1;
                t.order[2] = 2;
                t.fMid = f1;
                t.fBot = f2;
            } else if (f2 >= f0) {
                t.order[0] = 2;
                t.order[1] = 0;
                t.order[2] = 1;
                t.fMid = f0;
                t.fBot = f1;
            } else {
                t.order[0] = 0;
                t.order[1] = 2;
                t.order[2] = 1;
                t.fMid = f2;
                t.fBot = f1;
            }
        } else if (f0 >= f2) {
            t.order[0] = 1;
            t.order[1] = 0;
            t.order[2] = 2;
            t.fMid = f0;
            t.fBot = f2;
        } else if (f1 >= f2) {
            t.order[0] = 1;
            t.order[1] = 2;
            t.order[2] = 0;
            t.fMid = f2;
            t.fBot = f0;
        } else {
            t.order[0] = 2;
            t.order[1] = 1;
            t.order[2] = 0;
            t.fMid = f1;
            t.fBot = f0;
        }
        return t;
    }

    inline Table Current() const { return Sorted(context, counts[context]); }

    // The step after x in the context of t, on state the caller may keep in
    // registers: one table entry, whose context comes with the state rather
    // than by a second load after it.
    static inline void Step(uint64_t* counts, uint32_t& state, uint32_t& context, const Table& t,
                            uint32_t x) {
        const StateStep& e = kSteps.step[state][x];
        uint64_t c = counts[t.context];
        // Rare, and a mask would lengthen the chain from one count to the next.
        if (t.total > e.limit) c = (c >> 1) & kHalveMask;
        counts[t.context] = c + e.gain;
        state = e.next;
        context = e.nextContext;
    }

    inline void Update(const Table& t, uint32_t x) { Step(counts, state, context, t, x); }
};

// Decodes one symbol: the interval is found by comparing the coder's scaled
// value with products of the range (no division), then coder and model step.
QVT_STEP uint32_t DecodeMainSymbol(uint64_t* counts, uint32_t& state, uint32_t& context,
                                   arith::Decoder& coder) {
    const MainModel::Table t = MainModel::Sorted(context, counts[context]);
    const uint32_t fMid = t.fMid, fBot = t.fBot;
    const uint32_t scaled = coder.Scaled(t.total);
    const uint32_t range = coder.Range();
    uint32_t x;
    if (scaled > (fMid + fBot) * range) {
        x = t.order[0];
        coder.ConsumeTop(fMid + fBot, t.total);
    } else if (scaled > fBot * range) {
        x = t.order[1];
        coder.Consume(fBot, fMid + fBot, t.total);
    } else {
        x = t.order[2];
        coder.ConsumeBottom(fBot, t.total);
    }
    MainModel::Step(counts, state, context, t, x);
    return x;
}

QVT_STEP uint32_t DecodeMainSymbol(MainModel& model, arith::Decoder& coder) {
    return DecodeMainSymbol(model.counts, model.state, model.context, coder);
}

// A run of zeros in the run state: while context 0 ranks 0 first and no
// rescale is due, each symbol is a test of the top interval and, if it
// holds, a narrowing and a gain of 2 for symbol 0; the rest of the table
// stays as it is. Decodes up to most such
// zeros and returns how many, leaving coder and model as that many
// DecodeMainSymbol calls would; the symbol that ends the run is left to
// DecodeMainSymbol. Most of a text block's symbols come here.
QVT_STEP uint32_t DecodeZeroRun(uint64_t* counts, uint32_t state, arith::Decoder& coder, uint32_t most) {
    if (state != kRunState) return 0;
    const uint64_t c = counts[0];
    const uint32_t f0 = static_cast<uint32_t>(c & 0xFFFFu) + 1;
    const uint32_t f1 = static_cast<uint32_t>((c >> 16) & 0xFFFFu) + 1;
    const uint32_t f2 = static_cast<uint32_t>(c >> 32) + 1;
    // f0 above both: symbol 0 owns the top however the other two tie.
    if (f0 <= f1 || f0 <= f2) return 0;
    const uint32_t below = f1 + f2;
    uint32_t total = f0 + below;
    uint32_t count = 0;
    while (count < most && total <= kZeroRunLimit && coder.Scaled(total) > below * coder.Range()) {
        coder.ConsumeTop(below, total);
        total += 2;
        ++count;
    }
    counts[0] = c + 2 * static_cast<uint64_t>(count);
    return count;
}
