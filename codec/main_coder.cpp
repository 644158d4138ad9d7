// Main-stream coder: an order-3 context model over the symbols 0, 1 and 2 of
// the split rank array, driving the arithmetic engine. Encoder and decoder
// share the model step by step; only the engine calls differ.
#include "codec/main_coder.h"

#include "codec/arith.h"
#include "codec/main_model.h"

// The model starts afresh for every block, so it lives on the stack of the
// call: 200 bytes, nothing a context needs to keep.
uint32_t MainEncode(CodecContext& ctx, uint32_t n, const uint8_t* symbols) {
    MainModel model;
    arith::Encoder coder(ctx.streamPos);
    for (uint32_t i = 0; i < n; ++i) {
        // Anything above 2 cannot come from the split; code it as the escape
        // rather than index outside the model.
        const uint32_t x = symbols[i] <= 2 ? symbols[i] : 2;
        const MainModel::Table t = model.Current();
        const uint32_t fMid = t.fMid, fBot = t.fBot;
        if (x == t.order[0]) {
            coder.EncodeTop(fMid + fBot, t.total);
        } else if (x == t.order[1]) {
            coder.Encode(fBot, fMid + fBot, t.total);
        } else {
            coder.EncodeBottom(fBot, t.total);
        }
        model.Update(t, x);
    }
    return coder.Finish();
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
