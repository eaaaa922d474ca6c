// TJournal: the durable, numbered journal of ECR events, an SQLite database
// (<data dir>/pellix-journal.db, WAL mode, owner-only) with one writer (this
// class) and any number of readers (TJournalReader, in this or another
// process) that never block it.
//
// Numbers: every appended record gets the next seq; seq strictly increases
// and is never given twice. Numbers are reserved in blocks in a side file
// (<journal>.seq, see seq_mark.h) before they are handed out, so a journal
// that is lost or set aside as damaged is followed by one that numbers above
// everything given before; after an unclean end (kill, crash, power cut) the
// numbering also continues above the reserved block, so a record that a power
// cut took back never has its number given to another record.
//
// Durability: each Append is its own transaction, written to the WAL file
// before Append returns (synchronous=NORMAL: a kill of the process loses
// nothing that Append returned). The maintenance thread syncs the WAL file to
// the disk every SyncInterval (1 s) and then checkpoints it (PASSIVE: it never
// waits for the writer or a reader), so a power cut loses at most the records
// of the last SyncInterval plus the time of one sync.
//
// Failures: an Append that cannot be written (full disk, failing disk) is
// counted, never retried later; the first failure is logged at once, then at
// most one line a minute with the count. The first Append that works again
// first writes a "line" record that says how many events were not journaled.
//
// Retention: the maintenance thread removes the oldest records, in steps of
// PruneStepRows, while there are records older than KeepDays or the records
// use more than MaxBytes; each step is one short transaction between appends.
// A reader asking for removed records is told where the journal now begins.
#pragma once

#include "journal/journal_record.h"
#include "journal/seq_mark.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace pellix {

struct TJournalLimits {
    int KeepDays = 90;                            // records older than this go (0: kept whatever their age)
    std::int64_t MaxBytes = 1024LL * 1024 * 1024; // the records' pages use at most this many bytes
};

struct TJournalOptions {
    TJournalLimits Limits;
    std::chrono::milliseconds SyncInterval{1000};
    int PruneStepRows = 1000;
    std::uint64_t ReserveBlock = 100000; // numbers reserved in the side file at a time
    bool Maintenance = true;             // run the maintenance thread (tests call MaintainOnce themselves)
    bool SyncEachAppend = false;         // synchronous=FULL: each Append waits for the disk (the benchmark's reference)
};

enum class TJournalOpen {
    Opened,      // an existing journal
    Created,     // a new journal (no file before)
    AfterDamage, // the file was damaged: kept aside (KeptFile()), a new journal started
    Refused,     // a directory, a link to elsewhere, another user's file: Fault() says which
    Failed,      // it could not be opened or created: Fault() says why
};

// The default journal file of a data directory and its program name:
// <dir>/<name>-journal.db.
std::string JournalFileName(const std::string& dir, const std::string& programName);

class TJournal {
public:
    explicit TJournal(std::string fileName, TJournalOptions options = {});
    ~TJournal();
    TJournal(const TJournal&) = delete;
    TJournal& operator=(const TJournal&) = delete;

    // Opens or creates the journal; starts the maintenance thread. Logs what
    // it found when that is not a healthy or new journal.
    TJournalOpen Open();
    // Stops the maintenance thread, syncs and closes. A closed journal counts
    // each Append as not journaled.
    void Close();
    bool IsOpen() const;

    // Writes record (its Seq is set; TimeMs too when it is 0) and returns its
    // seq; 0 when it could not be written (the event is counted as not
    // journaled). Thread-safe; never call it under the request table's lock.
    std::uint64_t Append(TJournalRecord& record);

    // The last seq given (0: none yet).
    std::uint64_t LastSeq() const { return LastSeq_.load(); }
    // Events not journaled since the last record that was (0 when writing works).
    std::uint64_t Missed() const { return Missed_.load(); }
    // Events not journaled since the journal was made (never goes down).
    std::uint64_t MissedTotal() const { return MissedTotal_.load(); }
    // Why writing fails ("database or disk is full"); empty while it works.
    std::string FailureReason() const;
    // Why Open refused or failed, or what was wrong with a damaged file.
    const std::string& Fault() const { return Fault_; }
    // The name a damaged journal was kept under (Open said AfterDamage).
    const std::string& KeptFile() const { return Kept; }
    const std::string& FileName() const { return Name; }

    // New limits; the maintenance thread applies them at its next round.
    void SetLimits(const TJournalLimits& limits);

    // One round of maintenance: sync the WAL to the disk, checkpoint, extend
    // the reserve, prune. Returns the number of records pruned. The
    // maintenance thread calls it every SyncInterval.
    std::uint64_t MaintainOnce();
    // One prune step (at most PruneStepRows records); the number removed.
    std::uint64_t PruneStep(std::int64_t nowMs);
    // Bytes the records' pages use (what MaxBytes limits).
    std::int64_t UsedBytes();

private:
    bool OpenDatabase(std::string& fault);
    void CloseDatabase();
    bool WriteRecord(TJournalRecord& record, std::string& fault);
    bool Reserve(std::uint64_t seq, std::string& fault);
    void NoteFailure(const std::string& reason);
    void MaintenanceLoop();
    bool Exec(const char* sql, std::string& fault);

    const std::string Name;
    TJournalOptions Options;
    std::string Fault_;
    std::string Kept;

    mutable std::mutex WriteLock; // the writer connection and what follows
    sqlite3* Db = nullptr;
    sqlite3* CheckpointDb = nullptr; // the maintenance thread's own connection
    sqlite3_stmt* Insert = nullptr;
    std::uint64_t Next = 1;
    std::string Failure;
    std::chrono::steady_clock::time_point LastFailureLog{};
    std::uint64_t MissedAtLastLog = 0;
    TJournalLimits Limits;

    std::mutex MarkLock; // the side file
    TSeqMark Mark;
    std::atomic<std::uint64_t> Reserved{0};

    std::atomic<std::uint64_t> LastSeq_{0};
    std::atomic<std::uint64_t> Missed_{0};
    std::atomic<std::uint64_t> MissedTotal_{0};
    std::atomic<bool> Open_{false};

    TFile Wal; // the maintenance thread syncs it
    std::mutex StopLock;
    std::condition_variable StopSignal;
    bool Stopping = false;
    std::thread Maintenance;
};

// A query of the journal; unset parts match everything.
struct TJournalQuery {
    std::uint64_t Since = 0; // records after this seq
    std::optional<int> Ecr;
    std::optional<std::int64_t> Doc;
    std::optional<TJournalType> Type;
    std::optional<std::int64_t> FromMs; // time at or after
    std::optional<std::int64_t> ToMs;   // time at or before
    std::uint64_t Limit = 0;            // 0: no limit
};

// Records that a query asked for but the journal no longer holds (pruned, or
// in a journal kept aside as damaged).
struct TJournalGap {
    bool Present = false;
    std::uint64_t GoneThrough = 0; // every seq at or below it is gone
    std::uint64_t Begins = 0;      // the first seq the journal holds (0: it holds none)
};

// A reading connection (one thread at a time). It never creates a journal and
// never writes; the writer does not wait for it.
class TJournalReader {
public:
    TJournalReader() = default;
    ~TJournalReader();
    TJournalReader(const TJournalReader&) = delete;
    TJournalReader& operator=(const TJournalReader&) = delete;

    // false with fault when the file is missing, refused, or no journal.
    bool Open(const std::string& fileName, std::string& fault);
    // Calls each for the matching records, oldest first, until it returns
    // false; gap tells about records asked for but gone. false with fault
    // when reading failed.
    bool Query(const TJournalQuery& query, const std::function<bool(const TJournalRecord&)>& each, TJournalGap& gap,
               std::string& fault);

private:
    sqlite3* Db = nullptr;
};

} // namespace pellix
