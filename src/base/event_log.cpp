#include "base/event_log.h"

#include "base/code_tables.h"
#include "platform/log_file.h"
#include "platform/program_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#include <typeinfo>

namespace pellix {

namespace {

struct TLogState {
    std::mutex Lock;
    bool LogOpened = false;
    std::int32_t MaxLogSize = DefaultMaxLogSize;
    TLogLevel LogLevelMask = 0;
    std::int64_t LogSize = 0;
    std::string BasePath; // configured; empty = derive from the executable
    std::string ProgramFileName;
    std::string LogBase; // base of the open log (LogName without ".log")
    std::string LogName;
    std::string LogPrefix;
    TAppendFile File;
    int LastError = 0;         // system error number of the last failure
    std::uint64_t Dropped = 0; // lines lost since the last line that was written
    bool Echo = false;         // every line also to standard error
    // Lines are flushed to disk by a thread of the log's own (LogSyncer), so
    // that a writer never waits for the disk, whatever locks it holds.
    std::condition_variable SyncWanted;
    bool SyncDue = false;
    bool SyncerRunning = false;
};

// Never destroyed, so threads that still log during static destruction find it.
TLogState& State() {
    static TLogState* s = new TLogState;
    return *s;
}

std::atomic<TLogClock> Clock{nullptr};
std::atomic<int> LogCodeTable{0};

// Directory plus file name without extension, and the bare file name.
bool ExecutableLocation(std::string& base, std::string& fileName) {
    const std::string path = ExecutablePath();
    if (path.empty())
        return false;
    const std::size_t slash = path.rfind('/');
    fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    if (fileName.empty())
        return false;
    const std::size_t dot = fileName.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    base = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + stem;
    return true;
}

int OpenLogLocked(TLogState& s) {
    if (s.LogOpened)
        return lrAlreadyOpen;
    std::string base = s.BasePath;
    std::string program = s.ProgramFileName;
    if (base.empty() && !ExecutableLocation(base, program))
        return lrNameFailed;
    if (base.empty())
        return lrNameFailed;
    const std::size_t slash = program.rfind('/');
    if (slash != std::string::npos)
        program.erase(0, slash + 1);
    s.LogBase = base;
    s.LogName = base + ".log";
    s.LogPrefix = " " + program.substr(0, program.find('.')) + ": ";

    if (const int err = s.File.Open(s.LogName)) {
        s.LastError = err;
        return lrOpenFailed;
    }
    s.LogSize = s.File.Size();
    s.LogOpened = true;
    return lrOK;
}

// Flushes what was written to the log, again and again as lines come. Runs
// for the rest of the process (the state is never destroyed).
void LogSyncer(TLogState& s) {
    std::unique_lock<std::mutex> lock(s.Lock);
    for (;;) {
        s.SyncWanted.wait(lock, [&] { return s.SyncDue; });
        s.SyncDue = false;
        if (!s.LogOpened)
            continue;
        TAppendFileSync file(s.File);
        lock.unlock();
        file.Sync();
        lock.lock();
    }
}

void WantSyncLocked(TLogState& s) {
    s.SyncDue = true;
    if (!s.SyncerRunning) {
        s.SyncerRunning = true;
        std::thread(LogSyncer, std::ref(s)).detach();
    }
    s.SyncWanted.notify_one();
}

int CloseLogLocked(TLogState& s) {
    if (!s.LogOpened)
        return lrNotOpen;
    s.File.Sync();
    const int err = s.File.Close();
    s.LogOpened = false;
    if (err)
        s.LastError = err;
    return err == 0 ? lrOK : lrCloseFailed;
}

int RotateLogLocked(TLogState& s) {
    if (s.LogName.empty())
        return lrRotateFailed;
    namespace fs = std::filesystem;
    const std::string backup = s.LogBase + ".LO0";
    std::error_code ec;
    fs::remove(backup, ec);
    if (ec)
        return lrRotateFailed;
    if (CloseLogLocked(s) != lrOK)
        return lrRotateFailed;
    fs::rename(s.LogName, backup, ec);
    if (ec) {
        // Keep logging into the current file rather than losing every later line.
        OpenLogLocked(s);
        return lrRotateFailed;
    }
    return OpenLogLocked(s);
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    if (i + len > text.size() || b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    return len;
}

// The text as it goes into the file: UTF-8 kept, CR LF made LF, other control
// bytes and bytes that are no UTF-8 shown as "\xHH".
std::string LogText(const std::string& text) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += text[i++];
            continue;
        }
        if (const std::size_t len = c >= 0x80 ? Utf8SequenceAt(text, i) : 0) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        out += "\\x";
        out += Hex[c >> 4];
        out += Hex[c & 0xF];
        ++i;
    }
    return out;
}

std::string LineOf(const TLogState& s, const std::string& text) {
    return LogTimeStamp() + s.LogPrefix + LogText(text) + "\n";
}

} // namespace

void SetLogLocation(const std::string& basePath, const std::string& programFileName) {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.BasePath = basePath;
    s.ProgramFileName = programFileName;
}

void SetLogEcho(bool on) {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Echo = on;
}

bool LogEchoes() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.Echo;
}

// "<program>: text" on standard error as the log file gets it (CRs dropped),
// without the time stamp (whoever collects standard error keeps its own).
static void EchoLine(const TLogState& s, const std::string& text) {
    const std::string name = s.ProgramFileName.substr(0, s.ProgramFileName.find('.'));
    std::string out = (name.empty() ? std::string("pellix") : name) + ": ";
    for (char c : LogText(text)) {
        if (c != '\r')
            out += c;
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void SetMaxLogSize(std::int32_t bytes) {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.MaxLogSize = bytes;
}

int OpenLog() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return OpenLogLocked(s);
}

int CloseLog() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return CloseLogLocked(s);
}

int RotateLog() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return RotateLogLocked(s);
}

int WriteLog(const std::string& text, TLogLevel level) {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    if (s.Echo && (level == 0 || (level & s.LogLevelMask) != 0))
        EchoLine(s, text);
    if (!s.LogOpened)
        return lrNotOpen;
    if (level != 0 && (level & s.LogLevelMask) == 0)
        return lrFiltered;
    if (s.LogSize >= s.MaxLogSize) {
        const int rc = RotateLogLocked(s);
        if (!s.LogOpened) {
            ++s.Dropped;
            return rc;
        }
    }

    // One write for the line (and the note of lines lost before it): the
    // file gets all of it or nothing.
    std::string lines;
    if (s.Dropped > 0)
        lines = LineOf(s, std::to_string(s.Dropped) + (s.Dropped == 1 ? " log line" : " log lines") +
                              " could not be written and are lost.");
    lines += LineOf(s, text);
    if (const int err = s.File.AppendWhole(lines)) {
        s.LastError = err;
        ++s.Dropped;
        return lrWriteFailed;
    }
    s.LogSize += static_cast<std::int64_t>(lines.size());
    s.Dropped = 0;
    WantSyncLocked(s);
    return lrOK;
}

std::string LogErrorText() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.LastError ? SystemErrorText(s.LastError) : std::string();
}

std::uint64_t DroppedLogLines() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.Dropped;
}

void SetLogCodeTable(int table) { LogCodeTable.store(table); }

std::string EcrTextForLog(const std::string& pcText) { return PcToUtf8(pcText, LogCodeTable.load()); }

std::string ExceptionClassName(const std::exception& e) {
    const char* raw = typeid(e).name();
    std::string name = raw;
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled)
        name = demangled.get();
#endif
    // Drop the namespace of the class itself (not of template arguments).
    const std::size_t angle = name.find('<');
    const std::size_t colons = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    if (colons != std::string::npos)
        name.erase(0, colons + 2);
    return name;
}

int LogException(const std::string& where, const std::exception& e, const std::string& extra, TLogLevel level) {
    return WriteLog("EXCEPTION in " + where + " - " + ExceptionClassName(e) + ":\n" + e.what() + "\n" + extra, level);
}

std::string FormatLogTimeStamp(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2d.%.2d.%.4d %.2d:%.2d:%.2d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return buf;
}

std::string LogTimeStamp() {
    const TLogClock clock = Clock.load();
    const std::time_t now = clock ? clock() : std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local))
        return FormatLogTimeStamp(std::tm{});
    return FormatLogTimeStamp(local);
}

void SetLogClock(TLogClock clock) { Clock.store(clock); }

std::int64_t MeasureFile(const std::string& fileName) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(fileName, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

std::string LogFileName() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.LogName;
}

std::string LogBackupName() {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.LogBase.empty() ? std::string() : s.LogBase + ".LO0";
}

} // namespace pellix
