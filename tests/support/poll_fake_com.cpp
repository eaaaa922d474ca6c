#include "support/poll_fake_com.h"

#include "base/event_log.h"
#include "line/line_frames.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellix::test {

std::string PollEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool PollWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---------------------------------------------------------------- TPollFakeCom

void TPollFakeCom::ScriptTake(int ecrNo, int result, const std::string& block) {
    std::lock_guard<std::mutex> lk(M);
    Takes[ecrNo].push_back({result, block});
}

void TPollFakeCom::SetTakeDefault(int ecrNo, int result, const std::string& block) {
    std::lock_guard<std::mutex> lk(M);
    TakeDefaults[ecrNo] = {result, block};
}

void TPollFakeCom::ScriptGet(int result, const std::string& block) {
    std::lock_guard<std::mutex> lk(M);
    Gets.push_back({result, block});
}

void TPollFakeCom::ScriptSend(int result) {
    std::lock_guard<std::mutex> lk(M);
    Sends.push_back(result);
}

void TPollFakeCom::ThrowOnTake(int ecrNo, const std::string& message) {
    std::lock_guard<std::mutex> lk(M);
    TakeThrows[ecrNo] = message;
}

void TPollFakeCom::ThrowOnClose(const std::string& message) {
    std::lock_guard<std::mutex> lk(M);
    CloseThrow = message;
}

void TPollFakeCom::SetTakeDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lk(M);
    TakeDelay = delay;
}

void TPollFakeCom::HoldAtTake(int n) {
    std::lock_guard<std::mutex> lk(M);
    HoldAt = n;
}

void TPollFakeCom::Unhold() {
    std::lock_guard<std::mutex> lk(M);
    HoldAt = 0;
    ++Releases;      // a new HoldAtTake right after this does not keep the held call
    Holding = false; // at once, so that a later Held() means a new hold
    Cv.notify_all();
}

bool TPollFakeCom::Held() const {
    std::lock_guard<std::mutex> lk(M);
    return Holding;
}

std::vector<std::string> TPollFakeCom::Calls() const {
    std::lock_guard<std::mutex> lk(M);
    return CallLog;
}

int TPollFakeCom::TakeCount() const {
    std::lock_guard<std::mutex> lk(M);
    return Takes_;
}

int TPollFakeCom::CountOf(const std::string& call) const {
    std::lock_guard<std::mutex> lk(M);
    int n = 0;
    for (const auto& c : CallLog)
        n += c == call ? 1 : 0;
    return n;
}

void TPollFakeCom::ClearCalls() {
    std::lock_guard<std::mutex> lk(M);
    CallLog.clear();
}

void TPollFakeCom::Record(std::string call) {
    std::lock_guard<std::mutex> lk(M);
    CallLog.push_back(std::move(call));
}

void TPollFakeCom::OpenPort() { Record("OpenPort"); }

void TPollFakeCom::ClosePort() {
    Record("ClosePort");
    std::string message;
    {
        std::lock_guard<std::mutex> lk(M);
        message = CloseThrow;
    }
    if (!message.empty())
        throw ECommError(message);
}

void TPollFakeCom::StartNoise() { Record("StartNoise"); }
void TPollFakeCom::StopNoise() { Record("StopNoise"); }
void TPollFakeCom::FreeEcr() { Record("FreeEcr"); }

int TPollFakeCom::TakeEcr(int ecrNo, std::string& buffer, int maxLen) {
    std::unique_lock<std::mutex> lk(M);
    CallLog.push_back("TakeEcr " + std::to_string(ecrNo));
    ++Takes_;
    if (HoldAt > 0 && Takes_ == HoldAt) {
        Holding = true;
        const auto released = Releases;
        Cv.wait(lk, [&] { return Releases != released; });
        Holding = false;
    }
    const auto delay = TakeDelay;
    lk.unlock();
    std::this_thread::sleep_for(delay);
    lk.lock();
    if (auto t = TakeThrows.find(ecrNo); t != TakeThrows.end())
        throw ECommError(t->second);
    TResult r{crTimeOut, ""};
    if (auto q = Takes.find(ecrNo); q != Takes.end() && !q->second.empty()) {
        r = q->second.front();
        q->second.pop_front();
    } else if (auto d = TakeDefaults.find(ecrNo); d != TakeDefaults.end()) {
        r = d->second;
    }
    // What a driver would return: the block only on success, cut to maxLen.
    buffer = r.Result == crOK ? r.Block.substr(0, static_cast<std::size_t>(maxLen)) : std::string();
    return r.Result;
}

int TPollFakeCom::SendBlock(const std::string& text) {
    std::lock_guard<std::mutex> lk(M);
    CallLog.push_back("SendBlock " + PollEscape(text));
    int r = crOK;
    if (!Sends.empty()) {
        r = Sends.front();
        Sends.pop_front();
    }
    return r;
}

int TPollFakeCom::GetBlock(std::string& buffer, int maxLen, int timeoutMs) {
    std::lock_guard<std::mutex> lk(M);
    CallLog.push_back("GetBlock " + std::to_string(maxLen) + " " + std::to_string(timeoutMs));
    TResult r{crTimeOut, ""};
    if (!Gets.empty()) {
        r = Gets.front();
        Gets.pop_front();
    }
    // Deliberately hands back the scripted text also on failure, so that the
    // caller's own "empty unless OK" rule is what a test sees.
    buffer = r.Block.substr(0, static_cast<std::size_t>(maxLen));
    return r.Result;
}

// ---------------------------------------------------------------- TPollEvent / TPollEventLog

std::string TPollEvent::Text() const {
    std::ostringstream s;
    s << Name << '(' << EcrNo;
    if (Name == "OnlineMessage" || Name == "InlineMessage" || Name == "InlineReply")
        s << ",\"" << PollEscape(Msg) << "\"," << A;
    else if (Name == "PollError" || Name == "AnswerTimeout")
        s << ',' << A << ',' << B;
    else
        s << ',' << A;
    s << ')';
    return s.str();
}

void TPollEventLog::Attach(TPolThread& poll) {
    const auto result = [this](const char* name) {
        return [this, name](TPolThread& sender, std::uint8_t ecrNo, int res) {
            TPollEvent ev;
            ev.Name = name;
            ev.EcrNo = ecrNo;
            ev.A = res;
            Add(sender, std::move(ev));
        };
    };
    const auto message = [this](const char* name) {
        return [this, name](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int res) {
            TPollEvent ev;
            ev.Name = name;
            ev.EcrNo = ecrNo;
            ev.Msg = msg;
            ev.A = res;
            Add(sender, std::move(ev));
        };
    };
    const auto decision = [this](const char* name) {
        return [this, name](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg) {
            TPollEvent ev;
            ev.Name = name;
            ev.EcrNo = ecrNo;
            ev.Msg = msg;
            return Add(sender, std::move(ev));
        };
    };
    const auto pair = [this](const char* name) {
        return [this, name](TPolThread& sender, std::uint8_t ecrNo, int a, int b) {
            TPollEvent ev;
            ev.Name = name;
            ev.EcrNo = ecrNo;
            ev.A = a;
            ev.B = b;
            Add(sender, std::move(ev));
        };
    };
    poll.OnOnlineAnswerSent = result("OnlineAnswerSent");
    poll.OnInlineAnswerSent = result("InlineAnswerSent");
    poll.OnOnlineMessage = decision("OnlineMessage");
    poll.OnInlineMessage = decision("InlineMessage");
    poll.OnInlineReply = message("InlineReply");
    poll.OnPollError = pair("PollError");
    poll.OnAnswerTimeout = pair("AnswerTimeout");
}

void TPollEventLog::SetHook(THook hook) {
    std::lock_guard<std::mutex> lk(M);
    Hook = std::move(hook);
}

TLineDecision TPollEventLog::Add(TPolThread& sender, TPollEvent ev) {
    ev.Sender = &sender;
    ev.Thread = std::this_thread::get_id();
    ev.When = std::chrono::steady_clock::now();
    THook hook;
    {
        std::lock_guard<std::mutex> lk(M);
        Log.push_back(ev);
        hook = Hook;
    }
    return hook ? hook(sender, ev) : TLineDecision::Release();
}

std::vector<TPollEvent> TPollEventLog::Events() const {
    std::lock_guard<std::mutex> lk(M);
    return Log;
}

std::vector<std::string> TPollEventLog::Texts() const {
    std::vector<std::string> out;
    for (const auto& ev : Events())
        out.push_back(ev.Text());
    return out;
}

int TPollEventLog::Count(const std::string& name) const {
    std::lock_guard<std::mutex> lk(M);
    int n = 0;
    for (const auto& ev : Log)
        n += ev.Name == name ? 1 : 0;
    return n;
}

bool TPollEventLog::WaitCount(const std::string& name, int count, std::chrono::milliseconds timeout) const {
    return PollWaitFor([&] { return Count(name) >= count; }, timeout);
}

// ---------------------------------------------------------------- TPollTempLog

TPollTempLog::TPollTempLog() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-poll-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    Dir = pattern;
    CloseLog();
    SetLogLocation(Dir + "/polltest", "polltest.exe");
    OpenLog();
}

TPollTempLog::~TPollTempLog() {
    CloseLog();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
}

std::string TPollTempLog::Contents() const {
    std::ifstream in(Dir + "/polltest.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace pellix::test
