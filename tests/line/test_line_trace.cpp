// The line trace on its own: a full queue drops and counts instead of
// waiting, so does a full file, the file moves aside at its limit, and the
// frames' descriptions.
#include "line/line_trace.h"
#include "support/e2e_process.h"
#include "support/poll_fake_com.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <csignal>
#include <sys/resource.h>

namespace pellix {
namespace {

TEST(LineTrace, FramesAreDescribedAsTheSimulatorNotesThem) {
    struct TCase {
        bool FromPc;
        int Ecr;
        std::string Bytes, Note;
    };
    const TCase cases[] = {
        {true, 7, std::string("\xFF\xFF\x11\x11\x30\x37", 6), "select 07"},
        {true, 0, std::string("\xFF\xFF\xFF\xFF\x13\x13", 6), "release"},
        {true, 7, std::string("\xFF\x06", 2), "ACK"},
        {false, 7, std::string("\xFF\x15", 2), "NAK"},
        {true, 0, std::string("\xFE\xFE", 2), "idle"},
        {false, 7,
         "\xFF\xFF\x0A"
         "12;\x0D\x01\x02",
         "block 07 \"12;\""},
        {true, 7,
         "\xFF\x0A"
         "a\"b\x0D\x01\x02",
         "block \"a\\x22b\""},
        {false, 7, "aaaa", "\"aaaa\""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(DescribeLineFrame(c.FromPc, c.Ecr, c.Bytes), c.Note) << c.Note;
}

TEST(LineTrace, OffByDefaultAndAFullFileMovesAside) {
    const std::string dir = test::MakeTempDir("pellix-line-trace");
    {
        TLineTrace trace(dir + "/t.log", dir + "/t.LO0", 2000);
        EXPECT_FALSE(trace.On());
        trace.Frame(true, 7, "xx"); // off: nothing
        std::string error;
        ASSERT_TRUE(trace.Start({}, error)) << error;
        for (int i = 0; i < 100; ++i) {
            trace.Frame(true, 7, std::string("\xFF\xFF\x11\x11\x30\x37", 6));
            trace.Flush();
        }
        trace.Stop();
        EXPECT_EQ(trace.Dropped(), 0u);
    }
    const auto size = std::filesystem::file_size(dir + "/t.log");
    const auto backup = std::filesystem::file_size(dir + "/t.LO0");
    EXPECT_LE(size, 2000u);
    EXPECT_GT(backup, 1500u);
    EXPECT_LE(backup, 2000u);
    std::filesystem::remove_all(dir);
}

TEST(LineTrace, AFullQueueDropsAndCountsWithoutWaiting) {
    const std::string dir = test::MakeTempDir("pellix-line-trace");
    TLineTrace trace(dir + "/t.log", dir + "/t.LO0", std::int64_t{1} << 40); // never moved aside here
    std::string error;
    ASSERT_TRUE(trace.Start({}, error)) << error;
    const std::size_t sent = TLineTrace::QueueLimit * 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < sent; ++i)
        trace.Frame(false, 3, std::string(20, 'a'));
    const auto took = std::chrono::steady_clock::now() - t0;
    trace.Stop();
    EXPECT_GT(trace.Dropped(), 0u);
    const std::string text = test::ReadFile(dir + "/t.log");
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines + trace.Dropped(), sent);
    EXPECT_LT(took, std::chrono::seconds(5)) << "handing frames over never waits for the file";
    std::filesystem::remove_all(dir);
}

// A file that takes nothing more (a size limit of the process, as a full
// disk): every frame is counted as dropped, the state says how many, and the
// log says why once.
TEST(LineTrace, FramesTheFileDoesNotTakeAreCountedAsDropped) {
    test::TPollTempLog log;
    const std::string dir = test::MakeTempDir("pellix-line-trace");
    constexpr rlim_t Limit = 64 * 1024;
    std::ofstream(dir + "/t.log", std::ios::binary) << std::string(Limit, 'x');
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = Limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    TLineTrace trace(dir + "/t.log", dir + "/t.LO0");
    std::string error;
    const bool started = trace.Start({}, error);
    for (int i = 0; started && i < 50; ++i) {
        trace.Frame(true, 7, std::string("\xFF\xFF\x11\x11\x30\x37", 6));
        trace.Flush();
    }
    const std::uint64_t dropped = trace.Dropped();
    const std::string state = trace.State();
    trace.Stop();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &before, nullptr);
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(dropped, 50u);
    EXPECT_EQ(state, "on, all ECRs, to " + dir + "/t.log, 50 frames dropped");
    const std::string text = log.Contents();
    EXPECT_EQ(test::CountIn(text, "Line trace: frames dropped, cannot write " + dir + "/t.log: "), 1u) << text;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace pellix
