/*
 * Carries messages between server instances through PostgreSQL notifications, with table rows for
 * large messages and for presence. Send only queues under mutex_ and wakes the link's thread
 * through an eventfd; that thread runs Run, which connects and hands over to Session, which
 * transmits the queue, passes what arrives to the sink and does the housekeeping. An error that
 * ends a session drops the queue, and Run connects again after a pause. Broadcast numbers come
 * from a second connection under counterMutex_, so that taking one does not wait for the thread's
 * statements.
 */
#include "server/PgClusterLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

#include "server/PgLinkConnection.h"
#include "server/ServerLog.h"

namespace ns {

namespace {

// Stays in lower case: LISTEN folds an unquoted name to lower case, while pg_notify takes its text
// as it is.
constexpr const char* kChannel = "ns_push";

}  // namespace

// Handle takes the id back from behind the last slash, so the name may hold slashes itself: "a/b"
// and 7 give "a/b/7".
std::string ClusterIdentity(const std::string& name, int64_t instanceId) {
    return name + "/" + std::to_string(instanceId);
}

TPgClusterLink::TPgClusterLink(TPgClusterSettings settings, TServerLog& log)
    : settings_(std::move(settings)), log_(log) {
    // Non-blocking, so that neither Wake nor the reads that clear it can stall a thread.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error("cannot make the cluster link's wake-up descriptor");
}

TPgClusterLink::~TPgClusterLink() {
    // The thread must have ended before the descriptor it polls is closed.
    Stop();
    ::close(wakeFd_);
}

void TPgClusterLink::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

// The flag is set before the wake-up, so the thread finds it when it looks. A statement under way
// is not interrupted; the join waits for it.
void TPgClusterLink::Stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
}

void TPgClusterLink::Attach(TClusterSink* sink) {
    // Waits for a call into the sink under way: a hub that detaches is never called after.
    MutexLock lock(sinkMutex_);
    sink_ = sink;
}

bool TPgClusterLink::Listening() const {
    MutexLock lock(mutex_);
    return listening_;
}

TPgClusterStats TPgClusterLink::Stats() const {
    MutexLock lock(mutex_);
    return stats_;
}

// Several wakes add up in the eventfd and are cleared by one read. The write can be refused only
// when the counter is nearly full, and then the descriptor is readable anyway, so the result does
// not matter.
void TPgClusterLink::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::string TPgClusterLink::Instance() const {
    MutexLock lock(mutex_);
    return identity_;
}

// True means queued, not delivered: Transmit may still refuse the message, and a lost connection
// clears the queue.
bool TPgClusterLink::Send(TClusterMessage message) {
    // What the byte form cannot carry is refused here, not on the link's thread.
    if (message.Body.size() > kMaxClusterBody || message.Users.size() > kMaxClusterUsers ||
        message.User.size() > kMaxClusterName) {
        MutexLock lock(mutex_);
        ++stats_.Refused;
        return false;
    }
    // The flat 256 makes messages with an empty body use up the byte limit too.
    const size_t size = message.Body.size() + 256;
    {
        MutexLock lock(mutex_);
        // Stamped under the lock that also checks listening_. Run changes identity_ only after it
        // has cleared that flag and the queue, so a queued message carries the identity of the
        // session that will send it.
        message.Origin = identity_;
        // While the link is down nothing queues: a push delivered a minute late would be a
        // surprise, and presence is recorded again whole at the next connect.
        if (!listening_ || queue_.size() >= settings_.MaxQueued ||
            queuedBytes_ + size > settings_.MaxQueuedBytes) {
            ++stats_.Refused;
            return false;
        }
        queuedBytes_ += size;
        queue_.push_back(std::move(message));
    }
    Wake();
    return true;
}

// Needs counterMutex_. The number is above the last one handed out even when the sequence is
// behind: after 41, a seen value of 50 gives 50, while 30 or 0 gives 42. The result stays within 1
// to INT32_MAX: a lastCounter_ of 2147483648 comes out as 1.
int32_t TPgClusterLink::LocalCounter(int64_t seen) {
    lastCounter_ = std::max(lastCounter_ + 1, seen);
    return static_cast<int32_t>((lastCounter_ - 1) % INT32_MAX + 1);
}

// Does not fail: without a usable counter connection, or when the query throws, the number is a
// local one, which other instances may hand out as well. After an error counterBroken_ keeps later
// calls from trying the same connection again.
int32_t TPgClusterLink::NextCounter() {
    MutexLock lock(counterMutex_);
    if (counter_ && !counterBroken_) {
        try {
            const auto rows =
                counter_->Exec("SELECT nextval('ns_broadcast_counter')", {}, settings_.CounterWait);
            if (!rows.empty() && rows[0][0]) return LocalCounter(std::stoll(*rows[0][0]));
        } catch (const std::exception&) {
            // The thread opens it again; until then the numbers go on from here.
            counterBroken_ = true;
        }
    }
    return LocalCounter(0);
}

void TPgClusterLink::OpenCounter() {
    {
        MutexLock lock(counterMutex_);
        // Makes the call cheap while the connection is good, so Session can repeat it at each
        // housekeeping.
        if (counter_ && !counterBroken_ && !counter_->Broken()) return;
    }
    // Connected outside the lock: a broadcast meanwhile takes a local number.
    auto connection = std::make_unique<TPgLinkConnection>(settings_.Uri, name_ + " counter",
                                                          std::chrono::milliseconds(5000));
    // setval only moves the sequence forward: with lastCounter_ at 120 and the sequence at 100,
    // the next nextval gives 121; with the sequence at 500 it stays there. The floor of 1 is the
    // lowest value a sequence accepts by default. If the statement throws, counter_ is left as it
    // was.
    MutexLock lock(counterMutex_);
    // Numbers handed out locally while it was away are not handed out again.
    connection->Exec(
        "SELECT setval('ns_broadcast_counter', greatest($1::bigint,"
        " (SELECT last_value FROM ns_broadcast_counter)))",
        {PgText(std::to_string(std::max<int64_t>(1, lastCounter_)))});
    counter_ = std::move(connection);
    counterBroken_ = false;
}

void TPgClusterLink::Deliver(const TClusterMessage& message) {
    {
        MutexLock lock(mutex_);
        ++stats_.Received;
    }
    // An instance heard from is reported gone once its lease row is, even when it came and
    // went between two looks at the table.
    if (seenInstances_.size() < kMaxSeenInstances) seenInstances_.insert(message.Origin);
    // mutex_ is released by now, so a sink that calls Send or Stats from Receive does not wait on
    // its own thread.
    MutexLock lock(sinkMutex_);
    if (sink_) sink_->Receive(message);
}

// Turns one notification into a message for the sink. PostgreSQL notifies the sending session too,
// so messages with this instance's own origin are dropped. A bad message or a refused statement is
// logged and the session goes on; only a broken connection is thrown further, so that Run
// reconnects.
void TPgClusterLink::Handle(TPgLinkConnection& connection, const std::string& payload) {
    try {
        const TNotice notice = ParseNotice(payload);
        std::string bytes;
        if (notice.Inline) {
            bytes = *notice.Inline;
        } else {
            const auto rows =
                connection.Exec("SELECT body, instance FROM ns_push_rows WHERE id = $1::bigint",
                                {PgText(std::to_string(*notice.Row))});
            if (rows.empty() || !rows[0][0]) {
                log_.Warning("cluster: row " + std::to_string(*notice.Row) +
                             " of a large message is gone before it was read");
                return;
            }
            bytes = PgUnescaped(rows[0][0]);
            // Decoded before the owner is checked, as the origin is inside the bytes. Origin "a/7"
            // has to match instance 7 in the row; without a slash, npos + 1 is 0 and the whole
            // origin is compared.
            const TClusterMessage message = DecodeClusterMessage(bytes);
            // A row belongs to the instance that wrote it: one named by another is not
            // taken for that one's message.
            if (!rows[0][1] || message.Origin.substr(message.Origin.rfind('/') + 1) != *rows[0][1])
                throw TClusterMessageError("row " + std::to_string(*notice.Row) +
                                           " was not written by " + message.Origin);
            {
                MutexLock lock(mutex_);
                ++stats_.RowsRead;
            }
            if (message.Origin != Instance()) Deliver(message);
            return;
        }
        const TClusterMessage message = DecodeClusterMessage(bytes);
        if (message.Origin == Instance()) return;
        Deliver(message);
    } catch (const TPgLinkError& e) {
        if (connection.Broken()) throw;
        log_.Warning(std::string("cluster: a large message could not be read: ") + e.what());
    } catch (const TClusterMessageError& e) {
        // The count before the increment is tested, so the 1st, 101st and 201st are logged.
        MutexLock lock(mutex_);
        // Logged once per hundred: one broken sender must not flood the log.
        if (stats_.Undecodable++ % 100 == 0)
            log_.Warning(std::string("cluster: a message that cannot be read: ") + e.what());
    }
}

// Presence goes into the table before the notification. An instance that connects meanwhile
// listens first and reads the table afterwards, so it gets the change from the row, from the
// notification or from both.
void TPgClusterLink::Transmit(TPgLinkConnection& connection, const TClusterMessage& message) {
    if (message.Kind == TClusterKind::Presence) {
        const std::string id = std::to_string(instanceId_);
        // Sessions is the user's whole count on this instance, not a change to it, so the row is
        // overwritten; at 0 it is removed.
        if (message.Sessions > 0)
            connection.Exec(
                "INSERT INTO ns_presence (instance, user_name, sessions, latest)"
                " VALUES ($1::bigint, $2::bytea, $3::integer, $4::bigint) ON CONFLICT (instance, "
                "user_name)"
                " DO UPDATE SET sessions = excluded.sessions, latest = excluded.latest",
                {PgText(id), PgBytes(message.User), PgText(std::to_string(message.Sessions)),
                 PgText(std::to_string(message.Stamp))});
        else
            connection.Exec(
                "DELETE FROM ns_presence WHERE instance = $1::bigint AND user_name = $2::bytea",
                {PgText(id), PgBytes(message.User)});
    }
    const std::string encoded = EncodeClusterMessage(message);
    std::string notice = InlineNotice(encoded);
    // The finished notice is measured, not the encoded message, because PostgreSQL limits the
    // payload as sent. A notice of exactly MaxNotice still goes inline.
    if (notice.size() > settings_.MaxNotice) {
        // Too large for a notification: a row, within the table's bound, that the
        // notification names.
        const auto rows = connection.Exec(
            "INSERT INTO ns_push_rows (instance, body) SELECT $1::bigint, $2::bytea"
            " WHERE (SELECT coalesce(sum(octet_length(body)), 0) FROM ns_push_rows)"
            " + octet_length($2::bytea) <= $3::bigint RETURNING id",
            {PgText(std::to_string(instanceId_)), PgBytes(encoded),
             PgText(std::to_string(settings_.MaxRowBytes))});
        // No row back means that the WHERE failed: with a bound of 1000 and 900 bytes stored, 100
        // more fit and 101 do not. A presence row written above stays, so later instances still
        // read it.
        if (rows.empty() || !rows[0][0]) {
            MutexLock lock(mutex_);
            ++stats_.Refused;
            log_.Warning("cluster: the table of large messages is full; a message of " +
                         std::to_string(encoded.size()) + " bytes reached no other instance");
            return;
        }
        notice = RowNotice(std::stoll(*rows[0][0]));
        MutexLock lock(mutex_);
        ++stats_.RowsWritten;
    }
    // The row is inserted before this because receivers look it up as soon as they are notified.
    connection.Exec("SELECT pg_notify($1::text, $2::text)", {PgText(kChannel), PgText(notice)});
    MutexLock lock(mutex_);
    ++stats_.Sent;
}

void TPgClusterLink::LoadPresence(TPgLinkConnection& connection) {
    // Held throughout, so the sink cannot be detached halfway; Attach waits for these statements.
    // Transmit takes mutex_ under it, so code that holds mutex_ must not take sinkMutex_.
    MutexLock lock(sinkMutex_);
    if (!sink_) return;
    TClusterSink* sink = sink_;
    // Others' presence is dropped first, since users who left while the link was down have no row
    // that would say so.
    sink->ForgetPresence();
    const std::string id = std::to_string(instanceId_);
    const auto rows = connection.Exec(
        "SELECT i.name, i.id, p.user_name, p.sessions, p.latest FROM ns_presence p"
        " JOIN ns_instances i ON i.id = p.instance WHERE p.instance <> $1::bigint",
        {PgText(id)});
    for (const auto& row : rows) {
        if (!row[0] || !row[1] || !row[2] || !row[3] || !row[4]) continue;
        TClusterMessage m;
        m.Kind = TClusterKind::Presence;
        m.Origin = ClusterIdentity(*row[0], std::stoll(*row[1]));
        m.User = PgUnescaped(row[2]);
        m.Sessions = std::stoi(*row[3]);
        m.Stamp = std::stoll(*row[4]);
        // Given to the sink directly: Deliver would take sinkMutex_ a second time and count the
        // row as a received message.
        sink->Receive(m);
    }
    // Ours, whole: what changed while the link was down was not recorded.
    connection.Exec("DELETE FROM ns_presence WHERE instance = $1::bigint", {PgText(id)});
    for (const TClusterMessage& m : sink->LocalPresence()) {
        TClusterMessage own = m;
        // Receivers tell instances apart by the origin, and this one knows its own messages by it.
        own.Origin = Instance();
        Transmit(connection, own);
    }
}

// Deletes old message rows and tells the sink which instances have lost their lease row. The age
// of a row is measured by the database's clock, so the hosts' clocks need not agree.
void TPgClusterLink::Housekeep(TPgLinkConnection& connection) {
    // Rows every live instance had the time to read.
    connection.Exec(
        "DELETE FROM ns_push_rows WHERE created_at < clock_timestamp() - $1::bigint * interval "
        "'1 second'",
        {PgText(std::to_string(settings_.RowKeep.count()))});
    const auto rows = connection.Exec("SELECT name, id FROM ns_instances");
    std::set<std::string> live;
    for (const auto& row : rows)
        if (row[0] && row[1]) live.insert(ClusterIdentity(*row[0], std::stoll(*row[1])));
    // Instances live at the last look and those heard from since are checked separately, and the
    // second loop skips the first one's, so none is reported twice. With a/1 and b/2 live before,
    // b/2 and c/3 heard from and only a/1 in the table now, b/2 and c/3 are gone.
    std::vector<std::string> gone;
    for (const std::string& instance : liveInstances_)
        if (!live.count(instance)) gone.push_back(instance);
    for (const std::string& instance : seenInstances_)
        if (!live.count(instance) && !liveInstances_.count(instance)) gone.push_back(instance);
    seenInstances_.clear();
    liveInstances_ = std::move(live);
    if (gone.empty()) return;
    MutexLock lock(sinkMutex_);
    for (const std::string& instance : gone) {
        log_.Line("cluster: instance " + instance + " is gone");
        if (sink_) sink_->InstanceGone(instance);
    }
}

// Runs one connection until Stop, when it returns, or until an error, when it throws to Run.
// LISTEN comes before the tables are read, so a change made during the read still arrives as a
// notification.
void TPgClusterLink::Session(TPgLinkConnection& connection) {
    connection.Exec(std::string("LISTEN ") + kChannel);
    // Queued from here on, so that no login between the snapshot of this instance's
    // presence and the first send is lost: the messages carry whole counts, the later wins.
    {
        MutexLock lock(mutex_);
        listening_ = true;
        ++stats_.Connects;
    }
    LoadPresence(connection);
    {
        // The starting point for Housekeep, which reports as gone what is missing from a later
        // look.
        const auto rows = connection.Exec("SELECT name, id FROM ns_instances");
        liveInstances_.clear();
        for (const auto& row : rows)
            if (row[0] && row[1])
                liveInstances_.insert(ClusterIdentity(*row[0], std::stoll(*row[1])));
    }
    try {
        // Not fatal: broadcasts take local numbers, and housekeeping tries again.
        OpenCounter();
    } catch (const std::exception& e) {
        log_.Warning(std::string("cluster: no counter connection: ") + e.what());
    }
    log_.Line("cluster: listening as " + Instance());
    // Already due, so the first pass does the housekeeping.
    auto nextHousekeeping = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<TClusterMessage> outgoing;
        {
            MutexLock lock(mutex_);
            if (stopping_) return;
            // Swapped out whole, so that Send never waits for the database. The queue's limits
            // count only what waits here, not what is being transmitted.
            outgoing.swap(queue_);
            queuedBytes_ = 0;
        }
        for (const TClusterMessage& m : outgoing) {
            try {
                Transmit(connection, m);
            } catch (const TPgLinkError& e) {
                if (connection.Broken()) throw;
                // One statement refused: that message is lost, the link goes on.
                MutexLock lock(mutex_);
                ++stats_.Refused;
                log_.Warning(std::string("cluster: a message was not sent: ") + e.what());
            } catch (const TClusterMessageError& e) {
                MutexLock lock(mutex_);
                ++stats_.Refused;
                log_.Warning(std::string("cluster: a message was not sent: ") + e.what());
            }
        }
        // Looked at on each pass before poll: a notification that came in together with a
        // statement's answer has left the socket, and poll would not report it.
        if (!connection.Notifications([&](const std::string& p) { Handle(connection, p); }))
            throw TPgLinkError("connection lost");
        // Checked on each pass, so a busy link that seldom reaches poll still does its
        // housekeeping.
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextHousekeeping) {
            // Registered anew (its lease was lost): its presence rows went with the old one.
            if (settings_.Lease().second != instanceId_)
                throw TPgLinkError("the instance registered anew");
            // Comes after the lease check, which ends the session on a new id so that Run takes up
            // the new identity.
            Housekeep(connection);
            try {
                OpenCounter();
            } catch (const std::exception&) {
            }
            nextHousekeeping = now + settings_.Housekeeping;
        }
        {
            MutexLock lock(mutex_);
            // Messages queued during the work above are sent at once instead of after a poll.
            if (!queue_.empty() || stopping_) continue;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextHousekeeping - std::chrono::steady_clock::now());
        pollfd fds[2] = {{connection.Socket(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // At least 1 ms, because a negative time-out would make poll wait without end once
        // housekeeping is overdue. A readable socket needs nothing here, as the next pass collects
        // the notifications.
        if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(1, wait.count()))) > 0 &&
            (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            // Cleared before the next pass takes the queue, so a message queued later leaves the
            // descriptor readable again.
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

// A sleep that Stop can cut short. Send does not wake it, as it refuses messages while the link is
// down; a wake left over from the session may end it early, which only brings the next try
// forward.
void TPgClusterLink::Pause(std::chrono::milliseconds pause) {
    pollfd fd{wakeFd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(pause.count())) > 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
}

// Connects, runs a session and starts again until stopped. The pause doubles up to LastRetry: 1 s
// with a limit of 5 s gives 1, 2, 4, 5, 5. A connection that succeeds sets it back to FirstRetry.
// One warning is logged per outage, not one per try.
void TPgClusterLink::Run() {
    auto retry = settings_.FirstRetry;
    bool reported = false;
    for (;;) {
        {
            MutexLock lock(mutex_);
            if (stopping_) return;
        }
        try {
            // The instance's lease row first: presence rows belong to it. Until the storage
            // registered, the link waits quietly.
            const auto [name, id] = settings_.Lease();
            if (id == 0) {
                Pause(settings_.FirstRetry);
                continue;
            }
            // instanceId_ and name_ are used on this thread only and need no lock; identity_ is
            // also read by Send and Instance.
            instanceId_ = id;
            name_ = name;
            {
                MutexLock lock(mutex_);
                identity_ = ClusterIdentity(name, id);
            }
            TPgLinkConnection connection(settings_.Uri, name, std::chrono::milliseconds(5000));
            retry = settings_.FirstRetry;
            if (reported) log_.Line("cluster: the database is back");
            reported = false;
            Session(connection);
        } catch (const std::exception& e) {
            if (!reported)
                log_.Warning(std::string("cluster: ") + e.what() +
                             "; pushes stay on this instance until the database is back");
            reported = true;
        }
        {
            MutexLock lock(mutex_);
            // Cleared in one step with the queue, so no Send can add a message in between that
            // would go out later under an old identity.
            listening_ = false;
            queue_.clear();
            queuedBytes_ = 0;
            if (stopping_) return;
        }
        Pause(retry);
        retry = std::min(settings_.LastRetry, retry * 2);
    }
}

}  // namespace ns
