// TPolThread: the only user of the ECR line. It visits the registered ECRs in
// ascending order, selects each with TakeEcr, and reports every step through
// seven events, called in its own thread. The message events return what to
// do with the ECR (TLineDecision), which the thread then carries out; a
// client's reply for an ECR kept waiting comes through SetOnlineAnswer.
#pragma once

#include "base/code_tables.h"
#include "line/com_object.h"
#include "line/line_decision.h"
#include "line/poll_control.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix {

class TPolThread;

// Sender, EcrNo, Res (a line result code).
using TEcrResultEvent = std::function<void(TPolThread& sender, std::uint8_t ecrNo, int res)>;
// Sender, EcrNo, Msg (PC's code, at most 255 bytes): what to do with the ECR.
using TEcrDecisionEvent = std::function<TLineDecision(TPolThread& sender, std::uint8_t ecrNo, const std::string& msg)>;
// Sender, EcrNo, Msg (PC's code, at most 255 bytes), Res.
using TEcrMessageEvent = std::function<void(TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int res)>;
// Sender, EcrNo: may the ECR be selected now?
using TEcrGateEvent = std::function<bool(TPolThread& sender, std::uint8_t ecrNo)>;
// Sender, EcrNo, two values.
using TEcrPairEvent = std::function<void(TPolThread& sender, std::uint8_t ecrNo, int a, int b)>;

// An auto-reset signal: Set wakes one Wait (or the next one), then resets.
class TAutoResetEvent {
public:
    void Set();
    void Reset();
    // true when set within timeoutMs (and resets it); a negative timeout waits
    // without limit. After Interrupt, a Wait that finds the signal not set
    // returns false at once.
    bool Wait(int timeoutMs);
    // Ends every current and later Wait that finds the signal not set (used
    // when the owner shuts down). Not undone by Reset.
    void Interrupt();

private:
    std::mutex M;
    std::condition_variable Cv;
    bool Signalled = false;
    bool Interrupted = false;
};

class TPolThread : public TPollControl {
public:
    // Answers (decided or handed to SetOnlineAnswer) are cut to this length.
    static constexpr std::size_t MaxText = 255;
    // OnLine answer wait and InLine reply window, in ms.
    static constexpr int OnlineAnswerWaitMs = 6000;
    static constexpr int InlineReplyTimeoutMs = 8000;
    // Messages up to this length are InLine, longer ones OnLine.
    static constexpr std::size_t MaxInlineLength = 7;

    TPolThread(); // created suspended: list empty, code table 1, no driver, no events
    // Detaches the events, asks the thread to end, wakes it when it is parked
    // or waiting for an OnLine answer, cuts the driver's waits short (so the
    // thread ends within a second whatever the line does), joins it, then
    // closes Com (when set;
    // a failure of ClosePort is logged, not thrown). Never frees Com.
    ~TPolThread() override;
    TPolThread(const TPolThread&) = delete;
    TPolThread& operator=(const TPolThread&) = delete;

    // Starts the thread; Com and the events must be set before. A second call
    // does nothing.
    void Resume();

    // Inserts ecrNo in ascending order (a listed number changes nothing).
    // Throws std::invalid_argument "<n>is NOT valid ECR logical number !" for
    // a number outside 1..99, std::length_error "Too many ECRs !" when 99 are
    // listed. In every case a parked thread is woken when the list is not empty.
    void AddEcr(std::int32_t ecrNo) override;
    // Removes ecrNo (an unlisted number changes nothing); same range error.
    void RemoveEcr(std::int32_t ecrNo) override;
    void ClearEcrs();
    // The next ECR in turn, cyclically; -1 for an empty list.
    std::int32_t NextEcr();
    // Snapshot of the list in ascending order (for tests and the status view).
    std::vector<std::int32_t> EcrList() const;

    void SetCodeTable(const TCodeTable& table);
    void SetOnlineAnswer(const std::string& text) override;
    void CancelAnswer() override;
    void StartNoise() override;
    void StopNoise() override;

    // Set before Resume; never changed while the thread runs.
    TBasicCommunicationObject* Com = nullptr;
    // How long an OnLine message waits for its answer (tests shorten it).
    int OnlineAnswerWait = OnlineAnswerWaitMs;
    // An ECR's message: InLine (at most MaxInlineLength bytes) or OnLine.
    // Unassigned, or detached: the ECR is released. InLine: an ldAnswer is
    // sent, then (when the send worked) the ECR's reply is read; ldAwaitReply
    // counts as a release. OnLine: an ldAnswer is sent at once; ldAwaitReply
    // waits OnlineAnswerWait for SetOnlineAnswer (CancelAnswer ends the wait
    // without an answer; running out fires OnAnswerTimeout).
    TEcrDecisionEvent OnOnlineMessage;
    TEcrDecisionEvent OnInlineMessage;
    // After each answer sent (Res of the send); the InLine reply (Res of the
    // read) follows only a send that worked.
    TEcrResultEvent OnOnlineAnswerSent;
    TEcrResultEvent OnInlineAnswerSent;
    TEcrMessageEvent OnInlineReply;
    TEcrPairEvent OnPollError;
    TEcrPairEvent OnAnswerTimeout;
    // Asked before each select; false: the ECR is not selected now (its
    // message stays in the ECR), and the thread waits HeldWaitMs (or until
    // it is asked to end) before it goes on with the next one. Unassigned:
    // every ECR is selected.
    TEcrGateEvent OnBeforeSelect;
    static constexpr int HeldWaitMs = 200;

    // true while the thread body runs (false before Resume and after it ended,
    // also when an exception ended it).
    bool Running() const { return Running_.load(); }

private:
    void Execute();
    void Park();
    bool MaySelect(std::uint8_t ecrNo);
    void WaitHeld();
    void HandleMessage(std::uint8_t ecrNo, const std::string& block);
    void InlineExchange(std::uint8_t ecrNo, const std::string& msg);
    void OnlineExchange(std::uint8_t ecrNo, const std::string& msg);
    std::string ToPc(const std::string& text) const;
    std::string ToEcr(const std::string& text) const;

    // Calls an event unless it is unassigned or the events were detached.
    template <class TEvent, class... TArgs>
    void Fire(const TEvent& event, TArgs... args) {
        if (!EventsDetached.load() && event)
            event(*this, args...);
    }
    // The decision of a message event; a release when it is unassigned or
    // the events were detached.
    TLineDecision Decide(const TEcrDecisionEvent& event, std::uint8_t ecrNo, const std::string& msg) {
        if (EventsDetached.load() || !event)
            return TLineDecision::Release();
        return event(*this, ecrNo, msg);
    }

    mutable std::mutex TableLock; // guards CodeTable
    TCodeTable CodeTable{};

    mutable std::mutex ListLock; // guards PollPos, EcrCount, List; ParkCv waits on it
    std::int32_t PollPos = 0;
    std::int32_t EcrCount = 0;
    std::array<std::int32_t, 99> List{};
    std::condition_variable ParkCv;

    std::atomic<bool> Terminated{false};
    std::atomic<bool> EventsDetached{false};
    std::atomic<bool> Running_{false};
    bool Started = false;

    std::atomic<bool> Cancelled{false};
    TAutoResetEvent AnswerEvent;
    mutable std::mutex AnswerLock; // guards OnlineAnswer
    std::string OnlineAnswer;

    std::thread Thread;
};

} // namespace pellix
