// The event journal's costs, each beside its reference in the same run:
//   appends per second and the latency of one Append with the journal's
//   durability (WAL, synchronous=NORMAL, the WAL synced every second) and
//   with synchronous=FULL (each Append waits for the disk);
//   bytes on disk per record;
//   the read rate of `pellix journal --json` (when the program is given);
//   with --big N: a journal of N records, its size, one prune step, and
//   `--since` near its end;
//   a relay through the server's event path (the ECR handler on the locked
//   table, the journal step, the number save, the messages to two clients)
//   with the journal and without it, alternating in the same run.
//
//   pellix_bench_journal DIR [--pellix PATH] [--seconds S] [--big N]
#include "app/event_journal.h"
#include "base/settings_store.h"
#include "ecr/event_path.h"
#include "ecr/online_messages.h"
#include "journal/journal.h"
#include "sample_records.h"
#include "service/request_table.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace pellix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TAppendFigures {
    double PerSecond = 0;
    double P50Us = 0, P99Us = 0, MaxUs = 0;
    std::uint64_t Count = 0;
};

TAppendFigures Appends(const std::string& db, bool full, bool timedSync, double seconds) {
    TJournalOptions o;
    o.SyncEachAppend = full;
    o.Maintenance = timedSync;
    TJournal j(db, o);
    if (j.Open() != TJournalOpen::Created) {
        std::fprintf(stderr, "cannot create %s: %s\n", db.c_str(), j.Fault().c_str());
        std::exit(1);
    }
    std::vector<double> us;
    us.reserve(2000000);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t i = 0;
    for (auto now = start; now < end;) {
        auto r = bench::SampleRelay(i++);
        if (!j.Append(r)) {
            std::fprintf(stderr, "append failed: %s\n", j.FailureReason().c_str());
            std::exit(1);
        }
        const auto after = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(after - now).count());
        now = after;
    }
    TAppendFigures f;
    f.Count = i;
    f.PerSecond = static_cast<double>(i) / Seconds(Clock::now() - start);
    std::sort(us.begin(), us.end());
    f.P50Us = us[us.size() / 2];
    f.P99Us = us[us.size() * 99 / 100];
    f.MaxUs = us.back();
    return f;
}

// Runs command, returns its wall time in seconds.
double Timed(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(Clock::now() - start);
}

} // namespace

// Clients that take every message and drop it.
class TNullClients : public TClientSender {
public:
    void SendData(std::uint16_t /*id*/, const std::string& /*msg*/) override { ++Sent; }
    std::uint64_t Sent = 0;
};

struct TRelayFigures {
    double P50Us = 0, P99Us = 0;
    std::uint64_t Count = 0;
};

// Relays of ECR 7 to the holders of sets 1 and 2 through the event path, one
// at a time, in rounds that alternate between the journal and none (so that
// both see the same machine). Each relay's time: handler, journal step,
// number save, messages out.
std::pair<TRelayFigures, TRelayFigures> Relays(const std::string& dir, double seconds) {
    TServerState state;
    TCodeStru store(dir + "/pellix.STG", state.Settings);
    state.SetStore(&store);
    TRequestTable table(state);
    {
        TTableAccess t = table.Lock();
        t.TakeSlot(7, 1, 11);
        t.TakeSlot(7, 2, 12);
    }
    TJournal journal(dir + "/pellix-journal.db");
    if (journal.Open() != TJournalOpen::Created) {
        std::fprintf(stderr, "cannot create the relay journal: %s\n", journal.Fault().c_str());
        std::exit(1);
    }
    TEcrEventJournal step(journal, nullptr, 1);
    TNullClients clients;
    TEventPath with(table, &clients);
    with.SetJournal(&step);
    TEventPath without(table, &clients);
    std::vector<double> on, off;
    std::uint64_t n = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        for (int round = 0; round < 2; ++round) {
            TEventPath& path = round == 0 ? with : without;
            std::vector<double>& into = round == 0 ? on : off;
            for (int i = 0; i < 200; ++i, ++n) {
                const std::string msg =
                    "1234567;" + std::to_string(n % 10) + ";0;2x Milk 1L 1.19 2.38 A " + std::to_string(n) + ";";
                const auto t0 = Clock::now();
                path.Deliver(7, [&] {
                    TTableAccess t = table.Lock();
                    return HandleOnlineMessage(t, 7, msg);
                }());
                into.push_back(Seconds(Clock::now() - t0) * 1e6);
            }
        }
    }
    journal.Close();
    state.SetStore(nullptr);
    const auto figures = [](std::vector<double>& v) {
        TRelayFigures f;
        std::sort(v.begin(), v.end());
        f.Count = v.size();
        f.P50Us = v[v.size() / 2];
        f.P99Us = v[v.size() * 99 / 100];
        return f;
    };
    return {figures(on), figures(off)};
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pellix_bench_journal DIR [--pellix PATH] [--seconds S] [--big N]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::string pellix;
    double seconds = 3;
    std::uint64_t big = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--pellix")
            pellix = argv[i + 1];
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--big")
            big = std::strtoull(argv[i + 1], nullptr, 10);
    }
    fs::remove_all(dir);
    fs::create_directories(dir + "/normal");
    fs::create_directories(dir + "/full");
    fs::create_directories(dir + "/nosync");
    const std::string normalDb = dir + "/normal/pellix-journal.db";

    const TAppendFigures full = Appends(dir + "/full/pellix-journal.db", true, true, seconds / 3);
    const TAppendFigures nosync = Appends(dir + "/nosync/pellix-journal.db", false, false, seconds);
    const TAppendFigures normal = Appends(normalDb, false, true, seconds);
    std::printf("%-40s %12s %12s %12s\n", "appends (one record per Append)", "journal", "no 1 s sync", "FULL");
    std::printf("%-40s %12.0f %12.0f %12.0f\n", "  appends per second", normal.PerSecond, nosync.PerSecond,
                full.PerSecond);
    std::printf("%-40s %12.1f %12.1f %12.1f\n", "  one Append p50 (us)", normal.P50Us, nosync.P50Us, full.P50Us);
    std::printf("%-40s %12.1f %12.1f %12.1f\n", "  one Append p99 (us)", normal.P99Us, nosync.P99Us, full.P99Us);
    std::printf("%-40s %12.1f %12.1f %12.1f\n", "  one Append max (us)", normal.MaxUs, nosync.MaxUs, full.MaxUs);
    std::printf(
        "  (journal: WAL, synchronous=NORMAL, the WAL synced and checkpointed every second;\n"
        "   no 1 s sync: the same without the maintenance thread; FULL: synchronous=FULL)\n");
    const double bytes = static_cast<double>(fs::file_size(normalDb)) / static_cast<double>(normal.Count);
    std::printf("%-40s %12.1f   (%llu records, %llu bytes, WAL checkpointed at close)\n", "  bytes on disk per record",
                bytes, static_cast<unsigned long long>(normal.Count),
                static_cast<unsigned long long>(fs::file_size(normalDb)));

    fs::create_directories(dir + "/relay");
    auto [on, off] = Relays(dir + "/relay", seconds);
    std::printf("%-40s %12s %12s\n", "relay through the event path", "journal", "no journal");
    std::printf("%-40s %12.1f %12.1f   (x%.2f, %+.1f us; target <= 1.2x and <= +1000 us)\n", "  relay p99 (us)",
                on.P99Us, off.P99Us, off.P99Us > 0 ? on.P99Us / off.P99Us : 0, on.P99Us - off.P99Us);
    std::printf("%-40s %12.1f %12.1f   (%llu and %llu relays, alternating rounds of 200)\n", "  relay p50 (us)",
                on.P50Us, off.P50Us, static_cast<unsigned long long>(on.Count),
                static_cast<unsigned long long>(off.Count));

    if (!pellix.empty()) {
        const double t = Timed(pellix + " --data-dir " + dir + "/normal journal --json > /dev/null");
        std::printf("%-40s %12.0f   (%llu records in %.2f s)\n", "pellix journal --json, records per second",
                    static_cast<double>(normal.Count) / t, static_cast<unsigned long long>(normal.Count), t);
    }

    if (big > 0) {
        fs::create_directories(dir + "/big");
        const std::string db = dir + "/big/pellix-journal.db";
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        {
            TJournalOptions o;
            o.Maintenance = false;
            TJournal j(db, o);
            j.Open();
        }
        // Filled in bulk (one transaction) with records like Relay's, a
        // millisecond apart and ending now.
        const auto fillStart = Clock::now();
        sqlite3* s = nullptr;
        sqlite3_open(db.c_str(), &s);
        const std::string fill =
            "PRAGMA journal_mode=WAL; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " +
            std::to_string(big) +
            ") INSERT INTO journal(seq,time,type,ecr,serial,set_no,op,kind,doc,line,text,clients)" + " SELECT i, " +
            std::to_string(now) + " - " + std::to_string(big) +
            " + i, 'relay', 1 + i % 3, 1234567, 2, 129, 3, 100000 + i / 20, i % 20, "
            "'2x Milk 1L            1.19  2.38 A', 2 FROM n; COMMIT;";
        char* error = nullptr;
        if (sqlite3_exec(s, fill.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "fill failed: %s\n", error ? error : "?");
            return 1;
        }
        sqlite3_close(s);
        const double fillSeconds = Seconds(Clock::now() - fillStart);
        TJournalOptions o;
        o.Maintenance = false;
        TJournal j(db, o);
        j.Open();
        std::printf("%-40s %12.1f   (%llu records, filled in %.0f s)\n", "big journal: MB on disk",
                    static_cast<double>(fs::file_size(db)) / 1e6, static_cast<unsigned long long>(big), fillSeconds);
        // One prune step of the oldest 1000 records (they are older than the limit).
        j.SetLimits({.KeepDays = 90, .MaxBytes = 1LL << 40});
        const auto pruneStart = Clock::now();
        const std::uint64_t pruned = j.PruneStep(now + 91LL * 86400000);
        std::printf("%-40s %12.1f   (%llu records)\n", "  one prune step (ms)",
                    Seconds(Clock::now() - pruneStart) * 1000, static_cast<unsigned long long>(pruned));
        auto r = bench::SampleRelay(big);
        j.Append(r);
        TJournalReader reader;
        std::string fault;
        reader.Open(db, fault);
        TJournalGap gap;
        std::uint64_t got = 0;
        const auto queryStart = Clock::now();
        TJournalQuery q;
        q.Since = big - 100;
        reader.Query(
            q, [&](const TJournalRecord&) { return ++got, true; }, gap, fault);
        std::printf("%-40s %12.2f   (%llu records)\n", "  query --since (end - 100), in process (ms)",
                    Seconds(Clock::now() - queryStart) * 1000, static_cast<unsigned long long>(got));
        if (!pellix.empty()) {
            const double t = Timed(pellix + " --data-dir " + dir + "/big journal --json --since " +
                                   std::to_string(big - 100) + " > /dev/null");
            std::printf("%-40s %12.1f   (the whole program: start, open, query, end)\n",
                        "  pellix journal --since (end - 100) (ms)", t * 1000);
        }
    }
    return 0;
}
