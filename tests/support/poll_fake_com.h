// Test helpers for the poll thread: a scripted line driver that records every
// call, a recorder for the poll thread's seven events, and small waiting and
// event-log helpers.
#pragma once

#include "line/com_object.h"
#include "line/poll_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix::test {

// Printable ASCII as it is, every other byte as \xHH.
std::string PollEscape(const std::string& text);

// Polls pred every few ms until it holds or timeout passes; returns pred().
bool PollWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A line driver with scripted results. Every call is recorded as a text:
// "FreeEcr", "TakeEcr 3", "SendBlock <escaped text>", "GetBlock <maxLen> <timeout>",
// "OpenPort", "ClosePort", "StartNoise", "StopNoise".
class TPollFakeCom : public TBasicCommunicationObject {
public:
    struct TResult {
        int Result;
        std::string Block;
    };

    // TakeEcr of ecrNo returns the scripted results in order, then its default
    // (SetTakeDefault), else {crTimeOut, ""}.
    void ScriptTake(int ecrNo, int result, const std::string& block = "");
    void SetTakeDefault(int ecrNo, int result, const std::string& block = "");
    // GetBlock and SendBlock results in order; then {crTimeOut, ""} and crOK.
    void ScriptGet(int result, const std::string& block = "");
    void ScriptSend(int result);
    // TakeEcr of ecrNo throws ECommError(message).
    void ThrowOnTake(int ecrNo, const std::string& message);
    void ThrowOnClose(const std::string& message);
    // Each TakeEcr sleeps this long first (the line's time; keeps a polling
    // thread from spinning). 2 ms by default.
    void SetTakeDelay(std::chrono::milliseconds delay);

    // The n-th TakeEcr call (counting from 1, all ECRs) is recorded and then
    // blocks until Unhold; 0 holds nothing.
    void HoldAtTake(int n);
    void Unhold();
    bool Held() const;

    std::vector<std::string> Calls() const;
    int TakeCount() const;
    int CountOf(const std::string& call) const;
    void ClearCalls();

    void OpenPort() override;
    void ClosePort() override;
    void StartNoise() override;
    void StopNoise() override;
    int TakeEcr(int ecrNo, std::string& buffer, int maxLen) override;
    void FreeEcr() override;
    int SendBlock(const std::string& text) override;
    int GetBlock(std::string& buffer, int maxLen, int timeoutMs) override;

private:
    void Record(std::string call);

    mutable std::mutex M;
    std::condition_variable Cv;
    std::vector<std::string> CallLog;
    std::map<int, std::deque<TResult>> Takes;
    std::map<int, TResult> TakeDefaults;
    std::map<int, std::string> TakeThrows;
    std::deque<TResult> Gets;
    std::deque<int> Sends;
    std::string CloseThrow;
    std::chrono::milliseconds TakeDelay{2};
    int Takes_ = 0;
    int HoldAt = 0;
    std::uint64_t Releases = 0;
    bool Holding = false;
};

// One call of a poll thread event.
struct TPollEvent {
    std::string Name; // "OnlineAnswerSent", "InlineAnswerSent", "OnlineMessage",
                      // "InlineMessage", "InlineReply", "PollError", "AnswerTimeout"
    int EcrNo = 0;
    std::string Msg; // message events only
    int A = 0;       // Res
    int B = 0;       // second value of the pair events
    TPolThread* Sender = nullptr;
    std::thread::id Thread;
    std::chrono::steady_clock::time_point When;

    // "InlineMessage(3,\"ABC\",0)", "PollError(3,3,0)", "InlineAnswerSent(3,0)".
    std::string Text() const;
};

// Records the events of one poll thread; Hook runs after each record, in the
// poll thread; what it returns is the decision of a message event (a release
// when no hook is set).
class TPollEventLog {
public:
    using THook = std::function<TLineDecision(TPolThread&, const TPollEvent&)>;

    // Assigns all seven events of poll (before Resume).
    void Attach(TPolThread& poll);
    void SetHook(THook hook);

    std::vector<TPollEvent> Events() const;
    std::vector<std::string> Texts() const;
    int Count(const std::string& name) const;
    bool WaitCount(const std::string& name, int count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TLineDecision Add(TPolThread& sender, TPollEvent ev);

    mutable std::mutex M;
    std::vector<TPollEvent> Log;
    THook Hook;
};

// Points the event log at a fresh temporary directory and opens it; closes it
// and removes the directory at the end.
class TPollTempLog {
public:
    TPollTempLog();
    ~TPollTempLog();
    TPollTempLog(const TPollTempLog&) = delete;
    TPollTempLog& operator=(const TPollTempLog&) = delete;
    std::string Contents() const;

private:
    std::string Dir;
};

} // namespace pellix::test
