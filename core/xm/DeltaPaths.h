// The ways 8-bit delta decoding can run, each callable on its own so that
// tests and benchmarks run every one on the same data. DecodeDelta8
// (ModSampleU.h) takes the fastest the processor has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class tDeltaPath : uint8_t {
    Plain,  // a running sum, one byte a step
    Sse2,   // 16 bytes a step (x86-64 builds)
    Ssse3,  // 32 bytes a step, one byte shuffle per block (x86-64 processors with SSSE3)
};

// The paths this build can run on this processor, slowest first.
std::vector<tDeltaPath> DeltaPaths();

// DecodeDelta8 by the given path; a path DeltaPaths() does not list runs
// the plain loop.
void DecodeDelta8By(tDeltaPath path, const uint8_t* from, uint8_t* to, size_t count);
