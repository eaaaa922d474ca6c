// An ECR line simulator on a pseudo-terminal. The PC side (the server's line
// driver) opens SlavePath(); the simulator plays one or more ECRs on the
// master side:
//
//  - a select frame for one of its ECRs is answered with a block (LF, body,
//    CR, CRC high, CRC low): a queued online message ("serial;seq;kind;data"),
//    the printer-mode question, or else the short status block;
//  - the PC's FF 06 / FF 15 after such a block are handled (resend on NAK,
//    at most nine sends);
//  - the PC's blocks (FF pads skipped) are checked and answered with 06 or
//    15: after a status block a block is an inline command, which gets the
//    configured reply block; after an online message it is the answer;
//  - release frames and the FE FE idle pattern are recognised.
//
// The PC is held to the wire format (sim_wire.h): a frame with the wrong
// number of FF pads, bytes that make no frame, an acknowledgement later than
// its window and an answer later than the PC's wait are recorded as fault
// events. The simulator has its own framing and CRC, written from the wire
// format, so that a fault of the server's driver does not pass unseen.
//
// Every frame in both directions is recorded with its time, and the notable
// happenings as events (kinds listed at TSimEvent); the newest RecordLimit of
// each are kept in memory, the rest only reach the sinks (the trace file).
// Faults can be asked for per ECR. With Pace, output goes out at the line's
// speed (ten bit times per byte) and the PC's bytes are taken no faster than
// the wire carries them.
#pragma once

#include "ecrsim/sim_wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellix {

struct TSimFrame {
    double Time = 0; // seconds since Start(); the time the frame's first byte was taken or sent
    bool FromPc = false;
    std::string Bytes;
    std::string Note; // "select 07", "release", "ACK", "NAK", "idle", "block ...", "junk"
};

// Kinds:
//  status       an ECR's status block was acknowledged (Text: the block)
//  online       an online message was acknowledged (Text: the message)
//  answer       the PC's answer to that message, acknowledged (Text: answer)
//  no-answer    the line moved on (or 8 s passed) without an answer (Text: the message)
//  command      an inline command, acknowledged (Text: the command)
//  reply        the reply to it was acknowledged (Text: the reply)
//  nak-received the PC refused a block of the ECR; it is sent again (Text: the block)
//  no-ack       a block of the ECR got no acknowledgement, or nine NAKs (Text: the block)
//  bad-crc      a block of the PC failed the CRC check and was refused (Text: its body)
//  unexpected   a block of the PC that no ECR waited for (Text: its body)
//  fault        a requested fault was applied (Text: its name)
//  missed       a frame of the PC that asks for an answer (a select, a block, a
//               NAK) was taken only after more of the PC's bytes had come: the
//               PC gave up waiting and went on while the simulator was held up
//               (a busy machine). A real ECR answers on time; answered now, the
//               answer would land in the PC's next exchange and be taken as
//               another ECR's, so it is not answered (Text: "select", "NAK" or
//               "block " and the block's body; or, when the PC went on while
//               the answer was being made, the answer's frame note)
//  lost         the twin of an ECR (SetTwin) answered the same select at the same
//               time; the line carried the other block, yet both took the PC's
//               ACK as their own: this online message is gone (Text: the message)
//  vanished     the line was taken away (Text: the device path it had)
//  returned     the line is back on a new pseudo-terminal (Text: its path)
// Faults of the PC:
//  bad-frame    a frame of the PC that is not exactly as the wire format has it:
//               a select, release, acknowledgement or block with another number
//               of FF pads, or bytes that make no frame (Text: what was wrong)
//  late-ack     the PC acknowledged a block of the ECR more than 200 ms after its
//               last byte (Text: the block); the acknowledgement is still taken
//  late-answer  the answer to an online message began more than 6000 ms (plus
//               250 ms for the PC's turnaround) after the PC acknowledged the
//               message (Text: the answer); it is still taken
struct TSimEvent {
    double Time = 0;
    std::string Kind;
    int Ecr = 0;
    std::string Text;
};

// Keeps a long-running simulator's output short: the first event of each
// kind, ECR and text is printed; later ones like it are counted, and printed
// again (with the count) at most once every everySeconds of simulator time.
class TEventThrottle {
public:
    explicit TEventThrottle(double everySeconds = 60) : Every(everySeconds) {}
    // The line to print for event (FormatEvent, with " (N more since +T)"
    // when some were counted), or empty when it is only counted.
    std::string Pass(const TSimEvent& event);

private:
    struct TSeen {
        double LastPrinted = 0;
        std::uint64_t Counted = 0;
    };
    double Every;
    std::map<std::string, TSeen> Seen;
};

enum class TSimFault {
    Silence,  // no answer to a select
    Nak,      // refuse a block of the PC with 15 although it is intact
    NoAck,    // neither ACK nor NAK for a block of the PC
    BadCrc,   // own block with a wrong CRC
    Junk,     // own block preceded by bytes other than LF
    SecondLf, // own block with LF, stray bytes, then LF and the real body
    Slow,     // own block with Param ms between bytes (default 150)
};

struct TSimOptions {
    std::uint32_t Baud = 4800;
    bool Pace = false;
    // A symbolic link kept pointing at the current device path (empty: none).
    std::string Link;
    // Frames and events kept in memory, each (the newest; at least this many,
    // at most twice as many). Event indices count every event ever recorded.
    std::size_t RecordLimit = 4096;
    // How long after acknowledging an online message the PC may take to
    // begin its answer (plus simwire::AnswerAllowanceMs); tests shorten it.
    int AnswerWindowMs = simwire::AnswerWindowMs;
    // Bytes that come while the PC's side of the line is set to another
    // speed than Baud are lost, as a receiver at the wrong speed garbles them.
    bool MatchSpeed = false;
};

class TEcrSim {
public:
    explicit TEcrSim(TSimOptions options = {});
    ~TEcrSim(); // Stop()
    TEcrSim(const TEcrSim&) = delete;
    TEcrSim& operator=(const TEcrSim&) = delete;

    // Opens the pseudo-terminal (raw, its slave kept open here so that the
    // PC side may close and reopen it) and starts the line thread. false with
    // a reason in *error on failure.
    bool Start(std::string* error = nullptr);
    void Stop();
    // As an unplugged adapter: closes the pseudo-terminal (the PC side's
    // reads and writes fail from then on) and removes the link.
    void Vanish();
    // As an adapter plugged in again: a new pseudo-terminal, the link
    // re-pointed at it. The ECRs, their queues and the record stay.
    bool Return(std::string* error = nullptr);
    // After its next select the ECR sends an LF and then text without end,
    // at the line's speed, until babbling is switched off.
    void SetBabble(int ecrNo, bool on);
    // A second ECR that answers to the same number with its own serial
    // number, message queue and sequence numbers (an empty serial removes
    // it). Both answer every select of ecrNo at once: the line carries one
    // block, in turn the ECR's and then the twin's, the other is lost in the
    // collision; both take the PC's ACK as their own, so the lost block, when
    // it was an online message, is gone (event "lost"). What follows the
    // block (the PC's answer or command) goes to the one the line carried.
    void SetTwin(int ecrNo, const std::string& serial);
    bool HasTwin(int ecrNo) const;
    // Queues an online message on the twin (as QueueOnline; no twin of
    // ecrNo throws std::invalid_argument).
    void QueueTwinOnline(int ecrNo, const std::string& kind, const std::string& data);
    const std::string& SlavePath() const { return Slave; }
    const TSimOptions& Options() const { return Opts; }

    // Configuration; callable before and after Start, from any thread. An
    // ECR number outside 1..99 or not added throws std::invalid_argument.
    //
    // The status block is serial + ";" cut to 7 bytes; the reply "OK".
    void AddEcr(int ecrNo, const std::string& serial);
    bool HasEcr(int ecrNo) const;
    void SetStatus(int ecrNo, const std::string& text);
    // Queues "serial;seq;kind;data" (seq is taken when it is first sent; a
    // text under 8 bytes gets ";" appended so that it is an online message).
    void QueueOnline(int ecrNo, const std::string& kind, const std::string& data);
    // Queues a block sent exactly as given (any length).
    void QueueRawBlock(int ecrNo, const std::string& text);
    void SetReply(int ecrNo, const std::string& text);
    // Printer mode: with no queued message the ECR asks "serial;seq;kind;data"
    // at every select (kind "5", "6" or "A"); an empty kind ends the mode.
    void SetPrinter(int ecrNo, const std::string& kind, const std::string& data = "");
    // The next count messages repeat the sequence number of the last one.
    void RepeatSeq(int ecrNo, int count);
    // Sequence number (0..9) of the next message.
    void SetNextSeq(int ecrNo, int seq);
    // The next count occasions of the fault (a select, a block of the PC or
    // an own block); count < 0: always; 0 clears it.
    void SetFault(int ecrNo, TSimFault fault, int count, int param = 0);
    // The fault at every n-th occasion from now on (n >= 1).
    void SetPeriodicFault(int ecrNo, TSimFault fault, int every, int param = 0);
    void ClearFaults(int ecrNo);
    std::size_t PendingOnline(int ecrNo) const;

    // Record: the frames and events still kept in memory.
    std::vector<TSimFrame> Frames() const;
    std::vector<TSimEvent> Events() const;
    // Events recorded since the start (or ClearRecord), kept or not: the
    // index that the next event will have.
    std::size_t EventCount() const;
    // Waits until an event of kind for ecrNo (0: any) with index >= from has
    // been recorded; false after timeoutMs. *index gets its index.
    bool WaitForEvent(const std::string& kind, int ecrNo, int timeoutMs, std::size_t from = 0, TSimEvent* out = nullptr,
                      std::size_t* index = nullptr) const;
    // Waits until pred holds over the frames and events recorded so far.
    bool WaitFor(const std::function<bool(const std::vector<TSimFrame>&, const std::vector<TSimEvent>&)>& pred,
                 int timeoutMs) const;
    void ClearRecord();

    // Called in the line thread for every frame / event as it is recorded.
    void SetFrameSink(std::function<void(const TSimFrame&)> sink);
    void SetEventSink(std::function<void(const TSimEvent&)> sink);

    // "+12.345678 PC>  FF FF 11 11 30 37   select 07"
    static std::string FormatFrame(const TSimFrame& frame);
    // "+12.345 answer 7 text" (text escaped: \xHH for bytes outside 20..7E, \\)
    static std::string FormatEvent(const TSimEvent& event);
    static std::string Escape(const std::string& text);
    std::string HexTrace() const;

private:
    struct TQueued {
        bool Raw;
        std::string Kind;
        std::string Data;
    };
    struct TFaultCount {
        int Count = 0; // occasions left; INT_MAX: always
        int Param = 0;
        int Every = 0; // > 0: every Every-th occasion, Count unused
        int Seen = 0;
    };
    struct TEcr {
        std::string Serial;
        std::string Status;
        std::string Reply = "OK";
        int NextSeq = 0;
        int LastSeq = -1;
        int RepeatSeq = 0;
        std::deque<TQueued> Queue;
        std::string PrinterKind, PrinterData;
        std::optional<std::string> Pending; // built, not yet acknowledged
        std::map<TSimFault, TFaultCount> Faults;
        bool Babble = false;
        bool TwinsTurn = false; // the twin's block is the one the line carries next
    };
    enum class TPhase { Idle, AwaitAck, AwaitCommand, AwaitAnswer };
    enum class TSent { Status, Online, Reply };
    enum class TRx { Idle, Pads, Sel1, Sel2, Sel3, Rel1, Idle1, Body, Crc1, Crc2 };
    using Clock = std::chrono::steady_clock;

    TEcr& EcrLocked(int ecrNo);
    const TEcr& EcrLocked(int ecrNo) const;
    bool TakeFault(TEcr& ecr, TSimFault fault, int* param = nullptr);
    std::string BuildOnline(TEcr& ecr, const TQueued& q);

    void Run();
    bool PcWentOn();
    void DropHeardWhileTalking();
    double Now() const;
    bool SleepUntil(Clock::time_point t); // false when stopping
    void Feed(std::uint8_t b, double t);
    void FlushRx(const std::string& note);
    void FrameFromPc(const std::string& note);
    void OnSelect(int ecrNo);
    void OnRelease();
    void OnAckNak(bool ack, double lateMs);
    void OnBlock(const std::string& body, bool crcOk, double start);
    void BadFrame(int ecrNo, const std::string& what);
    void CheckPads(const char* frame, int ecrNo, int want);
    void EndExchange();
    void SendBlock(int ecrNo, const std::string& text, TSent kind, bool pending);
    void TransmitBlock(int ecrNo, const std::string& text, const char* again);
    // Sends an answer to the PC's last frame; false (nothing sent, event
    // "missed") when the PC has gone on since.
    bool Transmit(const std::string& bytes, const std::string& note, int gapMs);
    void WriteAll(const std::uint8_t* data, std::size_t n);
    void Record(const TSimFrame& frame);
    void Event(const std::string& kind, int ecrNo, const std::string& text);

    TSimOptions Opts;
    std::string Slave;
    int Master = -1, SlaveFd = -1, WakeRead = -1, WakeWrite = -1;
    bool PcSpeedMatches() const;
    std::thread Thread;
    std::atomic<bool> Stopping{false};
    Clock::time_point T0;
    bool Begun = false; // T0 is set: times go on across Vanish and Return
    std::atomic<bool> Babbling{false};

    // Configuration and record, shared with the callers' threads.
    mutable std::mutex M;
    mutable std::condition_variable Cv;
    std::map<int, TEcr> Ecrs;
    std::map<int, TEcr> Twins; // by the number they share with Ecrs
    std::vector<TSimFrame> FrameLog;
    std::vector<TSimEvent> EventLog;
    std::size_t EventsDropped = 0; // index of EventLog.front()
    std::mutex SinkM;
    std::function<void(const TSimFrame&)> FrameSink;
    std::function<void(const TSimEvent&)> EventSink;

    // Line state, owned by the line thread.
    // The PC's bytes taken from the line, fed from InboxPos on.
    std::string Inbox;
    std::size_t InboxPos = 0;
    TRx Rx = TRx::Idle;
    std::string RxBytes, RxBody;
    double RxStart = 0;
    Clock::time_point RxLast;
    int RxNumber = 0;
    int RxPads = 0; // FF bytes ahead of the frame being taken
    std::uint16_t RxCrc = 0;
    Clock::time_point InFree, OutFree; // when the wire is free again (pacing)
    int Active = 0;
    TPhase Phase = TPhase::Idle;
    TSent SentKind = TSent::Status;
    bool SentPending = false; // the block sent is the ECR's pending message
    bool SentByTwin = false;  // the block the line carried is the twin's
    // The block of the other one of twins, lost in the collision: whether it
    // was its pending message, and its text.
    bool LostPending = false;
    std::string LostText;
    std::string SentText, OnlineText;
    double LastSent = 0;      // when the last byte that Transmit sent was on the wire
    double SentEnd = 0;       // the same for the block awaiting its acknowledgement
    double OnlineAcked = 0;   // when the PC acknowledged the online message
    bool AnswerBegun = false; // a block came in answer to it
    int Resends = 0;
    Clock::time_point Deadline;
};

} // namespace pellix
