// The event log: line format, result codes, appending, rotation at the size
// limit, exception reports, lines from several threads, nothing lost when the
// process is killed.
#include "base/event_log.h"

#include "support/settings_test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellix {

namespace logtest {
class ECommError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
template <typename T>
class TWrapped : public std::logic_error {
public:
    using std::logic_error::logic_error;
};
struct TTag {};
} // namespace logtest

namespace {

using testfiles::ReadText;
using testfiles::TTempDir;
using testfiles::WriteText;

std::time_t FixedTime;
std::time_t FixedClock() { return FixedTime; }

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at)); // unterminated rest
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A time stamp shaped "%2d.%.2d.%.4d %.2d:%.2d:%.2d" with plausible fields:
// the day is " 1".." 9" or "10".."31".
bool IsTimeStamp(const std::string& s) {
    if (s.size() != 19)
        return false;
    const auto digit = [&](std::size_t i, char lo = '0', char hi = '9') { return s[i] >= lo && s[i] <= hi; };
    const bool day = s[0] == ' ' ? digit(1, '1') : digit(0, '1', '3') && digit(1);
    return day && s[2] == '.' && digit(3, '0', '1') && digit(4) && s[5] == '.' && digit(6) && digit(7) && digit(8) &&
           digit(9) && s[10] == ' ' && digit(11, '0', '2') && digit(12) && s[13] == ':' && digit(14, '0', '5') &&
           digit(15) && s[16] == ':' && digit(17, '0', '6') && digit(18);
}

class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        CloseLog();
        SetLogLocation(Dir.File("pellix"), "pellix.exe");
        SetMaxLogSize(DefaultMaxLogSize);
        FixedTime = LocalTime(2004, 3, 5, 8, 5, 9);
        SetLogClock(&FixedClock);
    }
    void TearDown() override {
        CloseLog();
        SetLogClock(nullptr);
        SetMaxLogSize(DefaultMaxLogSize);
    }
    // The full line WriteLog writes at FixedTime.
    static std::string Line(const std::string& text) { return " 5.03.2004 08:05:09 pellix: " + text + "\n"; }

    TTempDir Dir;
    std::string LogName = Dir.File("pellix.log");
    std::string BackupName = Dir.File("pellix.LO0");
};

TEST(EventLogFormat, TimeStampPadsTheDayWithABlankAndTheRestWithZeros) {
    struct Case {
        int year, month, day, hour, minute, second;
        const char* expect;
    };
    const Case cases[] = {
        {2005, 1, 1, 0, 0, 0, " 1.01.2005 00:00:00"},     {2004, 3, 5, 8, 5, 9, " 5.03.2004 08:05:09"},
        {2010, 10, 9, 23, 59, 59, " 9.10.2010 23:59:59"}, {2010, 10, 10, 10, 10, 10, "10.10.2010 10:10:10"},
        {1999, 12, 31, 12, 0, 1, "31.12.1999 12:00:01"},  {987, 6, 15, 1, 2, 3, "15.06.0987 01:02:03"},
    };
    for (const auto& c : cases) {
        std::tm t{};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(FormatLogTimeStamp(t), c.expect);
    }
}

TEST(EventLogFormat, TimeStampUsesLocalTimeOfTheClock) {
    FixedTime = LocalTime(2005, 1, 1, 0, 0, 0);
    SetLogClock(&FixedClock);
    EXPECT_EQ(LogTimeStamp(), " 1.01.2005 00:00:00");
    SetLogClock(nullptr);
    const std::string now = LogTimeStamp();
    EXPECT_TRUE(IsTimeStamp(now)) << now;
    // A day below 10 starts with a blank, never with "0".
    EXPECT_NE(now[0], '0');
    if (now[0] == ' ') {
        EXPECT_NE(now[1], '0');
    }
}

TEST(EventLogFormat, ExceptionClassNameHasNoNamespace) {
    EXPECT_EQ(ExceptionClassName(logtest::ECommError("x")), "ECommError");
    EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
    EXPECT_EQ(ExceptionClassName(std::out_of_range("x")), "out_of_range");
    EXPECT_EQ(ExceptionClassName(logtest::TWrapped<logtest::TTag>("x")), "TWrapped<pellix::logtest::TTag>");
    // The dynamic type counts, not the static one.
    const std::exception& base = logtest::ECommError("y");
    EXPECT_EQ(ExceptionClassName(base), "ECommError");
}

TEST_F(EventLog, ResultCodesOfOpenCloseAndWrite) {
    EXPECT_EQ(WriteLog("not open"), lrNotOpen);
    EXPECT_EQ(CloseLog(), lrNotOpen);
    EXPECT_EQ(OpenLog(), lrOK);
    EXPECT_EQ(LogFileName(), LogName);
    EXPECT_EQ(LogBackupName(), BackupName);
    EXPECT_EQ(OpenLog(), lrAlreadyOpen);
    EXPECT_EQ(WriteLog("one"), lrOK);
    EXPECT_EQ(CloseLog(), lrOK);
    EXPECT_EQ(CloseLog(), lrNotOpen);
    EXPECT_EQ(WriteLog("after close"), lrNotOpen);
    EXPECT_EQ(ReadText(LogName), Line("one"));
}

// Lines end with LF (the platform's text files) and are UTF-8: a CR LF inside
// a text becomes LF, other control bytes and bytes that are no UTF-8 show as
// \xHH, so a terminal never shows garbage.
TEST_F(EventLog, LineIsStampPrefixUtf8TextAndLf) {
    ASSERT_EQ(OpenLog(), lrOK);
    ASSERT_EQ(WriteLog("Repeated block: abc"), lrOK);
    FixedTime = LocalTime(2005, 1, 1, 0, 0, 0);
    const std::string stamp = " 1.01.2005 00:00:00 pellix: ";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string("x\xE9\x01y", 4), "x\\xE9\\x01y"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"}, // UTF-8 kept
        {"a\r\nb\rc\td", "a\nb\\x0Dc\td"},
        {"\xC3(\xED\xA0\x80\xF4\x90\x80\x80",
         "\\xC3(\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"}, // malformed, surrogate, too big
    };
    std::string expected = Line("Repeated block: abc");
    for (const auto& [text, written] : cases) {
        ASSERT_EQ(WriteLog(text), lrOK);
        expected += stamp + written + "\n";
    }
    EXPECT_EQ(ReadText(LogName), expected);
}

// An ECR's text is in the PC's code page of its language; the log shows it as
// UTF-8, and a byte that means nothing in that code page as \xHH.
TEST_F(EventLog, EcrTextIsConvertedFromThePcCodePage) {
    const struct {
        int Table;
        std::string Pc;
        std::string Shown;
    } cases[] = {
        {1, "\xCC\xE0\xE3", "\xD0\x9C\xD0\xB0\xD0\xB3"}, // Bulgarian (Cyrillic page): "Маг"
        {3, "\xA3\xF3\xB3", "\xC5\x81\xC3\xB3\xC5\x82"}, // Polish: "Łół"
        {2, "\xD0\xE0", "\xC5\xA0\xC4\x85"},             // Lithuanian: "Šą"
        {5,
         "A\x98"
         "B",
         "A\\x98B"},            // 98 means nothing in the Cyrillic page
        {0, "A\xE9", "A\\xE9"}, // no code table known yet
    };
    for (const auto& c : cases) {
        SetLogCodeTable(c.Table);
        EXPECT_EQ(EcrTextForLog(c.Pc), c.Shown) << c.Table;
    }
    SetLogCodeTable(0);
}

// A line that cannot be written (the file may not grow) leaves nothing of
// itself in the file; when writing works again, a line says how many were
// lost. The file size limit stands in for the disk that fills up. It is set
// in this process (no fork: the log's flush thread may hold the log's lock at
// the moment of a fork, and a child would then wait on it for ever); only the
// soft limit is lowered, so it can be raised again.
class FileSizeLimit {
public:
    FileSizeLimit() { ::getrlimit(RLIMIT_FSIZE, &Saved); }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &Saved); }
    bool Set(rlim_t bytes) {
        rlimit limit = Saved;
        limit.rlim_cur = bytes;
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    bool Lift() { return ::setrlimit(RLIMIT_FSIZE, &Saved) == 0; }

private:
    rlimit Saved{};
};

TEST_F(EventLog, LinesThatCannotBeWrittenAreDroppedWholeAndCounted) {
    ASSERT_EQ(OpenLog(), lrOK); // from here on the file-size signal is ignored
    ASSERT_EQ(WriteLog("before"), lrOK);
    const auto before = static_cast<rlim_t>(ReadText(LogName).size());
    FileSizeLimit limit;
    ASSERT_TRUE(limit.Set(before + 40)); // room for one line, not for two
    EXPECT_EQ(WriteLog("short one"), lrOK);
    EXPECT_EQ(WriteLog("a longer line that does not fit"), lrWriteFailed); // torn by the limit
    EXPECT_EQ(WriteLog("another"), lrWriteFailed);
    EXPECT_EQ(DroppedLogLines(), 2u);
    EXPECT_FALSE(LogErrorText().empty());
    // The file holds whole lines only.
    EXPECT_EQ(ReadText(LogName), Line("before") + Line("short one"));
    // Writing works again: the next line comes with the count.
    ASSERT_TRUE(limit.Lift());
    EXPECT_EQ(WriteLog("back"), lrOK);
    EXPECT_EQ(DroppedLogLines(), 0u);
    EXPECT_EQ(ReadText(LogName), Line("before") + Line("short one") +
                                     Line("2 log lines could not be written and are lost.") + Line("back"));
}

TEST_F(EventLog, PrefixIsTheProgramNameBeforeItsFirstDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"srv.exe", " srv: "},
        {"a.b.c", " a: "},
        {"noext", " noext: "},
        {"/opt/x.y/prog.bin", " prog: "},
    };
    for (const auto& [program, prefix] : cases) {
        CloseLog();
        SetLogLocation(Dir.File("named"), program);
        ASSERT_EQ(OpenLog(), lrOK);
        const std::string before = ReadText(Dir.File("named.log"));
        ASSERT_EQ(WriteLog("t"), lrOK);
        EXPECT_EQ(ReadText(Dir.File("named.log")).substr(before.size()),
                  std::string(" 5.03.2004 08:05:09") + prefix + "t\n")
            << program;
    }
}

TEST_F(EventLog, DefaultLocationIsBesideTheExecutable) {
    SetLogLocation("", "");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::filesystem::path p(exe);
    const std::string expected = (p.parent_path() / p.stem()).string() + ".log";
    const bool existed = std::filesystem::exists(expected);
    ASSERT_EQ(OpenLog(), lrOK);
    EXPECT_EQ(LogFileName(), expected);
    EXPECT_TRUE(std::filesystem::exists(expected));
    CloseLog();
    if (!existed)
        std::filesystem::remove(expected);
}

TEST_F(EventLog, OpenFailsWhereNoFileCanBeCreated) {
    SetLogLocation(Dir.File("no-such-dir/pellix"), "pellix");
    EXPECT_EQ(OpenLog(), lrOpenFailed);
    EXPECT_EQ(WriteLog("lost"), lrNotOpen);
    EXPECT_EQ(CloseLog(), lrNotOpen);
}

TEST_F(EventLog, NonEmptyLevelIsFilteredOut) {
    ASSERT_EQ(OpenLog(), lrOK);
    for (int level = 1; level < 256; level <<= 1)
        EXPECT_EQ(WriteLog("filtered", static_cast<TLogLevel>(level)), lrFiltered);
    EXPECT_EQ(WriteLog("filtered", 0xFF), lrFiltered);
    EXPECT_EQ(MeasureFile(LogName), 0);
    EXPECT_EQ(WriteLog("kept", 0), lrOK);
    EXPECT_EQ(ReadText(LogName), Line("kept"));
}

TEST_F(EventLog, ExistingLogIsAppendedAndItsSizeCounts) {
    const std::string earlier = "earlier run\r\n";
    const std::size_t lineLen = Line("first").size();
    ASSERT_EQ(lineLen, Line("other").size());
    // With the limit right after the first new line, the second line rotates:
    // only possible when the size counts from the existing file's size.
    struct Case {
        std::int32_t max;
        bool rotates;
    };
    for (const Case c : {Case{static_cast<std::int32_t>(earlier.size() + lineLen), true},
                         Case{static_cast<std::int32_t>(earlier.size() + lineLen + 1), false}}) {
        SCOPED_TRACE(c.max);
        CloseLog();
        std::filesystem::remove(BackupName);
        WriteText(LogName, earlier);
        SetMaxLogSize(c.max);
        ASSERT_EQ(OpenLog(), lrOK);
        ASSERT_EQ(WriteLog("first"), lrOK);
        EXPECT_EQ(ReadText(LogName), earlier + Line("first"));
        ASSERT_EQ(WriteLog("other"), lrOK);
        if (c.rotates) {
            EXPECT_EQ(ReadText(BackupName), earlier + Line("first"));
            EXPECT_EQ(ReadText(LogName), Line("other"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(BackupName));
            EXPECT_EQ(ReadText(LogName), earlier + Line("first") + Line("other"));
        }
    }
}

// A log of 5,242,880 bytes rotates before the next line; one of 5,242,879
// takes the line and grows past the limit, and the line after rotates.
TEST_F(EventLog, RotatesAtFiveMebibytesBeforeWriting) {
    for (const std::int64_t size : {std::int64_t(5242880), std::int64_t(5242879)}) {
        SCOPED_TRACE(size);
        CloseLog();
        WriteText(BackupName, "an older backup\r\n");
        std::filesystem::remove(LogName);
        {
            WriteText(LogName, "head\r\n");
            std::filesystem::resize_file(LogName, static_cast<std::uintmax_t>(size));
        }
        ASSERT_EQ(OpenLog(), lrOK);
        ASSERT_EQ(WriteLog("next"), lrOK);
        if (size >= 5242880) {
            EXPECT_EQ(MeasureFile(BackupName), size);
            EXPECT_EQ(ReadText(BackupName).substr(0, 6), "head\r\n");
            EXPECT_EQ(ReadText(LogName), Line("next"));
        } else {
            EXPECT_EQ(ReadText(BackupName), "an older backup\r\n");
            EXPECT_EQ(MeasureFile(LogName), size + static_cast<std::int64_t>(Line("next").size()));
            ASSERT_EQ(WriteLog("after"), lrOK);
            EXPECT_EQ(MeasureFile(BackupName), size + static_cast<std::int64_t>(Line("next").size()));
            EXPECT_EQ(ReadText(LogName), Line("after"));
        }
    }
}

TEST_F(EventLog, RotateLogReplacesTheBackupAndStartsAnEmptyLog) {
    WriteText(BackupName, "old backup\r\n");
    ASSERT_EQ(OpenLog(), lrOK);
    ASSERT_EQ(WriteLog("a"), lrOK);
    EXPECT_EQ(RotateLog(), lrOK);
    EXPECT_EQ(ReadText(BackupName), Line("a"));
    EXPECT_EQ(MeasureFile(LogName), 0);
    ASSERT_EQ(WriteLog("b"), lrOK);
    EXPECT_EQ(ReadText(LogName), Line("b"));
}

// When the old backup cannot be removed, the rotation fails but the log stays
// open and the line is still written.
TEST_F(EventLog, FailedRotationKeepsLogging) {
    std::filesystem::create_directory(BackupName);
    WriteText(BackupName + "/blocker", "x");
    SetMaxLogSize(10);
    ASSERT_EQ(OpenLog(), lrOK);
    ASSERT_EQ(WriteLog("one"), lrOK);
    EXPECT_EQ(WriteLog("two"), lrOK);
    EXPECT_EQ(RotateLog(), lrRotateFailed);
    EXPECT_EQ(WriteLog("three"), lrOK);
    EXPECT_EQ(ReadText(LogName), Line("one") + Line("two") + Line("three"));
}

TEST_F(EventLog, ExceptionReportIsThreePhysicalLines) {
    ASSERT_EQ(OpenLog(), lrOK);
    ASSERT_EQ(LogException("TPolThread.Execute", logtest::ECommError("Port not open COM1!")), lrOK);
    EXPECT_EQ(ReadText(LogName),
              " 5.03.2004 08:05:09 pellix: EXCEPTION in TPolThread.Execute - ECommError:\n"
              "Port not open COM1!\n"
              "\n");
    ASSERT_EQ(LogException("Where", std::runtime_error("msg"), "extra text"), lrOK);
    const auto lines = SplitLines(ReadText(LogName));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], " 5.03.2004 08:05:09 pellix: EXCEPTION in Where - runtime_error:");
    EXPECT_EQ(lines[4], "msg");
    EXPECT_EQ(lines[5], "extra text");
    EXPECT_EQ(LogException("W", std::runtime_error("m"), "", 4), lrFiltered);
}

TEST_F(EventLog, MeasureFileGivesSizeOrZero) {
    EXPECT_EQ(MeasureFile(Dir.File("absent")), 0);
    WriteText(Dir.File("f"), std::string(123, 'z'));
    EXPECT_EQ(MeasureFile(Dir.File("f")), 123);
}

// Lines from several threads never interleave; each arrives once, in the
// order its thread wrote it.
TEST_F(EventLog, LinesFromSeveralThreadsStayWhole) {
    SetLogClock(nullptr);
    ASSERT_EQ(OpenLog(), lrOK);
    constexpr int Threads = 4, PerThread = 100;
    std::vector<std::thread> pool;
    for (int t = 0; t < Threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i)
                WriteLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(t * 10, '#'));
        });
    for (auto& th : pool)
        th.join();
    const auto lines = SplitLines(ReadText(LogName));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
    std::map<int, int> next;
    for (const auto& line : lines) {
        ASSERT_GT(line.size(), 19u) << line;
        ASSERT_TRUE(IsTimeStamp(line.substr(0, 19))) << line;
        int t = -1, n = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + 19, " pellix: thread %d line %d %n", &t, &n, &used), 2) << line;
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        EXPECT_EQ(n, next[t]++) << line;
        EXPECT_EQ(line.substr(19 + static_cast<std::size_t>(used)), std::string(t * 10, '#')) << line;
    }
}

// With rotation under way from several threads, each file holds whole lines
// only and every rotation happened exactly at the limit: the backup is never
// smaller than the limit and larger by less than one line.
TEST_F(EventLog, RotationUnderConcurrentWritersKeepsTheCountExact) {
    constexpr std::int32_t Max = 3000;
    SetMaxLogSize(Max);
    ASSERT_EQ(OpenLog(), lrOK);
    std::vector<std::thread> pool;
    for (int t = 0; t < 3; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < 150; ++i)
                WriteLog("w" + std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& th : pool)
        th.join();
    const std::size_t longest = Line("w2 149").size();
    const std::string backup = ReadText(BackupName);
    EXPECT_GE(backup.size(), static_cast<std::size_t>(Max));
    EXPECT_LT(backup.size(), Max + longest);
    EXPECT_LT(ReadText(LogName).size(), Max + longest);
    const std::string head = " 5.03.2004 08:05:09 pellix: w";
    const auto shape = [&](const std::string& line) {
        if (line.size() < head.size() + 3 || line.compare(0, head.size(), head) != 0)
            return false;
        const std::string rest = line.substr(head.size());
        return rest[0] >= '0' && rest[0] <= '2' && rest[1] == ' ' &&
               rest.find_first_not_of("0123456789", 2) == std::string::npos;
    };
    for (const auto& file : {BackupName, LogName}) {
        const std::string text = ReadText(file);
        ASSERT_EQ(text.back(), '\n');
        for (const auto& line : SplitLines(text))
            ASSERT_TRUE(shape(line)) << line;
    }
}

// Every line is in the file before WriteLog returns: a process killed right
// after writing, without closing the log, has lost nothing.
TEST_F(EventLog, KilledProcessLosesNoLine) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (OpenLog() != lrOK)
            ::_exit(3);
        for (int i = 0; i < 50; ++i)
            WriteLog("line " + std::to_string(i));
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto lines = SplitLines(ReadText(LogName));
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[49] + "\n", Line("line 49"));
}

} // namespace
} // namespace pellix
