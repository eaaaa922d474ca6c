// The fuzzers' millisecond tick: a virtual clock that only moves when a fake
// says so (a read that found no byte uses up its time-out at once), installed
// as the line's tick source before any fuzz input runs.
#include "fuzz_support.h"
#include "line/ticks.h"

#include <atomic>

namespace pellix {

namespace {
std::atomic<std::uint32_t> VirtualNow{1000};

std::uint32_t VirtualTick() { return VirtualNow.load(); }
void VirtualSleep(std::uint32_t ms) { VirtualNow.fetch_add(ms); }

const TTickSource VirtualClock{&VirtualTick, &VirtualSleep};

struct TInstallVirtualClock {
    TInstallVirtualClock() { SetTickSource(&VirtualClock); }
} InstallVirtualClock;
} // namespace

namespace fuzz {
void AdvanceTicks(std::uint32_t ms) { VirtualNow.fetch_add(ms); }
} // namespace fuzz

} // namespace pellix
