#include "line/line_trace.h"

#include "line/line_frames.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace pellix {

namespace {

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

} // namespace

std::string DescribeLineFrame(bool fromPc, int ecr, const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) == PAD)
        ++i;
    const std::string rest = bytes.substr(i);
    if (rest.size() == 1 && rest[0] == static_cast<char>(ACK))
        return "ACK";
    if (rest.size() == 1 && rest[0] == static_cast<char>(NAK))
        return "NAK";
    if (!rest.empty() && rest.find_first_not_of(static_cast<char>(IDLE)) == std::string::npos)
        return "idle";
    if (fromPc && rest.size() == 4 && rest[0] == 0x11 && rest[1] == 0x11)
        return "select " + rest.substr(2);
    if (fromPc && rest == "\x13\x13")
        return "release";
    const std::size_t lf = rest.find(static_cast<char>(LF));
    const std::size_t cr = rest.rfind(static_cast<char>(CR));
    if (lf != std::string::npos && cr != std::string::npos && cr > lf && cr + 3 == rest.size()) {
        char who[8] = "";
        if (!fromPc && ecr >= 1 && ecr <= 99)
            std::snprintf(who, sizeof who, "%.2d ", ecr);
        return "block " + std::string(who) + "\"" + Escaped(rest.substr(lf + 1, cr - lf - 1)) + "\"";
    }
    return "\"" + Escaped(bytes) + "\"";
}

TLineTrace::TLineTrace(std::string fileName, std::string backupName, std::int64_t maxBytes)
    : Name(std::move(fileName)), Backup(std::move(backupName)), MaxBytes(maxBytes) {}

TLineTrace::~TLineTrace() { Stop(); }

bool TLineTrace::Start(const std::set<int>& ecrs, std::string& error) {
    Stop();
    {
        std::lock_guard<std::mutex> fl(FileLock);
        if (const int err = File.Open(Name); err != 0) {
            error = Name + ": " + SystemErrorText(err);
            return false;
        }
    }
    std::uint64_t low = 0, high = 0;
    for (const int n : ecrs)
        if (n >= 0 && n < 64)
            low |= std::uint64_t{1} << n;
        else if (n >= 64 && n < 128)
            high |= std::uint64_t{1} << (n - 64);
    FilterLow_.store(low);
    FilterHigh_.store(high);
    All_.store(ecrs.empty());
    Dropped_.store(0);
    T0Ns_.store(SteadyNs());
    {
        std::lock_guard<std::mutex> lk(M);
        Stopping = false;
        Queue.clear();
    }
    Writer = std::thread([this] { Run(); });
    On_.store(true);
    return true;
}

void TLineTrace::Stop() {
    if (!Writer.joinable())
        return;
    On_.store(false);
    {
        std::lock_guard<std::mutex> lk(M);
        Stopping = true;
    }
    Cv.notify_all();
    Writer.join();
    std::lock_guard<std::mutex> fl(FileLock);
    File.Close();
}

std::string TLineTrace::State() const {
    if (!On())
        return "off";
    std::string s = "on, ";
    if (All_.load()) {
        s += "all ECRs";
    } else {
        s += "ECRs";
        for (int n = 1; n <= 99; ++n)
            if ((n < 64 ? FilterLow_.load() >> n : FilterHigh_.load() >> (n - 64)) & 1)
                s += " " + std::to_string(n);
    }
    s += ", to " + Name + ", " + std::to_string(Dropped()) + " frames dropped";
    return s;
}

void TLineTrace::Frame(bool fromPc, int ecr, const std::string& bytes) {
    if (!On() || bytes.empty())
        return;
    if (!All_.load(std::memory_order_relaxed)) {
        const bool wanted = ecr >= 0 && ecr < 64     ? (FilterLow_.load(std::memory_order_relaxed) >> ecr) & 1
                            : ecr >= 64 && ecr < 128 ? (FilterHigh_.load(std::memory_order_relaxed) >> (ecr - 64)) & 1
                                                     : 0;
        if (!wanted)
            return;
    }
    const double t = static_cast<double>(SteadyNs() - T0Ns_.load(std::memory_order_relaxed)) / 1e9;
    {
        std::lock_guard<std::mutex> lk(M);
        if (Queue.size() >= QueueLimit || Stopping) {
            Dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Queue.push_back({t, fromPc, ecr, bytes});
    }
    Cv.notify_one();
}

void TLineTrace::Flush() {
    std::unique_lock<std::mutex> lk(M);
    DoneCv.wait(lk, [this] { return (Queue.empty() && !Writing) || !Writer.joinable(); });
}

void TLineTrace::Run() {
    std::unique_lock<std::mutex> lk(M);
    for (;;) {
        Cv.wait(lk, [this] { return Stopping || !Queue.empty(); });
        if (Queue.empty() && Stopping)
            break;
        std::deque<TItem> items;
        items.swap(Queue);
        Writing = true;
        lk.unlock();
        WriteItems(items);
        lk.lock();
        Writing = false;
        DoneCv.notify_all();
    }
    DoneCv.notify_all();
}

void TLineTrace::WriteItems(std::deque<TItem>& items) {
    std::string text;
    for (const TItem& item : items)
        text +=
            FormatTraceLine(item.Time, item.FromPc, item.Bytes, DescribeLineFrame(item.FromPc, item.Ecr, item.Bytes)) +
            "\n";
    std::lock_guard<std::mutex> fl(FileLock);
    // A file that could not be opened again after it was moved aside is
    // tried again with every batch.
    int err = File.IsOpen() ? 0 : File.Open(Name);
    if (err == 0 && File.Size() + static_cast<std::int64_t>(text.size()) > MaxBytes && File.Size() > 0) {
        File.Close();
        std::error_code ec;
        std::filesystem::rename(Name, Backup, ec);
        err = File.Open(Name);
    }
    if (err == 0)
        err = File.AppendWhole(text);
    if (err != 0) {
        // A full disk: the frames are gone, and counted as the queue's are.
        Dropped_.fetch_add(items.size(), std::memory_order_relaxed);
        Repeats.Write("Line trace: frames dropped, cannot write " + Name + ": " + SystemErrorText(err));
    }
}

} // namespace pellix
