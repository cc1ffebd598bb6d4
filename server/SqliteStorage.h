#pragma once
// The embedded storage: an SQLite database file in WAL mode, one connection per session,
// and the unique-number counters in a second file beside it ("PATH-counters"), so that a
// client holding a write transaction never holds up the counters. ":memory:" keeps both in
// a private temporary folder, removed with the storage. The log is checkpointed after
// commits and cut back once a long reader has let go, so that it stays small.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "server/Storage.h"
#include "system/Mutex.h"

struct sqlite3;

namespace ns {

class TSqliteStorage : public TStorage {
public:
    // Opens or creates the database; raises TServiceError seDatabaseUnavailable with the
    // reason. busyWaitMs: how long one statement waits for another session's lock before it
    // fails with seDatabaseBusy; callers keep this short and try again later themselves, so
    // that no thread sits in a wait. maxCounters: counter rows kept in the file, over every
    // run of the server (a new counter past it: seTooManyCounters).
    TSqliteStorage(const std::string& path, int32_t busyWaitMs,
                   int32_t maxCounters = std::numeric_limits<int32_t>::max());
    ~TSqliteStorage() override;
    TSqliteStorage(const TSqliteStorage&) = delete;
    TSqliteStorage& operator=(const TSqliteStorage&) = delete;

    std::unique_ptr<TStorageSession> OpenSession() override;
    TIdBlock TakeIds(const std::string& field, int64_t count) override;
    // A connection in WAL mode holds the database file and its log open.
    int64_t DescriptorsPerSession() const override { return 2; }

    // The highest number reserved for field so far (0 for a new one), and a reservation of
    // limit as the new highest, synced before it returns; it never lowers what is stored.
    int64_t ReservedIds(const std::string& field);
    void ReserveIds(const std::string& field, int64_t limit);

    static constexpr const char* kCountersSuffix = "-counters";
    // Why a server could not keep its database at path (its folder missing or not writable,
    // a file that is no database), or empty. Makes no database file.
    static std::string Check(const std::string& path);

private:
    sqlite3* Open(const std::string& name, bool counters);

    std::string path_;
    std::string mainName_;
    std::string countersName_;
    std::string temporaryFolder_;  // for ":memory:"
    int32_t busyWaitMs_;
    int32_t maxCounters_;
    // Holds an in-memory database alive between sessions, and creates the schema.
    sqlite3* main_ = nullptr;
    Mutex countersLock_;  // a leaf
    sqlite3* counters_ NS_GUARDED_BY(countersLock_) = nullptr;
};

}  // namespace ns
