/*
 * Publishing writes a release row, trims older ones and notifies a channel in one transaction; a
 * watcher thread reads the table back and decides which versions to answer. Start launches Run,
 * which connects, listens and calls Refresh on each wake. Refresh checks rows against the files
 * under the root, using Digest, and swaps the result into served_, the map Find reads under mutex_
 * from other threads. Stop sets a flag and signals an eventfd that the polls in Run include, so
 * the thread leaves its wait early and can be joined.
 */
#include "server/DatabaseReleases.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/PgLinkConnection.h"
#include "server/ServedFolder.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"

namespace ns {

namespace {

constexpr const char* kChannel = "ns_releases";

}  // namespace

// Insert, trim and notification share one transaction: PostgreSQL delivers a notification only at
// commit, so a woken watcher already sees the new row. If a statement throws, COMMIT is not
// reached and watchers see none of it.
void RecordRelease(const std::string& uri, const TReleaseRecord& r) {
    TPgLinkConnection connection(uri, "request-server publish", std::chrono::seconds(30));
    connection.Exec("BEGIN");
    connection.Exec(
        "INSERT INTO ns_releases (product, version, file_name, size, sha256, signature)"
        " VALUES ($1::text, $2::text, $3::text, $4::bigint, $5::text, $6::text)",
        {PgText(ProductKey(r.Product)), PgText(r.Version), PgText(r.FileName),
         PgText(std::to_string(r.Size)), PgText(r.Sha256),
         r.Signature.empty() ? TPgParam{} : PgText(r.Signature)});
    // The table follows the releases that matter: the newest few of each product.
    connection.Exec(
        "DELETE FROM ns_releases WHERE product = $1::text AND id NOT IN (SELECT id FROM"
        " ns_releases WHERE product = $1::text ORDER BY id DESC LIMIT $2::integer)",
        {PgText(ProductKey(r.Product)), PgText(std::to_string(kReleasesKeptPerProduct))});
    connection.Exec("SELECT pg_notify($1::text, $2::text)",
                    {PgText(kChannel), PgText(ProductKey(r.Product))});
    connection.Exec("COMMIT");
}

TDatabaseReleases::TDatabaseReleases(std::string uri, std::string root, TServerLog& log,
                                     std::function<bool()> ready, std::chrono::milliseconds poll)
    : uri_(std::move(uri)),
      root_(std::move(root)),
      log_(log),
      ready_(std::move(ready)),
      poll_(poll) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error("cannot make the release watcher's descriptor");
}

TDatabaseReleases::~TDatabaseReleases() {
    // The thread polls wakeFd_, so it has to be joined before the descriptor is closed.
    Stop();
    ::close(wakeFd_);
}

void TDatabaseReleases::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void TDatabaseReleases::Stop() {
    // The flag is set before the write, so a thread woken by it finds stopping_ true. The eventfd
    // is not read anywhere, so it stays readable and later polls return at once too. Stopping is
    // final: a thread started afterwards would leave Run immediately.
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> TDatabaseReleases::Find(std::string_view product) const {
    MutexLock lock(mutex_);
    const auto it = served_.find(ProductKey(product));
    if (it == served_.end()) return std::nullopt;
    return it->second;
}

// Returns nullopt with the reason in why. lstat does not follow links, so a symbolic link counts
// as no file.
std::optional<TFileDigest> TDatabaseReleases::Digest(const std::string& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "no file " + path + " here";
        digests_.erase(path);
        return std::nullopt;
    }
    // The stamp is taken before the file is read: a write during hashing that changes size or time
    // makes the next call hash again. Seconds and nanoseconds join into one number, 5 s and 7 ns
    // giving 5000000007.
    const TStamp stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    const auto it = digests_.find(path);
    if (it != digests_.end() && it->second.Stamp == stamp) return it->second.Digest;
    try {
        const TFileDigest digest = DigestOfFile(path);
        digests_[path] = {stamp, digest};
        return digest;
    } catch (const std::runtime_error& e) {
        why = e.what();
        return std::nullopt;
    }
}

// Rows come newest first within a product, and the first that matches its file wins. With ids 9, 8
// and 7, where the file of 9 is missing and 8 matches, 8 is served and 7 is skipped unchecked. An
// exception leaves served_ as it was, because the swap comes last.
void TDatabaseReleases::Refresh(TPgLinkConnection& connection) {
    const TPgRows rows = connection.Exec(
        "SELECT id, product, version, file_name, size, sha256, signature FROM ns_releases"
        " ORDER BY product, id DESC");
    ++reads_;
    std::map<std::string, std::string> served;
    std::set<std::string> pending;  // products whose newest release is not served yet
    for (const auto& row : rows) {
        // Only the signature, row[6], may be NULL; RecordRelease stores an empty one that way.
        if (row.size() != 7 || !row[0] || !row[1] || !row[2] || !row[3] || !row[4] || !row[5])
            continue;
        TReleaseRecord release;
        release.Product = *row[1];
        release.Version = *row[2];
        release.FileName = *row[3];
        release.Size = std::stoll(*row[4]);
        release.Sha256 = *row[5];
        release.Signature = row[6].value_or("");
        if (served.count(release.Product)) continue;  // a newer one is served already
        std::string why;
        // The name is checked before it is joined to root_, so a row with an unfit name causes no
        // file access.
        if (!TServedFolder::ValidFileName(release.FileName)) {
            why = "the file name \"" + release.FileName + "\" cannot be served";
        } else if (const auto digest = Digest(root_ + "/" + release.FileName, why)) {
            std::string signature;
            if (!release.Signature.empty()) {
                std::ifstream in(root_ + "/" + release.FileName + ".sig", std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf();
                signature = text.str();
            }
            why = ReleaseMismatch(release, *digest, signature);
        }
        if (why.empty()) {
            served[release.Product] = release.Version;
            continue;
        }
        pending.insert(release.Product);
        // The row id is part of the key, so a republished version is explained afresh, as is a new
        // reason for the same row.
        const std::string key = *row[0] + " " + why;
        if (explained_.insert(key).second)
            log_.Warning("release " + release.Product + "=" + release.Version +
                         " is not served yet: " + why + "; the one before is answered meanwhile");
    }
    // Bounds the memory; reasons that still hold are then logged once more.
    if (explained_.size() > 1024) explained_.clear();
    std::map<std::string, std::string> before;
    {
        // Swap and assignment happen under one lock, so Find cannot see the map empty in between.
        // Logging waits until the lock is released.
        MutexLock lock(mutex_);
        before.swap(served_);
        served_ = served;
    }
    for (const auto& [product, version] : served)
        if (before[product] != version)
            log_.Line("release " + product + "=" + version + " served from the database");
}

void TDatabaseReleases::Run() {
    auto retry = std::chrono::milliseconds(100);
    while (!stopping_) {
        // Without a ready_ callback the watcher connects right away.
        if (ready_ && !ready_()) {
            pollfd fd{wakeFd_, POLLIN, 0};
            ::poll(&fd, 1, 100);
            continue;
        }
        try {
            TPgLinkConnection connection(uri_, "request-server releases", std::chrono::seconds(5));
            // LISTEN comes before the first Refresh, so a publish in between is either in the rows
            // read or announced by a notification.
            connection.Exec(std::string("LISTEN ") + kChannel);
            if (reportedDown_) log_.Line("releases: the database is back");
            reportedDown_ = false;
            retry = std::chrono::milliseconds(100);
            while (!stopping_) {
                Refresh(connection);
                pollfd fds[2] = {{connection.Socket(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
                // Woken by a publish's notification, or looks again after poll_: a file
                // that arrives late on shared storage is found without one.
                ::poll(fds, 2, static_cast<int>(poll_.count()));
                // The payload is ignored since Refresh rereads the whole table; the call matters
                // for taking in notifications and noticing a lost connection.
                if (!connection.Notifications([](const std::string&) {}))
                    throw TPgLinkError("connection lost");
            }
        } catch (const std::exception& e) {
            // What was served goes on being served while the database is away.
            if (!reportedDown_)
                log_.Warning(std::string("releases: ") + e.what() +
                             "; the versions known go on being answered");
            reportedDown_ = true;
        }
        // Waits run 100, 200, 400 ms and so on up to 5000, and start over at 100 after a
        // successful LISTEN.
        pollfd fd{wakeFd_, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(retry.count()));
        retry = std::min(std::chrono::milliseconds(5000), retry * 2);
    }
}

}  // namespace ns
