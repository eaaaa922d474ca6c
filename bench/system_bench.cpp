// The whole server measured from outside, on this machine, with the real
// programs (pellix --headless, pellix-ecrsim):
//   tcp    query-state requests per second and latency from 1, 10 and 100
//          connections, against pellix and against a bare server of the same
//          framing built here (same answer size), in the same run;
//   line   share of the wire in use with the paced simulator and three ECRs
//          at 4800, 9600 and 38400 baud, polls alone and with one InLine
//          command about every ten polls;
//   cost   server CPU over 10 000 poll exchanges against their wire time;
//   fair   ten connections' rate and latency alone and beside connections
//          that never read their answers;
//   docs   ten connections' latency while documents open and close at
//          the line's full speed, against the same with the line idle;
//   proc   start to listening, idle CPU, CPU while polling one ECR, RSS with
//          500 connections;
//   mqtt   (only when asked; needs mosquitto) an ECR event's way to an MQTT
//          subscriber through a local broker against its relay to the TCP
//          client holding the set, the catch-up rate from a filled journal,
//          and the line's poll rate with the broker away against no MQTT;
//   web    (only when asked) an ECR event's way to a client of /api/events
//          against its relay to the TCP client, that relay and the line's
//          poll rate with 50 streams and 10 page loads a second against
//          none, and RSS with 50 streams against the server without web.
// Prints one table; every figure is as measured now (the machine may be busy).
//
//   pellix_bench_system [--quick] [tcp] [fair] [docs] [line] [cost] [proc] [mqtt] [web]
#include "journal/journal.h"
#include "journal/seq_mark.h"
#include "sample_records.h"
#include "support/e2e_process.h"
#include "support/mqtt_broker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

bool Quick = false;

struct TRow {
    std::string What, Measured, Target, Reference;
};
std::vector<TRow> Rows;

std::string Fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// ---- /proc ---------------------------------------------------------------

// CPU time of all threads of pid in seconds, from the scheduler's own
// account of time on a CPU (schedstat). utime/stime are sampled at the timer
// tick and, for a thread that wakes briefly and often, depend on how its
// wake-ups fall against the tick: the same server measured 0.0 % in one run
// and 5 % in the next.
double CpuSeconds(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(ReadFile(task.path().string() + "/schedstat"));
        long long ns = 0;
        if (in >> ns)
            total += double(ns) / 1e9;
    }
    return total;
}

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Percent of one core used by pid over d.
double CpuPercent(pid_t pid, seconds d) {
    const double c0 = CpuSeconds(pid);
    const auto w0 = steady_clock::now();
    std::this_thread::sleep_for(d);
    const double c1 = CpuSeconds(pid);
    const double wall = duration<double>(steady_clock::now() - w0).count();
    return 100.0 * (c1 - c0) / wall;
}

// ---- sockets -------------------------------------------------------------

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One message out, one message back (blocking, 5 s at most).
bool Exchange(int fd, const std::string& wire, std::string& answer) {
    if (write(fd, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size()))
        return false;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char len = 0;
    if (read(fd, &len, 1) != 1)
        return false;
    answer.assign(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, answer.data() + got, len - got);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

// A bare server of the same framing: every complete message is answered
// with `reply` (a length byte and its bytes) at once. One epoll thread.
class TFramingServer {
public:
    explicit TFramingServer(std::string reply) : Reply(std::move(reply)) {
        Listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(Listen, SOMAXCONN);
        socklen_t len = sizeof a;
        getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        Thread = std::thread([this] { Run(); });
    }
    ~TFramingServer() {
        Stop = true;
        Thread.join();
        close(Listen);
    }
    int Port = 0;

private:
    void Run() {
        const int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = Listen;
        epoll_ctl(ep, EPOLL_CTL_ADD, Listen, &ev);
        std::vector<std::string> pending(65536);
        epoll_event evs[64];
        char buf[512];
        while (!Stop) {
            const int n = epoll_wait(ep, evs, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = evs[i].data.fd;
                if (fd == Listen) {
                    int c;
                    while ((c = accept4(Listen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        int one = 1;
                        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        epoll_event cev{};
                        cev.events = EPOLLIN;
                        cev.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    }
                    continue;
                }
                const ssize_t got = read(fd, buf, sizeof buf);
                if (got <= 0) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    pending[std::size_t(fd)].clear();
                    continue;
                }
                std::string& p = pending[std::size_t(fd)];
                p.append(buf, std::size_t(got));
                std::string out;
                while (!p.empty() && p.size() >= 1u + static_cast<unsigned char>(p[0])) {
                    p.erase(0, 1u + static_cast<unsigned char>(p[0]));
                    out += Reply;
                }
                if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                }
            }
        }
        close(ep);
    }
    std::string Reply;
    int Listen = -1;
    std::atomic<bool> Stop{false};
    std::thread Thread;
};

struct TLoadResult {
    double Rate = 0; // requests per second
    double P50Us = 0, P99Us = 0;
    long Errors = 0;
};

// conns connections, each sends `wire`, waits for one answer, sends again;
// counted after a warm-up.
TLoadResult RunLoad(int port, int conns, duration<double> length) {
    const std::string wire("\x05\x01\x07\x00\x07\x00", 6);
    const int ep = epoll_create1(0);
    struct TConn {
        int Fd;
        std::string In;
        steady_clock::time_point Sent;
    };
    std::vector<TConn> cs;
    TLoadResult r;
    for (int i = 0; i < conns; ++i) {
        const int fd = Connect(port);
        if (fd < 0) {
            ++r.Errors;
            continue;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        cs.push_back({fd, {}, {}});
    }
    for (std::size_t i = 0; i < cs.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].Fd, &ev);
        cs[i].Sent = steady_clock::now();
        if (send(cs[i].Fd, wire.data(), wire.size(), MSG_NOSIGNAL) != 6)
            ++r.Errors;
    }
    const auto start = steady_clock::now();
    const auto warm = start + 500ms;
    const auto end = warm + duration_cast<steady_clock::duration>(length);
    std::vector<double> lat;
    lat.reserve(1 << 20);
    long count = 0;
    epoll_event evs[128];
    char buf[4096];
    while (steady_clock::now() < end) {
        const int n = epoll_wait(ep, evs, 128, 50);
        for (int i = 0; i < n; ++i) {
            TConn& c = cs[evs[i].data.u64];
            const ssize_t got = read(c.Fd, buf, sizeof buf);
            if (got <= 0) {
                if (got == 0 || errno != EAGAIN) {
                    ++r.Errors;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.Fd, nullptr);
                }
                continue;
            }
            c.In.append(buf, std::size_t(got));
            bool answered = false;
            while (!c.In.empty() && c.In.size() >= 1u + static_cast<unsigned char>(c.In[0])) {
                c.In.erase(0, 1u + static_cast<unsigned char>(c.In[0]));
                answered = true;
            }
            if (!answered)
                continue;
            const auto now = steady_clock::now();
            if (now >= warm) {
                ++count;
                lat.push_back(duration<double, std::micro>(now - c.Sent).count());
            }
            c.Sent = now;
            if (send(c.Fd, wire.data(), wire.size(), MSG_NOSIGNAL) != 6)
                ++r.Errors;
        }
    }
    const double secs = duration<double>(steady_clock::now() - warm).count();
    for (auto& c : cs)
        close(c.Fd);
    close(ep);
    r.Rate = double(count) / secs;
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        r.P50Us = lat[lat.size() / 2];
        r.P99Us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

// ---- programs ------------------------------------------------------------

struct TRig {
    std::string Dir;
    std::unique_ptr<TChildProcess> Sim, Server;
    int Port = 0;
    double ListenMs = -1;
    ~TRig() {
        if (Server)
            Server->Signal(SIGTERM), Server->WaitExit(10s);
        Server.reset();
        Sim.reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
};

bool Config(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{ProgramPath("pellix"), "--data-dir", dir, "config"};
    argv.insert(argv.end(), args.begin(), args.end());
    TChildProcess p(argv);
    p.CloseInput();
    const auto rc = p.WaitExit(20s);
    if (rc != 0)
        std::fprintf(stderr, "config failed: %s\n", p.Output().c_str());
    return rc == 0;
}

using TConfigs = std::vector<std::vector<std::string>>;

// Simulator with the given ECRs (paced at baud when baud > 0), server on its
// line at that speed, listening on a free port. configs: more settings;
// before: runs on the data directory before the server starts.
std::unique_ptr<TRig> StartRig(const std::vector<int>& ecrs, int baud, const std::string& trace = "",
                               const TConfigs& configs = {},
                               const std::function<bool(const std::string&)>& before = {}) {
    auto rig = std::make_unique<TRig>();
    rig->Dir = MakeTempDir("pellix-bench");
    std::vector<std::string> sim{ProgramPath("pellix-ecrsim")};
    for (int e : ecrs)
        sim.insert(sim.end(), {"--ecr", std::to_string(e) + ":" + std::to_string(1000 + e)});
    sim.insert(sim.end(), {"--baud", std::to_string(baud > 0 ? baud : 9600)}); // the pads it expects
    if (baud > 0)
        sim.push_back("--pace");
    if (!trace.empty())
        sim.insert(sim.end(), {"--trace", trace});
    rig->Sim = std::make_unique<TChildProcess>(sim);
    const auto dev = rig->Sim->WaitForLine([](const std::string& l) { return l.rfind("/dev/", 0) == 0; }, 20s);
    if (!dev)
        return nullptr;
    rig->Port = FreeTcpPort();
    if (!Config(rig->Dir, {"port", *dev}) || !Config(rig->Dir, {"ip-port", std::to_string(rig->Port)}) ||
        !Config(rig->Dir, {"speed", std::to_string(baud > 0 ? baud : 9600)}) ||
        // Every client of the bench comes from 127.0.0.1, up to 500 at once.
        !Config(rig->Dir, {"max-per-address", "500"}))
        return nullptr;
    for (const auto& c : configs)
        if (!Config(rig->Dir, c))
            return nullptr;
    if (before && !before(rig->Dir))
        return nullptr;
    const auto t0 = steady_clock::now();
    rig->Server = std::make_unique<TChildProcess>(
        std::vector<std::string>{ProgramPath("pellix"), "--headless", "--data-dir", rig->Dir});
    for (;;) {
        const int fd = Connect(rig->Port);
        if (fd >= 0) {
            rig->ListenMs = duration<double, std::milli>(steady_clock::now() - t0).count();
            close(fd);
            break;
        }
        if (steady_clock::now() - t0 > 20s || !rig->Server->Running())
            return nullptr;
        std::this_thread::sleep_for(200us);
    }
    return rig;
}

// Client fd takes set 1 of each ECR (empty password).
bool TakeSets(int fd, const std::vector<int>& ecrs) {
    for (int e : ecrs) {
        std::string ans;
        const std::string wire{'\x05', '\x01', '\x01', '\x00', static_cast<char>(e), '\x00'};
        if (!Exchange(fd, wire, ans) || ans.size() < 5 || ans[4] != 0)
            return false;
    }
    return true;
}

// ---- the three parts -----------------------------------------------------

void BenchTcp() {
    auto rig = StartRig({1}, 0);
    if (!rig) {
        Rows.push_back({"tcp: server did not start", "-", "", ""});
        return;
    }
    std::string answer;
    {
        const int fd = Connect(rig->Port);
        Exchange(fd, std::string("\x05\x01\x07\x00\x07\x00", 6), answer);
        close(fd);
    }
    TFramingServer echo(std::string(1, static_cast<char>(answer.size())) + answer);
    const auto len = Quick ? 1s : 3s;
    for (int conns : {1, 10, 100}) {
        const auto p = RunLoad(rig->Port, conns, len);
        const auto e = RunLoad(echo.Port, conns, len);
        const std::string n = std::to_string(conns);
        Rows.push_back({"tcp " + n + " conn: req/s (pellix / echo)",
                        Fmt("%.0f", p.Rate) + Fmt(" (ratio %.2f)", e.Rate > 0 ? p.Rate / e.Rate : 0), ">= 0.90 of echo",
                        Fmt("echo %.0f", e.Rate)});
        Rows.push_back({"tcp " + n + " conn: p99 latency us", Fmt("%.0f", p.P99Us) + Fmt(" (p50 %.0f)", p.P50Us),
                        "<= 2x echo p99", Fmt("echo p99 %.0f", e.P99Us) + Fmt(" (p50 %.0f)", e.P50Us)});
        if (p.Errors + e.Errors > 0)
            Rows.push_back(
                {"tcp " + n + " conn: errors", Fmt("%.0f", double(p.Errors)), "0", Fmt("echo %.0f", double(e.Errors))});
    }
    Rows.push_back({"answer to query state (set 1 op 7 ECR 7)",
                    std::to_string(answer.size()) + " bytes, result " +
                        (answer.size() >= 5 ? std::to_string(static_cast<unsigned char>(answer[4])) : "-"),
                    "", "not held: the dispatcher's refusal path"});
}

struct TTraceFrame {
    double T;
    bool Pc;
    int Bytes;
    bool Select;
    bool PcBlock; // a block from the PC: an InLine command
};

std::vector<TTraceFrame> ReadTrace(const std::string& file) {
    std::vector<TTraceFrame> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '+')
            continue;
        std::istringstream ls(line.substr(1));
        TTraceFrame f{};
        std::string dir;
        ls >> f.T >> dir;
        f.Pc = dir == "PC>";
        std::string tok;
        while (ls >> tok && tok.size() == 2 && std::isxdigit(static_cast<unsigned char>(tok[0])) &&
               std::isxdigit(static_cast<unsigned char>(tok[1])))
            ++f.Bytes;
        f.Select = tok == "select";
        f.PcBlock = f.Pc && tok == "block";
        out.push_back(f);
    }
    return out;
}

int CountSelects(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find("  select ") != std::string::npos ? 1 : 0;
    return n;
}

// What the trace shows from 2 s after the first select to the last one.
struct TLineFigures {
    int Polls = 0, Commands = 0;
    double Seconds = 0;
    long Bytes = 0;
    double MedianPollSeconds = 0; // select to select
    // Share of the window in which the wire carried a character.
    double Occupancy(int baud) const { return Seconds > 0 ? double(Bytes) / (Seconds * baud / 10.0) : 0; }
    // The same for the median poll: what a pass takes when the machine does
    // not stall either program (a shared machine now and then does).
    double MedianOccupancy(int baud) const {
        return MedianPollSeconds > 0 && Polls > 0 ? double(Bytes) / Polls * 10.0 / baud / MedianPollSeconds : 0;
    }
};

TLineFigures LineFigures(const std::vector<TTraceFrame>& frames) {
    TLineFigures r;
    double first = -1, last = -1;
    for (const auto& f : frames)
        if (f.Select) {
            if (first < 0)
                first = f.T;
            last = f.T;
        }
    double t0 = -1, previous = -1;
    std::vector<double> periods;
    for (const auto& f : frames) {
        if (f.T < first + 2 || f.T > last)
            continue;
        if (f.Select) {
            if (t0 < 0)
                t0 = f.T;
            r.Seconds = f.T - t0;
            if (f.T < last)
                ++r.Polls;
            if (previous >= 0)
                periods.push_back(f.T - previous);
            previous = f.T;
        }
        if (t0 >= 0 && f.T < last) {
            r.Bytes += f.Bytes;
            r.Commands += f.PcBlock ? 1 : 0;
        }
    }
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
        r.MedianPollSeconds = periods[periods.size() / 2];
    }
    return r;
}

// Three ECRs polled at baud, paced. With commands, a second client keeps
// sending one InLine command to ECR 2 about every ten polls.
void MeasureLine(int baud, bool commands) {
    const std::string what = "line " + std::to_string(baud) + " baud, 3 ECRs" +
                             (commands ? ", 1 InLine cmd per ~10 polls" : "") + ": wire use";
    const std::string dir = MakeTempDir("pellix-bench-trace");
    const std::string trace = dir + "/trace.txt";
    auto rig = StartRig({1, 2, 3}, baud, trace);
    const int fd = rig ? Connect(rig->Port) : -1;
    const int cmdFd = rig ? Connect(rig->Port) : -1;
    std::string ans;
    if (!rig || fd < 0 || cmdFd < 0 || !TakeSets(fd, {1, 2, 3}) ||
        (commands &&
         (!Exchange(cmdFd, std::string("\x05\x05\x01\x00\x02\x00", 6), ans) || ans.size() < 5 || ans[4] != 0))) {
        Rows.push_back({what, "could not start", ">= 0.97", ""});
        std::filesystem::remove_all(dir);
        return;
    }
    const auto length = Quick ? 4s : 12s;
    const auto end = steady_clock::now() + length;
    long failed = 0;
    // One exchange on the wire: 29 characters.
    const auto tenPolls = duration<double>(10 * 29 * 10.0 / baud);
    while (steady_clock::now() < end) {
        if (!commands) {
            std::this_thread::sleep_until(end);
            break;
        }
        // Store an I command for ECR 2; its answer comes with the ECR's reply.
        if (!Exchange(cmdFd,
                      std::string("\x08\x05\x09\x00\x02\x00"
                                  "01;",
                                  9),
                      ans) ||
            ans.size() < 5 || ans[4] != 0)
            ++failed;
        std::this_thread::sleep_for(duration_cast<steady_clock::duration>(tenPolls * 0.7));
    }
    close(fd);
    close(cmdFd);
    const auto f = LineFigures(ReadTrace(trace));
    std::filesystem::remove_all(dir);
    if (f.Polls < 3) {
        Rows.push_back({what, "too few polls: " + std::to_string(f.Polls), ">= 0.97", ""});
        return;
    }
    std::string ref = Fmt("%.1f polls/s, ", f.Polls / f.Seconds) + Fmt("%.1f chars/poll", double(f.Bytes) / f.Polls);
    if (!commands)
        ref += Fmt("; median poll: %.3f of the wire", f.MedianOccupancy(baud));
    if (commands)
        ref += ", " + std::to_string(f.Commands) + " cmds in " + std::to_string(f.Polls) + " polls" +
               (failed ? ", " + std::to_string(failed) + " failed" : "");
    Rows.push_back(
        {what, Fmt("%.3f", f.Occupancy(baud)), ">= 0.97", ref + Fmt("; wire limit %.0f chars/s", baud / 10.0)});
}

void BenchLine() {
    for (int baud : {4800, 9600, 38400})
        MeasureLine(baud, false);
    for (int baud : {4800, 9600, 38400})
        MeasureLine(baud, true);
}

// Connections that send query-state requests as fast as the server takes
// them and never read a byte of what comes back.
class TSilentReaders {
public:
    TSilentReaders(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = Connect(port);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, O_NONBLOCK);
                Fds.push_back(fd);
            }
        }
        Thread = std::thread([this] { Run(); });
    }
    ~TSilentReaders() {
        Stop = true;
        Thread.join();
        for (int fd : Fds)
            close(fd);
    }
    std::size_t Count() const { return Fds.size(); }
    // Waits until no connection has taken a request for half a second (the
    // server reads none of them any more); the seconds that took, or -1
    // after limit.
    double WaitRefused(seconds limit) {
        const auto t0 = steady_clock::now();
        for (;;) {
            const long before = Taken;
            std::this_thread::sleep_for(500ms);
            if (Taken == before)
                return duration<double>(steady_clock::now() - t0).count() - 0.5;
            if (steady_clock::now() - t0 > limit)
                return -1;
        }
    }

private:
    void Run() {
        const std::string wire("\x05\x01\x07\x00\x07\x00", 6);
        std::string burst;
        for (int i = 0; i < 64; ++i)
            burst += wire;
        std::vector<pollfd> pfds;
        for (int fd : Fds)
            pfds.push_back({fd, POLLOUT, 0});
        while (!Stop) {
            if (poll(pfds.data(), pfds.size(), 50) <= 0)
                continue;
            for (auto& p : pfds)
                if (p.revents & POLLOUT)
                    if (send(p.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                        ++Taken;
        }
    }
    std::vector<int> Fds;
    std::atomic<bool> Stop{false};
    std::atomic<long> Taken{0};
    std::thread Thread;
};

// Ten well-behaved connections (one request in flight each) alone, then
// beside 1, 10 and 100 connections that never read; all in one run.
void BenchFair() {
    auto rig = StartRig({1}, 0);
    if (!rig) {
        Rows.push_back({"fair: server did not start", "-", "", ""});
        return;
    }
    const auto len = Quick ? 1s : 3s;
    const auto alone = RunLoad(rig->Port, 10, len);
    const std::string ref = Fmt("alone %.0f req/s", alone.Rate) + Fmt(", p99 %.0f us", alone.P99Us);
    for (int silent : {1, 10, 100}) {
        TSilentReaders readers(rig->Port, silent);
        // Their buffers fill first: the figures are those of a server that
        // can no longer send to them.
        const double filled = readers.WaitRefused(120s);
        const auto r = RunLoad(rig->Port, 10, len);
        const std::string n = std::to_string(readers.Count());
        const std::string fill =
            filled < 0 ? std::string("; still read after 120 s") : Fmt("; no longer read after %.1f s", filled);
        const bool goal = silent == 100;
        Rows.push_back({"fair: 10 conn beside " + n + " never reading: req/s",
                        Fmt("%.0f", r.Rate) + Fmt(" (ratio %.2f)", alone.Rate > 0 ? r.Rate / alone.Rate : 0),
                        goal ? ">= 0.80 of alone" : "", ref + fill});
        Rows.push_back({"fair: 10 conn beside " + n + " never reading: p99 us",
                        Fmt("%.0f", r.P99Us) + Fmt(" (x%.2f)", alone.P99Us > 0 ? r.P99Us / alone.P99Us : 0),
                        goal ? "<= 2x alone" : "", ref});
        if (r.Errors > 0)
            Rows.push_back(
                {"fair: 10 conn beside " + n + " never reading: errors", Fmt("%.0f", double(r.Errors)), "0", ""});
    }
}

// Request latency of ten connections while ECR 1 opens and closes documents
// as fast as the line carries them (38400 baud, paced; a line, then the
// close, over and over; the holder of set 1 reads every relay), against the
// same ten with the line only polling, in the same run.
void BenchDocs() {
    const std::string what = "p99 us of 10 conn while documents open and close at 38400";
    auto rig = StartRig({1}, 38400);
    const int holder = rig ? Connect(rig->Port) : -1;
    if (!rig || holder < 0 || !TakeSets(holder, {1})) {
        Rows.push_back({what, "could not start", "<= 2x idle", ""});
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> relays{0};
    std::thread reader([&] {
        timeval tv{0, 100000};
        setsockopt(holder, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        while (!stop) {
            const ssize_t n = read(holder, buf, sizeof buf);
            if (n > 0)
                relays += n;
            else if (n == 0)
                break;
        }
    });
    const auto len = Quick ? 1s : 3s;
    const auto idle = RunLoad(rig->Port, 10, len);
    const auto closed = [&] {
        long n = 0;
        for (const auto& l : rig->Sim->Lines())
            n += l.find(" online 1 ") != std::string::npos && l.find(";3;4;R;") != std::string::npos ? 1 : 0;
        return n;
    };
    // Far more than the measurement takes: the ECR never runs out.
    for (int i = 0; i < 1000; ++i) {
        rig->Sim->WriteLine("online 1 0 A;");
        rig->Sim->WriteLine("online 1 3 4;R;");
    }
    const auto giveUp = steady_clock::now() + 20s;
    while (closed() < 2 && steady_clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    const long c0 = closed();
    const auto t0 = steady_clock::now();
    const auto busy = RunLoad(rig->Port, 10, len);
    const double docsPerSec = double(closed() - c0) / duration<double>(steady_clock::now() - t0).count();
    stop = true;
    reader.join();
    close(holder);
    Rows.push_back({what, Fmt("%.0f", busy.P99Us) + Fmt(" (x%.2f)", idle.P99Us > 0 ? busy.P99Us / idle.P99Us : 0),
                    "<= 2x idle",
                    Fmt("idle p99 %.0f", idle.P99Us) + Fmt("; %.1f documents closed/s", docsPerSec) +
                        Fmt("; req/s %.0f", busy.Rate) + Fmt(" vs idle %.0f", idle.Rate)});
}

// Server CPU over many poll exchanges (simulator unpaced, so they come as
// fast as the machine allows), against the wire time the same exchanges take
// at 38400 baud.
void BenchCost() {
    const int want = Quick ? 2000 : 10000;
    const std::string dir = MakeTempDir("pellix-bench-trace");
    const std::string trace = dir + "/trace.txt";
    const std::string what = "server CPU per poll exchange, % of its wire time at 38400";
    auto rig = StartRig({1, 2, 3}, 0, trace);
    const int fd = rig ? Connect(rig->Port) : -1;
    if (!rig || fd < 0 || !TakeSets(fd, {1, 2, 3})) {
        Rows.push_back({what, "could not start", "<= 1", ""});
        std::filesystem::remove_all(dir);
        return;
    }
    const pid_t pid = rig->Server->Pid();
    const int n0 = CountSelects(trace);
    const double c0 = CpuSeconds(pid);
    int n1 = n0;
    const auto giveUp = steady_clock::now() + 300s;
    while (n1 - n0 < want && steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(500ms);
        n1 = CountSelects(trace);
    }
    const double c1 = CpuSeconds(pid);
    close(fd);
    const auto f = LineFigures(ReadTrace(trace));
    std::filesystem::remove_all(dir);
    const int n = n1 - n0;
    const double chars = f.Polls > 0 ? double(f.Bytes) / f.Polls : 29;
    const double wire = n * chars * 10.0 / 38400;
    const double cpu = c1 - c0;
    Rows.push_back({what, Fmt("%.2f", 100.0 * cpu / wire), "<= 1",
                    Fmt("%.2f s CPU over ", cpu) + std::to_string(n) + Fmt(" exchanges = %.1f s of wire", wire)});
}

void BenchProc() {
    auto rig = StartRig({1}, 9600);
    if (!rig) {
        Rows.push_back({"proc: server did not start", "-", "", ""});
        return;
    }
    Rows.push_back({"start to listening ms", Fmt("%.0f", rig->ListenMs), "<= 200", ""});
    const pid_t pid = rig->Server->Pid();
    std::this_thread::sleep_for(1s);
    const auto idleFor = Quick ? 5s : 60s;
    Rows.push_back({"idle CPU % of a core (no clients)", Fmt("%.3f", CpuPercent(pid, idleFor)), "<= 0.1",
                    std::to_string(idleFor.count()) + " s"});
    const int fd = Connect(rig->Port);
    if (fd >= 0 && TakeSets(fd, {1})) {
        std::this_thread::sleep_for(1s);
        const auto pollFor = Quick ? 5s : 20s;
        Rows.push_back({"CPU % polling one ECR (9600 paced)", Fmt("%.2f", CpuPercent(pid, pollFor)), "<= 2",
                        std::to_string(pollFor.count()) + " s"});
    } else {
        Rows.push_back({"CPU % polling one ECR", "set not taken", "<= 2", ""});
    }
    if (fd >= 0)
        close(fd);
    std::this_thread::sleep_for(500ms);
    const long before = RssKb(pid);
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
        const int c = Connect(rig->Port);
        if (c >= 0)
            fds.push_back(c);
    }
    // Every connection served once, so the server has taken them all.
    std::string ans;
    int served = 0;
    for (int c : fds)
        served += Exchange(c, std::string("\x05\x01\x07\x00\x07\x00", 6), ans) ? 1 : 0;
    const long with = RssKb(pid);
    Rows.push_back({"RSS MB with 500 connections", Fmt("%.1f", with / 1024.0), "<= 25",
                    Fmt("%.1f MB before; ", before / 1024.0) + std::to_string(served) + " served"});
    for (int c : fds)
        close(c);
}

// ---- mqtt ------------------------------------------------------------------

TConfigs MqttConfigs(int port) { return {{"mqtt", "127.0.0.1:" + std::to_string(port)}, {"mqtt-topic", "bench"}}; }

double Percentile(std::vector<double> v, int p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// An ECR event written to the simulator until a subscriber of its event
// topic has it, against the same write until the TCP client holding the set
// has the relay (both include the wait for the ECR's next poll). One ECR,
// the line unpaced; one event at a time.
void MqttLatency(const std::string& brokerDir) {
    const std::string what = "mqtt: ECR event to subscriber p95 ms";
    TTestBroker broker(brokerDir);
    if (!broker.Start()) {
        Rows.push_back({what, "broker did not start", "<= 50", broker.Output()});
        return;
    }
    TTestSubscriber sub(broker.Port(), "bench/ecr/1/event");
    auto rig = sub.Subscribed() ? StartRig({1}, 0, "", MqttConfigs(broker.Port())) : nullptr;
    const int holder = rig ? Connect(rig->Port) : -1;
    if (!rig || holder < 0 || !TakeSets(holder, {1})) {
        Rows.push_back({what, "could not start", "<= 50", sub.Output()});
        if (holder >= 0)
            close(holder);
        return;
    }
    const int n = Quick ? 50 : 200;
    std::vector<double> mqttMs, tcpMs;
    char buf[4096];
    for (int i = 0; i < n; ++i) {
        const std::size_t had = sub.Messages().size();
        const auto t0 = steady_clock::now();
        if (!rig->Sim->WriteLine("online 1 0 R0;M" + std::to_string(i) + ";"))
            break;
        double tcp = -1, mqtt = -1;
        const auto giveUp = t0 + 10s;
        while ((tcp < 0 || mqtt < 0) && steady_clock::now() < giveUp) {
            pollfd p{holder, POLLIN, 0};
            if (tcp < 0 && poll(&p, 1, 0) > 0 && read(holder, buf, sizeof buf) > 0)
                tcp = duration<double, std::milli>(steady_clock::now() - t0).count();
            if (mqtt < 0 && sub.Messages().size() > had)
                mqtt = duration<double, std::milli>(steady_clock::now() - t0).count();
            std::this_thread::sleep_for(200us);
        }
        if (tcp < 0 || mqtt < 0)
            break;
        tcpMs.push_back(tcp);
        mqttMs.push_back(mqtt);
        // Whatever else of the relay came is read before the next event.
        std::this_thread::sleep_for(20ms);
        pollfd p{holder, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && read(holder, buf, sizeof buf) > 0) {
        }
    }
    close(holder);
    if (mqttMs.size() < static_cast<std::size_t>(n)) {
        Rows.push_back(
            {what, "only " + std::to_string(mqttMs.size()) + " of " + std::to_string(n) + " arrived", "<= 50", ""});
        return;
    }
    Rows.push_back({what, Fmt("%.1f", Percentile(mqttMs, 95)), "<= 50",
                    Fmt("median %.1f", Percentile(mqttMs, 50)) +
                        Fmt("; TCP relay to the holder p95 %.1f", Percentile(tcpMs, 95)) +
                        Fmt(", median %.1f", Percentile(tcpMs, 50)) + "; " + std::to_string(n) +
                        " events, from the write to the simulator"});
}

// A journal of n relay records made before the server starts; the publisher
// then catches up from the journal. Records per second from the first
// acknowledgement to the mark at the last record, against the rate at which
// the same records were appended to the journal.
void MqttCatchUp(const std::string& brokerDir) {
    const std::string what = "mqtt: catch-up from the journal, records/s";
    const std::uint64_t n = Quick ? 20000 : 200000; // seconds of catch-up against a mark written every 200 ms
    TTestBroker broker(brokerDir);
    if (!broker.Start()) {
        Rows.push_back({what, "broker did not start", ">= 5000", broker.Output()});
        return;
    }
    double appendSeconds = 0;
    const auto fill = [&](const std::string& dir) {
        TJournal j(dir + "/pellix-journal.db");
        if (j.Open() != TJournalOpen::Created)
            return false;
        const auto t0 = steady_clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            TJournalRecord r = bench::SampleRelay(i);
            if (!j.Append(r))
                return false;
        }
        appendSeconds = duration<double>(steady_clock::now() - t0).count();
        return true;
    };
    auto rig = StartRig({1}, 9600, "", MqttConfigs(broker.Port()), fill);
    if (!rig) {
        Rows.push_back({what, "could not start", ">= 5000", ""});
        return;
    }
    const std::string markFile = rig->Dir + "/pellix-mqtt.ack";
    const auto mark = [&]() -> std::uint64_t {
        if (!std::filesystem::exists(markFile))
            return 0;
        TSeqMark m;
        return m.Open(markFile) ? m.Mark() : 0;
    };
    const auto giveUp = steady_clock::now() + 300s;
    std::uint64_t m0 = 0;
    while ((m0 = mark()) == 0 && steady_clock::now() < giveUp)
        std::this_thread::sleep_for(2ms);
    const auto t0 = steady_clock::now();
    std::uint64_t m1 = m0;
    while ((m1 = mark()) < n && steady_clock::now() < giveUp)
        std::this_thread::sleep_for(2ms);
    const double secs = duration<double>(steady_clock::now() - t0).count();
    if (m1 < n || secs <= 0) {
        Rows.push_back({what, "mark at " + std::to_string(m1) + " of " + std::to_string(n), ">= 5000", ""});
        return;
    }
    Rows.push_back({what, Fmt("%.0f", double(m1 - m0) / secs), ">= 5000",
                    std::to_string(m1 - m0) + " records in " + Fmt("%.2f s", secs) +
                        Fmt("; the journal took them at %.0f appends/s", double(n) / appendSeconds)});
}

// Polls per second of three ECRs at 9600 paced over the same length, with no
// MQTT and with a broker configured where none listens, two runs each,
// alternating.
void MqttPollRate() {
    const std::string what = "mqtt: poll rate with the broker away / without MQTT";
    const auto length = Quick ? 4s : 12s;
    const auto run = [&](const TConfigs& configs, double& polls, double& secs) {
        const std::string dir = MakeTempDir("pellix-bench-trace");
        const std::string trace = dir + "/trace.txt";
        auto rig = StartRig({1, 2, 3}, 9600, trace, configs);
        const int fd = rig ? Connect(rig->Port) : -1;
        bool ok = rig && fd >= 0 && TakeSets(fd, {1, 2, 3});
        if (ok)
            std::this_thread::sleep_for(length);
        if (fd >= 0)
            close(fd);
        const auto f = LineFigures(ReadTrace(trace));
        std::filesystem::remove_all(dir);
        ok = ok && f.Polls >= 3;
        polls += f.Polls;
        secs += f.Seconds;
        return ok;
    };
    double nonePolls = 0, noneSecs = 0, awayPolls = 0, awaySecs = 0;
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i)
        ok = run({}, nonePolls, noneSecs) && run(MqttConfigs(FreeTcpPort()), awayPolls, awaySecs);
    if (!ok || noneSecs <= 0 || awaySecs <= 0) {
        Rows.push_back({what, "could not run", ">= 0.98", ""});
        return;
    }
    const double none = nonePolls / noneSecs, away = awayPolls / awaySecs;
    Rows.push_back({what, Fmt("%.3f", away / none), ">= 0.98",
                    Fmt("%.2f polls/s away", away) + Fmt(" vs %.2f without MQTT", none) +
                        "; 3 ECRs at 9600 paced, 2 runs of each"});
}

void BenchMqtt() {
    const std::string dir = MakeTempDir("pellix-bench-mqtt");
    std::filesystem::create_directories(dir + "/latency");
    std::filesystem::create_directories(dir + "/catchup");
    MqttLatency(dir + "/latency");
    MqttCatchUp(dir + "/catchup");
    MqttPollRate();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---- web -------------------------------------------------------------------

TConfigs WebConfigs(int port) { return {{"web", "127.0.0.1:" + std::to_string(port)}}; }

// True once port takes connections (the web listener starts after the TCP
// one); false after 20 s.
bool WaitListening(int port) {
    return WaitUntil(
        [&] {
            const int fd = Connect(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        20s);
}

// A stream of /api/events, opened and read up to the stream's first comment
// (the server has it among its streams then); -1 when that fails in 10 s.
// busy: the server answered 503, all its streams taken.
int OpenEventStream(int port, bool* busy = nullptr) {
    const int fd = Connect(port);
    if (fd < 0)
        return -1;
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find(": pellix events") == std::string::npos &&
           (got.find("\r\n\r\n") == std::string::npos || got.rfind("HTTP/1.1 200", 0) == 0)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    if (busy)
        *busy = got.rfind("HTTP/1.1 503", 0) == 0;
    if (got.rfind("HTTP/1.1 200", 0) != 0 || got.find(": pellix events") == std::string::npos) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// The web listener's load: `streams` clients of /api/events that read every
// line, and a page load (GET /, read to the end) `pagesPerSecond` times a
// second; one thread, blocking only for a page load.
class TWebLoad {
public:
    // A stream refused with 503 is asked for again (a quarter of a second
    // apart, 60 s at most): the server counts a stream a client closed
    // until it next writes to it.
    TWebLoad(int port, int streams, int pagesPerSecond) : Port(port), PagesPerSecond(pagesPerSecond) {
        const auto t0 = steady_clock::now();
        for (int i = 0; i < streams; ++i) {
            bool busy = false;
            int fd;
            while ((fd = OpenEventStream(port, &busy)) < 0 && busy && steady_clock::now() - t0 < 60s)
                std::this_thread::sleep_for(250ms);
            if (fd >= 0)
                Streams.push_back({fd, {}});
        }
        OpenSeconds = duration<double>(steady_clock::now() - t0).count();
        Thread = std::thread([this] { Run(); });
    }
    ~TWebLoad() {
        Stop = true;
        Thread.join();
        for (auto& s : Streams)
            close(s.Fd);
    }
    int Open() const { return static_cast<int>(Streams.size()); }
    // Seconds until all streams were open.
    double OpenSeconds = 0;
    long Events() const { return RelayEvents; }
    long Pages() const { return PagesOk; }
    long PageFailures() const { return PagesFailed; }
    double PageP50Ms() const {
        std::lock_guard<std::mutex> g(M);
        return Percentile(PageMs, 50);
    }

private:
    struct TStream {
        int Fd;
        std::string Pending; // an incomplete line
    };
    void LoadPage() {
        const auto t0 = steady_clock::now();
        const int fd = Connect(Port);
        std::string got;
        if (fd >= 0) {
            const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[16384];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0)
                    got.append(buf, std::size_t(n));
            }
            close(fd);
        }
        if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find("</html>") != std::string::npos) {
            ++PagesOk;
            std::lock_guard<std::mutex> g(M);
            PageMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        } else {
            ++PagesFailed;
        }
    }
    void Run() {
        std::vector<pollfd> pfds;
        for (const auto& s : Streams)
            pfds.push_back({s.Fd, POLLIN, 0});
        const auto every = PagesPerSecond > 0 ? duration_cast<steady_clock::duration>(1s) / PagesPerSecond
                                              : steady_clock::duration::max();
        auto nextPage = steady_clock::now();
        char buf[8192];
        while (!Stop) {
            int wait = 50;
            if (PagesPerSecond > 0) {
                const auto now = steady_clock::now();
                if (now >= nextPage) {
                    LoadPage();
                    nextPage = std::max(nextPage + every, steady_clock::now());
                }
                wait = static_cast<int>(
                    std::clamp<long long>(duration_cast<milliseconds>(nextPage - steady_clock::now()).count(), 0, 50));
            }
            if (poll(pfds.data(), pfds.size(), wait) <= 0)
                continue;
            for (std::size_t i = 0; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & POLLIN))
                    continue;
                const ssize_t n = read(pfds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    if (n == 0)
                        pfds[i].fd = -1; // the server closed it: poll leaves it out
                    continue;
                }
                std::string& p = Streams[i].Pending;
                p.append(buf, std::size_t(n));
                std::size_t from = 0, nl;
                while ((nl = p.find('\n', from)) != std::string::npos) {
                    if (p.compare(from, nl - from, "event: relay") == 0)
                        ++RelayEvents;
                    from = nl + 1;
                }
                p.erase(0, from);
            }
        }
    }
    int Port;
    int PagesPerSecond;
    std::vector<TStream> Streams;
    std::atomic<bool> Stop{false};
    std::atomic<long> RelayEvents{0}, PagesOk{0}, PagesFailed{0};
    mutable std::mutex M;
    std::vector<double> PageMs;
    std::thread Thread;
};

// The simulator's times (its trace and its event lines: seconds since it
// started) on our clock: both are the system's monotonic clock, so they
// differ by a constant. An event line read at `at` was printed after the
// event it tells, so at minus its time is at least that constant; the
// smallest such difference over many lines is taken (it is off by the
// quickest way of a line to us, under a millisecond, and by the line's
// rounding to the millisecond).
class TSimClock {
public:
    void Seen(const std::string& line, steady_clock::time_point at) {
        double t = 0;
        if (line.empty() || line[0] != '+' || std::sscanf(line.c_str() + 1, "%lf", &t) != 1)
            return;
        const double d = duration<double>(at.time_since_epoch()).count() - t;
        if (!Known || d < Offset)
            Offset = d;
        Known = true;
    }
    bool Calibrated() const { return Known; }
    // Milliseconds from the simulator's time simT to our time at.
    double MsSince(double simT, steady_clock::time_point at) const {
        return (duration<double>(at.time_since_epoch()).count() - (simT + Offset)) * 1000.0;
    }

private:
    bool Known = false;
    double Offset = 0;
};

// The first time the simulator's trace shows a block of the ECR holding tag.
double BlockWritten(const std::vector<std::string>& traceLines, const std::string& tag) {
    for (const auto& l : traceLines)
        if (!l.empty() && l[0] == '+' && l.find(" ECR> ") != std::string::npos &&
            l.find(" block ") != std::string::npos && l.find(tag) != std::string::npos)
            return std::atof(l.c_str() + 1);
    return -1;
}

// One ECR event at a time through the unpaced line of one ECR: the time the
// TCP client holding set 1 has its relay, and the time a client of
// /api/events has its SSE line, each from the simulator's write of the
// block (read afterwards from its trace). One rig: its quiet phases (that
// one stream client and the holder) alternate with loaded phases (49 more
// streams and 10 page loads a second).
struct TWebSample {
    std::string Tag;
    steady_clock::time_point Written, Tcp, Sse;
};

void WebLatencyAndLoad() {
    const std::string latencyWhat = "web: ECR event to a stream client p95 ms";
    const std::string loadWhat = "web: TCP relay p99 ms with 50 streams + 10 pages/s";
    const std::string dir = MakeTempDir("pellix-bench-trace");
    const std::string trace = dir + "/trace.txt";
    const int webPort = FreeTcpPort();
    auto rig = StartRig({1}, 0, trace, WebConfigs(webPort));
    const int holder = rig ? Connect(rig->Port) : -1;
    const int sse = rig && WaitListening(webPort) ? OpenEventStream(webPort) : -1;
    const auto fail = [&](const std::string& why) {
        Rows.push_back({latencyWhat, why, "<= 50", ""});
        Rows.push_back({loadWhat, why, "<= 1.1x without", ""});
    };
    if (!rig || holder < 0 || sse < 0 || !TakeSets(holder, {1})) {
        fail("could not start");
        for (int fd : {holder, sse})
            if (fd >= 0)
                close(fd);
        std::filesystem::remove_all(dir);
        return;
    }
    fcntl(holder, F_SETFL, O_NONBLOCK);
    TSimClock clock;
    std::string sseIn, tcpIn;
    char buf[8192];
    int next = 0;
    // One event; false when its relay or its SSE line did not come in 10 s.
    // calibrate: also waits for the simulator's line about it.
    const auto one = [&](bool calibrate, TWebSample& s) {
        s.Tag = ";W" + std::to_string(next++) + ";";
        const std::size_t simHad = calibrate ? rig->Sim->Lines().size() : 0;
        s.Written = steady_clock::now();
        if (!rig->Sim->WriteLine("online 1 0 R0" + s.Tag))
            return false;
        bool tcp = false, ev = false, simSeen = !calibrate;
        const auto giveUp = s.Written + 10s;
        while (!(tcp && ev && simSeen) && steady_clock::now() < giveUp) {
            pollfd p[2] = {{holder, POLLIN, 0}, {sse, POLLIN, 0}};
            poll(p, 2, calibrate ? 1 : 100);
            const auto now = steady_clock::now();
            if (p[0].revents & POLLIN) {
                const ssize_t n = read(holder, buf, sizeof buf);
                if (n > 0)
                    tcpIn.append(buf, std::size_t(n));
                if (!tcp && tcpIn.find(s.Tag) != std::string::npos)
                    tcp = true, s.Tcp = now, tcpIn.clear();
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = read(sse, buf, sizeof buf);
                if (n > 0)
                    sseIn.append(buf, std::size_t(n));
                // The record's data line, whole.
                const std::size_t at = sseIn.find(s.Tag);
                if (!ev && at != std::string::npos && sseIn.find('\n', at) != std::string::npos)
                    ev = true, s.Sse = now, sseIn.clear();
            }
            if (!simSeen) {
                const auto lines = rig->Sim->Lines();
                for (std::size_t i = simHad; i < lines.size(); ++i)
                    if (lines[i].find(" online 1 ") != std::string::npos && lines[i].find(s.Tag) != std::string::npos) {
                        clock.Seen(lines[i], now);
                        simSeen = true;
                    }
            }
        }
        return tcp && ev && simSeen;
    };
    TWebSample warm;
    bool ok = true;
    for (int i = 0; i < 30 && ok; ++i)
        ok = one(true, warm);
    // Two ways of sending: each event 20 ms after the last was read
    // everywhere (the server idle when it comes), and back to back (the next
    // written as soon as the last was read by the holder and the one
    // stream, while the server may still serve the other streams). Each: a
    // quiet phase, a loaded one, again.
    const int perPhase = Quick ? 30 : 150;
    struct TCondition {
        std::vector<TWebSample> Samples;
        double ServerCpu = 0; // seconds
    };
    TCondition runs[2][2]; // [back to back][loaded]
    const pid_t pid = rig->Server->Pid();
    const int selects0 = CountSelects(trace);
    const auto measured0 = steady_clock::now();
    long loadEvents = 0, loadPages = 0, loadFailures = 0, loadExpected = 0;
    int loadStreams = 50;
    double openSeconds = 0;
    std::vector<double> pageMs;
    for (int mode = 0; mode < 2 && ok; ++mode) {
        for (int phase = 0; phase < 4 && ok; ++phase) {
            std::unique_ptr<TWebLoad> load;
            if (phase % 2 == 1) {
                load = std::make_unique<TWebLoad>(webPort, 49, 10);
                loadStreams = std::min(loadStreams, load->Open() + 1);
                openSeconds = std::max(openSeconds, load->OpenSeconds);
                std::this_thread::sleep_for(300ms); // the first page loads under way
            }
            TCondition& c = runs[mode][phase % 2];
            const double cpu0 = CpuSeconds(pid);
            for (int i = 0; i < perPhase && ok; ++i) {
                TWebSample s;
                ok = one(false, s);
                c.Samples.push_back(s);
                if (mode == 0)
                    std::this_thread::sleep_for(20ms);
            }
            c.ServerCpu += CpuSeconds(pid) - cpu0;
            if (load) {
                std::this_thread::sleep_for(200ms); // the last events to every stream
                loadEvents += load->Events();
                loadExpected += static_cast<long>(perPhase) * load->Open();
                loadPages += load->Pages();
                loadFailures += load->PageFailures();
                pageMs.push_back(load->PageP50Ms());
            }
        }
    }
    const double pollsPerSecond =
        (CountSelects(trace) - selects0) / duration<double>(steady_clock::now() - measured0).count();
    close(holder);
    close(sse);
    std::this_thread::sleep_for(200ms); // the trace has its last lines
    std::vector<std::string> traceLines;
    {
        std::ifstream in(trace);
        std::string l;
        while (std::getline(in, l))
            if (l.find(" block ") != std::string::npos)
                traceLines.push_back(l);
    }
    std::filesystem::remove_all(dir);
    if (!ok || !clock.Calibrated()) {
        fail("an event did not arrive in 10 s");
        return;
    }
    struct TMs {
        std::vector<double> Sse, Tcp, FromCommand;
        double CpuMsPerEvent = 0;
    };
    TMs ms[2][2];
    for (int mode = 0; mode < 2; ++mode)
        for (int loaded = 0; loaded < 2; ++loaded) {
            const TCondition& c = runs[mode][loaded];
            TMs& out = ms[mode][loaded];
            for (const auto& smp : c.Samples) {
                const double block = BlockWritten(traceLines, smp.Tag);
                if (block < 0) {
                    fail("a block is missing from the trace");
                    return;
                }
                out.Sse.push_back(clock.MsSince(block, smp.Sse));
                out.Tcp.push_back(clock.MsSince(block, smp.Tcp));
                out.FromCommand.push_back(duration<double, std::milli>(smp.Sse - smp.Written).count());
            }
            out.CpuMsPerEvent = c.Samples.empty() ? 0 : 1000.0 * c.ServerCpu / double(c.Samples.size());
        }
    const std::string line = Fmt("unpaced line, 1 ECR, %.0f polls/s", pollsPerSecond);
    const TMs& q = ms[0][0];
    Rows.push_back({latencyWhat, Fmt("%.1f", Percentile(q.Sse, 95)), "<= 50",
                    Fmt("median %.1f", Percentile(q.Sse, 50)) +
                        Fmt("; TCP relay to the holder p95 %.1f", Percentile(q.Tcp, 95)) +
                        Fmt(", median %.1f", Percentile(q.Tcp, 50)) + "; " + std::to_string(q.Sse.size()) +
                        " events 20 ms apart, from the block's write" +
                        Fmt(" (from the command to the simulator: p95 %.1f)", Percentile(q.FromCommand, 95)) +
                        Fmt("; back to back p95 %.1f", Percentile(ms[1][0].Sse, 95)) +
                        Fmt("; with the load p95 %.1f", Percentile(ms[0][1].Sse, 95)) +
                        Fmt(" (back to back %.1f)", Percentile(ms[1][1].Sse, 95)) + "; " + line});
    const std::string load = std::to_string(loadStreams) + " streams had " + std::to_string(loadEvents) + " of " +
                             std::to_string(loadExpected) + " relay events; " + std::to_string(loadPages) + " pages" +
                             Fmt(" (p50 %.1f ms", Percentile(pageMs, 50)) + "), " + std::to_string(loadFailures) +
                             " failed; " + Fmt("streams open within %.1f s; ", openSeconds) + line;
    for (int mode = 0; mode < 2; ++mode) {
        const TMs& without = ms[mode][0];
        const TMs& with = ms[mode][1];
        const double p99q = Percentile(without.Tcp, 99), p99l = Percentile(with.Tcp, 99);
        Rows.push_back({loadWhat + (mode == 0 ? ", events 20 ms apart" : ", events back to back"),
                        Fmt("%.2f", p99l) + Fmt(" (x%.2f)", p99q > 0 ? p99l / p99q : 0) +
                            Fmt(", p50 %.2f", Percentile(with.Tcp, 50)),
                        "<= 1.1x without",
                        Fmt("without p99 %.2f", p99q) + Fmt(", p50 %.2f", Percentile(without.Tcp, 50)) + "; " +
                            std::to_string(with.Tcp.size()) + " events each, 2 phases of each alternating" +
                            Fmt("; server CPU per event (its polls too) %.2f ms", with.CpuMsPerEvent) +
                            Fmt(" vs %.2f without", without.CpuMsPerEvent) + (mode == 0 ? "; " + load : "")});
    }
}

// Polls per second of three ECRs at 9600 paced, one server with its web
// listener: phases without web clients alternate with phases with 50 streams
// and 10 page loads a second (two of each), counted from the trace.
void WebPollRate() {
    const std::string what = "web: poll rate with 50 streams + 10 pages/s / without";
    const auto length = Quick ? 4s : 10s;
    const std::string dir = MakeTempDir("pellix-bench-trace");
    const std::string trace = dir + "/trace.txt";
    const int webPort = FreeTcpPort();
    auto rig = StartRig({1, 2, 3}, 9600, trace, WebConfigs(webPort));
    const int fd = rig && WaitListening(webPort) ? Connect(rig->Port) : -1;
    if (!rig || fd < 0 || !TakeSets(fd, {1, 2, 3})) {
        Rows.push_back({what, "could not start", ">= 0.98", ""});
        if (fd >= 0)
            close(fd);
        std::filesystem::remove_all(dir);
        return;
    }
    std::this_thread::sleep_for(2s); // all three polled
    double polls[2] = {0, 0}, secs[2] = {0, 0};
    long pages = 0, failures = 0;
    int streams = 50;
    double openSeconds = 0;
    for (int phase = 0; phase < 4; ++phase) {
        std::unique_ptr<TWebLoad> load;
        if (phase % 2 == 1) {
            load = std::make_unique<TWebLoad>(webPort, 50, 10);
            streams = std::min(streams, load->Open());
            openSeconds = std::max(openSeconds, load->OpenSeconds);
        }
        const int n0 = CountSelects(trace);
        const auto t0 = steady_clock::now();
        std::this_thread::sleep_for(length);
        polls[phase % 2] += CountSelects(trace) - n0;
        secs[phase % 2] += duration<double>(steady_clock::now() - t0).count();
        if (load)
            pages += load->Pages(), failures += load->PageFailures();
    }
    close(fd);
    std::filesystem::remove_all(dir);
    const double without = polls[0] / secs[0], with = polls[1] / secs[1];
    Rows.push_back({what, Fmt("%.3f", without > 0 ? with / without : 0), ">= 0.98",
                    Fmt("%.2f polls/s with", with) + Fmt(" vs %.2f without", without) +
                        "; 3 ECRs at 9600 paced, 2 phases of each alternating, " + std::to_string(streams) +
                        " streams (open within" + Fmt(" %.1f s)", openSeconds) + ", " + std::to_string(pages) +
                        " pages, " + std::to_string(failures) + " failed"});
}

// RSS of a server with its web listener and 50 streams that had 20 relay
// events each, against the same server with `config web off` that relayed
// the same 20 events to its TCP client.
void WebRss() {
    const std::string what = "web: RSS MB with 50 streams, above no web";
    const int events = 20;
    const auto measure = [&](bool web, long& rss, long& idle, int& streams, long& seen) {
        const int webPort = FreeTcpPort();
        auto rig = StartRig({1}, 9600, "", web ? WebConfigs(webPort) : TConfigs{{"web", "off"}});
        const int fd = rig && (!web || WaitListening(webPort)) ? Connect(rig->Port) : -1;
        if (!rig || fd < 0 || !TakeSets(fd, {1})) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        std::this_thread::sleep_for(1s);
        idle = RssKb(rig->Server->Pid());
        std::unique_ptr<TWebLoad> load;
        if (web)
            load = std::make_unique<TWebLoad>(webPort, 50, 0);
        std::string in;
        char buf[4096];
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool ok = true;
        for (int i = 0; i < events && ok; ++i) {
            const std::string tag = ";V" + std::to_string(i) + ";";
            ok = rig->Sim->WriteLine("online 1 0 R0" + tag);
            while (ok && in.find(tag) == std::string::npos) {
                const ssize_t n = read(fd, buf, sizeof buf);
                ok = n > 0;
                if (ok)
                    in.append(buf, std::size_t(n));
            }
        }
        close(fd);
        if (load) {
            WaitUntil([&] { return load->Events() >= static_cast<long>(events) * load->Open(); }, 10s);
            streams = load->Open();
            seen = load->Events();
        }
        std::this_thread::sleep_for(500ms);
        rss = RssKb(rig->Server->Pid());
        return ok;
    };
    long offRss = 0, offIdle = 0, onRss = 0, onIdle = 0, seen = 0;
    int streams = 0;
    if (!measure(false, offRss, offIdle, streams, seen) || !measure(true, onRss, onIdle, streams, seen)) {
        Rows.push_back({what, "could not run", "<= 3", ""});
        return;
    }
    Rows.push_back({what, Fmt("%.1f", (onRss - offRss) / 1024.0), "<= 3",
                    Fmt("%.1f MB with web and ", onRss / 1024.0) + std::to_string(streams) + " streams (" +
                        std::to_string(seen) + " relay events read)" + Fmt(", %.1f MB before them", onIdle / 1024.0) +
                        Fmt("; web off %.1f MB", offRss / 1024.0) + Fmt(" (%.1f before its events)", offIdle / 1024.0) +
                        "; " + std::to_string(events) + " events, 1 ECR at 9600 paced"});
}

void BenchWeb() {
    WebLatencyAndLoad();
    WebPollRate();
    WebRss();
}

} // namespace

int main(int argc, char** argv) {
    bool tcp = false, fair = false, docs = false, line = false, cost = false, proc = false, mqtt = false, web = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            Quick = true;
        else if (a == "tcp")
            tcp = true;
        else if (a == "fair")
            fair = true;
        else if (a == "docs")
            docs = true;
        else if (a == "line")
            line = true;
        else if (a == "cost")
            cost = true;
        else if (a == "proc")
            proc = true;
        else if (a == "mqtt")
            mqtt = true;
        else if (a == "web")
            web = true;
        else {
            std::fprintf(stderr, "usage: %s [--quick] [tcp] [fair] [docs] [line] [cost] [proc] [mqtt] [web]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!tcp && !fair && !docs && !line && !cost && !proc && !mqtt && !web)
        tcp = fair = docs = line = cost = proc = true;
    if (tcp)
        BenchTcp();
    if (fair)
        BenchFair();
    if (docs)
        BenchDocs();
    if (line)
        BenchLine();
    if (cost)
        BenchCost();
    if (proc)
        BenchProc();
    if (mqtt)
        BenchMqtt();
    if (web)
        BenchWeb();

    std::size_t w[3] = {4, 8, 6};
    for (const auto& r : Rows) {
        w[0] = std::max(w[0], r.What.size());
        w[1] = std::max(w[1], r.Measured.size());
        w[2] = std::max(w[2], r.Target.size());
    }
    std::printf("%-*s | %-*s | %-*s | %s\n", int(w[0]), "what", int(w[1]), "measured", int(w[2]), "target",
                "reference / notes");
    std::printf("%s\n", std::string(w[0] + w[1] + w[2] + 30, '-').c_str());
    for (const auto& r : Rows)
        std::printf("%-*s | %-*s | %-*s | %s\n", int(w[0]), r.What.c_str(), int(w[1]), r.Measured.c_str(), int(w[2]),
                    r.Target.c_str(), r.Reference.c_str());
    return 0;
}
