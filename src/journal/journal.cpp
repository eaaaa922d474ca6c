#include "journal/journal.h"

#include "base/event_log.h"
#include "base/settings_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace pellix {

namespace {

constexpr int SchemaVersion = 1;

const char* const Schema =
    "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, type TEXT NOT NULL,"
    " ecr INTEGER, serial INTEGER, set_no INTEGER, op INTEGER, kind INTEGER, doc INTEGER, line INTEGER,"
    " text TEXT, clients INTEGER, result INTEGER, reason TEXT);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

const char* const Columns = "seq,time,type,ecr,serial,set_no,op,kind,doc,line,text,clients,result,reason";

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ErrorOf(sqlite3* db, int rc) {
    return db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

// A statement that finalizes itself.
class TStatement {
public:
    TStatement(sqlite3* db, const std::string& sql) { Rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &S, nullptr); }
    ~TStatement() { sqlite3_finalize(S); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    bool Ok() const { return Rc == SQLITE_OK && S; }
    sqlite3_stmt* operator*() const { return S; }

private:
    sqlite3_stmt* S = nullptr;
    int Rc = SQLITE_OK;
};

// One integer of a query of one row; fallback when there is no row or it is NULL.
bool QueryInt(sqlite3* db, const char* sql, std::int64_t& value, std::int64_t fallback = 0) {
    TStatement s(db, sql);
    if (!s.Ok())
        return false;
    const int rc = sqlite3_step(*s);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_type(*s, 0) == SQLITE_NULL ? fallback : sqlite3_column_int64(*s, 0);
        return true;
    }
    value = fallback;
    return rc == SQLITE_DONE;
}

bool SetMeta(sqlite3* db, const char* key, std::int64_t value) {
    TStatement s(db, "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2");
    if (!s.Ok())
        return false;
    sqlite3_bind_text(*s, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(*s, 2, value);
    return sqlite3_step(*s) == SQLITE_DONE;
}

template <typename T>
void BindOptional(sqlite3_stmt* s, int index, const std::optional<T>& value) {
    if (value)
        sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(*value));
    else
        sqlite3_bind_null(s, index);
}

void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& value) {
    if (value)
        sqlite3_bind_text(s, index, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
    else
        sqlite3_bind_null(s, index);
}

template <typename T>
std::optional<T> ColumnInt(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL)
        return std::nullopt;
    return static_cast<T>(sqlite3_column_int64(s, column));
}

std::optional<std::string> ColumnText(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

void ReadRecord(sqlite3_stmt* s, TJournalRecord& r) {
    r.Seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    r.TimeMs = sqlite3_column_int64(s, 1);
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    r.Type = JournalTypeFromName(type ? type : "").value_or(TJournalType::Line);
    r.Ecr = ColumnInt<int>(s, 3);
    r.Serial = ColumnInt<std::int64_t>(s, 4);
    r.Set = ColumnInt<int>(s, 5);
    r.Op = ColumnInt<int>(s, 6);
    r.Kind = ColumnInt<int>(s, 7);
    r.Doc = ColumnInt<std::int64_t>(s, 8);
    r.Line = ColumnInt<int>(s, 9);
    r.Text = ColumnText(s, 10);
    r.Clients = ColumnInt<int>(s, 11);
    r.Result = ColumnInt<int>(s, 12);
    r.Reason = ColumnText(s, 13);
}

// Checks that db holds a journal of this program (or nothing yet).
bool CheckJournal(sqlite3* db, bool mayBeEmpty, std::string& fault) {
    std::int64_t tables = 0;
    if (!QueryInt(db, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN ('journal','meta')", tables)) {
        fault = sqlite3_errmsg(db);
        return false;
    }
    std::int64_t all = 0;
    QueryInt(db, "SELECT count(*) FROM sqlite_schema", all);
    if (tables != 2 && !(mayBeEmpty && all == 0)) {
        fault = "it holds no journal of this program";
        return false;
    }
    return true;
}

} // namespace

std::string JournalFileName(const std::string& dir, const std::string& programName) {
    return dir + "/" + programName + "-journal.db";
}

TJournal::TJournal(std::string fileName, TJournalOptions options)
    : Name(std::move(fileName)), Options(options), Limits(options.Limits) {}

TJournal::~TJournal() { Close(); }

bool TJournal::IsOpen() const { return Open_.load(); }

std::string TJournal::FailureReason() const {
    std::lock_guard<std::mutex> lock(WriteLock);
    return Failure;
}

void TJournal::SetLimits(const TJournalLimits& limits) {
    std::lock_guard<std::mutex> lock(WriteLock);
    Limits = limits;
}

bool TJournal::Exec(const char* sql, std::string& fault) {
    char* message = nullptr;
    if (sqlite3_exec(Db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    fault = message ? message : sqlite3_errmsg(Db);
    sqlite3_free(message);
    return false;
}

bool TJournal::OpenDatabase(std::string& fault) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(Name.c_str(), &Db, flags, nullptr);
    if (rc != SQLITE_OK) {
        fault = ErrorOf(Db, rc);
        CloseDatabase();
        return false;
    }
    sqlite3_extended_result_codes(Db, 1);
    std::int64_t version = 0;
    if (!Exec("PRAGMA busy_timeout=5000", fault) || !CheckJournal(Db, true, fault) ||
        !Exec("PRAGMA journal_mode=WAL", fault) ||
        !Exec(Options.SyncEachAppend ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", fault) ||
        !Exec("PRAGMA wal_autocheckpoint=0", fault) || !Exec(Schema, fault) ||
        !QueryInt(Db, "PRAGMA user_version", version)) {
        CloseDatabase();
        return false;
    }
    std::int64_t mode = 0;
    {
        TStatement s(Db, "PRAGMA journal_mode");
        if (s.Ok() && sqlite3_step(*s) == SQLITE_ROW)
            mode = std::string(reinterpret_cast<const char*>(sqlite3_column_text(*s, 0))) == "wal";
    }
    if (!mode) {
        fault = "the journal cannot be put in WAL mode";
        CloseDatabase();
        return false;
    }
    if (version == 0)
        Exec(("PRAGMA user_version=" + std::to_string(SchemaVersion)).c_str(), fault);
    const std::string insert =
        std::string("INSERT INTO journal(") + Columns + ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
    if (sqlite3_prepare_v3(Db, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &Insert, nullptr) != SQLITE_OK) {
        fault = sqlite3_errmsg(Db);
        CloseDatabase();
        return false;
    }
    rc = sqlite3_open_v2(Name.c_str(), &CheckpointDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fault = ErrorOf(CheckpointDb, rc);
        CloseDatabase();
        return false;
    }
    sqlite3_exec(CheckpointDb, "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=1000", nullptr, nullptr, nullptr);
    return true;
}

void TJournal::CloseDatabase() {
    sqlite3_finalize(Insert);
    Insert = nullptr;
    sqlite3_close_v2(CheckpointDb);
    CheckpointDb = nullptr;
    sqlite3_close_v2(Db);
    Db = nullptr;
}

TJournalOpen TJournal::Open() {
    std::unique_lock<std::mutex> lock(WriteLock);
    if (Db)
        return TJournalOpen::Opened;
    Fault_.clear();
    Kept.clear();
    std::string reason;
    const TOwnFileState state = CheckOwnFile(Name, reason);
    if (state == TOwnFileState::Refused) {
        Fault_ = "the journal " + Name + " " + reason + ": it is not used; move it away";
        WriteLog("Journal refused: " + Fault_);
        return TJournalOpen::Refused;
    }
    if (!Mark.Open(Name + ".seq")) {
        Fault_ = Mark.Fault();
        WriteLog("Journal cannot be opened: " + Fault_);
        return TJournalOpen::Failed;
    }
    Reserved = Mark.Mark();
    // Owner-only whatever the process's umask (SQLite gives its -wal and
    // -shm files the database file's permissions).
    if (const int err = MakeOwnerOnlyFile(Name); err != 0) {
        Fault_ = "the journal " + Name + " cannot be created: " + std::strerror(err);
        WriteLog("Journal cannot be opened: " + Fault_);
        return TJournalOpen::Failed;
    }
    TJournalOpen result = state == TOwnFileState::Missing ? TJournalOpen::Created : TJournalOpen::Opened;
    std::string fault;
    bool damaged = false;
    std::int64_t high = 0;
    std::int64_t gone = 0;
    std::int64_t clean = 1;
    if (OpenDatabase(fault) && QueryInt(Db, "SELECT max(seq) FROM journal", high) &&
        QueryInt(Db, "SELECT value FROM meta WHERE key='gone_through'", gone) &&
        QueryInt(Db, "SELECT value FROM meta WHERE key='clean'", clean, 1)) {
        // opened
    } else {
        if (Db)
            fault = sqlite3_errmsg(Db);
        CloseDatabase();
        if (state == TOwnFileState::Missing) {
            Fault_ = "the journal " + Name + " cannot be created: " + fault;
            WriteLog("Journal cannot be opened: " + Fault_);
            return TJournalOpen::Failed;
        }
        // Damaged or unreadable: kept aside with its WAL, a new journal begins.
        namespace fs = std::filesystem;
        std::error_code ec;
        const std::string kept = DamagedCopyName(Name);
        fs::rename(Name, kept, ec);
        if (ec) {
            Fault_ = "the journal " + Name + " is damaged (" + fault + ") and cannot be moved aside: " + ec.message();
            WriteLog("Journal cannot be opened: " + Fault_);
            return TJournalOpen::Failed;
        }
        std::error_code ignore;
        if (fs::exists(Name + "-wal", ignore))
            fs::rename(Name + "-wal", kept + "-wal", ignore);
        fs::remove(Name + "-shm", ignore);
        SyncDirectoryOf(Name);
        Kept = kept;
        Fault_ = fault;
        damaged = true;
        WriteLog("Journal " + Name + " is damaged or unreadable (" + fault + "); kept as " + kept +
                 "; a new journal begins");
        if (!OpenDatabase(fault)) {
            Fault_ = "a new journal " + Name + " cannot be created: " + fault;
            WriteLog("Journal cannot be opened: " + Fault_);
            return TJournalOpen::Failed;
        }
        high = 0;
        gone = 0;
        clean = 1;
        result = TJournalOpen::AfterDamage;
    }
    // After an unclean end, or when the journal was lost, numbering goes on
    // above everything that may have been given.
    std::uint64_t last = static_cast<std::uint64_t>(std::max(high, gone));
    if (damaged || !clean)
        last = std::max(last, Reserved.load());
    Next = last + 1;
    LastSeq_ = last;
    std::string ignore;
    if (damaged && last > 0)
        SetMeta(Db, "gone_through", static_cast<std::int64_t>(last));
    // The mark of an unclean end is made durable before any number is given.
    Exec("PRAGMA synchronous=FULL", ignore);
    SetMeta(Db, "clean", 0);
    if (!Options.SyncEachAppend)
        Exec("PRAGMA synchronous=NORMAL", ignore);
    {
        std::lock_guard<std::mutex> markLock(MarkLock);
        if (!Reserve(Next, fault))
            WriteLog("Journal: " + fault);
    }
    Wal.OpenForReading(Name + "-wal");
    Open_ = true;
    if (damaged) {
        TJournalRecord note;
        note.Type = TJournalType::Line;
        note.Reason = "journal: the damaged journal was kept as " + Kept + " (" + Fault_ +
                      "); numbering goes on above " + std::to_string(last);
        WriteRecord(note, fault);
    }
    lock.unlock();
    if (Options.Maintenance) {
        Stopping = false;
        Maintenance = std::thread([this] { MaintenanceLoop(); });
    }
    return result;
}

void TJournal::Close() {
    {
        std::lock_guard<std::mutex> lock(StopLock);
        Stopping = true;
    }
    StopSignal.notify_all();
    if (Maintenance.joinable())
        Maintenance.join();
    std::lock_guard<std::mutex> lock(WriteLock);
    if (!Db)
        return;
    Open_ = false;
    if (CheckpointDb)
        sqlite3_wal_checkpoint_v2(CheckpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    std::string ignore;
    Exec("PRAGMA synchronous=FULL", ignore);
    SetMeta(Db, "clean", 1);
    Wal.Close();
    CloseDatabase();
}

// Makes sure the side file's mark covers seq (MarkLock held).
bool TJournal::Reserve(std::uint64_t seq, std::string& fault) {
    if (seq <= Reserved.load())
        return true;
    if (!Mark.Write(seq + Options.ReserveBlock - 1)) {
        fault = Mark.Fault();
        return false;
    }
    Reserved = Mark.Mark();
    return true;
}

bool TJournal::WriteRecord(TJournalRecord& r, std::string& fault) {
    if (Next > Reserved.load()) {
        std::lock_guard<std::mutex> markLock(MarkLock);
        if (!Reserve(Next, fault))
            return false;
    }
    if (r.TimeMs == 0)
        r.TimeMs = NowMs();
    sqlite3_stmt* s = Insert;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(Next));
    sqlite3_bind_int64(s, 2, r.TimeMs);
    sqlite3_bind_text(s, 3, JournalTypeName(r.Type), -1, SQLITE_STATIC);
    BindOptional(s, 4, r.Ecr);
    BindOptional(s, 5, r.Serial);
    BindOptional(s, 6, r.Set);
    BindOptional(s, 7, r.Op);
    BindOptional(s, 8, r.Kind);
    BindOptional(s, 9, r.Doc);
    BindOptional(s, 10, r.Line);
    BindText(s, 11, r.Text);
    BindOptional(s, 12, r.Clients);
    BindOptional(s, 13, r.Result);
    BindText(s, 14, r.Reason);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) {
        fault = sqlite3_errmsg(Db);
        if (!sqlite3_get_autocommit(Db))
            sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    r.Seq = Next++;
    LastSeq_ = r.Seq;
    return true;
}

void TJournal::NoteFailure(const std::string& reason) {
    const std::uint64_t missed = ++Missed_;
    ++MissedTotal_;
    const auto now = std::chrono::steady_clock::now();
    if (Failure.empty()) {
        Failure = reason;
        LastFailureLog = now;
        MissedAtLastLog = missed;
        WriteLog("Journal failing: " + reason + "; events are not journaled until writing works again");
        return;
    }
    Failure = reason;
    if (now - LastFailureLog >= std::chrono::minutes(1)) {
        WriteLog("Journal failing: " + reason + "; " + std::to_string(missed) + " events not journaled so far (" +
                 std::to_string(missed - MissedAtLastLog) + " in the last minute)");
        LastFailureLog = now;
        MissedAtLastLog = missed;
    }
}

std::uint64_t TJournal::Append(TJournalRecord& record) {
    std::lock_guard<std::mutex> lock(WriteLock);
    if (!Db) {
        NoteFailure(Fault_.empty() ? std::string("the journal is not open") : "the journal is not open: " + Fault_);
        return 0;
    }
    std::string fault;
    if (Missed_.load() > 0) {
        TJournalRecord note;
        note.Type = TJournalType::Line;
        note.Reason = "journal: " + std::to_string(Missed_.load()) + " events were not journaled (" + Failure + ")";
        if (!WriteRecord(note, fault)) {
            NoteFailure(fault);
            return 0;
        }
        WriteLog("Journal writing again; " + std::to_string(Missed_.load()) + " events were not journaled");
        Missed_ = 0;
        Failure.clear();
    }
    if (!WriteRecord(record, fault)) {
        NoteFailure(fault);
        return 0;
    }
    if (!Failure.empty())
        Failure.clear();
    return record.Seq;
}

std::int64_t TJournal::UsedBytes() {
    std::lock_guard<std::mutex> lock(WriteLock);
    if (!Db)
        return 0;
    std::int64_t pages = 0, freePages = 0, pageSize = 0;
    QueryInt(Db, "PRAGMA page_count", pages);
    QueryInt(Db, "PRAGMA freelist_count", freePages);
    QueryInt(Db, "PRAGMA page_size", pageSize);
    return (pages - freePages) * pageSize;
}

std::uint64_t TJournal::PruneStep(std::int64_t nowMs) {
    const std::int64_t used = UsedBytes();
    std::lock_guard<std::mutex> lock(WriteLock);
    if (!Db)
        return 0;
    const bool tooBig = used > Limits.MaxBytes;
    const std::int64_t cutoff = Limits.KeepDays > 0 ? nowMs - Limits.KeepDays * 86400000LL : INT64_MIN;
    // The oldest records of one step: all when the journal is too big, else
    // those older than the cut-off, up to the first that is not.
    TStatement s(Db, "SELECT seq, time FROM journal ORDER BY seq LIMIT ?1");
    if (!s.Ok())
        return 0;
    sqlite3_bind_int(*s, 1, Options.PruneStepRows);
    std::int64_t through = -1;
    std::uint64_t count = 0;
    while (sqlite3_step(*s) == SQLITE_ROW) {
        if (!tooBig && sqlite3_column_int64(*s, 1) >= cutoff)
            break;
        through = sqlite3_column_int64(*s, 0);
        ++count;
    }
    sqlite3_reset(*s);
    if (count == 0)
        return 0;
    std::string fault;
    if (!Exec("BEGIN IMMEDIATE", fault))
        return 0;
    TStatement del(Db, "DELETE FROM journal WHERE seq <= ?1");
    bool ok = del.Ok();
    if (ok) {
        sqlite3_bind_int64(*del, 1, through);
        ok = sqlite3_step(*del) == SQLITE_DONE;
    }
    std::int64_t gone = 0;
    ok = ok && QueryInt(Db, "SELECT value FROM meta WHERE key='gone_through'", gone) &&
         SetMeta(Db, "gone_through", std::max(gone, through)) && Exec("COMMIT", fault);
    if (!ok) {
        sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    return count;
}

std::uint64_t TJournal::MaintainOnce() {
    if (!Open_.load())
        return 0;
    // Durability: the WAL file's data to the disk, then the pages into the database.
    if (!Wal.IsOpen())
        Wal.OpenForReading(Name + "-wal");
    if (Wal.IsOpen())
        Wal.SyncData();
    if (CheckpointDb)
        sqlite3_wal_checkpoint_v2(CheckpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> markLock(MarkLock);
        std::uint64_t next = LastSeq_.load() + 1;
        if (next + Options.ReserveBlock / 2 > Reserved.load()) {
            std::string fault;
            Reserve(Reserved.load() + 1, fault);
        }
    }
    std::uint64_t pruned = 0;
    const auto until = std::chrono::steady_clock::now() + Options.SyncInterval / 2;
    for (;;) {
        const std::uint64_t n = PruneStep(NowMs());
        pruned += n;
        if (n == 0 || std::chrono::steady_clock::now() >= until)
            break;
        std::lock_guard<std::mutex> lock(StopLock);
        if (Stopping)
            break;
    }
    return pruned;
}

void TJournal::MaintenanceLoop() {
    std::unique_lock<std::mutex> lock(StopLock);
    while (!Stopping) {
        StopSignal.wait_for(lock, Options.SyncInterval, [this] { return Stopping; });
        if (Stopping)
            break;
        lock.unlock();
        MaintainOnce();
        lock.lock();
    }
}

TJournalReader::~TJournalReader() { sqlite3_close_v2(Db); }

bool TJournalReader::Open(const std::string& fileName, std::string& fault) {
    std::string reason;
    const TOwnFileState state = CheckOwnFile(fileName, reason);
    if (state == TOwnFileState::Missing) {
        fault = "there is no journal " + fileName + " (no server has written one in this data directory)";
        return false;
    }
    if (state == TOwnFileState::Refused) {
        fault = "the journal " + fileName + " " + reason;
        return false;
    }
    const int rc = sqlite3_open_v2(fileName.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fault = "the journal " + fileName + " cannot be opened: " + ErrorOf(Db, rc);
        return false;
    }
    sqlite3_exec(Db, "PRAGMA busy_timeout=5000; PRAGMA query_only=1", nullptr, nullptr, nullptr);
    if (!CheckJournal(Db, false, fault)) {
        fault = "the journal " + fileName + " cannot be read: " + fault;
        return false;
    }
    return true;
}

bool TJournalReader::Query(const TJournalQuery& q, const std::function<bool(const TJournalRecord&)>& each,
                           TJournalGap& gap, std::string& fault) {
    gap = {};
    if (!Db) {
        fault = "the journal is not open";
        return false;
    }
    // One read transaction: the gap and the records are of the same moment.
    if (sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fault = sqlite3_errmsg(Db);
        return false;
    }
    struct TEnd {
        sqlite3* Db;
        ~TEnd() { sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{Db};
    std::int64_t gone = 0, begins = 0;
    if (!QueryInt(Db, "SELECT value FROM meta WHERE key='gone_through'", gone) ||
        !QueryInt(Db, "SELECT min(seq) FROM journal", begins)) {
        fault = sqlite3_errmsg(Db);
        return false;
    }
    gap.GoneThrough = static_cast<std::uint64_t>(gone);
    gap.Begins = static_cast<std::uint64_t>(begins);
    if (gone > 0) {
        if (q.Since < gap.GoneThrough && !q.FromMs)
            gap.Present = true;
        if (q.FromMs) {
            std::int64_t firstTime = 0;
            QueryInt(Db, "SELECT time FROM journal ORDER BY seq LIMIT 1", firstTime, INT64_MAX);
            gap.Present = q.Since < gap.GoneThrough && *q.FromMs < firstTime;
        }
    }
    std::string sql = std::string("SELECT ") + Columns + " FROM journal WHERE seq > ?1";
    if (q.Ecr)
        sql += " AND ecr = ?2";
    if (q.Doc)
        sql += " AND doc = ?3";
    if (q.Type)
        sql += " AND type = ?4";
    if (q.FromMs)
        sql += " AND time >= ?5";
    if (q.ToMs)
        sql += " AND time <= ?6";
    sql += " ORDER BY seq";
    if (q.Limit)
        sql += " LIMIT ?7";
    TStatement s(Db, sql);
    if (!s.Ok()) {
        fault = sqlite3_errmsg(Db);
        return false;
    }
    sqlite3_bind_int64(*s, 1, static_cast<sqlite3_int64>(q.Since));
    BindOptional(*s, 2, q.Ecr);
    BindOptional(*s, 3, q.Doc);
    if (q.Type)
        sqlite3_bind_text(*s, 4, JournalTypeName(*q.Type), -1, SQLITE_STATIC);
    BindOptional(*s, 5, q.FromMs);
    BindOptional(*s, 6, q.ToMs);
    if (q.Limit)
        sqlite3_bind_int64(*s, 7, static_cast<sqlite3_int64>(q.Limit));
    TJournalRecord record;
    int rc = 0;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        ReadRecord(*s, record);
        if (!each(record))
            return true;
    }
    if (rc != SQLITE_DONE) {
        fault = sqlite3_errmsg(Db);
        return false;
    }
    return true;
}

} // namespace pellix
