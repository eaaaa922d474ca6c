// TLineTrace: every frame of the line, as the driver sends and receives it,
// written to a text file in the simulator's trace format
// ("+12.345678 PC>  FF FF 11 11 30 37   select 07"), one frame a line.
//
// The line threads hand frames over through a bounded queue and never wait
// for the file: when the queue is full the frame is dropped and counted, and
// so are the frames that the file does not take (a full disk; the log says
// so once, then at most once a minute with a count). A
// writer thread of its own drains the queue into the file, which is moved
// to the backup name when it reaches its size limit (as the event log is).
// Off until Start; nothing of it survives the process.
#pragma once

#include "line/repeat_log.h"
#include "platform/log_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pellix {

class TLineTrace {
public:
    static constexpr std::size_t QueueLimit = 4096;          // frames waiting for the writer
    static constexpr std::int64_t DefaultMaxBytes = 4 << 20; // the file's size before it is moved aside

    // fileName: the trace file; backupName: where a full one goes.
    TLineTrace(std::string fileName, std::string backupName, std::int64_t maxBytes = DefaultMaxBytes);
    ~TLineTrace(); // Stop
    TLineTrace(const TLineTrace&) = delete;
    TLineTrace& operator=(const TLineTrace&) = delete;

    // Starts (or changes) tracing: ecrs empty means every frame, else the
    // frames exchanged while one of those ECRs is selected. Times count from
    // this call. false with the reason when the file cannot be opened.
    bool Start(const std::set<int>& ecrs, std::string& error);
    // Writes what is queued, then stops tracing and closes the file.
    void Stop();
    bool On() const { return On_.load(std::memory_order_relaxed); }
    // "off", "on, all ECRs" or "on, ECRs 7 12", and frames dropped.
    std::string State() const;
    std::uint64_t Dropped() const { return Dropped_.load(); }
    const std::string& FileName() const { return Name; }

    // From the line threads; never waits for the file. ecr: the ECR selected
    // at the time (0: none).
    void Frame(bool fromPc, int ecr, const std::string& bytes);
    // Waits until the queue has been written (tests, and Stop).
    void Flush();

private:
    struct TItem {
        double Time;
        bool FromPc;
        int Ecr;
        std::string Bytes;
    };
    void Run();
    void WriteItems(std::deque<TItem>& items);

    std::string Name, Backup;
    std::int64_t MaxBytes;
    std::atomic<bool> On_{false};
    std::atomic<std::uint64_t> Dropped_{0};
    // Filter: a bit per ECR (bit 0: frames with no ECR selected).
    std::atomic<std::uint64_t> FilterLow_{0}, FilterHigh_{0};
    std::atomic<bool> All_{true};
    std::atomic<std::int64_t> T0Ns_{0}; // steady clock at Start

    mutable std::mutex M; // guards the queue and the flags below; never held while writing the file
    std::condition_variable Cv, DoneCv;
    std::deque<TItem> Queue;
    bool Stopping = false, Writing = false;
    std::mutex FileLock; // the file: the writer thread, Start and Stop
    TAppendFile File;
    TRepeatLog Repeats; // failed writes of the file
    std::thread Writer;
};

// The frame's meaning in a few words, as the trace shows it after the
// bytes: "select 07", "release", "ACK", "NAK", "idle", "block \"text\"",
// "block 07 \"text\"" (an ECR's, when ecr is known) ...
std::string DescribeLineFrame(bool fromPc, int ecr, const std::string& bytes);

} // namespace pellix
