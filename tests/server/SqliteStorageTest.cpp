// The embedded storage on its own: the unique-number counters and the size of the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/SqliteStorage.h"
#include "tests/server/ServerTestSupport.h"

namespace ns {
namespace {

TEST(SqliteStorageTest, AReservationNeverMovesTheCounterBack) {
    test::TTempFolder folder;
    const std::string path = folder.PathOf("ids.db");
    struct TStep {
        const char* Field;
        int64_t Reserve;
        int64_t Stored;
    } steps[] = {
        {"a", 10, 10}, {"a", 5, 10}, {"a", 20, 20}, {"a", 1, 20}, {"b", 3, 3}, {"a", 20, 20},
    };
    {
        TSqliteStorage storage(path, 50);
        for (const TStep& step : steps) {
            SCOPED_TRACE(std::string(step.Field) + " " + std::to_string(step.Reserve));
            storage.ReserveIds(step.Field, step.Reserve);
            EXPECT_EQ(storage.ReservedIds(step.Field), step.Stored);
        }
    }
    TSqliteStorage reopened(path, 50);
    EXPECT_EQ(reopened.ReservedIds("a"), 20);
    EXPECT_EQ(reopened.ReservedIds("b"), 3);
}

TEST(SqliteStorageTest, TheLogShrinksOnceAReaderHoldingASnapshotLetsGo) {
    test::TTempFolder folder;
    const std::string path = folder.PathOf("wal.db");
    TSqliteStorage storage(path, 50);
    auto reader = storage.OpenSession();
    auto writer = storage.OpenSession();
    writer->Execute("CREATE TABLE Blobs (id INTEGER PRIMARY KEY, data BLOB)");

    constexpr int kRows = 256;
    constexpr int kRowBytes = 128 << 10;  // 32 MiB in all
    const Variant blob = Variant::ByteArray(std::vector<uint8_t>(kRowBytes, 0x5a));
    auto rewrite = [&](int rows) {
        for (int i = 0; i < rows; ++i)
            writer->Execute("INSERT OR REPLACE INTO Blobs (id, data) VALUES (?, ?)",
                            {Variant(int64_t(i % 16)), blob});
    };
    const std::string wal = path + "-wal";

    reader->Begin();
    reader->Execute("SELECT count(*) FROM Blobs");  // the snapshot is taken here
    rewrite(kRows);
    const auto grown = std::filesystem::file_size(wal);
    EXPECT_GT(grown, uint64_t(kRows) * kRowBytes / 2);  // the reader kept it from being reused
    reader->Rollback();

    // Writing goes on after the reader let go.
    rewrite(4);
    EXPECT_LT(std::filesystem::file_size(wal), uint64_t(8) << 20);
    // 16 rows of live data stay.
    EXPECT_EQ(writer->Execute("SELECT count(*) FROM Blobs").at(0).at(0).AsInt64(), 16);
}

}  // namespace
}  // namespace ns
