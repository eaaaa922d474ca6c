#include "line/line_stats.h"

#include <chrono>
#include <ctime>

namespace pellix {

std::int64_t TLineStats::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void TLineStats::CountGood(int ecr) {
    if (ecr < 1 || ecr > MaxEcr)
        return;
    Counters[ecr].Good.fetch_add(1, std::memory_order_relaxed);
    Counters[ecr].LastGoodMs.store(NowMs(), std::memory_order_relaxed);
}

void TLineStats::SetUp() {
    std::lock_guard<std::mutex> lk(StateLock);
    if (Up_)
        return;
    Up_ = true;
    SinceMs_ = NowMs();
    Reason_.clear();
}

void TLineStats::SetDown(const std::string& reason) {
    std::lock_guard<std::mutex> lk(StateLock);
    if (!Up_ && Reason_ == reason)
        return;
    if (Up_ || SinceMs_ == 0)
        SinceMs_ = NowMs();
    Up_ = false;
    Reason_ = reason;
}

TEcrLineCounts TLineStats::Ecr(int ecr) const {
    TEcrLineCounts c;
    if (ecr < 1 || ecr > MaxEcr)
        return c;
    const TCounters& s = Counters[ecr];
    c.Polls = s.Polls.load(std::memory_order_relaxed);
    c.Good = s.Good.load(std::memory_order_relaxed);
    c.NoAnswer = s.NoAnswer.load(std::memory_order_relaxed);
    c.NaksReceived = s.NaksReceived.load(std::memory_order_relaxed);
    c.BadCrcs = s.BadCrcs.load(std::memory_order_relaxed);
    c.Resends = s.Resends.load(std::memory_order_relaxed);
    c.LastGoodMs = s.LastGoodMs.load(std::memory_order_relaxed);
    return c;
}

TLineState TLineStats::Line() const {
    TLineState s;
    {
        std::lock_guard<std::mutex> lk(StateLock);
        s.Up = Up_;
        s.SinceMs = SinceMs_;
        s.Reason = Reason_;
    }
    s.FailedOpens = FailedOpens.load(std::memory_order_relaxed);
    return s;
}

void TLineStats::Reset() {
    for (TCounters& c : Counters) {
        for (auto field : {&TCounters::Polls, &TCounters::Good, &TCounters::NoAnswer, &TCounters::NaksReceived,
                           &TCounters::BadCrcs, &TCounters::Resends})
            (c.*field).store(0);
        c.LastGoodMs.store(0);
    }
    FailedOpens.store(0);
    std::lock_guard<std::mutex> lk(StateLock);
    Up_ = false;
    SinceMs_ = 0;
    Reason_ = "not started";
}

std::string FormatWallClockMs(std::int64_t ms) {
    if (ms == 0)
        return "never";
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string FormatEcrLineCounts(const TEcrLineCounts& c) {
    return std::to_string(c.Polls) + " polls, " + std::to_string(c.Good) + " answered, " + std::to_string(c.NoAnswer) +
           " no answer, " + std::to_string(c.NaksReceived) + " NAKs received, " + std::to_string(c.BadCrcs) +
           " bad CRCs, " + std::to_string(c.Resends) + " resends, last answer " + FormatWallClockMs(c.LastGoodMs);
}

} // namespace pellix
