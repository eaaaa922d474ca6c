// The journal over a real SQLite file: numbering across reopen, kill and
// damage; refusal of files that are not the program's own; a full disk;
// a reader beside the writer; retention and the gap it leaves.
#include "journal/journal.h"
#include "support/journal_read.h"

#include "base/event_log.h"
#include "support/e2e_process.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace pellix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TDir {
    std::string Path = test::MakeTempDir("pellix-journal");
    std::string Db = Path + "/pellix-journal.db";
    ~TDir() { fs::remove_all(Path); }
};

TJournalOptions Quiet() {
    TJournalOptions o;
    o.Maintenance = false;
    return o;
}

TJournalRecord Relay(int doc, const std::string& text, std::int64_t timeMs = 0) {
    TJournalRecord r;
    r.Type = TJournalType::Relay;
    r.TimeMs = timeMs;
    r.Ecr = 1;
    r.Op = 0x81;
    r.Doc = doc;
    r.Line = 1;
    r.Text = text;
    r.Clients = 1;
    return r;
}

// A query built from its parts (designated initializers would have to name every field).
TJournalQuery Q(const std::function<void(TJournalQuery&)>& set) {
    TJournalQuery q;
    set(q);
    return q;
}

std::vector<TJournalRecord> ReadAll(const std::string& db, TJournalGap* gapOut = nullptr, const TJournalQuery& q = {}) {
    return test::ReadJournalFile(db, q, gapOut);
}

// The log of this test program, in dir; its text so far.
struct TLog {
    explicit TLog(const std::string& dir) {
        SetLogLocation(dir + "/test", "test");
        OpenLog();
        Name = dir + "/test.log";
    }
    ~TLog() { CloseLog(); }
    std::string Text() const { return test::ReadFile(Name); }
    std::string Name;
};

} // namespace

TEST(Journal, RecordsComeBackAsWrittenAndQueriesSelect) {
    TDir d;
    TJournal j(d.Db, Quiet());
    const mode_t oldMask = ::umask(022);
    const TJournalOpen opened = j.Open();
    ::umask(oldMask);
    ASSERT_EQ(opened, TJournalOpen::Created) << j.Fault();
    for (const std::string& file : {d.Db, d.Db + "-wal", d.Db + ".seq"})
        EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << file << " is for its owner only";
    for (int i = 0; i < 30; ++i) {
        TJournalRecord r = Relay(100 + i % 3, "line " + std::to_string(i), 1797489000000 + i * 1000);
        r.Ecr = 1 + i % 2;
        if (i % 10 == 9) {
            r = TJournalRecord{};
            r.Type = TJournalType::Answer;
            r.TimeMs = 1797489000000 + i * 1000;
            r.Ecr = 2;
            r.Result = 0;
        }
        ASSERT_EQ(j.Append(r), static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(r.Seq, static_cast<std::uint64_t>(i + 1));
    }
    TJournalRecord stamped = Relay(1, "now");
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(j.Append(stamped), 31u);
    EXPECT_NEAR(static_cast<double>(stamped.TimeMs),
                std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count(), 5000);
    const auto all = ReadAll(d.Db);
    ASSERT_EQ(all.size(), 31u);
    TJournalRecord first = Relay(100, "line 0", 1797489000000);
    first.Seq = 1;
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[30], stamped);
    const auto count = [&](TJournalQuery q) { return ReadAll(d.Db, nullptr, q).size(); };
    const struct {
        const char* What;
        TJournalQuery Query;
        std::size_t Count;
    } cases[] = {
        {"since", Q([&](TJournalQuery& q) { q.Since = 25; }), 6},
        {"ecr", Q([&](TJournalQuery& q) { q.Ecr = 2; }), 15},
        {"doc", Q([&](TJournalQuery& q) { q.Doc = 101; }), 9}, // 1, 4, 7, 10, 13, 16, 22, 25, 28 (19 is an answer)
        {"type", Q([&](TJournalQuery& q) { q.Type = TJournalType::Answer; }), 3},
        {"from", Q([&](TJournalQuery& q) { q.FromMs = 1797489000000 + 20000; }), 11},
        {"to", Q([&](TJournalQuery& q) { q.ToMs = 1797489000000 + 4000; }), 5},
        {"limit", Q([&](TJournalQuery& q) {
             q.Since = 3;
             q.Limit = 4;
         }),
         4},
        {"all together", Q([&](TJournalQuery& q) {
             q.Since = 1;
             q.Ecr = 1;
             q.Doc = 100;
             q.Type = TJournalType::Relay;
             q.ToMs = 1797489000000 + 12000;
         }),
         2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(count(c.Query), c.Count) << c.What;
}

// A clean close, then a kill in the middle of appending: nothing that Append
// returned is lost, and no number is given twice.
TEST(Journal, SeqStrictlyIncreasesAcrossReopenAndKill) {
    TDir d;
    {
        TJournal j(d.Db, Quiet());
        ASSERT_EQ(j.Open(), TJournalOpen::Created);
        for (int i = 0; i < 5; ++i) {
            auto r = Relay(1, "a");
            ASSERT_EQ(j.Append(r), static_cast<std::uint64_t>(i + 1));
        }
    }
    {
        TJournal j(d.Db, Quiet());
        ASSERT_EQ(j.Open(), TJournalOpen::Opened);
        auto r = Relay(1, "b");
        EXPECT_EQ(j.Append(r), 6u) << "a clean close continues without a jump";
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TJournalOptions o = Quiet();
        o.ReserveBlock = 100;
        TJournal j(d.Db, o);
        if (j.Open() != TJournalOpen::Opened)
            ::_exit(3);
        std::uint64_t last = 0;
        for (int i = 0; i < 250; ++i) {
            auto r = Relay(2, "kill " + std::to_string(i));
            last = j.Append(r);
        }
        if (::write(pipeFds[1], &last, sizeof last) != sizeof last)
            ::_exit(4);
        ::kill(::getpid(), SIGKILL);
        ::_exit(5);
    }
    ::close(pipeFds[1]);
    std::uint64_t last = 0;
    ASSERT_EQ(::read(pipeFds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(last, 256u);
    auto all = ReadAll(d.Db);
    ASSERT_EQ(all.size(), 256u) << "every record Append returned survives the kill";
    EXPECT_EQ(*all.back().Text, "kill 249");
    TJournal j(d.Db, Quiet());
    ASSERT_EQ(j.Open(), TJournalOpen::Opened);
    auto r = Relay(3, "after");
    const std::uint64_t seq = j.Append(r);
    // The child reserved up to 6 + 3 * 100 - 1 at most; numbering goes on above its reserve.
    EXPECT_GT(seq, last);
    EXPECT_GE(seq, 306u) << "after an unclean end numbers go on above the reserve";
    all = ReadAll(d.Db);
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_LT(all[i - 1].Seq, all[i].Seq);
}

// A damaged journal is kept aside with its bytes, the log says so, a new
// journal starts whose first record names the kept file, above the old numbers.
TEST(Journal, DamagedFileKeptAsideAndNumberingGoesOn) {
    const struct {
        const char* What;
        std::function<void(const std::string&)> Damage;
    } cases[] = {
        {"truncated", [](const std::string& db) { fs::resize_file(db, 4096 * 3 + 100); }},
        {"random bytes",
         [](const std::string& db) {
             std::mt19937 rng(7);
             std::string bytes(fs::file_size(db), '\0');
             for (auto& b : bytes)
                 b = static_cast<char>(rng());
             std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"header overwritten",
         [](const std::string& db) {
             std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(0);
             f << "not a journal, but the end of a text file";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TDir d;
        TLog log(d.Path);
        {
            TJournal j(d.Db, Quiet());
            ASSERT_EQ(j.Open(), TJournalOpen::Created);
            for (int i = 0; i < 2000; ++i) {
                auto r = Relay(i, std::string(60, 'x'));
                ASSERT_GT(j.Append(r), 0u);
            }
        }
        ASSERT_FALSE(fs::exists(d.Db + "-wal")) << "a clean close leaves the records in the database";
        c.Damage(d.Db);
        const std::string damaged = test::ReadFile(d.Db);
        TJournal j(d.Db, Quiet());
        ASSERT_EQ(j.Open(), TJournalOpen::AfterDamage) << j.Fault();
        ASSERT_FALSE(j.KeptFile().empty());
        EXPECT_EQ(j.KeptFile().rfind(d.Db + ".damaged-", 0), 0u) << j.KeptFile();
        EXPECT_EQ(test::ReadFile(j.KeptFile()), damaged);
        EXPECT_NE(log.Text().find("kept as " + j.KeptFile()), std::string::npos) << log.Text();
        auto r = Relay(1, "new");
        const std::uint64_t seq = j.Append(r);
        EXPECT_GT(seq, 2000u);
        TJournalGap gap;
        const auto all = ReadAll(d.Db, &gap);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].Type, TJournalType::Line);
        ASSERT_TRUE(all[0].Reason);
        EXPECT_NE(all[0].Reason->find(j.KeptFile()), std::string::npos) << *all[0].Reason;
        EXPECT_GT(all[0].Seq, 2000u);
        EXPECT_EQ(all[1].Seq, seq);
        EXPECT_TRUE(gap.Present);
        EXPECT_EQ(gap.Begins, all[0].Seq);
    }
}

// A path that is not the program's own file is refused with the reason and
// left as it is; nothing is journaled and each event is counted.
TEST(Journal, RefusesDirectoryForeignLinkAndOtherUsersFile) {
    const struct {
        const char* What;
        std::function<void(const TDir&)> Make;
        const char* Reason;
        bool RootOnly;
    } cases[] = {
        {"directory", [](const TDir& d) { fs::create_directory(d.Db); }, "is a directory", false},
        {"link to elsewhere",
         [](const TDir& d) {
             fs::create_directory(d.Path + "/elsewhere");
             std::ofstream(d.Path + "/elsewhere/j.db") << "";
             fs::create_symlink(d.Path + "/elsewhere/j.db", d.Db);
         },
         "is a symbolic link to", false},
        {"link that leads nowhere", [](const TDir& d) { fs::create_symlink(d.Path + "/gone/j.db", d.Db); },
         "leads nowhere", false},
        {"another user's file",
         [](const TDir& d) {
             std::ofstream(d.Db) << "";
             ASSERT_EQ(::chown(d.Db.c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        if (c.RootOnly && ::geteuid() != 0)
            continue;
        TDir d;
        c.Make(d);
        const auto before = fs::symlink_status(d.Db).type();
        TJournal j(d.Db, Quiet());
        EXPECT_EQ(j.Open(), TJournalOpen::Refused);
        EXPECT_NE(j.Fault().find(c.Reason), std::string::npos) << j.Fault();
        EXPECT_EQ(fs::symlink_status(d.Db).type(), before);
        auto r = Relay(1, "x");
        EXPECT_EQ(j.Append(r), 0u);
        EXPECT_EQ(j.Missed(), 1u);
        EXPECT_NE(j.FailureReason().find(c.Reason), std::string::npos) << j.FailureReason();
        TJournalReader reader;
        std::string fault;
        EXPECT_FALSE(reader.Open(d.Db, fault));
        EXPECT_NE(fault.find(c.Reason), std::string::npos) << fault;
    }
}

// A full disk: appends fail and are counted, the log says it once, and when
// there is room again a line record says how many events were missed.
TEST(Journal, FullDiskCountedSaidAndResumed) {
    const test::TSmallDisk disk("pellix-journal-full", "1m");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string& mnt = disk.Path();
    TDir logDir;
    TLog log(logDir.Path);
    const std::string db = mnt + "/pellix-journal.db";
    TJournal j(db, Quiet());
    ASSERT_EQ(j.Open(), TJournalOpen::Created);
    auto first = Relay(1, "before");
    ASSERT_EQ(j.Append(first), 1u);
    {
        std::ofstream fill(mnt + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    std::uint64_t written = 1;
    for (int i = 0; i < 2000 && j.Missed() < 5; ++i) {
        auto r = Relay(2, std::string(2000, 'y'));
        if (j.Append(r))
            written = r.Seq;
    }
    ASSERT_EQ(j.Missed(), 5u);
    EXPECT_NE(j.FailureReason().find("full"), std::string::npos) << j.FailureReason();
    EXPECT_EQ(j.LastSeq(), written);
    EXPECT_EQ(test::CountIn(log.Text(), "Journal failing"), 1u) << log.Text();
    fs::remove(mnt + "/filler");
    auto after = Relay(3, "after");
    const std::uint64_t seq = j.Append(after);
    ASSERT_EQ(seq, written + 2);
    EXPECT_EQ(j.Missed(), 0u);
    EXPECT_EQ(j.MissedTotal(), 5u) << "the running total (a metrics counter) never goes down";
    EXPECT_TRUE(j.FailureReason().empty());
    const auto all = ReadAll(db, nullptr, Q([&](TJournalQuery& q) { q.Since = written; }));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Type, TJournalType::Line);
    ASSERT_TRUE(all[0].Reason);
    EXPECT_NE(all[0].Reason->find("5 events were not journaled"), std::string::npos) << *all[0].Reason;
    EXPECT_EQ(all[1].Text, "after");
    EXPECT_NE(log.Text().find("Journal writing again; 5 events"), std::string::npos) << log.Text();
}

// A reader in another connection reads while the writer appends and the
// maintenance thread syncs and checkpoints: it sees every record, in order,
// once, and the writer never waits for it.
TEST(Journal, ConcurrentReaderSeesEveryRecordInOrder) {
    TDir d;
    TJournalOptions o;
    o.SyncInterval = 5ms;
    TJournal j(d.Db, o);
    ASSERT_EQ(j.Open(), TJournalOpen::Created);
    constexpr std::uint64_t Count = 5000;
    std::atomic<bool> done{false};
    std::uint64_t seen = 0;
    bool ordered = true;
    std::string fault;
    std::thread reader([&] {
        TJournalReader r;
        if (!r.Open(d.Db, fault)) {
            ordered = false;
            return;
        }
        for (;;) {
            const bool last = done.load();
            TJournalGap gap;
            if (!r.Query(
                    Q([&](TJournalQuery& q) {
                        q.Since = seen;
                        q.Limit = 500;
                    }),
                    [&](const TJournalRecord& rec) {
                        ordered = ordered && rec.Seq == seen + 1 && rec.Doc == static_cast<std::int64_t>(rec.Seq);
                        seen = rec.Seq;
                        return true;
                    },
                    gap, fault)) {
                ordered = false;
                return;
            }
            if (last && seen == Count)
                return;
            if (last && seen < Count)
                continue;
            std::this_thread::yield();
        }
    });
    for (std::uint64_t i = 1; i <= Count; ++i) {
        auto r = Relay(static_cast<int>(i), "concurrent");
        ASSERT_EQ(j.Append(r), i);
    }
    done = true;
    reader.join();
    EXPECT_TRUE(ordered) << fault;
    EXPECT_EQ(seen, Count);
}

// Records older than the limit go, oldest first, in steps; so do the oldest
// when the journal is too big; a request for them reports the gap.
TEST(Journal, RetentionPrunesInStepsAndReportsTheGap) {
    TDir d;
    TJournalOptions o = Quiet();
    o.PruneStepRows = 1000;
    o.Limits.KeepDays = 90;
    TJournal j(d.Db, o);
    ASSERT_EQ(j.Open(), TJournalOpen::Created);
    const std::int64_t now = 1797489000000;
    const std::int64_t day = 86400000;
    for (int i = 0; i < 2500; ++i) {
        auto r = Relay(i, "old", now - 100 * day + i);
        ASSERT_GT(j.Append(r), 0u);
    }
    for (int i = 0; i < 10; ++i) {
        auto r = Relay(i, "new", now - 89 * day + i);
        ASSERT_GT(j.Append(r), 0u);
    }
    EXPECT_EQ(j.PruneStep(now), 1000u);
    EXPECT_EQ(j.PruneStep(now), 1000u);
    EXPECT_EQ(j.PruneStep(now), 500u);
    EXPECT_EQ(j.PruneStep(now), 0u);
    TJournalGap gap;
    auto all = ReadAll(d.Db, &gap);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0].Seq, 2501u);
    EXPECT_TRUE(gap.Present);
    EXPECT_EQ(gap.GoneThrough, 2500u);
    EXPECT_EQ(gap.Begins, 2501u);
    ReadAll(d.Db, &gap, Q([&](TJournalQuery& q) { q.Since = 2500; }));
    EXPECT_FALSE(gap.Present);
    ReadAll(d.Db, &gap, Q([&](TJournalQuery& q) { q.FromMs = now - 95 * day; }));
    EXPECT_TRUE(gap.Present) << "records from a time that was pruned";
    ReadAll(d.Db, &gap, Q([&](TJournalQuery& q) { q.FromMs = now - 89 * day; }));
    EXPECT_FALSE(gap.Present);
    // Too big: the oldest go even though they are young.
    j.SetLimits({.KeepDays = 90, .MaxBytes = 1});
    EXPECT_EQ(j.PruneStep(now), 10u);
    auto r = Relay(1, "kept");
    EXPECT_EQ(j.Append(r), 2511u) << "pruning never lowers the numbers";
    all = ReadAll(d.Db, &gap);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(gap.GoneThrough, 2510u);
}
