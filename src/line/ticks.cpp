#include "line/ticks.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace pellix {

namespace {

std::atomic<const TTickSource*> Source{nullptr};

} // namespace

std::uint32_t TickCount() {
    if (const TTickSource* source = Source.load())
        return source->Now();
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepTicks(std::uint32_t ms) {
    if (const TTickSource* source = Source.load())
        source->Sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetTickSource(const TTickSource* source) { Source.store(source); }

} // namespace pellix
