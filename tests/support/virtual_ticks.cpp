#include "support/virtual_ticks.h"

#include "line/ticks.h"

namespace pellix::test {

std::atomic<std::uint32_t> VirtualNow{0};

void VirtualSleep(std::uint32_t ms) { VirtualNow.fetch_add(ms); }

namespace {

std::uint32_t VirtualTicks() { return VirtualNow.load(); }
const TTickSource VirtualClock{VirtualTicks, VirtualSleep};

} // namespace

TVirtualTime::TVirtualTime(std::uint32_t start) {
    VirtualNow.store(start);
    SetTickSource(&VirtualClock);
}

TVirtualTime::~TVirtualTime() { SetTickSource(nullptr); }

} // namespace pellix::test
