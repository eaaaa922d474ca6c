// A virtual clock for the line's tick source (line/ticks.h): time stands
// still until a test or a SleepTicks of the code under test moves it on, so
// time-outs run at once and a busy machine cannot stretch them.
#pragma once

#include <atomic>
#include <cstdint>

namespace pellix::test {

extern std::atomic<std::uint32_t> VirtualNow;
// Lets ms virtual ticks pass at once (the tick source's Sleep).
void VirtualSleep(std::uint32_t ms);

// Installs the virtual clock for its lifetime, from start on; by default
// near the wrap of the 32-bit tick so that every deadline crosses it.
struct TVirtualTime {
    explicit TVirtualTime(std::uint32_t start = 0xFFFF0000u);
    ~TVirtualTime();
    TVirtualTime(const TVirtualTime&) = delete;
    TVirtualTime& operator=(const TVirtualTime&) = delete;
};

} // namespace pellix::test
