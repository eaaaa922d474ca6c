// Millisecond ticks: a 32-bit counter that wraps, from the monotonic clock.
#pragma once

#include <cstdint>

namespace pellix {

std::uint32_t TickCount();

// Time elapsed from ref to now modulo 2^32; a difference above 2^31 means ref
// lies ahead of now and counts as 0.
constexpr std::uint32_t TicksElapsed(std::uint32_t ref, std::uint32_t now) {
    const std::uint32_t d = now - ref;
    return d > 0x80000000u ? 0 : d;
}

} // namespace pellix
