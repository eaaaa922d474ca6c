// TPolThread: the only user of the ECR line. It visits the registered ECRs in
// ascending order, selects each with TakeEcr, and reports every step through
// seven events, called in its own thread. Handlers answer through
// SetInlineAnswer / SetOnlineAnswer / CancelAnswer.
#pragma once

#include "line/code_tables.h"
#include "line/com_object.h"
#include "line/poll_control.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pellix {

class TPolThread;

// Sender, EcrNo, Res (a line result code).
using TEcrResultEvent = std::function<void(TPolThread& sender, std::uint8_t ecrNo, int res)>;
// Sender, EcrNo, Msg (PC's code, at most 255 bytes), Res.
using TEcrMessageEvent = std::function<void(TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int res)>;
// Sender, EcrNo, two values.
using TEcrPairEvent = std::function<void(TPolThread& sender, std::uint8_t ecrNo, int a, int b)>;

// An auto-reset signal: Set wakes one Wait (or the next one), then resets.
class TAutoResetEvent {
public:
    void Set();
    void Reset();
    // true when set within timeoutMs (and resets it).
    bool Wait(int timeoutMs);

private:
    std::mutex M;
    std::condition_variable Cv;
    bool Signalled = false;
};

class TPolThread : public TPollControl {
public:
    TPolThread(); // created suspended: list empty, code table 1, no driver, no events
    ~TPolThread() override; // detaches events, ends the thread, closes Com (does not free it)
    TPolThread(const TPolThread&) = delete;
    TPolThread& operator=(const TPolThread&) = delete;

    // Starts the thread; Com and the events must be set before.
    void Resume();

    void AddEcr(std::int32_t ecrNo) override;
    void RemoveEcr(std::int32_t ecrNo) override;
    void ClearEcrs();
    std::int32_t NextEcr();
    // Snapshot of the list in ascending order (for tests and the status view).
    std::vector<std::int32_t> EcrList() const;

    void SetCodeTable(const TCodeTable& table);
    void SetInlineAnswer(const std::string& text) override;
    void SetOnlineAnswer(const std::string& text) override;
    void CancelAnswer() override;
    void StartNoise() override;
    void StopNoise() override;

    // Set before Resume; never changed while the thread runs.
    TBasicCommunicationObject* Com = nullptr;
    TEcrResultEvent OnOnlineAnswerSent;
    TEcrResultEvent OnInlineAnswerSent;
    TEcrMessageEvent OnOnlineMessage;
    TEcrMessageEvent OnInlineMessage;
    TEcrMessageEvent OnInlineReply;
    TEcrPairEvent OnPollError;
    TEcrPairEvent OnAnswerTimeout;

    // true while the thread body runs (false before Resume and after it ended,
    // also when an exception ended it).
    bool Running() const { return Running_.load(); }

private:
    // The implementation may reorganise the private part freely.
    void Execute();
    TCodeTable CodeTable{};
    mutable std::mutex ListLock;
    std::int32_t PollPos = 0;
    std::int32_t EcrCount = 0;
    std::array<std::int32_t, 99> List{};
    std::condition_variable ParkCv;
    bool WakeRequested = false;
    std::atomic<bool> Terminated{false};
    std::atomic<bool> EventsDetached{false};
    std::atomic<bool> Running_{false};
    std::atomic<bool> AnswerReady{false};
    std::atomic<bool> Cancelled{false};
    TAutoResetEvent AnswerEvent;
    std::string InlineAnswer;
    std::string OnlineAnswer;
    std::thread Thread;
};

} // namespace pellix
