// The state of one running server: the settings record, the store that keeps
// it on disk, and what the document and line counters (ecr/counters) know of
// the file. The program makes one and hands it to the request table (and so
// to the request and ECR handlers), the controller and the windows; a test
// makes its own. Nothing here is process-wide.
#pragma once

#include "base/settings_record.h"
#include "base/settings_store.h"
#include "line/repeat_log.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace pellix {

// The counters' own bookkeeping (ecr/counters reads and writes it; the poll
// thread, and a stop on another thread after it ended).
struct TNumberBook {
    // The counter value last reported as exhausted; NoneReported after a
    // number was handed out. Each exhausted value is reported once.
    static constexpr std::int64_t NoneReported = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> ReportedExhausted{NoneReported};

    // Numbers were taken that the settings file does not cover yet.
    std::atomic<bool> SaveDue{false};
    std::atomic<std::uint64_t> Saves{0};

    // What the file holds since the last save that worked.
    struct TDurable {
        bool Known = false;
        std::int32_t NextDocNo = 0; // as written: numbers below it may be out
        std::array<std::uint32_t, MaxEcrNo + 1> DocNo{};
        std::array<std::uint16_t, MaxEcrNo + 1> LineMark{};
    };
    std::mutex DurableLock; // orders Durable with a stop on another thread
    TDurable Durable;

    std::atomic<bool> Failing{false};
    std::uint32_t FailedAt = 0;
    std::uint64_t FailedSaves = 0;
    TRepeatLog FailureLog;
};

class TServerState {
public:
    TServerState() = default;
    TServerState(const TServerState&) = delete;
    TServerState& operator=(const TServerState&) = delete;

    // The record, holding the built-in defaults until a store loads it.
    TServerSettings Settings;
    TNumberBook Numbers;

    // The store that saves Settings; nullptr when none (SaveSettings then
    // does nothing and returns false). The store must outlive its use here:
    // whoever sets it sets nullptr before the store goes.
    void SetStore(TCodeStru* store) { Store_.store(store); }
    TCodeStru* Store() const { return Store_.load(); }
    // Saves Settings through the store (TCodeStru::Save).
    bool SaveSettings(bool quiet = false) const;
    // LastSaveFault of the store ("" without one).
    std::string SaveFault() const;

private:
    std::atomic<TCodeStru*> Store_{nullptr};
};

} // namespace pellix
