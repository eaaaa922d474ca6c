#include "line/repeat_log.h"

#include "base/event_log.h"
#include "line/ticks.h"

namespace pellix {

void TRepeatLog::WriteSummary(const std::string& text, const TEntry& entry, std::uint32_t now) {
    WriteLog(text + " (" + std::to_string(entry.Count) + " more times in " +
                 std::to_string(TicksElapsed(entry.Since, now) / 1000) + " s)",
             0);
}

void TRepeatLog::Write(const std::string& text) {
    const std::uint32_t now = TickCount();
    std::lock_guard<std::mutex> lk(M);
    auto [it, first] = Seen.try_emplace(text, TEntry{now, 0});
    if (first) {
        WriteLog(text, 0);
        return;
    }
    ++it->second.Count;
    if (TicksElapsed(it->second.Since, now) >= SummaryEveryMs) {
        WriteSummary(text, it->second, now);
        it->second = TEntry{now, 0};
    }
}

void TRepeatLog::Flush() {
    const std::uint32_t now = TickCount();
    std::lock_guard<std::mutex> lk(M);
    for (const auto& [text, entry] : Seen)
        if (entry.Count > 0)
            WriteSummary(text, entry, now);
    Seen.clear();
}

void TRepeatLog::WriteDue() {
    const std::uint32_t now = TickCount();
    std::lock_guard<std::mutex> lk(M);
    for (auto it = Seen.begin(); it != Seen.end();) {
        if (TicksElapsed(it->second.Since, now) < SummaryEveryMs) {
            ++it;
        } else if (it->second.Count > 0) {
            WriteSummary(it->first, it->second, now);
            it->second = TEntry{now, 0};
            ++it;
        } else {
            it = Seen.erase(it);
        }
    }
}

} // namespace pellix
