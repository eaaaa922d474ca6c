// The ECR line driver: select an ECR and read its block (TakeEcr), release the
// line (FreeEcr), send a block and wait for its acknowledgement (SendBlock),
// receive and acknowledge a block (GetBlock), and an idle pattern (FE FE) from
// a noise thread while the line is quiet. Line trouble is reported by line
// result codes (line_frames.h); configuration errors throw ECommError.
//
// Time-outs are measured from the estimated end of the driver's own last
// transmission (TransmitTime: ten bit times per character) on the 32-bit
// millisecond tick (ticks.h), so they survive the tick's wrap-around.
#pragma once

#include "line/line_frames.h"
#include "line/line_stats.h"
#include "line/line_trace.h"
#include "line/repeat_log.h"
#include "platform/serial_port.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellix {

class ECommError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TBasicCommunicationObject {
public:
    virtual ~TBasicCommunicationObject() = default;

    virtual void OpenPort() = 0;
    virtual void ClosePort() = 0;
    virtual void StartNoise() = 0;
    virtual void StopNoise() = 0;
    virtual int TakeEcr(int ecrNo, std::string& buffer, int maxLen) = 0;
    virtual void FreeEcr() = 0;
    virtual int SendBlock(const std::string& text) = 0;
    virtual int GetBlock(std::string& buffer, int maxLen, int timeoutMs) = 0;
    // While set, every wait of a line operation ends at once with crTimeOut:
    // the poll thread's owner sets it to stop the thread whatever the peer
    // sends, and clears it again before the port is closed.
    virtual void CancelWaits(bool cancel) { (void)cancel; }

    // Speed in baud; ByteTime = 100000000 / Speed (tenths of a microsecond).
    // Speed 0 gives ByteTime 0 (every transmission then counts as taking 0 ms).
    void SetSpeed(std::uint32_t speed);
    // Milliseconds to send count bytes, rounded up.
    std::uint32_t TransmitTime(std::uint32_t count) const;

    std::int32_t Speed = 0;
    std::uint32_t ByteTime = 0;
    std::string PortName;
    // Where the driver counts what the line does (set before OpenPort, owned
    // by the caller, outlives the driver); none: nothing is counted.
    TLineStats* Stats = nullptr;
    // Where the driver hands every frame it sends and receives while the
    // trace is on (set before OpenPort, outlives the driver); none: no trace.
    TLineTrace* Trace = nullptr;
};

class TNoiseThread;

// The driver on one serial port. Only one thread (the poll thread) calls the
// line operations; the noise thread only writes through WriteFileCs; the
// owner calls SetSpeed/OpenPort before and ClosePort after the poll thread.
class TSimpleComObject : public TBasicCommunicationObject {
public:
    using TPortFactory = std::function<std::unique_ptr<TSerialPort>()>;

    TSimpleComObject();                              // the system's serial ports
    explicit TSimpleComObject(TPortFactory factory); // tests and fuzzers
    ~TSimpleComObject() override;                    // closes an open port

    // Opens PortName (DeviceNameForPort) exclusively, raw 8N1 at Speed, and
    // creates the parked noise thread. Throws ECommError "Port %s already
    // taken!" when open, "Unable to open port %s!", "Unable to configure
    // port %s!" (the port is closed again), the last two followed by the
    // device path and the reason; the driver then stays closed.
    void OpenPort() override;
    // As OpenPort, but a device that is not there (IsDeviceMissing) is no
    // error: the driver opens as after a loss of the device (LineLost, no
    // log line of its own) and opens the device by its name once it appears,
    // with the same pauses. False then, with the reason in LossReason().
    bool OpenPortOrWait();
    // Why the line is down (empty while it is up).
    std::string LossReason() const;
    // Sends a release frame, ends the noise thread, closes the port. Nothing
    // when closed.
    void ClosePort() override;
    void CancelWaits(bool cancel) override { Cancel_.store(cancel); }

    // A device that goes away while open (IsDeviceLost errors, hang-up) is
    // closed, and the line operations then fail at once (crTimeOut, FreeEcr
    // does nothing) while TakeEcr opens the device again by its name, first
    // after ReopenFirstMs, the pause doubling up to ReopenMaxMs. The log gets
    // one line when the line is lost, at most one a minute while it stays
    // down, and one when it is back; the driver stays open throughout.
    static constexpr std::uint32_t ReopenFirstMs = 500;
    static constexpr std::uint32_t ReopenMaxMs = 5000;
    // A block (LF to the second CRC byte) may take the transmit time of its
    // longest form plus this much before GetBlock gives it up.
    static constexpr std::uint32_t BlockSlackMs = 500;
    static constexpr std::uint32_t MaxBlockBytes = 1 + 255 + 1 + 2;
    bool LineLost() const { return Lost_.load(); }
    // Idle pattern on: a parked noise thread starts again; a running one
    // with a pending park request keeps running (the request is withdrawn).
    void StartNoise() override;
    // Idle pattern off: a running noise thread parks after its current cycle.
    void StopNoise() override;

    // The four line operations throw ECommError "Port not open %s!" when the
    // port is closed and then touch nothing. Results: crOK, crNAK, crTimeOut.
    //
    // Selects ecrNo (1..99; any other number throws std::invalid_argument,
    // since it has no two-digit select frame) and receives its block: the LF
    // must come within 2 x the select frame's transmit time + 50 ms.
    int TakeEcr(int ecrNo, std::string& buffer, int maxLen) override;
    // Sends the release frame; no purge, no wait.
    void FreeEcr() override;
    // Sends text as a block (pads, LF, text, CR, CRC) and waits up to the
    // frame's transmit time + 200 ms for ACK; resends on NAK, at most nine
    // sends in all. The pads are PadCount() bytes FF.
    int SendBlock(const std::string& text) override;
    // Receives a block: its LF within timeoutMs after the estimated end of
    // the last write, each further byte within 100 ms; ACKs an intact block,
    // NAKs a bad one (up to eight times). buffer holds at most
    // min(255, maxLen) bytes of the body, and is empty unless crOK.
    //
    // Line faults go to the log, each text once and then at most once a
    // minute with a count (TRepeatLog; owed counts are written from TakeEcr
    // even after the fault ended): a block with a bad CRC (per ECR), a block
    // that does not end within its longest transmission (per ECR: a babbling
    // ECR), and bytes outside any block (before the LF that GetBlock waits
    // for, or left on the line when TakeEcr selects).
    int GetBlock(std::string& buffer, int maxLen, int timeoutMs) override;

    // FF and code, through WriteFileCs; a failed write is logged.
    void AckNak(std::uint8_t code);
    // The one write that all sending goes through, under the port lock:
    // wait until the previous write has left the device (a purge would cut
    // its end off), purge output, LastWriteTick := now, write, LastWriteTime
    // := TransmitTime(bytes written). true when every byte was written.
    bool WriteFileCs(const std::uint8_t* data, std::size_t count);

    // Between OpenPort and ClosePort (also while the device is lost).
    bool IsOpen() const;
    std::uint32_t LastWriteTick() const { return static_cast<std::uint32_t>(LastWrite_.load() >> 32); }
    std::uint32_t LastWriteTime() const { return static_cast<std::uint32_t>(LastWrite_.load()); }
    // Row of Speed in SpeedTable as of OpenPort, -1 when Speed is not listed.
    int SpeedIndex() const { return SpeedIndex_; }
    // Number of FF bytes ahead of every block that SendBlock sends: the
    // SpeedTable row's PadCount. For a speed that the table does not list
    // it is the PadCount of the highest listed speed below it (1 below
    // 1200 baud): a faster line gets at least the lead-in of a slower one.
    std::uint32_t PadCount() const;

private:
    friend class TNoiseThread;

    // FIFO lock: a reader that loops on 10 ms reads cannot starve the noise
    // thread's writes (std::mutex makes no such promise).
    class TFairLock {
    public:
        void lock();
        void unlock();

    private:
        std::mutex M;
        std::condition_variable Cv;
        std::uint64_t NextTicket = 0;
        std::uint64_t Serving = 0;
    };

    // What one write did: all bytes written, LastWriteTick and
    // LastWriteTime as it set them, and the port's error number on failure.
    struct TWriteStamp {
        bool Ok;
        std::uint32_t Tick;
        std::uint32_t Time;
        int Error;
        bool Lost; // the line is down: nothing was written, nothing to log
    };

    void CheckOpen() const;
    void StoreLastWrite(std::uint32_t tick, std::uint32_t time);
    // Device loss: MarkLostLocked closes the port (Lock held); LineUp is
    // called by every line operation and false while the line is down, after
    // an attempt to open it again when one is due.
    void MarkLostLocked(int error, bool quiet = false);
    bool OpenPortImpl(bool wait);
    bool LineUp();
    bool Waiting() const { return !Cancel_.load() && !Lost_.load(); }
    TWriteStamp WriteStamped(const std::uint8_t* data, std::size_t count);
    TWriteStamp WriteString(const std::string& bytes);
    TWriteStamp AckNakStamped(std::uint8_t code);
    // One byte within 10 ms under the lock; a failed read is logged with
    // where and counts as no byte.
    bool ReadLocked(std::uint8_t& byte, int timeoutMs, const char* where);
    void LogError(const char* text, int error, const char* where);

    TPortFactory Factory;
    std::unique_ptr<TSerialPort> Handle;
    std::unique_ptr<TNoiseThread> NoiseThread;
    mutable TFairLock Lock;
    // LastWriteTick in the high half, LastWriteTime in the low: read as a pair.
    std::atomic<std::uint64_t> LastWrite_{0};
    int SpeedIndex_ = -1;
    bool Opened_ = false;
    std::atomic<bool> Cancel_{false};
    std::atomic<bool> Lost_{false};
    // While lost (Lock): since when, why, the next attempt and its pause,
    // failed accesses in all and since the last summary line.
    struct TLoss {
        std::uint32_t Since = 0, LastSummary = 0, NextTry = 0, Pause = 0;
        std::uint64_t Failed = 0, FailedSinceSummary = 0;
        std::string Reason;
    } Loss;
    TRepeatLog Repeats;
    // The ECR selected last (TakeEcr) until the line is released: the one
    // whose counters and trace the line's events go to. Set by the poll
    // thread, read by the noise thread's trace.
    std::atomic<int> Selected_{0};
    bool Tracing() const { return Trace != nullptr && Trace->On(); }
    // The bytes received since the last traced frame go to the trace.
    void TraceReceived(std::string& rx);
};

} // namespace pellix
