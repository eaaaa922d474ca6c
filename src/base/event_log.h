// The event log: one text file beside the program (<base>.log) with a single
// backup (<base>.LO0). Every line is " d.mm.yyyy hh:mm:ss <prog>: text" + LF,
// in UTF-8, written with one write before WriteLog returns: a line is in the
// file whole or not at all. A thread of the log flushes the file to disk soon
// after (and closing the log flushes it), so that WriteLog never waits for the
// disk, whatever locks its caller holds. A line that cannot be
// written (a full disk) is counted, and the next line that can be written is
// preceded by one that says how many were lost. Failures never throw; they
// only show in the result code.
//
// Texts are UTF-8; CR LF becomes LF, and control bytes and bytes that are no
// UTF-8 are written as "\xHH". Text that comes from an ECR is in the PC's code
// page and goes through EcrTextForLog first.
//
// The log is process-wide. WriteLog and LogException may be called from any
// thread: one lock covers the level check, the rotation and the write, so
// lines never interleave and the counted size stays exact.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>

namespace pellix {

enum TLogResult : int {
    lrOK = 0,
    lrNotOpen = 1,
    lrAlreadyOpen = 2,
    lrOpenFailed = 4,
    lrCloseFailed = 5,
    lrWriteFailed = 6,
    lrRotateFailed = 7,
    lrNameFailed = 8,
    lrFiltered = 10,
};

using TLogLevel = std::uint8_t; // a set of 8 level bits; every caller passes 0

constexpr std::int32_t DefaultMaxLogSize = 5242880; // 5 MiB

// Where OpenLog puts the log: basePath + ".log" (backup basePath + ".LO0"),
// and the prefix " " + programFileName cut before its first "." + ": ".
// Without a call, the running executable's path is used (its directory plus
// its file name without extension; the prefix from its file name). Takes
// effect at the next OpenLog.
void SetLogLocation(const std::string& basePath, const std::string& programFileName);

// Also writes every line to standard error ("<program>: text", no time
// stamp), for a service manager that keeps standard error in its journal.
void SetLogEcho(bool on);
bool LogEchoes();

// Rotation threshold in bytes (DefaultMaxLogSize unless changed); tests may
// lower it.
void SetMaxLogSize(std::int32_t bytes);

// Opens (appending) or creates the log and measures its size.
// lrAlreadyOpen, lrNameFailed (no location known), lrOpenFailed or lrOK.
int OpenLog();
// lrNotOpen, lrCloseFailed or lrOK. The file name and prefix are kept.
int CloseLog();
// Replaces the backup by the current log and starts an empty log.
// lrRotateFailed when deleting the old backup, closing or renaming failed (the
// current log is then still, or again, open); otherwise the result of the
// reopen (after which the log stays closed when it failed).
int RotateLog();
// Appends one line. A non-empty level that shares no bit with the (empty)
// level mask is not written: lrFiltered. A log of MaxLogSize bytes or more is
// rotated first. lrNotOpen, lrWriteFailed (the line is lost) or lrOK.
int WriteLog(const std::string& text, TLogLevel level = 0);
// "EXCEPTION in " + where + " - " + class name + ":" LF + message + LF + extra,
// written with WriteLog. The class name is that of the exception's dynamic
// type, without namespace (e.g. "ECommError").
int LogException(const std::string& where, const std::exception& e, const std::string& extra = "", TLogLevel level = 0);
// Class name of an exception as LogException writes it.
std::string ExceptionClassName(const std::exception& e);

// The current local date and time as "%2d.%.2d.%.4d %.2d:%.2d:%.2d"
// (day, month, year, hour, minute, second).
std::string LogTimeStamp();
std::string FormatLogTimeStamp(const std::tm& t); // t: a local time
// Replaces the clock LogTimeStamp reads (nullptr: the system clock). For tests.
using TLogClock = std::time_t (*)();
void SetLogClock(TLogClock clock);

// Size of a file in bytes; 0 when it cannot be opened.
std::int64_t MeasureFile(const std::string& fileName);

// The system's reason for the last failure to open or write the log ("" when
// there was none).
std::string LogErrorText();
// Lines lost since the last line that was written.
std::uint64_t DroppedLogLines();

// The code table (1..7) whose PC code page EcrTextForLog converts from.
void SetLogCodeTable(int table);
// An ECR's text (in the PC's code page) as UTF-8 for a log line.
std::string EcrTextForLog(const std::string& pcText);

// Current log file name (empty before the first OpenLog).
std::string LogFileName();
// Backup file name belonging to LogFileName() (empty before the first OpenLog).
std::string LogBackupName();

} // namespace pellix
