#include "base/event_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    int Fd = -1;
};

// Never destroyed, so threads that still log during static destruction find it.
TLogState& State() {
    static TLogState* s = new TLogState;
    return *s;
}

std::atomic<TLogClock> Clock{nullptr};

// Directory plus file name without extension, and the bare file name.
bool ExecutableLocation(std::string& base, std::string& fileName) {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return false;
    path.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    if (fileName.empty()) return false;
    const std::size_t dot = fileName.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    base = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + stem;
    return true;
}

int OpenLogLocked(TLogState& s) {
    if (s.LogOpened) return lrAlreadyOpen;
    std::string base = s.BasePath;
    std::string program = s.ProgramFileName;
    if (base.empty() && !ExecutableLocation(base, program)) return lrNameFailed;
    if (base.empty()) return lrNameFailed;
    const std::size_t slash = program.rfind('/');
    if (slash != std::string::npos) program.erase(0, slash + 1);
    s.LogBase = base;
    s.LogName = base + ".log";
    s.LogPrefix = " " + program.substr(0, program.find('.')) + ": ";

    s.LogSize = MeasureFile(s.LogName);
    const int fd = ::open(s.LogName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return lrOpenFailed;
    s.Fd = fd;
    s.LogOpened = true;
    return lrOK;
}

int CloseLogLocked(TLogState& s) {
    if (!s.LogOpened) return lrNotOpen;
    const int rc = ::close(s.Fd);
    s.Fd = -1;
    s.LogOpened = false;
    return rc == 0 ? lrOK : lrCloseFailed;
}

int RotateLogLocked(TLogState& s) {
    if (s.LogName.empty()) return lrRotateFailed;
    const std::string backup = s.LogBase + ".LO0";
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return lrRotateFailed;
    if (CloseLogLocked(s) != lrOK) return lrRotateFailed;
    if (::rename(s.LogName.c_str(), backup.c_str()) != 0) {
        // Keep logging into the current file rather than losing every later line.
        OpenLogLocked(s);
        return lrRotateFailed;
    }
    return OpenLogLocked(s);
}

} // namespace

void SetLogLocation(const std::string& basePath, const std::string& programFileName) {
    TLogState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.BasePath = basePath;
    s.ProgramFileName = programFileName;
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
    if (!s.LogOpened) return lrNotOpen;
    if (level != 0 && (level & s.LogLevelMask) == 0) return lrFiltered;
    if (s.LogSize >= s.MaxLogSize) {
        const int rc = RotateLogLocked(s);
        if (!s.LogOpened) return rc;
    }

    std::string line = LogTimeStamp();
    line += s.LogPrefix;
    line += text;
    line += "\r\n";

    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(s.Fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lrWriteFailed;
        }
        s.LogSize += n;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fdatasync(s.Fd) != 0 && errno != EINVAL) return lrWriteFailed;
    return lrOK;
}

std::string ExceptionClassName(const std::exception& e) {
    const char* raw = typeid(e).name();
    std::string name = raw;
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) name = demangled.get();
#endif
    // Drop the namespace of the class itself (not of template arguments).
    const std::size_t angle = name.find('<');
    const std::size_t colons = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    if (colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

int LogException(const std::string& where, const std::exception& e, const std::string& extra, TLogLevel level) {
    return WriteLog("EXCEPTION in " + where + " - " + ExceptionClassName(e) + ":\r\n" + e.what() + "\r\n" + extra,
                    level);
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
    if (!::localtime_r(&now, &local)) return FormatLogTimeStamp(std::tm{});
    return FormatLogTimeStamp(local);
}

void SetLogClock(TLogClock clock) {
    Clock.store(clock);
}

std::int64_t MeasureFile(const std::string& fileName) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end < 0 ? 0 : static_cast<std::int64_t>(end);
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
