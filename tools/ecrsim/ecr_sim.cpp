#include "ecrsim/ecr_sim.h"

#include "ecrsim/sim_wire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace pellix {

namespace {

using namespace simwire;

std::string TwoDigits(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2d", n);
    return buf;
}

const char* FaultName(TSimFault f) {
    switch (f) {
    case TSimFault::Silence:
        return "silence";
    case TSimFault::Nak:
        return "nak";
    case TSimFault::NoAck:
        return "noack";
    case TSimFault::BadCrc:
        return "badcrc";
    case TSimFault::Junk:
        return "junk";
    case TSimFault::SecondLf:
        return "lf2";
    case TSimFault::Slow:
        return "slow";
    }
    return "?";
}

} // namespace

TEcrSim::TEcrSim(TSimOptions options) : Opts(std::move(options)) {
    if (Opts.Baud == 0)
        Opts.Baud = 4800;
}

TEcrSim::~TEcrSim() { Stop(); }

// ---------------------------------------------------------------------------
// Start and stop

bool TEcrSim::Start(std::string* error) {
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        if (SlaveFd >= 0)
            ::close(SlaveFd);
        if (Master >= 0)
            ::close(Master);
        SlaveFd = Master = -1;
        return false;
    };
    if (Master >= 0) {
        if (error)
            *error = "already started";
        return false;
    }
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0)
        return fail("posix_openpt");
    if (::grantpt(Master) != 0 || ::unlockpt(Master) != 0)
        return fail("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(Master, name, sizeof name) != 0)
        return fail("ptsname");
    Slave = name;
    // Kept open for the simulator's whole life: the master never sees a
    // hang-up while the PC side closes and reopens the line.
    SlaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (SlaveFd < 0)
        return fail("open slave");
    termios t{};
    if (::tcgetattr(SlaveFd, &t) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&t); // no echo, no CR/LF mapping, 8 bits
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(SlaveFd, TCSANOW, &t) != 0)
        return fail("tcsetattr");
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
    WakeRead = pipeFds[0];
    WakeWrite = pipeFds[1];
    if (!Opts.Link.empty()) {
        const std::string tmp = Opts.Link + ".new";
        ::unlink(tmp.c_str());
        if (::symlink(Slave.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), Opts.Link.c_str()) != 0)
            return fail("link");
    }
    if (!Begun)
        T0 = Clock::now();
    Begun = true;
    InFree = OutFree = Clock::now();
    Stopping = false;
    Thread = std::thread([this] { Run(); });
    return true;
}

void TEcrSim::Stop() {
    if (Thread.joinable()) {
        Stopping = true;
        const char c = 'x';
        [[maybe_unused]] auto n = ::write(WakeWrite, &c, 1);
        Thread.join();
    }
    for (int* fd : {&Master, &SlaveFd, &WakeRead, &WakeWrite})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void TEcrSim::Vanish() {
    Stop();
    if (!Opts.Link.empty())
        ::unlink(Opts.Link.c_str());
    Rx = TRx::Idle;
    RxBytes.clear();
    Phase = TPhase::Idle;
    Active = 0;
    Babbling = false;
    Event("vanished", 0, Slave);
}

bool TEcrSim::Return(std::string* error) {
    if (!Start(error))
        return false;
    Event("returned", 0, Slave);
    return true;
}

void TEcrSim::SetBabble(int ecrNo, bool on) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Babble = on;
    if (!on)
        Babbling = false;
}

void TEcrSim::SetTwin(int ecrNo, const std::string& serial) {
    std::lock_guard<std::mutex> lk(M);
    TEcr& e = EcrLocked(ecrNo);
    e.TwinsTurn = false;
    if (serial.empty()) {
        Twins.erase(ecrNo);
        return;
    }
    TEcr& t = Twins[ecrNo];
    t.Serial = serial;
    t.Status = (serial + ";").substr(0, 7);
}

bool TEcrSim::HasTwin(int ecrNo) const {
    std::lock_guard<std::mutex> lk(M);
    return Twins.count(ecrNo) != 0;
}

void TEcrSim::QueueTwinOnline(int ecrNo, const std::string& kind, const std::string& data) {
    std::lock_guard<std::mutex> lk(M);
    auto it = Twins.find(ecrNo);
    if (it == Twins.end())
        throw std::invalid_argument("ECR " + std::to_string(ecrNo) + " has no twin");
    it->second.Queue.push_back({false, kind, data});
}

// ---------------------------------------------------------------------------
// Configuration

TEcrSim::TEcr& TEcrSim::EcrLocked(int ecrNo) {
    auto it = Ecrs.find(ecrNo);
    if (it == Ecrs.end())
        throw std::invalid_argument("no simulated ECR " + std::to_string(ecrNo));
    return it->second;
}

const TEcrSim::TEcr& TEcrSim::EcrLocked(int ecrNo) const {
    auto it = Ecrs.find(ecrNo);
    if (it == Ecrs.end())
        throw std::invalid_argument("no simulated ECR " + std::to_string(ecrNo));
    return it->second;
}

void TEcrSim::AddEcr(int ecrNo, const std::string& serial) {
    if (ecrNo < 1 || ecrNo > 99)
        throw std::invalid_argument("ECR number must be 1..99, not " + std::to_string(ecrNo));
    std::lock_guard<std::mutex> lk(M);
    TEcr& e = Ecrs[ecrNo];
    e.Serial = serial;
    e.Status = (serial + ";").substr(0, 7);
}

bool TEcrSim::HasEcr(int ecrNo) const {
    std::lock_guard<std::mutex> lk(M);
    return Ecrs.count(ecrNo) != 0;
}

void TEcrSim::SetStatus(int ecrNo, const std::string& text) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Status = text;
}

void TEcrSim::QueueOnline(int ecrNo, const std::string& kind, const std::string& data) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Queue.push_back({false, kind, data});
}

void TEcrSim::QueueRawBlock(int ecrNo, const std::string& text) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Queue.push_back({true, "", text});
}

void TEcrSim::SetReply(int ecrNo, const std::string& text) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Reply = text;
}

void TEcrSim::SetPrinter(int ecrNo, const std::string& kind, const std::string& data) {
    std::lock_guard<std::mutex> lk(M);
    TEcr& e = EcrLocked(ecrNo);
    e.PrinterKind = kind;
    e.PrinterData = data;
}

void TEcrSim::RepeatSeq(int ecrNo, int count) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).RepeatSeq = std::max(count, 0);
}

void TEcrSim::SetNextSeq(int ecrNo, int seq) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).NextSeq = ((seq % 10) + 10) % 10;
}

void TEcrSim::SetFault(int ecrNo, TSimFault fault, int count, int param) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Faults[fault] = {count < 0 ? INT_MAX : count, param};
}

void TEcrSim::SetPeriodicFault(int ecrNo, TSimFault fault, int every, int param) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Faults[fault] = {0, param, std::max(every, 1), 0};
}

void TEcrSim::ClearFaults(int ecrNo) {
    std::lock_guard<std::mutex> lk(M);
    EcrLocked(ecrNo).Faults.clear();
}

std::size_t TEcrSim::PendingOnline(int ecrNo) const {
    std::lock_guard<std::mutex> lk(M);
    const TEcr& e = EcrLocked(ecrNo);
    return e.Queue.size() + (e.Pending ? 1 : 0);
}

bool TEcrSim::TakeFault(TEcr& ecr, TSimFault fault, int* param) {
    auto it = ecr.Faults.find(fault);
    if (it == ecr.Faults.end())
        return false;
    if (it->second.Every > 0) {
        if (++it->second.Seen % it->second.Every != 0)
            return false;
    } else {
        if (it->second.Count == 0)
            return false;
        if (it->second.Count != INT_MAX)
            --it->second.Count;
    }
    if (param)
        *param = it->second.Param;
    return true;
}

std::string TEcrSim::BuildOnline(TEcr& ecr, const TQueued& q) {
    if (q.Raw)
        return q.Data;
    int seq;
    if (ecr.RepeatSeq > 0 && ecr.LastSeq >= 0) {
        --ecr.RepeatSeq;
        seq = ecr.LastSeq;
    } else {
        seq = ecr.NextSeq;
        ecr.NextSeq = (seq + 1) % 10;
    }
    ecr.LastSeq = seq;
    std::string text = ecr.Serial + ";" + std::to_string(seq) + ";" + q.Kind + ";" + q.Data;
    while (text.size() < 8)
        text += ';';
    return text;
}

// ---------------------------------------------------------------------------
// Record

std::vector<TSimFrame> TEcrSim::Frames() const {
    std::lock_guard<std::mutex> lk(M);
    return FrameLog;
}

std::vector<TSimEvent> TEcrSim::Events() const {
    std::lock_guard<std::mutex> lk(M);
    return EventLog;
}

std::size_t TEcrSim::EventCount() const {
    std::lock_guard<std::mutex> lk(M);
    return EventsDropped + EventLog.size();
}

void TEcrSim::ClearRecord() {
    std::lock_guard<std::mutex> lk(M);
    FrameLog.clear();
    EventLog.clear();
    EventsDropped = 0;
}

bool TEcrSim::WaitForEvent(const std::string& kind, int ecrNo, int timeoutMs, std::size_t from, TSimEvent* out,
                           std::size_t* index) const {
    std::unique_lock<std::mutex> lk(M);
    std::size_t found = 0;
    auto match = [&] {
        for (std::size_t i = std::max(from, EventsDropped); i < EventsDropped + EventLog.size(); ++i) {
            const TSimEvent& e = EventLog[i - EventsDropped];
            if (e.Kind == kind && (ecrNo == 0 || e.Ecr == ecrNo)) {
                found = i;
                return true;
            }
        }
        return false;
    };
    if (!Cv.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)), match))
        return false;
    if (out)
        *out = EventLog[found - EventsDropped];
    if (index)
        *index = found;
    return true;
}

bool TEcrSim::WaitFor(const std::function<bool(const std::vector<TSimFrame>&, const std::vector<TSimEvent>&)>& pred,
                      int timeoutMs) const {
    std::unique_lock<std::mutex> lk(M);
    return Cv.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return pred(FrameLog, EventLog); });
}

void TEcrSim::SetFrameSink(std::function<void(const TSimFrame&)> sink) {
    std::lock_guard<std::mutex> lk(SinkM);
    FrameSink = std::move(sink);
}

void TEcrSim::SetEventSink(std::function<void(const TSimEvent&)> sink) {
    std::lock_guard<std::mutex> lk(SinkM);
    EventSink = std::move(sink);
}

void TEcrSim::Record(const TSimFrame& frame) {
    {
        std::lock_guard<std::mutex> lk(M);
        FrameLog.push_back(frame);
        if (FrameLog.size() > 2 * Opts.RecordLimit) // older frames live on in the sink only
            FrameLog.erase(FrameLog.begin(), FrameLog.end() - static_cast<std::ptrdiff_t>(Opts.RecordLimit));
    }
    Cv.notify_all();
    std::lock_guard<std::mutex> lk(SinkM);
    if (FrameSink)
        FrameSink(frame);
}

std::string TEventThrottle::Pass(const TSimEvent& event) {
    const std::string key = event.Kind + ' ' + std::to_string(event.Ecr) + ' ' + event.Text;
    const auto it = Seen.find(key);
    if (it == Seen.end()) {
        Seen.emplace(key, TSeen{event.Time, 0});
        return TEcrSim::FormatEvent(event);
    }
    TSeen& seen = it->second;
    if (event.Time - seen.LastPrinted < Every) {
        ++seen.Counted;
        return {};
    }
    std::string line = TEcrSim::FormatEvent(event);
    if (seen.Counted > 0) {
        char since[32];
        std::snprintf(since, sizeof since, "%.3f", seen.LastPrinted);
        line += " (" + std::to_string(seen.Counted) + " more since +" + since + ")";
    }
    seen = TSeen{event.Time, 0};
    return line;
}

void TEcrSim::Event(const std::string& kind, int ecrNo, const std::string& text) {
    TSimEvent ev{Now(), kind, ecrNo, text};
    {
        std::lock_guard<std::mutex> lk(M);
        EventLog.push_back(ev);
        if (EventLog.size() > 2 * Opts.RecordLimit) {
            const std::size_t drop = EventLog.size() - Opts.RecordLimit;
            EventLog.erase(EventLog.begin(), EventLog.begin() + static_cast<std::ptrdiff_t>(drop));
            EventsDropped += drop;
        }
    }
    Cv.notify_all();
    std::lock_guard<std::mutex> lk(SinkM);
    if (EventSink)
        EventSink(ev);
}

std::string TEcrSim::Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string TEcrSim::FormatFrame(const TSimFrame& frame) {
    char head[48];
    std::snprintf(head, sizeof head, "+%.6f %s ", frame.Time, frame.FromPc ? "PC> " : "ECR>");
    std::string line = head;
    for (std::size_t i = 0; i < frame.Bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", static_cast<unsigned char>(frame.Bytes[i]));
        line += hex;
    }
    if (!frame.Note.empty())
        line += "   " + frame.Note;
    return line;
}

std::string TEcrSim::FormatEvent(const TSimEvent& event) {
    char head[64];
    std::snprintf(head, sizeof head, "+%.3f %s %d", event.Time, event.Kind.c_str(), event.Ecr);
    std::string line = head;
    if (!event.Text.empty())
        line += " " + Escape(event.Text);
    return line;
}

std::string TEcrSim::HexTrace() const {
    std::string out;
    for (const TSimFrame& f : Frames())
        out += FormatFrame(f) + "\n";
    return out;
}

// ---------------------------------------------------------------------------
// The line thread

double TEcrSim::Now() const { return std::chrono::duration<double>(Clock::now() - T0).count(); }

bool TEcrSim::SleepUntil(Clock::time_point t) {
    for (;;) {
        if (Stopping)
            return false;
        const auto left = t - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{WakeRead, POLLIN, 0};
        ::ppoll(&p, 1, &ts, nullptr);
    }
}

void TEcrSim::Run() {
    const auto byteDur = std::chrono::nanoseconds(10'000'000'000LL / Opts.Baud);
    // A paced line is timed to the byte: wake-ups may not be deferred by the
    // default timer slack of 50 us (a quarter of a byte time at 38400 baud).
    if (Opts.Pace)
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::uint8_t buf[512];
    auto nextBabble = Clock::now();
    while (!Stopping) {
        auto now = Clock::now();
        auto until = now + std::chrono::seconds(1);
        if (Babbling) { // text without end, about at the line's speed
            if (now >= nextBabble) {
                const std::string text(std::max<std::uint32_t>(1, Opts.Baud / 1000), 'a');
                WriteAll(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                nextBabble = now + std::chrono::milliseconds(10);
            }
            until = std::min(until, nextBabble);
        }
        if (Phase != TPhase::Idle)
            until = std::min(until, Deadline);
        if (Rx != TRx::Idle)
            until = std::min(until, RxLast + std::chrono::milliseconds(300));
        const int timeout =
            static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
        pollfd fds[2] = {{Master, POLLIN, 0}, {WakeRead, POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout);
        if (Stopping)
            break;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (::read(WakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (r > 0 && (fds[0].revents & POLLIN)) {
            ssize_t n = ::read(Master, buf, sizeof buf);
            if (Opts.MatchSpeed && !PcSpeedMatches())
                n = 0; // a receiver at another speed makes nothing of them
            const auto taken = Clock::now();
            Inbox.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            // PcWentOn may add to the inbox while it is fed.
            for (InboxPos = 0; InboxPos < Inbox.size();) {
                const auto b = static_cast<std::uint8_t>(Inbox[InboxPos++]);
                auto at = taken;
                if (Opts.Pace) { // the byte is complete on the wire one byte time after the previous one
                    at = std::max(taken, InFree) + byteDur;
                    InFree = at;
                    if (!SleepUntil(at))
                        return;
                }
                RxLast = Clock::now();
                Feed(b, std::chrono::duration<double>(at - T0).count());
            }
            Inbox.clear();
            InboxPos = 0;
        } else if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            SleepUntil(Clock::now() + std::chrono::milliseconds(10)); // cannot happen while SlaveFd is open
        }
        now = Clock::now();
        if (Rx != TRx::Idle && now - RxLast > std::chrono::milliseconds(300)) {
            BadFrame(Active, "incomplete: " + Escape(RxBytes));
            FlushRx("incomplete");
        }
        if (Phase != TPhase::Idle && now >= Deadline) {
            if (Phase == TPhase::AwaitAck)
                Event("no-ack", Active, SentText);
            else if (Phase == TPhase::AwaitAnswer)
                Event("no-answer", Active, OnlineText);
            Phase = TPhase::Idle;
        }
    }
}

namespace {

// The kernel's termios2 (generic layout), which carries the speed in baud
// whatever way the PC's side set it; <asm/termbits.h> does not mix with
// <termios.h>.
struct TKernelTermios2 {
    unsigned int Iflag, Oflag, Cflag, Lflag;
    unsigned char Line;
    unsigned char Cc[19];
    unsigned int Ispeed, Ospeed;
};

} // namespace

bool TEcrSim::PcSpeedMatches() const {
    TKernelTermios2 t{};
    if (::ioctl(Master, _IOR('T', 0x2A, TKernelTermios2), &t) != 0)
        return true; // the speed cannot be told: take the bytes
    return t.Ospeed == Opts.Baud;
}

void TEcrSim::FlushRx(const std::string& note) {
    if (!RxBytes.empty())
        Record({RxStart, true, RxBytes, note});
    RxBytes.clear();
    RxBody.clear();
    RxPads = 0;
    Rx = TRx::Idle;
}

void TEcrSim::FrameFromPc(const std::string& note) { FlushRx(note); }

void TEcrSim::BadFrame(int ecrNo, const std::string& what) { Event("bad-frame", ecrNo, what); }

void TEcrSim::CheckPads(const char* frame, int ecrNo, int want) {
    if (RxPads != want)
        BadFrame(ecrNo, std::string(frame) + " after " + std::to_string(RxPads) + " FF, not " + std::to_string(want));
}

void TEcrSim::Feed(std::uint8_t b, double t) {
    if (RxBytes.empty())
        RxStart = t;
    const auto take = [&] { RxBytes += static_cast<char>(b); };
    const auto junk = [&] {
        BadFrame(Active, "no frame: " + Escape(RxBytes));
        FlushRx("junk");
    };
    const auto unexpected = [&] {
        // What came so far is no frame: record it, then look at this byte afresh.
        junk();
        Feed(b, t);
    };
    switch (Rx) {
    case TRx::Idle:
    case TRx::Pads:
        if (b == Pad) {
            take();
            ++RxPads;
            Rx = TRx::Pads;
        } else if (b == Lf) {
            take();
            RxBody.clear();
            Rx = TRx::Body;
        } else if (Rx == TRx::Pads && (b == SelectMark || b == ReleaseMark)) {
            take();
            Rx = b == SelectMark ? TRx::Sel1 : TRx::Rel1;
        } else if (Rx == TRx::Pads && (b == Ack || b == Nak)) {
            take();
            const bool ack = b == Ack;
            CheckPads(ack ? "ACK" : "NAK", Active, AckPads);
            std::string note = ack ? "ACK" : "NAK";
            double lateMs = 0;
            if (Phase == TPhase::AwaitAck && (RxStart - SentEnd) * 1000 > AckWindowMs) {
                lateMs = (RxStart - SentEnd) * 1000;
                note += " (late: " + std::to_string(static_cast<long>(lateMs)) + " ms)";
            }
            FrameFromPc(note);
            OnAckNak(ack, lateMs);
        } else if (Rx == TRx::Idle && b == Idle) {
            take();
            Rx = TRx::Idle1;
        } else if (Rx == TRx::Pads) {
            unexpected();
        } else {
            take();
            junk();
        }
        break;
    case TRx::Sel1:
        if (b != SelectMark)
            return unexpected();
        take();
        Rx = TRx::Sel2;
        break;
    case TRx::Sel2:
    case TRx::Sel3:
        if (b < '0' || b > '9')
            return unexpected();
        take();
        if (Rx == TRx::Sel2) {
            RxNumber = b - '0';
            Rx = TRx::Sel3;
        } else {
            RxNumber = RxNumber * 10 + (b - '0');
            CheckPads("select", RxNumber, SelectPads);
            FrameFromPc("select " + TwoDigits(RxNumber));
            OnSelect(RxNumber);
        }
        break;
    case TRx::Rel1:
        if (b != ReleaseMark)
            return unexpected();
        take();
        CheckPads("release", Active, ReleasePads);
        FrameFromPc("release");
        OnRelease();
        break;
    case TRx::Idle1:
        if (b != Idle)
            return unexpected();
        take();
        FrameFromPc("idle");
        break;
    case TRx::Body:
        take();
        if (b == Lf)
            RxBody.clear(); // a new LF starts the block again
        else if (b == Cr)
            Rx = TRx::Crc1;
        else
            RxBody += static_cast<char>(b);
        break;
    case TRx::Crc1:
        take();
        RxCrc = static_cast<std::uint16_t>(b << 8);
        Rx = TRx::Crc2;
        break;
    case TRx::Crc2: {
        take();
        RxCrc = static_cast<std::uint16_t>(RxCrc | b);
        const std::string body = RxBody;
        const double start = RxStart;
        const bool ok = Crc(body + "\r") == RxCrc;
        if (const int want = BlockPads(Opts.Baud); want >= 0)
            CheckPads("block", Active, want);
        FrameFromPc("block \"" + Escape(body) + "\" crc " + (ok ? "ok" : "BAD"));
        OnBlock(body, ok, start);
        break;
    }
    }
}

void TEcrSim::EndExchange() {
    if (Phase == TPhase::AwaitAck)
        Event("no-ack", Active, SentText);
    else if (Phase == TPhase::AwaitAnswer)
        Event("no-answer", Active, OnlineText);
    Phase = TPhase::Idle;
}

void TEcrSim::OnSelect(int ecrNo) {
    EndExchange();
    Active = 0;
    SentByTwin = LostPending = false;
    if (!HasEcr(ecrNo))
        return;
    if (PcWentOn()) {
        Event("missed", ecrNo, "select");
        return;
    }
    std::string text;
    bool pending = false, babble = false;
    {
        std::lock_guard<std::mutex> lk(M);
        auto it = Ecrs.find(ecrNo);
        if (it == Ecrs.end())
            return;
        TEcr& e = it->second;
        if (e.Babble) {
            babble = true;
        } else if (TakeFault(e, TSimFault::Silence)) {
            Active = 0;
            text = "";
        } else {
            Active = ecrNo;
            const auto prepare = [this](TEcr& one) {
                if (!one.Pending) {
                    if (!one.Queue.empty()) {
                        one.Pending = BuildOnline(one, one.Queue.front());
                        one.Queue.pop_front();
                    } else if (!one.PrinterKind.empty()) {
                        one.Pending = BuildOnline(one, {false, one.PrinterKind, one.PrinterData});
                    }
                }
            };
            prepare(e);
            const auto twin = Twins.find(ecrNo);
            TEcr* carried = &e;
            TEcr* lost = nullptr;
            if (twin != Twins.end()) {
                prepare(twin->second);
                carried = e.TwinsTurn ? &twin->second : &e;
                lost = e.TwinsTurn ? &e : &twin->second;
                e.TwinsTurn = !e.TwinsTurn;
            }
            SentByTwin = carried != &e;
            LostPending = lost && lost->Pending.has_value();
            LostText = !lost ? "" : LostPending ? *lost->Pending : lost->Status;
            pending = carried->Pending.has_value();
            text = pending ? *carried->Pending : carried->Status;
        }
    }
    if (babble) {
        Babbling = true;
        Event("fault", ecrNo, "babble");
        Transmit("\n", "babble " + TwoDigits(ecrNo), 0);
        return;
    }
    if (Active == 0) {
        Event("fault", ecrNo, "silence");
        return;
    }
    SendBlock(ecrNo, text, text.size() > 7 ? TSent::Online : TSent::Status, pending);
}

void TEcrSim::OnRelease() {
    EndExchange();
    Active = 0;
}

void TEcrSim::TransmitBlock(int ecrNo, const std::string& text, const char* again) {
    // The faults apply per transmission: a resend takes the next one.
    bool badCrc, junk, secondLf, slow;
    int slowMs = 0;
    {
        std::lock_guard<std::mutex> lk(M);
        TEcr& e = EcrLocked(ecrNo);
        badCrc = TakeFault(e, TSimFault::BadCrc);
        junk = TakeFault(e, TSimFault::Junk);
        secondLf = TakeFault(e, TSimFault::SecondLf);
        slow = TakeFault(e, TSimFault::Slow, &slowMs);
    }
    if (slow && slowMs <= 0)
        slowMs = 150;
    std::uint16_t crc = Crc(text + "\r");
    std::string frame, flags;
    if (junk) {
        frame += "\x01##\x7F";
        flags += " +junk";
    }
    if (secondLf) {
        frame += "\n##";
        flags += " +lf2";
    }
    if (badCrc) {
        crc ^= 0x0001;
        flags += " +badcrc";
    }
    if (slow)
        flags += " +slow " + std::to_string(slowMs) + "ms";
    frame += EcrBlock(text, crc);
    for (auto [on, f] : {std::pair{junk, TSimFault::Junk}, std::pair{secondLf, TSimFault::SecondLf},
                         std::pair{badCrc, TSimFault::BadCrc}, std::pair{slow, TSimFault::Slow}})
        if (on)
            Event("fault", ecrNo, FaultName(f));
    Transmit(frame, "block " + TwoDigits(ecrNo) + " \"" + Escape(text) + "\"" + flags + again, slow ? slowMs : 0);
    SentEnd = LastSent;
    Phase = TPhase::AwaitAck;
    Deadline = Clock::now() + std::chrono::seconds(1);
}

void TEcrSim::SendBlock(int ecrNo, const std::string& text, TSent kind, bool pending) {
    SentKind = kind;
    SentPending = pending;
    SentText = text;
    Resends = 0;
    TransmitBlock(ecrNo, text, "");
}

void TEcrSim::OnAckNak(bool ack, double lateMs) {
    if (Phase != TPhase::AwaitAck)
        return; // a stray acknowledgement: only the trace shows it
    if (lateMs > 0)
        Event("late-ack", Active, SentText);
    if (!ack) {
        if (PcWentOn()) { // no resend: the block stays unacknowledged
            Event("missed", Active, "NAK");
            return;
        }
        Event("nak-received", Active, SentText);
        if (Resends >= 8) {
            Event("no-ack", Active, SentText);
            Phase = TPhase::Idle;
            return;
        }
        ++Resends;
        TransmitBlock(Active, SentText, " (again)");
        return;
    }
    bool lost = false;
    {
        std::lock_guard<std::mutex> lk(M);
        const auto twin = Twins.find(Active);
        TEcr& e = EcrLocked(Active);
        if (SentPending)
            (SentByTwin && twin != Twins.end() ? twin->second : e).Pending.reset();
        // The twin that lost the collision heard the same ACK.
        if (LostPending && twin != Twins.end()) {
            (SentByTwin ? e : twin->second).Pending.reset();
            lost = true;
        }
        LostPending = false;
    }
    if (lost)
        Event("lost", Active, LostText);
    switch (SentKind) {
    case TSent::Status:
        Event("status", Active, SentText);
        Phase = TPhase::AwaitCommand;
        Deadline = Clock::now() + std::chrono::seconds(10);
        break;
    case TSent::Online:
        Event("online", Active, SentText);
        OnlineText = SentText;
        OnlineAcked = Now();
        AnswerBegun = false;
        Phase = TPhase::AwaitAnswer;
        Deadline = Clock::now() + std::chrono::seconds(8);
        break;
    case TSent::Reply:
        Event("reply", Active, SentText);
        Phase = TPhase::Idle;
        break;
    }
}

void TEcrSim::OnBlock(const std::string& body, bool crcOk, double start) {
    if (Active == 0 || (Phase != TPhase::AwaitCommand && Phase != TPhase::AwaitAnswer)) {
        Event("unexpected", Active, body);
        return;
    }
    if (PcWentOn()) { // neither ACK nor NAK: the PC no longer waits for them
        Event("missed", Active, "block " + body);
        return;
    }
    if (Phase == TPhase::AwaitAnswer && !AnswerBegun) {
        AnswerBegun = true; // a resend after a NAK is late by the NAK's doing, not the PC's
        if ((start - OnlineAcked) * 1000 > Opts.AnswerWindowMs + AnswerAllowanceMs)
            Event("late-answer", Active, body);
    }
    const std::string who = TwoDigits(Active);
    if (!crcOk) {
        Event("bad-crc", Active, body);
        Transmit(std::string(1, static_cast<char>(Nak)), "NAK " + who, 0);
        return;
    }
    bool nak, noAck;
    std::string reply;
    {
        std::lock_guard<std::mutex> lk(M);
        TEcr& e = EcrLocked(Active);
        nak = TakeFault(e, TSimFault::Nak);
        noAck = !nak && TakeFault(e, TSimFault::NoAck);
        reply = e.Reply;
    }
    if (nak) {
        Event("fault", Active, "nak");
        Transmit(std::string(1, static_cast<char>(Nak)), "NAK " + who, 0);
        return;
    }
    if (noAck) {
        Event("fault", Active, "noack");
        return;
    }
    if (!Transmit(std::string(1, static_cast<char>(Ack)), "ACK " + who, 0))
        return;
    if (Phase == TPhase::AwaitCommand) {
        Event("command", Active, body);
        SendBlock(Active, reply, TSent::Reply, false);
    } else {
        Event("answer", Active, body);
        Phase = TPhase::Idle;
    }
}

bool TEcrSim::Transmit(const std::string& bytes, const std::string& note, int gapMs) {
    // The frame it answers was looked at when taken; this is the last look,
    // for a thread held up while the answer was being made.
    if (PcWentOn()) {
        Event("missed", Active, note);
        return false;
    }
    const auto byteDur = std::chrono::nanoseconds(10'000'000'000LL / Opts.Baud);
    auto start = Clock::now();
    if (Opts.Pace) {
        // An answer starts when the frame it answers has left the wire, not
        // when this thread got round to it: the model's own wake-up delay is
        // no line time.
        if (start - InFree < byteDur)
            start = std::min(start, InFree);
        start = std::max(start, OutFree);
    }
    Record({std::chrono::duration<double>(start - T0).count(), false, bytes, note});
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!Opts.Pace && gapMs <= 0) {
        WriteAll(data, bytes.size());
        LastSent = Now();
        return true;
    }
    // One byte at a time: paced bytes are handed over when they would be
    // complete on the wire; slow bytes gapMs apart.
    const auto step =
        std::max<Clock::duration>(Opts.Pace ? byteDur : Clock::duration::zero(), std::chrono::milliseconds(gapMs));
    const auto lead = Opts.Pace ? Clock::duration(byteDur) : Clock::duration::zero();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!SleepUntil(start + lead + static_cast<long>(i) * step))
            return true; // stopping
        WriteAll(data + i, 1);
    }
    OutFree = start + lead + static_cast<long>(bytes.size() - 1) * step;
    LastSent = std::chrono::duration<double>(OutFree - T0).count();
    if (gapMs > 0)
        DropHeardWhileTalking();
    return true;
}

// Whether the PC has sent more since the frame just taken, the idle pattern
// aside. The PC sends nothing while it waits for the answer to a select, a
// block or a NAK; what comes after such a frame before it is answered means
// that the simulator took the frame late (its thread was held up) and the PC
// has given up on it. What is read here is fed next, as it would have been.
bool TEcrSim::PcWentOn() {
    std::uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::read(Master, buf, sizeof buf);
        if (n <= 0)
            break;
        if (!Opts.MatchSpeed || PcSpeedMatches())
            Inbox.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return std::any_of(Inbox.begin() + static_cast<std::ptrdiff_t>(InboxPos), Inbox.end(),
                       [](char c) { return static_cast<std::uint8_t>(c) != Idle; });
}

// The line is half duplex: what the PC sent while a slow block was going out
// collided with it and reaches nobody (answering those frames late would put
// an ECR's block where the PC expects another ECR's).
void TEcrSim::DropHeardWhileTalking() {
    std::string lost;
    std::uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::read(Master, buf, sizeof buf);
        if (n <= 0)
            break;
        lost.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    if (lost.empty())
        return;
    FlushRx("cut off");
    Record({std::chrono::duration<double>(Clock::now() - T0).count(), true, lost, "lost: sent while an ECR talked"});
}

void TEcrSim::WriteAll(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(1);
    while (done < n && !Stopping) {
        const ssize_t w = ::write(Master, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return;
        if (Clock::now() > giveUp)
            return; // nobody reads the line: the bytes are lost, as on a wire
        pollfd p{Master, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

} // namespace pellix
