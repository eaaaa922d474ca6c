#include "line/line_stats.h"

#include "base/event_log.h"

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
    TCounters& c = Counters[ecr];
    c.Good.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = NowMs();
    c.LastGoodMs.store(now, std::memory_order_relaxed);
    const std::uint32_t missed = c.Misses.exchange(0);
    if (c.Silent.exchange(false)) {
        const std::int64_t silentMs = now - c.FirstMissMs.load();
        WriteLog("ECR " + std::to_string(ecr) + " answers again after " + std::to_string((silentMs + 500) / 1000) +
                 " s silent (" + std::to_string(missed) + " polls unanswered).");
        Tell({TLineEvent::EcrBack, ecr,
              "ECR answers again after " + std::to_string((silentMs + 500) / 1000) + " s silent (" +
                  std::to_string(missed) + " polls unanswered)",
              silentMs});
    }
}

void TLineStats::CountNoAnswer(int ecr) {
    if (ecr < 1 || ecr > MaxEcr)
        return;
    TCounters& c = Counters[ecr];
    c.NoAnswer.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t missed = c.Misses.fetch_add(1) + 1;
    if (missed == 1)
        c.FirstMissMs.store(NowMs());
    if (missed >= SilentAfter && !c.Silent.exchange(true)) {
        const std::int64_t last = c.LastGoodMs.load();
        WriteLog("ECR " + std::to_string(ecr) + " is silent: " + std::to_string(missed) +
                 " polls in a row without an answer (last answer " +
                 (last == 0 ? std::string("never") : FormatWallClockMs(last)) +
                 "); its clients get nothing from it until it answers again. Check that it is on and on the line.");
        Tell({TLineEvent::EcrSilent, ecr, "ECR silent: " + std::to_string(missed) + " polls in a row without an answer",
              0});
    }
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
        c.Misses.store(0);
        c.FirstMissMs.store(0);
        c.Silent.store(false);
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
