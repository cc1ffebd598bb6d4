/*
 * Keeps the server's data in two SQLite files, a main database and a counters database beside it.
 * Both are opened through Open, which sets WAL mode, the busy timeout and the checkpoint hook.
 * Each storage session gets its own connection to the main file and runs its statements and
 * transactions there, while the ID methods share one counters connection under countersLock_.
 * Failures reach callers as TServiceError, mostly through Raise. Asked for ":memory:", the storage
 * puts both files in a temporary folder and removes it at the end.
 */
#include "server/SqliteStorage.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/ServerLog.h"
#include "server/ServiceError.h"
#include "system/Cleanup.h"

namespace ns {

namespace {

// Takes the message from the connection when there is one, so it must run before another call on
// db replaces that message.
[[noreturn]] void Raise(sqlite3* db, int rc, const std::string& what) {
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int primary = rc & 0xFF;
    // Tested on the full code and before the primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY, so the next test would take it for an ordinary wait.
    if (rc == SQLITE_BUSY_SNAPSHOT)
        throw TStaleSnapshot(seDatabaseBusy,
                             what +
                                 ": another session changed the data this transaction read; "
                                 "roll back and start again");
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        throw TServiceError(seDatabaseBusy, what + ": the database is busy (" + text + ")");
    throw TServiceError(seDatabaseError, what + ": " + text);
}

// Runs each statement of sql in turn and stops at the first error, which lets the constructor pass
// several at once. Rows are discarded, and the SQL itself becomes the start of the error text.
void Exec(sqlite3* db, const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Raise(db, rc, sql);
}

// Frees a prepared statement on every way out.
class TStatement {
public:
    TStatement(sqlite3* db, const std::string& sql) : db_(db) {
        const char* tail = nullptr;
        const int rc =
            sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail);
        if (rc != SQLITE_OK) Raise(db, rc, "SQL");
        // Blank or comment-only SQL compiles without an error but yields no statement.
        if (!stmt_) throw TServiceError(seDatabaseError, "SQL: no statement");
        // SQLite compiles just the first statement and leaves tail at the rest. "SELECT 1; "
        // passes, while "SELECT 1; SELECT 2" is refused at the second S, so later statements are
        // not silently dropped.
        for (; tail && *tail; ++tail)
            if (*tail != ' ' && *tail != '\t' && *tail != '\r' && *tail != '\n' && *tail != ';')
                throw TServiceError(seDatabaseError, "SQL: one statement at a time");
    }
    ~TStatement() { sqlite3_finalize(stmt_); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    // Parameters count from 1, and the Variant's type picks the SQLite storage class.
    // SQLITE_TRANSIENT makes SQLite copy blobs and text during the call, so the value need not
    // outlive it.
    void Bind(int index, const Variant& value) {
        int rc = SQLITE_OK;
        const uint16_t type = value.VType();
        if (value.IsEmptyOrNull()) {
            rc = sqlite3_bind_null(stmt_, index);
        } else if (type == varByte || type == varSmallint || type == varShortInt ||
                   type == varWord || type == varInteger || type == varLongWord ||
                   type == varInt64 || type == varBoolean) {
            rc = sqlite3_bind_int64(stmt_, index, value.AsInt64());
        } else if (type == varDouble || type == varSingle) {
            rc = sqlite3_bind_double(stmt_, index, value.AsDouble());
        } else if (type == (varArray | varByte)) {
            const auto& bytes = value.Bytes();
            rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        } else {
            // Types not listed above are stored in their text form. The string is local to this
            // branch, which is why SQLite has to copy it.
            const std::string text = value.AsString();
            rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) Raise(db_, rc, "SQL parameter");
    }

    // False when done.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        Raise(db_, rc, "SQL");
    }

    // Columns count from 0, unlike parameters. The type is that of the value in the current row,
    // so one column may give different Variant types from row to row.
    Variant Column(int index) {
        switch (sqlite3_column_type(stmt_, index)) {
            case SQLITE_INTEGER:
                return Variant(static_cast<int64_t>(sqlite3_column_int64(stmt_, index)));
            case SQLITE_FLOAT:
                return Variant(sqlite3_column_double(stmt_, index));
            case SQLITE_TEXT:
                // The text is fetched before its length, so that sqlite3_column_bytes counts the
                // UTF-8 form. Passing the length keeps embedded zero bytes.
                return Variant(
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index)),
                                static_cast<size_t>(sqlite3_column_bytes(stmt_, index))));
            case SQLITE_BLOB: {
                const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
                const int size = sqlite3_column_bytes(stmt_, index);
                // A zero-length blob comes back as a null pointer with size 0, which makes an
                // empty range and so an empty array.
                return Variant::ByteArray(std::vector<uint8_t>(data, data + size));
            }
            default:
                return Variant::Null();
        }
    }
    int Columns() const { return sqlite3_column_count(stmt_); }

private:
    // Borrowed for error texts; the connection's owner closes it.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Compares without regard to case, as SQLite does for table names: "NS_Schema" is internal,
// "nsdata" is not.
bool IsInternalTable(const std::string& name) {
    auto startsWith = [&](const char* prefix) {
        return sqlite3_strnicmp(name.c_str(), prefix, static_cast<int>(strlen(prefix))) == 0;
    };
    return startsWith("sqlite_") || startsWith("ns_");
}

// Owns the connection it is given and closes it at the end. The transaction state lives in SQLite,
// not in a field here.
class TSqliteSession : public TStorageSession {
public:
    explicit TSqliteSession(sqlite3* db) : db_(db) {}
    ~TSqliteSession() override {
        // Whatever a session left open is undone with it.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }

    void Begin() override {
        if (InTransaction())
            throw TServiceError(seTransactionOpen, "A transaction is already open");
        // A plain BEGIN takes no lock yet. A busy error can therefore come from a later statement,
        // and a stale snapshot from a write that follows a read.
        Exec(db_, "BEGIN");
    }
    void Commit() override {
        if (!InTransaction()) throw TServiceError(seNoTransaction, "No transaction is open");
        // When this fails because the database is busy, the transaction stays open: the caller can
        // commit again or roll back.
        Exec(db_, "COMMIT");
    }
    void Rollback() override {
        if (!InTransaction()) throw TServiceError(seNoTransaction, "No transaction is open");
        Exec(db_, "ROLLBACK");
    }
    // SQLite ends a transaction by itself after some errors; its own flag is the truth.
    bool InTransaction() override { return sqlite3_get_autocommit(db_) == 0; }

    // Reads the whole result into memory, so no statement is left open between calls. A
    // placeholder without an argument stays NULL, and an argument without a placeholder raises an
    // error from Bind.
    std::vector<TStorageRow> Execute(const std::string& sql,
                                     const std::vector<Variant>& args) override {
        TStatement statement(db_, sql);
        for (size_t i = 0; i < args.size(); ++i) statement.Bind(static_cast<int>(i) + 1, args[i]);
        std::vector<TStorageRow> rows;
        while (statement.Step()) {
            TStorageRow& row = rows.emplace_back();
            for (int c = 0; c < statement.Columns(); ++c) row.push_back(statement.Column(c));
        }
        return rows;
    }

    std::vector<std::string> TableNames(bool internal) override {
        std::vector<std::string> names;
        for (const TStorageRow& row :
             Execute("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", {})) {
            std::string name = row.at(0).AsString();
            if (internal || !IsInternalTable(name)) names.push_back(std::move(name));
        }
        return names;
    }

    // Runs body so that its changes stand or fall together. Inside an open transaction a failure
    // undoes just the body's part and leaves the earlier work pending.
    void AsOneUnit(const std::function<void()>& body) override {
        // A savepoint outside a transaction opens one, and its release commits it.
        Exec(db_, "SAVEPOINT ns_request");
        bool done = false;
        // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE must follow; without
        // it, a transaction the savepoint opened would stay open. Plain sqlite3_exec is used
        // because throwing here, while body's exception is under way, would end the program.
        Cleanup undo([&] {
            if (done) return;
            // SQLite may have ended the transaction by itself: then nothing is left to undo.
            if (sqlite3_exec(db_, "ROLLBACK TO ns_request", nullptr, nullptr, nullptr) == SQLITE_OK)
                sqlite3_exec(db_, "RELEASE ns_request", nullptr, nullptr, nullptr);
        });
        body();
        Exec(db_, "RELEASE ns_request");
        // Set after the release has succeeded: that release may be the real commit, and if it
        // fails the work is still undone.
        done = true;
    }

private:
    sqlite3* db_;
};

// The log is checkpointed after a commit once it holds this many frames, as SQLite's own
// automatic checkpoint would (this hook replaces it).
constexpr int kCheckpointFrames = 1000;
// A log that a long reader let grow past this is cut back to nothing once it is all in the
// database file; a shorter one is reused from its start and trimmed to kWalSizeLimit.
constexpr int kTruncateFrames = 2000;
// With 4096-byte pages a frame takes 4120 bytes, so 1000 frames, about 4.12 million bytes, fit
// within this limit of 4 MiB.
constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit = 4194304";

// SQLite calls this after a commit with the log's length in frames. At 999 nothing happens; at
// 1000 a passive checkpoint copies what it can.
int CheckpointAfterCommit(void*, sqlite3* db, const char* name, int frames) {
    if (frames < kCheckpointFrames) return SQLITE_OK;
    int logFrames = 0;
    int checkpointed = 0;
    // Never waits: a reader that holds an old snapshot only keeps the rest for later.
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &checkpointed) !=
        SQLITE_OK)
        return SQLITE_OK;
    // The log is cut back when every frame is in the database file: 2500 of 2500 copied qualifies,
    // 1800 of 2500 does not. Unlike the passive pass, this call may wait for readers, up to the
    // busy timeout.
    if (logFrames >= kTruncateFrames && checkpointed == logFrames)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return SQLITE_OK;  // the commit stands whatever the checkpoint did
}

// SQLite's own in-memory databases lock out readers while a writer is busy; a private
// temporary file in WAL mode behaves as the real thing does.
std::string TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR means /tmp. mkdtemp replaces the six X in place, so pattern holds
    // the real folder name afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/request-server-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw TServiceError(seDatabaseUnavailable, "No temporary folder for the database: " +
                                                       std::string(strerror(errno)));
    return pattern;
}

}  // namespace

TSqliteStorage::TSqliteStorage(const std::string& path, int32_t busyWaitMs, int32_t maxCounters)
    : path_(path), busyWaitMs_(busyWaitMs), maxCounters_(maxCounters) {
    // SQLite never gets this name: as each connection to ":memory:" would be a separate database,
    // sessions share a real file instead.
    if (path == ":memory:") {
        temporaryFolder_ = TemporaryFolder();
        mainName_ = temporaryFolder_ + "/request-server.db";
    } else {
        mainName_ = path;
    }
    countersName_ = mainName_ + kCountersSuffix;
    main_ = Open(mainName_, false);
    try {
        // Safe to repeat at each start: existing tables are kept, and the version row is inserted
        // only into an empty ns_schema.
        Exec(main_,
             "CREATE TABLE IF NOT EXISTS ns_schema (version INTEGER NOT NULL);"
             "INSERT INTO ns_schema SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM ns_schema);"
             "CREATE TABLE IF NOT EXISTS Kv (key TEXT PRIMARY KEY, value TEXT)");
        MutexLock guard(countersLock_);
        counters_ = Open(countersName_, true);
        Exec(counters_,
             "CREATE TABLE IF NOT EXISTS ns_counters "
             "(field TEXT PRIMARY KEY, reserved INTEGER NOT NULL)");
    } catch (const TServiceError& e) {
        // The destructor does not run for a constructor that throws, so the connections and the
        // folder are released here.
        sqlite3_close_v2(main_);
        if (counters_) sqlite3_close_v2(counters_);
        if (!temporaryFolder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(temporaryFolder_, ignored);
        }
        // Other codes, such as a busy database, are changed to seDatabaseUnavailable, so a failure
        // in this block reaches the caller under one code.
        if (e.Code == seDatabaseUnavailable) throw;
        throw TServiceError(seDatabaseUnavailable,
                            std::string("The database cannot be opened: ") + e.what());
    }
}

TSqliteStorage::~TSqliteStorage() {
    // Both connections close before the folder goes, so SQLite is done with its files. The error
    // code overload keeps remove_all from throwing on a file error.
    sqlite3_close_v2(counters_);
    sqlite3_close_v2(main_);
    if (!temporaryFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporaryFolder_, ignored);
    }
}

sqlite3* TSqliteStorage::Open(const std::string& name, bool counters) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    auto fail = [&](const std::string& reason) {
        sqlite3_close_v2(db);
        // Clients read this: it names no server path.
        throw TServiceError(seDatabaseUnavailable, "The database cannot be opened: " + reason);
    };
    // A failed open may still give a handle, which carries the message and has to be closed. The
    // message is copied into a string before fail closes it.
    if (rc != SQLITE_OK) fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // Without extended codes Raise would see plain SQLITE_BUSY and could not tell a stale snapshot
    // apart.
    sqlite3_extended_result_codes(db, 1);
    // Set before the first statement, so that the switch to WAL also waits for a lock. This, the
    // hook and the synchronous level belong to the connection, so each Open sets them anew.
    sqlite3_busy_timeout(db, busyWaitMs_);
    try {
        Exec(db, "PRAGMA journal_mode = WAL");
        Exec(db, kWalSizeLimit);
        sqlite3_wal_hook(db, CheckpointAfterCommit, nullptr);
        // The counters are synced at every reservation: a number handed out is never
        // handed out again, even after a power cut.
        Exec(db, counters ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        // Reads the schema: an unreadable or foreign file fails here, not at the first
        // request.
        Exec(db, "SELECT count(*) FROM sqlite_schema");
    } catch (const TServiceError& e) {
        fail(e.what());
    }
    return db;
}

// Looks for trouble before the storage is opened and returns the first problem as text, or empty.
// The folder is checked before the files, since a missing file is acceptable only where one can be
// made.
std::string TSqliteStorage::Check(const std::string& path) {
    if (path == ":memory:") return {};
    namespace fs = std::filesystem;
    const fs::path file(path);
    // A bare name such as "data.db" has no parent path and is looked for in the current folder.
    const std::string folder =
        file.has_parent_path() ? file.parent_path().string() : std::string(".");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return "the folder \"" + folder + "\" of the database \"" + path +
               "\" cannot be used: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "\"" + folder + "\", the folder of the database \"" + path + "\", is not a folder";
    // SQLite writes its log and index beside the file, and makes the file when it is missing.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder \"" + folder + "\" of the database \"" + path +
               "\" is not writable for this user: " + std::strerror(errno);
    for (const std::string& name : {path, path + kCountersSuffix}) {
        if (::stat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // made at the start
            return "the database file \"" + name + "\" cannot be used: " + std::strerror(errno);
        }
        if (!S_ISREG(st.st_mode)) return "the database file \"" + name + "\" is not a file";
        if (::access(name.c_str(), R_OK | W_OK) != 0)
            return "the database file \"" + name +
                   "\" cannot be read and written by this user: " + std::strerror(errno);
        // Read, never made or changed: a file of another kind fails on its schema.
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
        std::string problem;
        // The message belongs to the connection, so it is copied into problem before the close.
        if (rc != SQLITE_OK)
            problem = "the database file \"" + name +
                      "\" cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        if (!problem.empty()) return problem;
    }
    return {};
}

std::unique_ptr<TStorageSession> TSqliteStorage::OpenSession() {
    return std::make_unique<TSqliteSession>(Open(mainName_, false));
}

int64_t TSqliteStorage::ReservedIds(const std::string& field) {
    MutexLock guard(countersLock_);
    TStatement statement(counters_, "SELECT reserved FROM ns_counters WHERE field = ?");
    statement.Bind(1, Variant(field));
    // A field without a row has reserved nothing yet and gives 0.
    return statement.Step() ? statement.Column(0).AsInt64() : 0;
}

// Raises the mark of field to limit but never lowers it: with 500 stored, a limit of 300 leaves
// 500.
void TSqliteStorage::ReserveIds(const std::string& field, int64_t limit) {
    MutexLock guard(countersLock_);
    TStatement statement(counters_,
                         "INSERT INTO ns_counters (field, reserved) VALUES (?, ?) "
                         "ON CONFLICT (field) DO UPDATE SET reserved = "
                         "max(reserved, excluded.reserved)");
    statement.Bind(1, Variant(field));
    statement.Bind(2, Variant(limit));
    statement.Step();
}

// Takes the next block of up to count numbers and records its end. With 100 stored and a count of
// 50, After is 100 and Last is 150; the next call starts from 150.
TIdBlock TSqliteStorage::TakeIds(const std::string& field, int64_t count) {
    // One process per database file (server/DatabaseLock.h): reading and then raising the
    // counter under the lock cannot race another server.
    MutexLock guard(countersLock_);
    TIdBlock block;
    {
        // The scope finalizes these reads, so none is still open on the connection when the new
        // mark is written.
        TStatement read(counters_, "SELECT reserved FROM ns_counters WHERE field = ?");
        read.Bind(1, Variant(field));
        const bool known = read.Step();
        block.After = known ? read.Column(0).AsInt64() : 0;
        // Rows are never dropped, and the file outlives the counters a run keeps in memory.
        if (!known) {
            TStatement rows(counters_, "SELECT count(*) FROM ns_counters");
            // Checked for new fields alone: with a maximum of 3 and 3 rows stored, a fourth field
            // is refused while the known three go on.
            if (rows.Step() && rows.Column(0).AsInt64() >= maxCounters_)
                throw TServiceError(seTooManyCounters, "At most " + std::to_string(maxCounters_) +
                                                           " counters are kept");
        }
    }
    // Capping count by the room left avoids overflow. With 10 numbers left, a count of 50 gives a
    // block of 10; at the maximum, Last equals After and the block is empty.
    block.Last = block.After + std::min(count, std::numeric_limits<int64_t>::max() - block.After);
    TStatement write(counters_,
                     "INSERT INTO ns_counters (field, reserved) VALUES (?, ?) "
                     "ON CONFLICT (field) DO UPDATE SET reserved = "
                     "max(reserved, excluded.reserved)");
    write.Bind(1, Variant(field));
    write.Bind(2, Variant(block.Last));
    // The mark is written before the block is returned, so a failed write hands out no numbers.
    // Those a caller leaves unused are skipped, not given again.
    write.Step();
    return block;
}

}  // namespace ns
