// `pellix journal`: its table and JSON Lines, its selections, the gap it
// reports, --follow, and its refusals of bad input.
#include "app/exit_status.h"
#include "app/journal_command.h"
#include "journal/journal.h"
#include "support/e2e_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

using namespace pellix;
namespace fs = std::filesystem;

namespace {

struct TJournalDir {
    std::string Dir = test::MakeTempDir("pellix-journal-cmd");
    TProgramPaths Paths{"/nowhere/pellix", Dir, "pellix"};
    std::unique_ptr<TJournal> Journal;
    ~TJournalDir() {
        Journal.reset();
        fs::remove_all(Dir);
    }
    // A new journal in the directory, written by the test alone.
    TJournal& Create(TJournalOptions options = {}) {
        options.Maintenance = false;
        Journal = std::make_unique<TJournal>(Paths.With("-journal.db"), options);
        EXPECT_EQ(Journal->Open(), TJournalOpen::Created);
        return *Journal;
    }
};

struct TRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

TRun RunJournal(const TProgramPaths& paths, const std::vector<std::string>& args,
                const std::function<bool(const std::string&)>& keepFollowing = {}) {
    std::ostringstream out, err;
    TRun run;
    std::function<bool()> keep;
    if (keepFollowing)
        keep = [&] { return keepFollowing(out.str()); };
    run.Status = RunJournalCommand(args, paths, out, err, keep);
    run.Out = out.str();
    run.Err = err.str();
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TJournalRecord Record(TJournalType type, int ecr, int doc, std::optional<std::string> text, std::int64_t timeMs) {
    TJournalRecord r;
    r.Type = type;
    r.TimeMs = timeMs;
    r.Ecr = ecr;
    r.Doc = doc;
    r.Text = std::move(text);
    if (type == TJournalType::Relay)
        r.Clients = 2;
    return r;
}

} // namespace

TEST(JournalCommand, JsonLinesOldestFirstInTheOneForm) {
    TJournalDir d;
    TJournal& j = d.Create();
    std::vector<TJournalRecord> written;
    const std::int64_t t0 = 1797489000000;
    for (int i = 0; i < 12; ++i) {
        auto r = Record(i % 4 == 3 ? TJournalType::Answer : TJournalType::Relay, 1 + i % 3, 500 + i % 2,
                        "item " + std::to_string(i), t0 + i * 60000);
        ASSERT_GT(j.Append(r), 0u);
        written.push_back(r);
    }
    auto run = RunJournal(d.Paths, {"--json"});
    ASSERT_EQ(run.Status, esOk) << run.Err;
    EXPECT_EQ(run.Err, "");
    auto lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), written.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], RecordJson(written[i]));
    // Each selection against the records it must give (their seqs).
    const struct {
        std::vector<std::string> Args;
        std::vector<std::uint64_t> Seqs;
    } cases[] = {
        {{"--since", "9"}, {10, 11, 12}},
        {{"--ecr", "2"}, {2, 5, 8, 11}},
        {{"--doc", "501", "--limit", "2"}, {2, 4}},
        {{"--type", "answer"}, {4, 8, 12}},
        {{"--from", "2026-12-17T06:40:00Z"}, {11, 12}},
        {{"--to", "2026-12-17T06:31"}, {1, 2}},
        {{"--from", "2026-12-17 06:33", "--to", "2026-12-17T06:35:00.000Z", "--type", "relay"}, {5, 6}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.Args;
        args.push_back("--json");
        run = RunJournal(d.Paths, args);
        ASSERT_EQ(run.Status, esOk) << run.Err;
        lines = Lines(run.Out);
        ASSERT_EQ(lines.size(), c.Seqs.size()) << run.Out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], RecordJson(written[c.Seqs[i] - 1]));
    }
}

TEST(JournalCommand, TableIsAlignedOneRecordALine) {
    TJournalDir d;
    TJournal& j = d.Create();
    auto a = Record(TJournalType::Relay, 7, 123456, "two\nlines", 1797489000123);
    auto b = Record(TJournalType::Line, 12, 1, std::nullopt, 1797489001000);
    b.Doc.reset();
    b.Reason = "line lost: no answer";
    ASSERT_EQ(j.Append(a), 1u);
    ASSERT_EQ(j.Append(b), 2u);
    const auto run = RunJournal(d.Paths, {});
    ASSERT_EQ(run.Status, esOk) << run.Err;
    const auto lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 3u) << run.Out;
    const std::size_t textColumn = lines[0].find("TEXT / REASON");
    ASSERT_NE(textColumn, std::string::npos);
    EXPECT_EQ(lines[1].find("two lines"), textColumn) << run.Out;
    EXPECT_EQ(lines[2].find("line lost: no answer"), textColumn) << run.Out;
    EXPECT_EQ(lines[1].find("2026-12-17T06:30:00.123Z"), lines[0].find("TIME"));
    EXPECT_NE(lines[1].find(" relay "), std::string::npos);
    EXPECT_NE(lines[1].find(" 123456 "), std::string::npos);
}

TEST(JournalCommand, ReportsTheGapOfPrunedRecords) {
    TJournalDir d;
    TJournalOptions o;
    o.Limits.KeepDays = 1;
    TJournal& j = d.Create(o);
    const std::int64_t now = 1797489000000;
    for (int i = 0; i < 5; ++i) {
        auto r = Record(TJournalType::Relay, 1, i, "old", now - 2 * 86400000LL);
        ASSERT_GT(j.Append(r), 0u);
    }
    auto r = Record(TJournalType::Relay, 1, 9, "new", now);
    ASSERT_EQ(j.Append(r), 6u);
    ASSERT_EQ(j.PruneStep(now), 5u);
    auto run = RunJournal(d.Paths, {"--json", "--since", "2"});
    EXPECT_EQ(run.Status, esOk);
    EXPECT_EQ(Lines(run.Out).size(), 1u);
    EXPECT_NE(run.Err.find("records up to seq 5 are gone"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("now begins at seq 6"), std::string::npos) << run.Err;
    run = RunJournal(d.Paths, {"--json", "--since", "5"});
    EXPECT_EQ(run.Err, "");
}

TEST(JournalCommand, FollowPrintsRecordsThatComeLater) {
    TJournalDir d;
    TJournal& j = d.Create();
    auto first = Record(TJournalType::Relay, 1, 1, "first", 0);
    ASSERT_EQ(j.Append(first), 1u);
    auto later = Record(TJournalType::Reply, 2, 2, "later", 0);
    int calls = 0;
    const auto run = RunJournal(d.Paths, {"--json", "--follow"}, [&](const std::string& out) {
        if (++calls == 1) {
            EXPECT_EQ(out, RecordJson(first) + "\n");
            EXPECT_EQ(j.Append(later), 2u);
        }
        return out.find("\"later\"") == std::string::npos && calls < 150;
    });
    EXPECT_EQ(run.Status, esOk);
    EXPECT_EQ(run.Out, RecordJson(first) + "\n" + RecordJson(later) + "\n");
}

TEST(JournalCommand, BadInputAndMissingJournalRefusedWithReason) {
    TJournalDir d;
    const struct {
        std::vector<std::string> Args;
        int Status;
        const char* Says;
    } cases[] = {
        {{"--since", "abc"}, esUsage, "--since wants a seq"},
        {{"--since", "-1"}, esUsage, "--since wants a seq"},
        {{"--ecr", "256"}, esUsage, "--ecr wants an ECR number 0..255"},
        {{"--doc", "1x"}, esUsage, "--doc wants a document number"},
        {{"--type", "relays"}, esUsage, "--type wants relay, answer, reply or line"},
        {{"--from", "17.12.2026"}, esUsage, "--from wants a UTC time"},
        {{"--to", "2026-02-30"}, esUsage, "--to wants a UTC time"},
        {{"--from", "2026-12-18", "--to", "2026-12-17"}, esUsage, "--from is after --to"},
        {{"--limit", "0"}, esUsage, "--limit wants a number of records"},
        {{"--limit"}, esUsage, "--limit needs a value"},
        {{"--tail"}, esUsage, "unknown option \"--tail\""},
        {{}, esStartFailed, "there is no journal"},
    };
    for (const auto& c : cases) {
        const auto run = RunJournal(d.Paths, c.Args);
        EXPECT_EQ(run.Status, c.Status) << c.Says;
        EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    fs::create_directory(d.Paths.With("-journal.db"));
    const auto run = RunJournal(d.Paths, {"--json"});
    EXPECT_EQ(run.Status, esStartFailed);
    EXPECT_NE(run.Err.find("is a directory"), std::string::npos) << run.Err;
    const auto help = RunJournal(d.Paths, {"--help"});
    EXPECT_EQ(help.Status, esOk);
    EXPECT_NE(help.Out.find("--follow"), std::string::npos);
}
