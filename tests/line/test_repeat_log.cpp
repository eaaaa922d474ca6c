// TRepeatLog on a virtual clock: a text is written once, its repeats are
// counted into at most one summary a minute, a storm that ended still gets
// its count written, and a text that went quiet is written afresh.
#include "line/repeat_log.h"
#include "support/poll_fake_com.h"
#include "support/virtual_ticks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix {
namespace {

using test::TPollTempLog;
using test::TVirtualTime;
using test::VirtualSleep;

std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(text) != std::string::npos)
            out.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

class RepeatLogTest : public ::testing::Test {
protected:
    TVirtualTime Time;
    TPollTempLog Log;
    TRepeatLog Repeats;
};

// A storm: `perSecond` occurrences a second for `seconds`, WriteDue called
// as often as a poll loop would (each occurrence and ten times a second).
struct TStorm {
    const char* Name;
    int Seconds;
    int PerSecond;
    std::size_t Lines; // lines written by the end of the storm plus two quiet minutes
};

TEST_F(RepeatLogTest, AStormIsOneLineThenOneSummaryAMinuteWithItsCount) {
    const TStorm storms[] = {
        {"15 s of 1000 a second", 15, 1000, 2},     // the first line, then the summary a minute on
        {"150 s of 100 a second", 150, 100, 1 + 3}, // summaries at 60, 120 and 180 s
        {"a single one", 1, 1, 1},
    };
    for (const TStorm& s : storms) {
        const std::string text = std::string("Fault ") + s.Name;
        const int steps = s.Seconds * s.PerSecond;
        const std::uint32_t step = 1000u / static_cast<std::uint32_t>(s.PerSecond);
        for (int i = 0; i < steps; ++i) {
            Repeats.Write(text);
            Repeats.WriteDue();
            VirtualSleep(step);
        }
        for (int i = 0; i < 1200; ++i) { // two quiet minutes of a poll loop
            Repeats.WriteDue();
            VirtualSleep(100);
        }
        const auto lines = LinesWith(Log.Contents(), text);
        ASSERT_EQ(lines.size(), s.Lines) << s.Name << "\n" << Log.Contents();
        EXPECT_EQ(lines[0].find(" ("), std::string::npos) << "the first line is the text alone: " << lines[0];
        // The counts add up to every occurrence after the first.
        long counted = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t open = lines[i].rfind(" (");
            ASSERT_NE(open, std::string::npos) << lines[i];
            counted += std::stol(lines[i].substr(open + 2));
            EXPECT_NE(lines[i].find(" more times in "), std::string::npos) << lines[i];
        }
        EXPECT_EQ(counted, steps - 1) << s.Name << "\n" << Log.Contents();
    }
}

TEST_F(RepeatLogTest, SummariesComeAtMostOnceAMinute) {
    const std::string text = "Bad CRC";
    Repeats.Write(text);
    VirtualSleep(59999);
    Repeats.Write(text);
    Repeats.WriteDue();
    EXPECT_EQ(LinesWith(Log.Contents(), text).size(), 1u) << "not before the minute is up";
    VirtualSleep(1);
    Repeats.WriteDue();
    const auto lines = LinesWith(Log.Contents(), text);
    ASSERT_EQ(lines.size(), 2u) << Log.Contents();
    EXPECT_NE(lines[1].find("Bad CRC (1 more times in 60 s)"), std::string::npos) << lines[1];
    // Counted again from that summary on.
    Repeats.Write(text);
    VirtualSleep(30000);
    Repeats.WriteDue();
    EXPECT_EQ(LinesWith(Log.Contents(), text).size(), 2u);
}

TEST_F(RepeatLogTest, ATextQuietForAMinuteIsWrittenAfreshWhenItComesBack) {
    const std::string text = "Stray bytes";
    Repeats.Write(text);
    VirtualSleep(60000);
    Repeats.WriteDue(); // nothing counted: forgotten, no line
    EXPECT_EQ(LinesWith(Log.Contents(), text).size(), 1u);
    Repeats.Write(text);
    const auto lines = LinesWith(Log.Contents(), text);
    ASSERT_EQ(lines.size(), 2u) << Log.Contents();
    EXPECT_EQ(lines[1].find(" ("), std::string::npos) << lines[1];
    // Without WriteDue a text is never forgotten: a repeat a minute later is
    // only a summary.
    TRepeatLog other;
    other.Write("Other");
    VirtualSleep(120000);
    other.Write("Other");
    const auto others = LinesWith(Log.Contents(), "Other");
    ASSERT_EQ(others.size(), 2u);
    EXPECT_NE(others[1].find("Other (1 more times in 120 s)"), std::string::npos) << others[1];
}

} // namespace
} // namespace pellix
