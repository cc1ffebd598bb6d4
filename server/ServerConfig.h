#pragma once
// Everything the server can be told, with its defaults.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

struct TServerConfig {
    std::string BindAddress = "127.0.0.1";
    uint16_t Port = 8000;   // 0 picks a free port
    std::string Root;       // the served folder; empty serves no files
    std::string UsersFile;  // empty: anyone may log in
    // Client version per product tag, looked up without regard to case.
    std::map<std::string, std::string> Versions;
    // Where each of Versions was set, by the same keys: "--version", "FILE line N".
    std::map<std::string, std::string> VersionSources;

    // Clients send only small requests; the largest message, a file block, goes the other
    // way. So a payload or an inflated body much larger than a block is refused.
    int32_t MaxPacketSize = 2 << 20;    // largest payload accepted from a client
    int32_t MaxInflatedSize = 4 << 20;  // largest inflated body or file tail of a received list
    int32_t PreLoginLimit = 16 << 10;   // the same two before a login: a login is tiny
    int32_t MaxAliases = 16;            // open files per connection
    int32_t MaxOpenFiles = 0;           // open files of all links; 0: from RLIMIT_NOFILE
    int32_t MaxConnections = 256;       // links at once; more are closed at once
    int32_t IdleTimeoutSec = 300;       // a link that sends nothing this long is closed
    int32_t PacketTimeoutSec = 30;      // a started packet must be complete within this
    int32_t BlockLimit = 1 << 20;       // most bytes one FLE_NEXT returns
    // Heap all links together keep for their next file block (0: none is kept).
    int32_t KeptBlockFrames = 64 << 20;
    int32_t Threads = 0;             // 0: one per core
    int32_t LoginThreads = 2;        // threads that check passwords
    int32_t LoginsPerAddress = 4;    // password checks under way from one address
    int32_t LoginFailDelayMs = 200;  // pause before a refused login is answered
    // Pushed messages (broadcasts, questions, server messages).
    int32_t PushQueueLimit =
        8 << 20;  // output a session may hold when a push comes; over it the push skips it
    int32_t RelayTimeoutSec = 30;  // a question not answered within this fails
    // A session over PushQueueLimit whose socket took nothing this long is cut; one that
    // still reads is skipped for the push instead.
    int32_t PushStallTimeoutSec = 10;
    int32_t MaxQuestionsPerUser = 100;  // open questions one user asks at once
    int32_t MaxQuestions = 10000;       // open questions of all users
    int32_t MaxKvRows = 100000;         // rows of the demo table Kv
    int32_t MaxKvRowBytes = 64 << 10;   // bytes of one Kv row's KEY and VALUE together
    int32_t MaxAddressees = 256;        // users named in one message
    // Bytes per second a user's broadcasts may cost their receivers (inflated size times
    // receivers), burst one second's worth; 0: unlimited.
    int64_t BroadcastRate = 4 << 20;

    // Keep-alive (docs/server.md): probes on silent sockets, and knobs that let tests make
    // the server slow or mute towards pinging clients.
    int32_t TcpKeepAliveSec = 60;  // TCP keep-alive idle time; 0 leaves it off
    int32_t PongDelayMs = 0;       // pongs are sent this much later
    bool NoPong = false;           // pings are never answered
    bool TestCommands = false;     // the test-only CLIENTMSG commands are accepted

    // Database services (transactions, locks, unique numbers, table names).
    // An SQLite file, ":memory:" for tests, or a PostgreSQL connection URI
    // ("postgresql://...") shared by the instances of a cluster.
    std::string DatabasePath = "request-server.db";
    // This instance's name in the cluster, its logs and its metrics; empty: host name and
    // port.
    std::string InstanceName;
    int32_t DbConnections = 16;       // PostgreSQL connections for sessions' requests
    int32_t InstanceLeaseMs = 10000;  // an instance silent this long is taken for dead
    int32_t DbThreads = 4;            // the pool that runs database work
    int32_t DbBusyTimeoutMs = 5000;   // how long a statement waits for another's lock
    int32_t MaxLockNameLength = 256;  // bytes
    int32_t MaxLocksPerOwner = 1000;
    int64_t MaxLockTimeMs = 7LL * 24 * 3600 * 1000;  // longest LOCKTIME accepted
    int64_t IdBlockSize = 1000;                      // unique numbers reserved at a time
    int32_t MaxCounters = 10000;
    // Lock owners and counters a hostile user could otherwise multiply without end.
    int32_t MaxLockIdLength = 256;  // bytes of a login's LOCKID
    int32_t MaxLocks = 100000;      // locks of all owners
    int32_t MaxLockOwners = 10000;  // distinct owners holding locks
    int32_t MaxCountersPerUser = 1000;
    // Database bounds: an open transaction is rolled back after TransactionTimeoutSec; a
    // session's connection unused and outside a transaction for DbIdleTimeoutSec is closed.
    int32_t TransactionTimeoutSec = 30;
    int32_t DbIdleTimeoutSec = 60;
    // Libraries that register business objects, loaded at start.
    std::vector<std::string> BusinessObjectLibraries;

    std::string Banner = "request-server";
    std::string DateFormat = "yyyy-mm-dd";

    // With a users file, an empty user name and password log in with a restricted role:
    // versions and file reads only (updaters log in so).
    bool AnonymousUpdates = false;
    // Versions written by `request-server publish`; empty: versions.ini in Root, if any.
    // Its versions win over [versions] and --version, and it is re-read when it changes.
    std::string VersionsFile;
    std::string LogLevel = "info";   // debug, info, warning, error
    std::string LogFormat = "text";  // text or json
    std::string LogFile;             // empty: stderr
    std::string MetricsAddress;      // ADDR:PORT of the metrics endpoint; empty: none
    // This server's name among several on one database: the "instance" label of the
    // metrics; empty: none (and no label).
    std::string Instance;

    // Metrics connections at once; their descriptors come out of the server's reserve.
    int32_t MetricsMaxConnections = 8;
    // Threads that decode, answer and encode large or compressed requests.
    int32_t HeavyThreads = 2;

    // Things in the config file that were skipped, for the start log and --check-config.
    std::vector<std::string> Warnings;

    // The version for product, or nullptr.
    const std::string* FindVersion(std::string_view product) const;
    void SetVersion(std::string_view product, std::string_view version,
                    std::string_view source = "--version");
    int32_t EffectiveThreads() const;
    // VersionsFile, or versions.ini in Root when that is set; empty for none.
    std::string EffectiveVersionsFile() const;
};

// The key product tags are kept under: compared without regard to ASCII case.
std::string ProductKey(std::string_view product);

}  // namespace ns
