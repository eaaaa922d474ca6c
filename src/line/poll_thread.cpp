#include "line/poll_thread.h"

#include "base/event_log.h"
#include "base/settings_rules.h"
#include "line/line_frames.h"
#include "line/thread_priority.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace pellix {

// ---------------------------------------------------------------- TAutoResetEvent

void TAutoResetEvent::Set() {
    std::lock_guard<std::mutex> lk(M);
    Signalled = true;
    Cv.notify_one();
}

void TAutoResetEvent::Reset() {
    std::lock_guard<std::mutex> lk(M);
    Signalled = false;
}

bool TAutoResetEvent::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lk(M);
    const auto ready = [this] { return Signalled || Interrupted; };
    if (timeoutMs < 0)
        Cv.wait(lk, ready);
    else
        Cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    if (!Signalled)
        return false;
    Signalled = false;
    return true;
}

void TAutoResetEvent::Interrupt() {
    std::lock_guard<std::mutex> lk(M);
    Interrupted = true;
    Cv.notify_all();
}

// ---------------------------------------------------------------- TPolThread

namespace {

std::string InvalidEcrMessage(std::int32_t ecrNo) {
    return std::to_string(ecrNo) + "is NOT valid ECR logical number !";
}

} // namespace

TPolThread::TPolThread() {
    SetCodeTable(CodeTables(1));
    ClearEcrs();
}

TPolThread::~TPolThread() {
    EventsDetached.store(true);
    Terminated.store(true);
    {
        // Taking the lock orders the flag before a park that is about to
        // begin: the thread either sees Terminated or is already waiting.
        std::lock_guard<std::mutex> lk(ListLock);
        ParkCv.notify_all();
    }
    // An OnLine wait in progress can only run out: replies reach the thread
    // through the main thread, which is here, and the events are detached.
    // It ends now rather than after up to 6000 ms; an answer already given
    // is still sent (Interrupt ends only waits that find no answer).
    AnswerEvent.Interrupt();
    if (Com)
        Com->CancelWaits(true);
    if (Thread.joinable())
        Thread.join();
    if (Com) {
        Com->CancelWaits(false); // the last release frame still goes out
        try {
            Com->ClosePort();
        } catch (const std::exception& e) {
            // A destructor cannot pass the failure on: it is logged.
            LogException("TPolThread.Destroy", e);
        } catch (...) {
            LogException("TPolThread.Destroy", std::runtime_error("unknown exception"));
        }
    }
}

void TPolThread::Resume() {
    if (Started)
        return;
    Started = true;
    Running_.store(true);
    try {
        Thread = std::thread(&TPolThread::Execute, this);
    } catch (...) {
        Running_.store(false);
        throw;
    }
}

// ---------------------------------------------------------------- the ECR list

void TPolThread::AddEcr(std::int32_t ecrNo) {
    std::string invalid;
    bool full = false;
    {
        std::lock_guard<std::mutex> lk(ListLock);
        if (!ValidEcr(ecrNo)) {
            invalid = InvalidEcrMessage(ecrNo);
        } else if (EcrCount >= static_cast<std::int32_t>(List.size())) {
            full = true;
        } else {
            // List[0..EcrCount-1] holds positions 1..EcrCount.
            std::int32_t i = 0;
            while (i < EcrCount && List[i] < ecrNo)
                ++i;
            if (i == EcrCount || List[i] != ecrNo) {
                for (std::int32_t j = EcrCount; j > i; --j)
                    List[j] = List[j - 1];
                List[i] = ecrNo;
                ++EcrCount;
            }
        }
        if (EcrCount > 0)
            ParkCv.notify_all();
    }
    if (!invalid.empty())
        throw std::invalid_argument(invalid);
    if (full)
        throw std::length_error("Too many ECRs !");
}

void TPolThread::RemoveEcr(std::int32_t ecrNo) {
    if (!ValidEcr(ecrNo))
        throw std::invalid_argument(InvalidEcrMessage(ecrNo));
    std::lock_guard<std::mutex> lk(ListLock);
    for (std::int32_t i = 0; i < EcrCount; ++i) {
        if (List[i] == ecrNo) {
            for (std::int32_t j = i; j + 1 < EcrCount; ++j)
                List[j] = List[j + 1];
            List[EcrCount - 1] = 0;
            --EcrCount;
            return;
        }
    }
}

void TPolThread::ClearEcrs() {
    std::lock_guard<std::mutex> lk(ListLock);
    PollPos = 0;
    EcrCount = 0;
    List.fill(0);
}

std::int32_t TPolThread::NextEcr() {
    std::lock_guard<std::mutex> lk(ListLock);
    if (EcrCount <= 0)
        return -1;
    ++PollPos;
    if (PollPos > EcrCount)
        PollPos = 1;
    return List[PollPos - 1];
}

std::vector<std::int32_t> TPolThread::EcrList() const {
    std::lock_guard<std::mutex> lk(ListLock);
    return std::vector<std::int32_t>(List.begin(), List.begin() + EcrCount);
}

// ---------------------------------------------------------------- answers and conversion

void TPolThread::SetCodeTable(const TCodeTable& table) {
    std::lock_guard<std::mutex> lk(TableLock);
    CodeTable = table;
}

std::string TPolThread::ToPc(const std::string& text) const {
    std::lock_guard<std::mutex> lk(TableLock);
    return EcrToPc(text.substr(0, MaxText), CodeTable);
}

std::string TPolThread::ToEcr(const std::string& text) const {
    std::lock_guard<std::mutex> lk(TableLock);
    return PcToEcr(text.substr(0, MaxText), CodeTable);
}

void TPolThread::SetOnlineAnswer(const std::string& text) {
    std::string answer = ToEcr(text);
    {
        std::lock_guard<std::mutex> lk(AnswerLock);
        OnlineAnswer = std::move(answer);
    }
    AnswerEvent.Set();
}

void TPolThread::CancelAnswer() {
    Cancelled.store(true);
    AnswerEvent.Set();
}

void TPolThread::StartNoise() {
    if (Com)
        Com->StartNoise();
}

void TPolThread::StopNoise() {
    if (Com)
        Com->StopNoise();
}

// ---------------------------------------------------------------- the poll loop

void TPolThread::Park() {
    std::unique_lock<std::mutex> lk(ListLock);
    // AddEcr notifies under the same lock after changing EcrCount, and the
    // destructor sets Terminated before notifying under it, so a wake-up that
    // comes before this wait is seen by the predicate.
    ParkCv.wait(lk, [this] { return Terminated.load() || EcrCount > 0; });
}

bool TPolThread::MaySelect(std::uint8_t ecrNo) {
    return EventsDetached.load() || !OnBeforeSelect || OnBeforeSelect(*this, ecrNo);
}

void TPolThread::WaitHeld() {
    std::unique_lock<std::mutex> lk(ListLock);
    ParkCv.wait_for(lk, std::chrono::milliseconds(HeldWaitMs), [this] { return Terminated.load(); });
}

void TPolThread::Execute() {
    ApplyLineThreadPriority();
    try {
        if (!Com)
            throw std::runtime_error("Communication object not assigned !");
        Com->FreeEcr();
        int lastResult = crNoResult;
        std::int32_t current = -1;
        std::string block;
        for (;;) {
            if (lastResult == crOK) {
                Com->FreeEcr();
                Com->FreeEcr();
            }
            const std::int32_t previous = current;
            current = NextEcr();
            if (current < 1) {
                if (!Terminated.load())
                    Park();
                lastResult = crNoResult;
                current = -1;
            } else if (!MaySelect(static_cast<std::uint8_t>(current))) {
                WaitHeld();
                lastResult = crNoResult;
            } else {
                if (current < previous && lastResult != crOK)
                    Com->FreeEcr(); // a new pass starts after a failed poll
                block.clear();
                lastResult = Com->TakeEcr(current, block, static_cast<int>(MaxText));
                const auto ecrNo = static_cast<std::uint8_t>(current);
                if (lastResult != crOK)
                    Fire(OnPollError, ecrNo, lastResult, 0);
                else
                    HandleMessage(ecrNo, block);
            }
            if (Terminated.load())
                break;
        }
    } catch (const std::exception& e) {
        LogException("TPolThread.Execute", e);
    } catch (...) {
        LogException("TPolThread.Execute", std::runtime_error("unknown exception"));
    }
    Running_.store(false);
}

void TPolThread::HandleMessage(std::uint8_t ecrNo, const std::string& block) {
    const std::string msg = ToPc(block);
    AnswerEvent.Reset();
    Cancelled.store(false);
    if (msg.size() > MaxInlineLength)
        OnlineExchange(ecrNo, msg);
    else
        InlineExchange(ecrNo, msg);
}

void TPolThread::InlineExchange(std::uint8_t ecrNo, const std::string& msg) {
    const TLineDecision decision = Decide(OnInlineMessage, ecrNo, msg);
    if (decision.Kind != TLineDecision::ldAnswer)
        return;
    const int r = Com->SendBlock(ToEcr(decision.Text));
    if (r != crOK)
        WriteLog("InLine SndErr: " + ComResultText(r), 0);
    Fire(OnInlineAnswerSent, ecrNo, r);
    if (r != crOK)
        return;
    std::string reply;
    const int r2 = Com->GetBlock(reply, static_cast<int>(MaxText), InlineReplyTimeoutMs);
    if (r2 != crOK)
        WriteLog("InLine RcvErr: " + ComResultText(r2), 0);
    reply = r2 == crOK ? ToPc(reply) : std::string();
    Fire(OnInlineReply, ecrNo, reply, r2);
}

void TPolThread::OnlineExchange(std::uint8_t ecrNo, const std::string& msg) {
    const TLineDecision decision = Decide(OnOnlineMessage, ecrNo, msg);
    std::string answer;
    switch (decision.Kind) {
    case TLineDecision::ldRelease:
        return;
    case TLineDecision::ldAnswer:
        answer = ToEcr(decision.Text);
        break;
    case TLineDecision::ldAwaitReply:
        if (Cancelled.load())
            return;
        if (!AnswerEvent.Wait(OnlineAnswerWait)) {
            // Also the end of a wait cut short by the destructor; the events
            // are detached by then, so nothing is reported.
            Fire(OnAnswerTimeout, ecrNo, 0, 0);
            return;
        }
        if (Cancelled.load())
            return;
        {
            std::lock_guard<std::mutex> lk(AnswerLock);
            answer = OnlineAnswer;
        }
        break;
    }
    const int r = Com->SendBlock(answer);
    if (r != crOK)
        WriteLog("OnLine SndErr: " + ComResultText(r), 0);
    AnswerEvent.Reset();
    Fire(OnOnlineAnswerSent, ecrNo, r);
}

} // namespace pellix
