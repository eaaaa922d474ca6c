// TLineStats: what the line has done, per ECR and as a whole, for the status
// window and `pellix status`. The driver counts from the poll thread with
// relaxed atomic increments (no lock on the line's path); readers take a
// snapshot whose fields are each exact, though not all of one instant.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace pellix {

// One ECR's counters as a snapshot.
struct TEcrLineCounts {
    std::uint64_t Polls = 0;        // select frames sent to it
    std::uint64_t Good = 0;         // selects answered with a CRC-valid block
    std::uint64_t NoAnswer = 0;     // selects without a valid block in time
    std::uint64_t NaksReceived = 0; // NAKs it sent for our blocks
    std::uint64_t BadCrcs = 0;      // blocks from it with a wrong CRC
    std::uint64_t Resends = 0;      // our blocks sent again after its NAK
    std::int64_t LastGoodMs = 0;    // wall clock (ms since the epoch) of the last good answer; 0 never
};

// The line as a whole as a snapshot.
struct TLineState {
    bool Up = false;
    std::int64_t SinceMs = 0; // wall clock of the last change between up and down; 0 never
    std::string Reason;       // why it is down (empty while up)
    std::uint64_t FailedOpens = 0;
};

// A change the log tells once: the line lost or back, an ECR silent or
// answering again (the event journal records each).
struct TLineEvent {
    enum TKind : std::uint8_t { LineLost, LineBack, EcrSilent, EcrBack };
    TKind Kind = LineLost;
    int Ecr = 0;            // EcrSilent, EcrBack
    std::string Reason;     // what the log line says, in short
    std::int64_t ForMs = 0; // LineBack, EcrBack: how long it was down or silent
};

class TLineStats {
public:
    static constexpr int MaxEcr = 99;
    static constexpr std::uint32_t SilentAfter = 3;

    // Counting (the poll thread). An ECR outside 1..99 is not counted.
    void CountPoll(int ecr) { Add(ecr, &TCounters::Polls); }
    void CountGood(int ecr);
    // An ECR that leaves SilentAfter polls in a row unanswered is logged as
    // silent, once, and once when it answers again.
    void CountNoAnswer(int ecr);
    void CountNakReceived(int ecr) { Add(ecr, &TCounters::NaksReceived); }
    void CountBadCrc(int ecr) { Add(ecr, &TCounters::BadCrcs); }
    void CountResend(int ecr) { Add(ecr, &TCounters::Resends); }
    void CountFailedOpen() { FailedOpens.fetch_add(1, std::memory_order_relaxed); }
    // Line state changes (rare: open, close, loss, return).
    void SetUp();
    void SetDown(const std::string& reason);
    // The driver's loss and return of the line, as its log says them once.
    void LineLost(const std::string& reason) { Tell({TLineEvent::LineLost, 0, reason, 0}); }
    void LineBack(std::int64_t downMs, const std::string& reason) { Tell({TLineEvent::LineBack, 0, reason, downMs}); }

    // Told of each TLineEvent on the thread it happens on (the poll thread,
    // with no lock of the request table held). Set before the line starts.
    std::function<void(const TLineEvent&)> OnEvent;

    TEcrLineCounts Ecr(int ecr) const;
    TLineState Line() const;
    // Every counter to zero, the line down "not started" (a new start).
    void Reset();

    // The wall clock in ms since the epoch (what LastGoodMs and SinceMs hold).
    static std::int64_t NowMs();

private:
    void Tell(const TLineEvent& event) const {
        if (OnEvent)
            OnEvent(event);
    }
    struct TCounters {
        std::atomic<std::uint64_t> Polls{0}, Good{0}, NoAnswer{0}, NaksReceived{0}, BadCrcs{0}, Resends{0};
        std::atomic<std::int64_t> LastGoodMs{0};
        // Polls unanswered in a row; the time of the first of them.
        std::atomic<std::uint32_t> Misses{0};
        std::atomic<std::int64_t> FirstMissMs{0};
        std::atomic<bool> Silent{false};
    };
    void Add(int ecr, std::atomic<std::uint64_t> TCounters::*field) {
        if (ecr >= 1 && ecr <= MaxEcr)
            (Counters[ecr].*field).fetch_add(1, std::memory_order_relaxed);
    }

    std::array<TCounters, MaxEcr + 1> Counters{};
    std::atomic<std::uint64_t> FailedOpens{0};
    mutable std::mutex StateLock; // guards the line state below (changes are rare)
    bool Up_ = false;
    std::int64_t SinceMs_ = 0;
    std::string Reason_ = "not started";
};

// "12 polls, 10 answered, 2 no answer, 0 NAKs received, 1 bad CRC, 0 resends,
// last answer 19:42:07" (the tooltip of an ECR's row).
std::string FormatEcrLineCounts(const TEcrLineCounts& c);
// "2026-12-16 19:42:07" in local time; "never" for 0.
std::string FormatWallClockMs(std::int64_t ms);

} // namespace pellix
