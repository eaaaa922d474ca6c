// Millisecond ticks: a 32-bit counter that wraps, from the monotonic clock.
// The line driver, its idle-pattern thread and the poll thread read time
// only through TickCount, so a test can run them on a clock of its own.
#pragma once

#include <cstdint>

namespace pellix {

std::uint32_t TickCount();
// Lets ms ticks pass (a plain sleep on the monotonic clock).
void SleepTicks(std::uint32_t ms);

// A clock of its own for tests: Now gives the tick, Sleep lets ticks pass
// (a virtual clock advances itself). nullptr: the monotonic clock. Set it
// before the threads that read it start, reset it after they ended.
struct TTickSource {
    std::uint32_t (*Now)();
    void (*Sleep)(std::uint32_t ms);
};
void SetTickSource(const TTickSource* source);

// Time elapsed from ref to now modulo 2^32; a difference above 2^31 means ref
// lies ahead of now and counts as 0.
constexpr std::uint32_t TicksElapsed(std::uint32_t ref, std::uint32_t now) {
    const std::uint32_t d = now - ref;
    return d > 0x80000000u ? 0 : d;
}

} // namespace pellix
