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

struct MainModel {
    uint32_t counts[16][3] = {};  // room for 16 contexts, 14 used
    uint32_t history = 0;         // 9 * s3 + 3 * s2 + s1
    bool zeroRun = true;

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
    inline Table Current() const {
        Table t;
        t.context = kContextOf[history];
        const uint32_t* c = counts[t.context];
        const uint32_t f0 = c[0] + 1, f1 = c[1] + 1, f2 = c[2] + 1;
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

    inline void Update(const Table& t, uint32_t x) {
        uint32_t* c = counts[t.context];
        if (t.context == 0 && x == 0 && !zeroRun) {
            // Fourth zero after a non-zero symbol: start the run mode with a
            // halved context 0 and a head start for symbol 0.
            c[0] = c[0] / 2 + 3;
            c[1] /= 2;
            c[2] /= 2;
            zeroRun = true;
        } else {
            if (x != 0) zeroRun = false;
            const uint32_t limit = zeroRun ? kZeroRunLimit : kLimitOf[t.context];
            if (t.total > limit) {
                c[0] /= 2;
                c[1] /= 2;
                c[2] /= 2;
            }
            c[x] += 2;
        }
        history = (history % 9) * 3 + x;
    }
};

// Decodes one symbol: the interval is found by comparing the coder's scaled
// value with products of the range (no division), then coder and model step.
QVT_STEP uint32_t DecodeMainSymbol(MainModel& model, arith::Decoder& coder) {
    const MainModel::Table t = model.Current();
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
    model.Update(t, x);
    return x;
}
