#include "line/com_object.h"

#include "base/event_log.h"
#include "line/block_crc.h"
#include "line/thread_priority.h"
#include "line/ticks.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace pellix {

// ---------------------------------------------------------------------------
// TBasicCommunicationObject

void TBasicCommunicationObject::SetSpeed(std::uint32_t speed) {
    Speed = static_cast<std::int32_t>(speed);
    ByteTime = speed == 0 ? 0 : 100000000u / speed;
}

std::uint32_t TBasicCommunicationObject::TransmitTime(std::uint32_t count) const {
    const std::uint64_t tenthsOfMicroseconds = static_cast<std::uint64_t>(count) * ByteTime;
    return static_cast<std::uint32_t>((tenthsOfMicroseconds + 9999) / 10000);
}

// ---------------------------------------------------------------------------
// TNoiseThread: FE FE whenever the line has been quiet for more than 330 ms
// past the estimated end of the last write, checked every 100 ms.

class TNoiseThread {
public:
    explicit TNoiseThread(TSimpleComObject& com) : Com(com), Thread([this] { Execute(); }) {}

    ~TNoiseThread() {
        {
            std::lock_guard<std::mutex> lk(M);
            Terminated = true;
        }
        Cv.notify_all();
        Thread.join();
    }

    void Start() {
        std::lock_guard<std::mutex> lk(M);
        // Also withdraws a park request not yet carried out: a start right
        // after a stop (the last set released and a set taken again within
        // one cycle) must leave the pattern on, or it would stay off while
        // the line is active and ECRs wait for answers.
        StopRequested = false;
        if (Parked) {
            Parked = false;
            Cv.notify_all();
        }
    }

    void Stop() {
        std::lock_guard<std::mutex> lk(M);
        if (!Parked)
            StopRequested = true;
    }

private:
    void Execute() {
        ApplyLineThreadPriority();
        static const std::uint8_t idle[2] = {IDLE, IDLE};
        std::unique_lock<std::mutex> lk(M);
        Cv.wait(lk, [this] { return !Parked || Terminated; }); // created parked
        while (!Terminated) {
            lk.unlock();
            const std::uint64_t last = Com.LastWrite_.load();
            const auto lastTick = static_cast<std::uint32_t>(last >> 32);
            const auto lastTime = static_cast<std::uint32_t>(last);
            if (TicksElapsed(lastTick, TickCount()) > lastTime + 330) {
                const auto w = Com.WriteStamped(idle, sizeof idle);
                if (!w.Ok && !w.Lost)
                    Com.LogError("WriteFileCs error ", w.Error, "! NoiseThread");
            }
            lk.lock();
            Cv.wait_for(lk, std::chrono::milliseconds(100), [this] { return Terminated; });
            if (StopRequested && !Terminated) {
                Parked = true;
                Cv.wait(lk, [this] { return !Parked || Terminated; });
            }
        }
    }

    TSimpleComObject& Com;
    std::mutex M;
    std::condition_variable Cv;
    bool Parked = true;
    bool StopRequested = false;
    bool Terminated = false;
    std::thread Thread; // last: starts after the fields above exist
};

// ---------------------------------------------------------------------------
// TSimpleComObject

void TSimpleComObject::TFairLock::lock() {
    std::unique_lock<std::mutex> lk(M);
    const std::uint64_t ticket = NextTicket++;
    Cv.wait(lk, [&] { return Serving == ticket; });
}

void TSimpleComObject::TFairLock::unlock() {
    {
        std::lock_guard<std::mutex> lk(M);
        ++Serving;
    }
    Cv.notify_all();
}

namespace {

constexpr int BadHandle = 9; // EBADF: the error of an access without a port

std::string ErrorText(int error) { return std::generic_category().message(error) + " (" + std::to_string(error) + ")"; }

std::string Seconds(std::uint32_t ms) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string EcrName(int ecrNo) { return ecrNo >= 1 && ecrNo <= 99 ? "ECR " + std::to_string(ecrNo) : "the line"; }

// Line faults that may repeat on every poll (through Repeats: one line, then
// a count at most once a minute).
std::string BadCrcText(int ecrNo) {
    return "Block with a bad CRC from " + EcrName(ecrNo) + ": refused with NAK (line noise, or two ECRs answering)";
}
std::string EndlessBlockText(int ecrNo, std::uint32_t limitMs) {
    return EcrName(ecrNo) + " sent a block that did not end within " + std::to_string(limitMs) +
           " ms: given up (a babbling ECR?)";
}
const char* const StrayBytesText =
    "Bytes outside any block on the line, dropped (an ECR that talks when not selected, or line noise)";

} // namespace

TSimpleComObject::TSimpleComObject() : Factory(CreateSystemSerialPort) {}

TSimpleComObject::TSimpleComObject(TPortFactory factory) : Factory(std::move(factory)) {}

TSimpleComObject::~TSimpleComObject() {
    try {
        ClosePort();
    } catch (...) {
    }
}

bool TSimpleComObject::IsOpen() const { return Opened_; }

std::uint32_t TSimpleComObject::PadCount() const {
    if (SpeedIndex_ >= 0 && SpeedIndex_ < 8)
        return SpeedTable[SpeedIndex_].PadCount;
    return PadCountAt(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0);
}

void TSimpleComObject::CheckOpen() const {
    if (!Opened_)
        throw ECommError("Port not open " + PortName + "!");
}

void TSimpleComObject::StoreLastWrite(std::uint32_t tick, std::uint32_t time) {
    LastWrite_.store(static_cast<std::uint64_t>(tick) << 32 | time);
}

void TSimpleComObject::LogError(const char* text, int error, const char* where) {
    Repeats.Write(text + std::to_string(error) + where);
}

void TSimpleComObject::OpenPort() { OpenPortImpl(false); }

bool TSimpleComObject::OpenPortOrWait() { return OpenPortImpl(true); }

std::string TSimpleComObject::LossReason() const {
    std::lock_guard<TFairLock> lk(Lock);
    return Lost_.load() ? Loss.Reason : std::string();
}

bool TSimpleComObject::OpenPortImpl(bool wait) {
    if (Opened_)
        throw ECommError("Port " + PortName + " already taken!");
    const std::string device = DeviceNameForPort(PortName);
    std::unique_ptr<TSerialPort> port = Factory ? Factory() : nullptr;
    if (!port || !port->Open(device)) {
        const int error = port ? port->LastError() : BadHandle;
        const std::string reason = OpenFailureText(device, error);
        if (wait && port && IsDeviceMissing(error)) {
            // Open as a lost line: the line operations try the device again.
            if (Stats)
                Stats->CountFailedOpen();
            Opened_ = true;
            Cancel_.store(false);
            SpeedIndex_ = SpeedIndexOf(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0);
            StoreLastWrite(TickCount(), 0);
            {
                std::lock_guard<TFairLock> lk(Lock);
                MarkLostLocked(error, true);
                Loss.Reason = reason;
            }
            if (Stats)
                Stats->SetDown("line lost: " + reason);
            NoiseThread = std::make_unique<TNoiseThread>(*this);
            return false;
        }
        if (Stats) {
            Stats->CountFailedOpen();
            Stats->SetDown(reason);
        }
        throw ECommError("Unable to open port " + PortName + "! " + reason);
    }
    if (!port->Configure(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0)) {
        const int error = port->LastError();
        port->Close();
        const std::string reason = device + ": " + ErrorText(error);
        if (Stats) {
            Stats->CountFailedOpen();
            Stats->SetDown("cannot configure " + reason);
        }
        throw ECommError("Unable to configure port " + PortName + "! " + reason);
    }
    Handle = std::move(port);
    Opened_ = true;
    Lost_.store(false);
    Cancel_.store(false);
    SpeedIndex_ = SpeedIndexOf(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0);
    // Nothing has been written since the port opened: the quiet time counts
    // from now (a tick of 0 could lie "ahead" of a clock past 2^31 ms).
    StoreLastWrite(TickCount(), 0);
    NoiseThread = std::make_unique<TNoiseThread>(*this);
    if (Stats)
        Stats->SetUp();
    return true;
}

void TSimpleComObject::ClosePort() {
    if (!Opened_)
        return;
    if (!Lost_.load())
        FreeEcr();
    NoiseThread.reset(); // asks it to end, wakes it and waits for it
    std::lock_guard<TFairLock> lk(Lock);
    if (Handle)
        Handle->Close();
    Handle.reset();
    Opened_ = false;
    Lost_.store(false);
    Repeats.Flush();
    if (Stats)
        Stats->SetDown("port closed");
}

void TSimpleComObject::StartNoise() {
    if (NoiseThread)
        NoiseThread->Start();
}

void TSimpleComObject::StopNoise() {
    if (NoiseThread)
        NoiseThread->Stop();
}

// ---------------------------------------------------------------- device loss

void TSimpleComObject::MarkLostLocked(int error, bool quiet) {
    if (Lost_.load())
        return;
    if (Handle)
        Handle->Close();
    Handle.reset();
    const std::uint32_t now = TickCount();
    Loss = TLoss{};
    Loss.Since = Loss.LastSummary = now;
    Loss.Pause = ReopenFirstMs;
    Loss.NextTry = now + ReopenFirstMs;
    Loss.Reason = ErrorText(error);
    Lost_.store(true);
    if (Stats)
        Stats->SetDown("line lost: " + Loss.Reason);
    if (quiet)
        return;
    if (Stats)
        Stats->LineLost("line lost on " + DeviceNameForPort(PortName) + ": " + Loss.Reason);
    WriteLog("Line lost on " + DeviceNameForPort(PortName) + ": " + Loss.Reason +
                 "; the port is closed and opened again when the device is back",
             0);
}

bool TSimpleComObject::LineUp() {
    if (!Lost_.load())
        return true;
    std::uint32_t wait = 0;
    {
        std::lock_guard<TFairLock> lk(Lock);
        if (!Lost_.load())
            return true;
        const std::string device = DeviceNameForPort(PortName);
        const std::uint32_t now = TickCount();
        if (TicksElapsed(Loss.NextTry, now) > 0 || now == Loss.NextTry) {
            std::unique_ptr<TSerialPort> port = Factory ? Factory() : nullptr;
            const bool opened = port && port->Open(device);
            if (opened && port->Configure(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0)) {
                Handle = std::move(port);
                StoreLastWrite(now, 0);
                Lost_.store(false);
                Repeats.Flush();
                if (Stats) {
                    Stats->SetUp();
                    Stats->LineBack(TicksElapsed(Loss.Since, now), "line back on " + device + " after " +
                                                                       Seconds(TicksElapsed(Loss.Since, now)) +
                                                                       " down");
                }
                WriteLog("Line back on " + device + " after " + Seconds(TicksElapsed(Loss.Since, now)) + " down (" +
                             std::to_string(Loss.Failed) + " line accesses failed)",
                         0);
                return true;
            }
            if (port) {
                Loss.Reason = opened ? "cannot configure it: " + ErrorText(port->LastError())
                                     : OpenFailureText(device, port->LastError());
                if (opened)
                    port->Close();
            }
            if (Stats) {
                Stats->CountFailedOpen();
                Stats->SetDown("line lost: " + Loss.Reason);
            }
            Loss.Pause = std::min(Loss.Pause * 2, ReopenMaxMs);
            Loss.NextTry = now + Loss.Pause;
        }
        ++Loss.Failed;
        ++Loss.FailedSinceSummary;
        if (TicksElapsed(Loss.LastSummary, now) >= TRepeatLog::SummaryEveryMs) {
            WriteLog("Line still down on " + device + " for " + Seconds(TicksElapsed(Loss.Since, now)) + ": " +
                         std::to_string(Loss.FailedSinceSummary) + " line accesses failed in the last minute; " +
                         Loss.Reason,
                     0);
            Loss.LastSummary = now;
            Loss.FailedSinceSummary = 0;
        }
        const std::uint32_t left = Loss.NextTry - now;
        wait = left > 0x80000000u ? 0 : std::min<std::uint32_t>(left, 100);
    }
    // The caller polls in a loop: it waits here for the next attempt, in
    // steps short enough for a stop to be seen at once.
    if (!Cancel_.load())
        SleepTicks(wait);
    return false;
}

// ---------------------------------------------------------------- port access

TSimpleComObject::TWriteStamp TSimpleComObject::WriteStamped(const std::uint8_t* data, std::size_t count) {
    std::lock_guard<TFairLock> lk(Lock);
    if (!Handle) {
        const std::uint64_t last = LastWrite_.load();
        return {false, static_cast<std::uint32_t>(last >> 32), static_cast<std::uint32_t>(last), BadHandle,
                Lost_.load()};
    }
    Handle->WaitSent();
    Handle->PurgeOutput();
    const std::uint32_t tick = TickCount();
    const long written = Handle->Write(data, count);
    if (written > 0 && Tracing())
        Trace->Frame(true, Selected_.load(std::memory_order_relaxed),
                     std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(written)));
    const std::uint32_t time = TransmitTime(written > 0 ? static_cast<std::uint32_t>(written) : 0);
    StoreLastWrite(tick, time);
    const bool ok = written >= 0 && static_cast<std::size_t>(written) == count;
    const int error = ok ? 0 : Handle->LastError();
    if (!ok && IsDeviceLost(error))
        MarkLostLocked(error);
    return {ok, tick, time, error, false};
}

TSimpleComObject::TWriteStamp TSimpleComObject::WriteString(const std::string& bytes) {
    return WriteStamped(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool TSimpleComObject::WriteFileCs(const std::uint8_t* data, std::size_t count) { return WriteStamped(data, count).Ok; }

TSimpleComObject::TWriteStamp TSimpleComObject::AckNakStamped(std::uint8_t code) {
    const std::uint8_t frame[2] = {PAD, code};
    const auto w = WriteStamped(frame, sizeof frame);
    if (!w.Ok && !w.Lost)
        LogError("Write error ", w.Error, "! AckNak");
    return w;
}

void TSimpleComObject::AckNak(std::uint8_t code) { AckNakStamped(code); }

bool TSimpleComObject::ReadLocked(std::uint8_t& byte, int timeoutMs, const char* where) {
    int got, error = 0;
    {
        std::lock_guard<TFairLock> lk(Lock);
        if (!Handle)
            return false; // lost: the caller sees it and gives up
        got = Handle->ReadByte(byte, timeoutMs);
        if (got < 0)
            error = Handle->LastError();
    }
    if (got < 0)
        LogError("Read error ", error, where);
    if (got < 0 && IsDeviceLost(error)) {
        std::lock_guard<TFairLock> lk(Lock);
        MarkLostLocked(error);
    }
    return got == 1;
}

void TSimpleComObject::TraceReceived(std::string& rx) {
    if (!rx.empty() && Tracing())
        Trace->Frame(false, Selected_.load(std::memory_order_relaxed), rx);
    rx.clear();
}

// ---------------------------------------------------------------- line operations

void TSimpleComObject::FreeEcr() {
    CheckOpen();
    Selected_ = 0;
    if (!LineUp())
        return;
    const auto w = WriteString(ReleaseFrame());
    if (!w.Ok && !w.Lost)
        LogError("WriteFileCs error ", w.Error, "! FreeEcr");
}

int TSimpleComObject::TakeEcr(int ecrNo, std::string& buffer, int maxLen) {
    CheckOpen();
    if (ecrNo < 1 || ecrNo > 99)
        throw std::invalid_argument(std::to_string(ecrNo) + "is NOT valid ECR logical number !");
    buffer.clear();
    Repeats.WriteDue();
    if (!LineUp())
        return crTimeOut;
    long stale = 0;
    {
        // Whatever came in before the select frame is stale: purge, then one
        // read takes and drops what is still there within 1 ms.
        std::lock_guard<TFairLock> lk(Lock);
        if (Handle) {
            Handle->PurgeInput();
            stale = Handle->Discard(2048, 1);
            if (stale < 0 && IsDeviceLost(Handle->LastError()))
                MarkLostLocked(Handle->LastError());
        }
    }
    if (stale > 0)
        Repeats.Write(StrayBytesText);
    Selected_ = ecrNo;
    const auto w = WriteString(SelectFrame(ecrNo));
    if (!w.Ok && !w.Lost)
        LogError("Write error ", w.Error, "! TakeEcr");
    if (Lost_.load())
        return crTimeOut;
    if (Stats)
        Stats->CountPoll(ecrNo);
    const int result = GetBlock(buffer, maxLen, static_cast<int>(w.Time) + 50);
    if (Stats) {
        if (result == crOK)
            Stats->CountGood(ecrNo);
        else
            Stats->CountNoAnswer(ecrNo);
    }
    return result;
}

int TSimpleComObject::SendBlock(const std::string& text) {
    CheckOpen();
    if (!LineUp())
        return crTimeOut;
    std::string body = text + static_cast<char>(CR);
    if (body.size() > 255)
        body.resize(255);
    const std::uint16_t crc = BlockCrc(body);
    std::string frame(PadCount(), static_cast<char>(PAD));
    frame += static_cast<char>(LF);
    frame += body;
    if (frame.size() > 255)
        frame.resize(255);
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);

    int retries = 8;
    {
        std::lock_guard<TFairLock> lk(Lock);
        if (Handle)
            Handle->PurgeInput();
    }
    auto w = WriteString(frame);
    std::uint32_t ref = w.Tick, window = w.Time + 200;
    std::string rx; // what came since the last traced frame
    for (;;) {
        std::uint8_t b = 0;
        const bool got = ReadLocked(b, 10, "! SendBlock");
        // The deadline comes first: a byte read after it is not taken.
        if (TicksElapsed(ref, TickCount()) > window || !Waiting()) {
            TraceReceived(rx);
            return crTimeOut;
        }
        if (!got)
            continue;
        if (Tracing())
            rx += static_cast<char>(b);
        if (b == ACK || b == NAK)
            TraceReceived(rx);
        if (b == ACK)
            return crOK;
        if (b == NAK) {
            if (Stats)
                Stats->CountNakReceived(Selected_);
            if (retries == 0)
                return crNAK;
            --retries;
            if (Stats)
                Stats->CountResend(Selected_);
            w = WriteString(frame);
            ref = w.Tick;
            window = w.Time + 200;
        }
    }
}

int TSimpleComObject::GetBlock(std::string& buffer, int maxLen, int timeoutMs) {
    CheckOpen();
    buffer.clear();
    if (!LineUp())
        return crTimeOut;
    enum { WaitLf, Body, CrcHigh, CrcLow } state = WaitLf;
    int result = crNoResult;
    int retries = 8;
    std::uint32_t window = static_cast<std::uint32_t>(std::max(timeoutMs, 0)) + LastWriteTime();
    std::uint32_t ref = LastWriteTick();
    // However the bytes come, a block ends within its longest transmission
    // plus some slack from its first LF: a babbling peer cannot hold the line.
    const std::uint32_t blockLimit = TransmitTime(MaxBlockBytes) + BlockSlackMs;
    std::uint32_t blockStart = 0;
    std::string text;
    std::uint16_t reg = 0;

    std::string rx;     // what came since the last traced frame
    bool stray = false; // bytes other than the LF (or pads) while it was awaited
    while (result == crNoResult) {
        std::uint8_t b = 0;
        const bool got = ReadLocked(b, 10, "! GetBlock");
        const std::uint32_t now = TickCount();
        const bool endless = state != WaitLf && TicksElapsed(blockStart, now) > blockLimit;
        if (TicksElapsed(ref, now) > window || !Waiting() || endless) {
            if (endless && Waiting())
                Repeats.Write(EndlessBlockText(Selected_.load(), blockLimit));
            result = crTimeOut;
            break;
        }
        if (!got)
            continue;
        if (Tracing())
            rx += static_cast<char>(b);
        switch (state) {
        case WaitLf:
            if (b != LF && b != PAD && b != IDLE)
                stray = true;
            if (b == LF) {
                state = Body;
                text.clear();
                reg = 0;
                window = 100;
                ref = blockStart = now;
            }
            break;
        case Body:
            ref = now;
            if (b == LF) { // a new LF starts the block again
                text.clear();
                reg = 0;
            } else if (b == CR) {
                reg = CrcShiftIn(reg, b);
                state = CrcHigh;
            } else {
                reg = CrcShiftIn(reg, b);
                if (text.size() < 255)
                    text += static_cast<char>(b);
            }
            break;
        case CrcHigh:
            reg = CrcShiftIn(reg, b);
            state = CrcLow;
            ref = now;
            break;
        case CrcLow:
            reg = CrcShiftIn(reg, b);
            TraceReceived(rx); // the block, before its ACK or NAK
            if (reg == 0) {
                AckNakStamped(ACK);
                buffer = text.substr(0, static_cast<std::size_t>(std::clamp(maxLen, 0, 255)));
                result = crOK;
                break;
            }
            if (Stats)
                Stats->CountBadCrc(Selected_);
            Repeats.Write(BadCrcText(Selected_.load()));
            if (retries > 0) {
                --retries;
                const auto w = AckNakStamped(NAK);
                ref = w.Tick + w.Time; // the estimated end of the NAK
                state = WaitLf;
            } else {
                result = crNAK; // the ninth bad block gets no answer
            }
            break;
        }
    }
    TraceReceived(rx);
    if (stray)
        Repeats.Write(StrayBytesText);
    if (result != crOK)
        buffer.clear();
    return result;
}

} // namespace pellix
