// The event log: one text file beside the program (<base>.log) with a single
// backup (<base>.LO0). Every line is " d.mm.yyyy hh:mm:ss <prog>: text" + CR LF,
// flushed before WriteLog returns. Failures never throw; they only show in the
// result code.
#pragma once

#include <cstdint>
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

// Where OpenLog puts the log: basePath + ".log" (backup basePath + ".LO0"),
// and the prefix " " + programFileName cut before its first "." + ": ".
// Without a call, the running executable's path is used.
void SetLogLocation(const std::string& basePath, const std::string& programFileName);

// Rotation threshold in bytes (5,242,880 by default); tests may lower it.
void SetMaxLogSize(std::int32_t bytes);

int OpenLog();
int CloseLog();
int RotateLog();
int WriteLog(const std::string& text, TLogLevel level = 0);
// "EXCEPTION in " + where + " - " + class name + ":" CR LF + message + CR LF + extra.
int LogException(const std::string& where, const std::exception& e, const std::string& extra = "",
                 TLogLevel level = 0);
std::string LogTimeStamp();
std::int64_t MeasureFile(const std::string& fileName);

// Current log file name (empty before the first OpenLog).
std::string LogFileName();

} // namespace pellix
