#include "line/com_object.h"

#include "base/event_log.h"
#include "line/block_crc.h"
#include "line/thread_priority.h"
#include "line/ticks.h"

#include <algorithm>
#include <chrono>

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
        StopRequested = false; // also withdraws a park request not yet carried out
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
            const std::uint32_t lastTick = Com.LastWriteTick_.load();
            const std::uint32_t lastTime = Com.LastWriteTime_.load();
            if (TicksElapsed(lastTick, TickCount()) > lastTime + 330) {
                const auto w = Com.WriteStamped(idle, sizeof idle);
                if (!w.Ok)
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

TSimpleComObject::TSimpleComObject() : Factory(CreateSystemSerialPort) {}

TSimpleComObject::TSimpleComObject(TPortFactory factory) : Factory(std::move(factory)) {}

TSimpleComObject::~TSimpleComObject() {
    try {
        ClosePort();
    } catch (...) {
    }
}

bool TSimpleComObject::IsOpen() const { return Handle != nullptr; }

std::uint32_t TSimpleComObject::PadCount() const {
    if (SpeedIndex_ >= 0 && SpeedIndex_ < 8)
        return SpeedTable[SpeedIndex_].PadCount;
    const std::uint32_t speed = Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0;
    std::uint32_t best = 0, pads = 1;
    for (const TSpeedRow& row : SpeedTable)
        if (row.Speed <= speed && row.Speed > best) {
            best = row.Speed;
            pads = row.PadCount;
        }
    return pads;
}

void TSimpleComObject::CheckOpen() const {
    if (!Handle)
        throw ECommError("Port not open " + PortName + "!");
}

void TSimpleComObject::LogError(const char* text, int error, const char* where) {
    WriteLog(text + std::to_string(error) + where, 0);
}

void TSimpleComObject::OpenPort() {
    if (Handle)
        throw ECommError("Port " + PortName + " already taken!");
    std::unique_ptr<TSerialPort> port = Factory ? Factory() : nullptr;
    if (!port || !port->Open(DeviceNameForPort(PortName)))
        throw ECommError("Unable to open port " + PortName + "!");
    if (!port->Configure(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0)) {
        port->Close();
        throw ECommError("Unable to configure port " + PortName + "!");
    }
    Handle = std::move(port);
    SpeedIndex_ = SpeedIndexOf(Speed > 0 ? static_cast<std::uint32_t>(Speed) : 0);
    // Nothing has been written since the port opened: the quiet time counts
    // from now (a tick of 0 could lie "ahead" of a clock past 2^31 ms).
    LastWriteTick_.store(TickCount());
    LastWriteTime_.store(0);
    NoiseThread = std::make_unique<TNoiseThread>(*this);
}

void TSimpleComObject::ClosePort() {
    if (!Handle)
        return;
    FreeEcr();
    NoiseThread.reset(); // asks it to end, wakes it and waits for it
    std::lock_guard<TFairLock> lk(Lock);
    Handle->Close();
    Handle.reset();
}

void TSimpleComObject::StartNoise() {
    if (NoiseThread)
        NoiseThread->Start();
}

void TSimpleComObject::StopNoise() {
    if (NoiseThread)
        NoiseThread->Stop();
}

TSimpleComObject::TWriteStamp TSimpleComObject::WriteStamped(const std::uint8_t* data, std::size_t count) {
    std::lock_guard<TFairLock> lk(Lock);
    if (!Handle)
        return {false, LastWriteTick_.load(), LastWriteTime_.load(), 9 /* EBADF */};
    Handle->PurgeOutput();
    const std::uint32_t tick = TickCount();
    LastWriteTick_.store(tick);
    const long written = Handle->Write(data, count);
    const std::uint32_t time = TransmitTime(written > 0 ? static_cast<std::uint32_t>(written) : 0);
    LastWriteTime_.store(time);
    const bool ok = written >= 0 && static_cast<std::size_t>(written) == count;
    return {ok, tick, time, ok ? 0 : Handle->LastError()};
}

TSimpleComObject::TWriteStamp TSimpleComObject::WriteString(const std::string& bytes) {
    return WriteStamped(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool TSimpleComObject::WriteFileCs(const std::uint8_t* data, std::size_t count) {
    return WriteStamped(data, count).Ok;
}

TSimpleComObject::TWriteStamp TSimpleComObject::AckNakStamped(std::uint8_t code) {
    const std::uint8_t frame[2] = {PAD, code};
    const auto w = WriteStamped(frame, sizeof frame);
    if (!w.Ok)
        LogError("Write error ", w.Error, "! AckNak");
    return w;
}

void TSimpleComObject::AckNak(std::uint8_t code) { AckNakStamped(code); }

bool TSimpleComObject::ReadLocked(std::uint8_t& byte, int timeoutMs, const char* where) {
    int got, error = 0;
    {
        std::lock_guard<TFairLock> lk(Lock);
        got = Handle ? Handle->ReadByte(byte, timeoutMs) : -1;
        if (got < 0)
            error = Handle ? Handle->LastError() : 9 /* EBADF */;
    }
    if (got < 0)
        LogError("Read error ", error, where);
    return got == 1;
}

void TSimpleComObject::FreeEcr() {
    CheckOpen();
    const auto w = WriteString(ReleaseFrame());
    if (!w.Ok)
        LogError("WriteFileCs error ", w.Error, "! FreeEcr");
}

int TSimpleComObject::TakeEcr(int ecrNo, std::string& buffer, int maxLen) {
    CheckOpen();
    if (ecrNo < 1 || ecrNo > 99)
        throw std::invalid_argument(std::to_string(ecrNo) + "is NOT valid ECR logical number !");
    {
        // Whatever came in before the select frame is stale: purge, then
        // take and drop what still trickles in within 1 ms.
        std::lock_guard<TFairLock> lk(Lock);
        Handle->PurgeInput();
        std::uint8_t b;
        for (int i = 0; i < 2048 && Handle->ReadByte(b, 1) == 1; ++i) {
        }
    }
    const auto w = WriteString(SelectFrame(ecrNo));
    if (!w.Ok)
        LogError("Write error ", w.Error, "! TakeEcr");
    return GetBlock(buffer, maxLen, static_cast<int>(w.Time) + 50);
}

int TSimpleComObject::SendBlock(const std::string& text) {
    CheckOpen();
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
        Handle->PurgeInput();
    }
    auto w = WriteString(frame);
    std::uint32_t ref = w.Tick, window = w.Time + 200;
    for (;;) {
        std::uint8_t b = 0;
        const bool got = ReadLocked(b, 10, "! SendBlock");
        // The deadline comes first: a byte read after it is not taken.
        if (TicksElapsed(ref, TickCount()) > window)
            return crTimeOut;
        if (!got)
            continue;
        if (b == ACK)
            return crOK;
        if (b == NAK) {
            if (retries == 0)
                return crNAK;
            --retries;
            w = WriteString(frame);
            ref = w.Tick;
            window = w.Time + 200;
        }
    }
}

int TSimpleComObject::GetBlock(std::string& buffer, int maxLen, int timeoutMs) {
    CheckOpen();
    enum { WaitLf, Body, CrcHigh, CrcLow } state = WaitLf;
    int result = crNoResult;
    int retries = 8;
    std::uint32_t window = static_cast<std::uint32_t>(std::max(timeoutMs, 0)) + LastWriteTime_.load();
    std::uint32_t ref = LastWriteTick_.load();
    std::string text;
    std::uint16_t reg = 0;

    while (result == crNoResult) {
        std::uint8_t b = 0;
        const bool got = ReadLocked(b, 10, "! GetBlock");
        const std::uint32_t now = TickCount();
        if (TicksElapsed(ref, now) > window) {
            result = crTimeOut;
            break;
        }
        if (!got)
            continue;
        switch (state) {
        case WaitLf:
            if (b == LF) {
                state = Body;
                text.clear();
                reg = 0;
                window = 100;
                ref = now;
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
            if (reg == 0) {
                AckNakStamped(ACK);
                buffer = text.substr(0, static_cast<std::size_t>(std::clamp(maxLen, 0, 255)));
                result = crOK;
            } else if (retries > 0) {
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
    if (result != crOK)
        buffer.clear();
    return result;
}

} // namespace pellix
