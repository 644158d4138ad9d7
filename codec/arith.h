// The arithmetic coding engine (Witten, Neal and Cleary, 16-bit code values,
// bits packed least significant first, always ending with one final byte),
// writing at and reading from streamPos / streamEnd.
#pragma once
#include <cstdint>
// (declarations owned by the coder implementation)
