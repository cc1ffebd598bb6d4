// Hostile logged-in users against the request-server program: each attack runs against a
// fresh server process (private users file, database and root in a temporary folder) with
// bounded counts and time, and prints one line per figure: "ATTACK FIGURE VALUE".
//
//   server_hostile --server build/bin/request-server --attack N|all [--seconds S]
//
// Answers are counted by ERRCODE as "CODE:COUNT" (0 for RESULT True, -2 for no answer in
// time). Resident sizes are the server's VmRSS in KiB; latencies are milliseconds.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoding/NsParams.h"
#include "server/UserStore.h"
#include "system/Mutex.h"
#include "tests/server/HostileLoad.h"
#include "tests/server/ServerProgram.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/server/ServiceClient.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace ns;
using namespace ns::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Filled from the command line by main and passed to each attack. Attacks use Duration, often
// times 2, 3 or 10, as the deadline of their loops; fractions work, so 0.5 seconds gives 500 ms.
struct TBench {
    std::string Program;
    double Seconds = 3;
    milliseconds Duration() const { return milliseconds(static_cast<int64_t>(Seconds * 1000)); }
};

// Printed as the first column by Figure. main sets it before each attack, and the worker threads
// in the attacks print nothing, so a plain int is enough.
int currentAttack = 0;

// The other overloads and helpers end here, which keeps one line format. The flush matters when
// stdout is a pipe: figures already printed survive if a later step hangs or the run is killed.
void Figure(const std::string& name, const std::string& value) {
    std::printf("%-3d %-34s %s\n", currentAttack, name.c_str(), value.c_str());
    std::fflush(stdout);
}
// Callers cast int and size_t values to int64_t, because a plain int converts equally well to
// int64_t and to double and the call would be ambiguous.
void Figure(const std::string& name, int64_t value) {
    Figure(name, std::to_string(value));
}
void Figure(const std::string& name, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    Figure(name, std::string(text));
}
// The sample count stands beside the percentiles because the loops that fill them wait for one
// answer before asking again: a slow server also yields fewer samples.
void Latencies(const std::string& name, TLatencies& latencies) {
    char text[128];
    std::snprintf(text, sizeof text, "n=%zu p50=%.2f p99=%.2f max=%.2f", latencies.Count(),
                  latencies.At(0.5), latencies.At(0.99), latencies.Max());
    Figure(name + "_ms", std::string(text));
}
// The answered flag comes separately because callers reuse one reply list for several requests, so
// the list alone can't tell that nothing arrived. The message is cut at 80 characters to keep the
// figure on a short line.
void Answer(const std::string& name, bool answered, TmList& reply) {
    if (!answered) return Figure(name, "no answer");
    Figure(name, reply.GetBoolean("RESULT") ? std::string("RESULT True")
                                            : Numbered("ERRCODE ", reply.GetInteger("ERRCODE")) +
                                                  " " + reply.GetString("MSG").substr(0, 80));
}
// The same wording as the overload for raw lists, so figures from both kinds of client can be
// compared.
void Answer(const std::string& name, const TAnswer& answer) {
    if (!answer.Answered) return Figure(name, "no answer");
    Figure(name, answer.Result
                     ? std::string("RESULT True")
                     : Numbered("ERRCODE ", answer.Code) + " " + answer.Message.substr(0, 80));
}

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A fresh folder and the server on it; the users file is written when users are given.
class TServerRun {
public:
    // A failed start does not throw: it prints a figure and leaves Port() at 0, which the attacks
    // check before doing anything else. Without a database path each run gets its own file in its
    // own folder; SharedDatabase passes one path to two runs.
    TServerRun(const TBench& bench, const std::vector<std::string>& users = {},
               std::vector<std::string> more = {}, int openFileLimit = 0,
               const std::string& database = {}) {
        args_ = {"--database",
                 database.empty() ? folder_.PathOf("services.db") : database,
                 "--threads",
                 "2",
                 "--login-fail-delay",
                 "0",
                 "--root",
                 folder_.Path(),
                 "--log-level",
                 "warning"};
        if (!users.empty()) {
            // The file has to exist before the program is started below. With no users given, the
            // --users option is left out altogether.
            WriteUsers(users);
            args_.insert(args_.end(), {"--users", folder_.PathOf("users")});
        }
        args_.insert(args_.end(), more.begin(), more.end());
        program_ = std::make_unique<TServerProgram>(bench.Program, args_, openFileLimit,
                                                    folder_.PathOf("server.log"));
        if (program_->Port() == 0)
            Figure("server_start_failed",
                   program_->FirstLine().empty() ? std::string("no port") : program_->FirstLine());
    }
    // "name" or "name:admin"; every password is "pw".
    void WriteUsers(const std::vector<std::string>& users) {
        // Hashed once per process, so rewriting the file gives a user who stays exactly the same
        // line as before.
        static const std::string hash = TUserStore::HashPassword("pw");
        std::string text;
        for (const std::string& user : users) {
            const auto colon = user.find(':');
            // The hash goes between the name and the rest: "root:admin" becomes root:HASH:admin,
            // and "alice", which has no colon, becomes alice:HASH.
            text += user.substr(0, colon) + ":" + hash +
                    (colon == std::string::npos ? "" : user.substr(colon)) + "\n";
        }
        folder_.Write("users", text);
    }
    uint16_t Port() const { return program_->Port(); }
    TServerProgram& Program() { return *program_; }
    TTempFolder& Folder() { return folder_; }

private:
    // Declared before program_ so that it is destroyed after it: the server's database and log are
    // in this folder.
    TTempFolder folder_;
    std::vector<std::string> args_;
    std::unique_ptr<TServerProgram> program_;
};

void ResidentNow(TServerRun& run, const std::string& name) {
    Figure(name, run.Program().ResidentKiB());
}

// Joins the frames so that one Send puts the whole batch on the link without waiting for replies
// in between.
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// 1: questions that are never answered.
void QuestionFlood(const TBench& bench) {
    TServerRun run(bench);
    if (!run.Port()) return;
    ResidentNow(run, "rss_before_kib");
    TResidentPeak peak(run.Program().Pid());
    {
        // The inner block closes both links before the last resident size is taken, so that figure
        // shows what remains once the users are gone. The readers are declared after the clients
        // they read and therefore end first.
        TRawClient bob(run.Port());
        TRawClient asker(run.Port());
        // Logins finish before the readers start. In these attacks a link's replies are taken
        // either by AwaitReply or by a TLinkReader, not by both at the same time.
        if (!LogIn(bob, 1, "bob", "") || !LogIn(asker, 1, "mallory", "")) return;
        TLinkReader bobReads(bob);
        TLinkReader askerReads(asker);
        // Built once and sent over and over with the same ID, so the flood spends its time on
        // sending rather than encoding.
        const auto frame = ListFrame(*ClientMessage(2, "#ASK", Variant("@bob Q")));
        Figure("questions_sent", static_cast<int64_t>(FloodFor(asker, frame, bench.Duration())));
        // Gives questions still queued in the server a second to reach bob before they are
        // counted.
        std::this_thread::sleep_for(milliseconds(1000));
        Figure("questions_bob_got", bobReads.OfType("WAMSG"));
        Figure("asker_answers_by_errcode", askerReads.Answers().Text());
        Figure("rss_peak_kib", peak.Peak());
    }
    std::this_thread::sleep_for(milliseconds(1000));
    ResidentNow(run, "rss_after_close_kib");
}

// 2: a second login on the link with a huge LOCKID, then many locks.
void HugeLockId(const TBench& bench) {
    constexpr int kLocks = 200;
    TServerRun run(bench);
    if (!run.Port()) return;
    ResidentNow(run, "rss_before_kib");
    TResidentPeak peak(run.Program().Pid());
    {
        TRawClient link(run.Port());
        if (!LogIn(link, 1, "mallory", "")) return;
        TmList reply;
        // A lock id of 1,048,576 characters, sent as a second login on a link that is already
        // logged in. The result of LogIn is not tested, as the locks below are tried whether or
        // not it was accepted.
        LogIn(link, 2, "mallory", "", {Str("LOCKID", std::string(1 << 20, 'k'))}, &reply);
        Answer("relogin_1mib_lockid", true, reply);
        std::vector<std::vector<uint8_t>> frames;
        // IDs 10 to 209 let each reply be matched to its request, and stay clear of the logins' 1
        // and 2. The lock names differ, so the requests do not compete for one lock.
        for (int i = 0; i < kLocks; ++i)
            frames.push_back(RequestFrame(10 + i, "LOCK", {Str("DATA", Numbered("lock-", i))}));
        TAnswerCounts answers;
        // The whole batch is sent before the first reply is awaited, so up to 200 locks are
        // pending at once. If the send fails, no answers are counted.
        if (link.Send(Concat(frames)))
            for (int i = 0; i < kLocks; ++i) answers.Add(AwaitReply(link, 10 + i, reply), reply);
        Figure("locks_by_errcode", answers.Text());
        std::this_thread::sleep_for(milliseconds(200));
        Figure("rss_peak_kib", peak.Peak());
    }
    std::this_thread::sleep_for(milliseconds(1000));
    ResidentNow(run, "rss_after_close_kib");
}

// 3: many owners, each with many locks that expire at once.
void ExpiringLocks(const TBench& bench) {
    constexpr int kOwners = 50;
    constexpr int kLocksPerOwner = 1000;
    TServerRun run(bench);
    if (!run.Port()) return;
    ResidentNow(run, "rss_before_kib");
    TAnswerCounts answers;
    int owners = 0;
    {
        TRawClient link(run.Port());
        // Checked between owners, so an owner once begun is carried through. With the default 3
        // seconds the loop stops taking new owners after 6.
        const auto deadline = Clock::now() + bench.Duration() * 2;
        int32_t id = 1;
        for (; owners < kOwners && Clock::now() < deadline; ++owners) {
            TmList reply;
            // Logging in again on the same link with another LOCKID is how one connection plays
            // many owners. IDs run on across them: the first login is 1, its locks are 2 to 1001,
            // and the second login is 1002.
            if (!LogIn(link, id++, "mallory", "", {Str("LOCKID", Numbered("owner-", owners))},
                       &reply)) {
                Answer("login_refused", true, reply);
                break;
            }
            std::vector<std::vector<uint8_t>> frames;
            const int32_t first = id;
            for (int i = 0; i < kLocksPerOwner; ++i)
                frames.push_back(
                    RequestFrame(id++, "LOCK",
                                 {Str("DATA", Numbered("o", owners) + Numbered("-lock-", i)),
                                  Int("LOCKTIME", 1)}));
            // Leaving by break skips the loop's increment, so an owner whose batch could not be
            // sent is not counted.
            if (!link.Send(Concat(frames))) break;
            for (int32_t i = first; i < id; ++i) answers.Add(AwaitReply(link, i, reply), reply);
        }
        Figure("owners", static_cast<int64_t>(owners));
        Figure("locks_by_errcode", answers.Text());
        ResidentNow(run, "rss_after_locks_kib");
        // Measured with the link still open, so this figure shows what expiry alone gives back;
        // the last one adds the effect of closing.
        std::this_thread::sleep_for(milliseconds(2000));
        ResidentNow(run, "rss_2s_after_expiry_kib");
    }
    std::this_thread::sleep_for(milliseconds(1000));
    ResidentNow(run, "rss_after_close_kib");
}

// 4: one user named many times in one message.
void RepeatedAddressees(const TBench& bench) {
    TServerRun run(bench);
    if (!run.Port()) return;
    TRawClient bob(run.Port());
    TRawClient mallory(run.Port());
    if (!LogIn(bob, 1, "bob", "") || !LogIn(mallory, 1, "mallory", "")) return;
    TLinkReader bobReads(bob);
    TmList reply;
    // Five mentions of one user: the copies figure reads 1 if the server merges the names and 5 if
    // it sends one copy per mention.
    mallory.SendList(*ClientMessage(2, "CHAT", Variant("@bob,bob,bob,bob,bob five")));
    Answer("five_names_reply", AwaitReply(mallory, 2, reply), reply);
    // Mallory's reply and bob's copies travel on different links, so the reply may come first; the
    // pause lets the copies arrive.
    std::this_thread::sleep_for(milliseconds(300));
    Figure("five_names_copies_bob_got",
           static_cast<int64_t>(bobReads.BroadcastsFrom("mallory").size()));
    std::string names = "@bob";
    // Starts at 1 because the text already holds one name: 99,999 more make 100,000 names and
    // 400,000 characters.
    for (int i = 1; i < 100000; ++i) names += ",bob";
    mallory.SendList(*ClientMessage(3, "CHAT", Variant(names + " many")));
    Figure("many_names_packet_bytes", static_cast<int64_t>(names.size()));
    // The longer wait of 20 seconds leaves the server time to work through the whole list of
    // names.
    Answer("many_names_reply", AwaitReply(mallory, 3, reply, 20000), reply);
    // Bob reads as fast as he can until nothing more comes.
    int64_t seen = -1;
    const auto deadline = Clock::now() + bench.Duration() * 2;
    // Ends when two looks half a second apart see the same count, when bob's link is closed, or at
    // the deadline. Starting seen at -1 makes the first look count as a change.
    while (Clock::now() < deadline && !bobReads.Closed() && bobReads.Payloads() != seen) {
        seen = bobReads.Payloads();
        std::this_thread::sleep_for(milliseconds(500));
    }
    // Includes the copies from the five-name message above, since the reader has been counting
    // since before it.
    Figure("copies_bob_got_total", static_cast<int64_t>(bobReads.BroadcastsFrom("mallory").size()));
    Figure("bob_cut", static_cast<int64_t>(bobReads.Closed()));
}

// 5: compressed broadcasts that inflate to megabytes each.
void CompressedBroadcasts(const TBench& bench) {
    constexpr int kListeners = 20;
    constexpr int kMessages = 10;
    TServerRun run(bench);
    if (!run.Port()) return;
    // Held by pointer so that the clients stay in place while the vector grows, as each reader is
    // built on a reference to one. Declared first, they also outlive the readers.
    std::vector<std::unique_ptr<TRawClient>> listeners;
    std::vector<std::unique_ptr<TLinkReader>> readers;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(std::make_unique<TRawClient>(run.Port()));
        LogIn(*listeners.back(), 1, Numbered("listener", i), "");
        readers.push_back(std::make_unique<TLinkReader>(*listeners.back()));
    }
    TRawClient sender(run.Port());
    if (!LogIn(sender, 1, "mallory", "")) return;
    TLinkReader senderReads(sender);
    // Four million equal characters pack into a small frame. With 10 messages to 20 listeners
    // there are 200 deliveries, each 4 MB once inflated.
    const auto frame =
        ListFrame(*ClientMessage(2, "BIG", Variant(std::string(4000000, 'z'))), true);
    for (int i = 0; i < kMessages; ++i) sender.Send(frame);
    Figure("bytes_sent", static_cast<int64_t>(frame.size()) * kMessages);
    int64_t delivered = -1;
    const auto deadline = Clock::now() + bench.Duration() * 3;
    for (;;) {
        std::this_thread::sleep_for(milliseconds(500));
        int64_t now = 0;
        for (auto& r : readers) now += r->Bytes();
        // Stops once no new bytes came between two looks, or at the deadline. The sum covers the
        // listeners; what the sender receives is not in it.
        if (now == delivered || Clock::now() >= deadline) break;
        delivered = now;
    }
    int64_t cut = 0;
    for (auto& r : readers) cut += r->Closed();
    Figure("sender_answers_by_errcode", senderReads.Answers().Text());
    Figure("bytes_delivered", delivered);
    // Broadcasts passed on still compressed would give a ratio near 20, one frame for each
    // listener. A much larger ratio means they went out inflated.
    Figure("delivered_per_sent",
           static_cast<double>(delivered) / static_cast<double>(frame.size() * kMessages));
    Figure("listeners_cut", cut);
}

// 6: one transaction held open while writers loop; a bystander's reads and numbers.
void HeldTransaction(const TBench& bench) {
    constexpr int kWriters = 8;
    TServerRun run(bench);
    if (!run.Port()) return;
    TServiceClient holder(run.Port());
    // The transaction is opened and has written a row before the other threads start, so writers
    // and bystander run against it from their first request.
    Answer("holder_start", holder.Call("STARTTRANSACTION"));
    Answer("holder_put", holder.Put("held", "1"));
    std::atomic<bool> stop{false};
    TAnswerCounts writes;
    std::vector<std::thread> writers;
    // The writer number is captured by value because the loop variable moves on; the rest is
    // captured by reference, which is why the threads must be joined before this function returns.
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            TServiceClient writer(run.Port());
            for (int n = 0; !stop; ++n) {
                const TAnswer start = writer.Call("STARTTRANSACTION");
                const TAnswer put = writer.Put(Numbered("w", w), std::to_string(n));
                const TAnswer commit = writer.Call("COMMIT");
                // The put alone is counted, with the codes given at the top of the file. A refusal
                // lets the writer go on to the next round; a start or commit without an answer
                // ends it.
                writes.Add(!put.Answered ? -2 : put.Result ? 0 : put.Code);
                if (!start.Answered || !commit.Answered) break;
            }
        });
    TLatencies reads, numbers;
    TAnswerCounts bystanderAnswers;
    std::thread bystander([&] {
        TServiceClient client(run.Port());
        TnsParams key;
        // Reads the very row the open transaction has written, so the figure shows whether a
        // reader has to wait for the holder.
        key.AddParam("KEY", Variant("held"));
        // Waits long for each answer: the figure is how long it took, not whether it came
        // within a client's usual time-out.
        auto timed = [&](TLatencies& latencies, const std::string& type,
                         const std::vector<TEntry>& entries, TnsParams* params) {
            const auto start = Clock::now();
            client.Send(type, entries, params);
            const TAnswer answer = client.Receive(60000);
            // Added before looking at the outcome, so a request that got no answer still shows as
            // a long latency instead of vanishing from the figures.
            latencies.Add(MillisSince(start));
            bystanderAnswers.Add(!answer.Answered ? -2 : answer.Result ? 0 : answer.Code);
            return answer.Answered;
        };
        while (!stop) {
            // Reads and numbers alternate on one link, so a stall in one also delays the next
            // sample of the other. The first request without an answer ends the loop.
            if (!timed(reads, "BOEXEC", {Str("BONAME", "Kv_Get")}, &key)) break;
            if (!timed(numbers, "UNIQUEID", {Str("FIELD", "bystander"), Int("IDINC", 1)}, nullptr))
                break;
        }
    });
    const auto deadline = Clock::now() + bench.Duration() * 2;
    while (Clock::now() < deadline) {
        // Keeps requests coming on the holder's link without ending its transaction, which stays
        // open until the commit further down.
        holder.CheckLock("keep-alive");
        std::this_thread::sleep_for(milliseconds(500));
    }
    // Stop, join, then commit: the transaction is held for the whole life of the workers, and
    // their counts are read after they have ended. The join can take as long as the bystander's
    // last answer, up to a minute.
    stop = true;
    for (auto& t : writers) t.join();
    bystander.join();
    Answer("holder_commit_after_run", holder.Call("COMMIT"));
    Figure("writer_puts_by_errcode", writes.Text());
    Figure("bystander_answers_by_errcode", bystanderAnswers.Text());
    Latencies("bystander_kv_get", reads);
    Latencies("bystander_uniqueid", numbers);
}

// Gives 0 for a file that is missing or can't be read, so a log file not yet created prints as 0
// instead of throwing.
int64_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

// 7: a reader's snapshot held while another session rewrites the same rows.
void HeldSnapshot(const TBench& bench) {
    constexpr int kKeys = 16;
    constexpr size_t kValue = 128 << 10;
    // 32 MiB in values of 128 KiB is 256 puts, so each of the 16 keys is written 16 times while
    // the live data stays at 2 MiB.
    constexpr int64_t kRewrite = int64_t(32) << 20;
    TServerRun run(bench);
    if (!run.Port()) return;
    // SQLite keeps its write-ahead log beside the database under this suffix. It can't start the
    // log over while a reader still depends on an older snapshot in it.
    const std::string wal = run.Folder().PathOf("services.db-wal");
    TServiceClient reader(run.Port());
    TServiceClient writer(run.Port());
    Answer("reader_start", reader.Call("STARTTRANSACTION"));
    // The read matters even though the key doesn't exist yet: a deferred SQLite transaction takes
    // its snapshot at the first read, not when it begins.
    reader.Get("k0");
    int64_t written = 0;
    const auto deadline = Clock::now() + bench.Duration() * 3;
    for (int n = 0; written < kRewrite && Clock::now() < deadline; ++n) {
        // The letter changes with each put, and a key's next turn comes 16 puts later: k0 gets
        // 'a', then 'q', so a rewrite differs from the value before it. Only accepted puts add to
        // the total.
        if (!writer.Put(Numbered("k", n % kKeys), std::string(kValue, char('a' + n % 26))).Result)
            break;
        written += kValue;
    }
    Figure("bytes_rewritten", written);
    Figure("live_bytes", int64_t(kKeys) * int64_t(kValue));
    Figure("wal_bytes_with_reader", FileSize(wal));
    Answer("reader_commit", reader.Call("COMMIT"));
    // Two more rounds, 4 MiB in all, give SQLite the occasion to reuse the log now that the reader
    // has let go. A restarted log ordinarily keeps its length, so little growth between the two
    // figures points to reuse.
    for (int n = 0; n < 2 * kKeys; ++n)
        writer.Put(Numbered("k", n % kKeys), std::string(kValue, 'q'));
    Figure("wal_bytes_after_reader", FileSize(wal));
}

// Fresh links that log in one after the other, each given two seconds.
int64_t LaterLogins(uint16_t port, int count) {
    int64_t ok = 0;
    for (int i = 0; i < count; ++i) {
        TRawClient late(port);
        // A link that did not connect skips the login and counts as 0. Each client is closed at
        // the end of its pass, so these logins do not add up to more held links.
        ok += late.Connected() && LogIn(late, 1, "late", "", {}, nullptr, 2000);
    }
    return ok;
}

// 8: many links with a database connection each under a low descriptor limit.
void DatabaseDescriptors(const TBench& bench) {
    constexpr int kLinks = 200;
    constexpr int kLater = 10;
    // Links are not what runs out here: the connection cap is raised above the links.
    TServerRun run(bench, {}, {"--max-connections", "1000"}, 1024);
    if (!run.Port()) return;
    // Goes into the folder the server was given as its root, which is what lets the links open it
    // by bare name further down.
    run.Folder().Write("data.bin", "served");
    Figure("server_fds_before", static_cast<int64_t>(run.Program().OpenDescriptors()));
    std::vector<std::unique_ptr<TServiceClient>> links;
    TAnswerCounts reads;
    int refused = 0;
    const auto deadline = Clock::now() + bench.Duration() * 3;
    for (int i = 0; i < kLinks && Clock::now() < deadline; ++i) {
        links.push_back(std::make_unique<TServiceClient>(run.Port()));
        if (!links.back()->LoggedIn) {
            // A code of its own keeps failed logins apart from refused reads. The second one ends
            // the loop, as more links would fail alike; the failed links stay in the vector and in
            // the links figure.
            reads.Add(-3);  // the login itself failed
            if (++refused >= 2) break;
            continue;
        }
        TnsParams params;
        params.AddParam("KEY", Variant("k"));
        // One read per link makes the server use the database on behalf of that session; the link
        // then stays open, so whatever it holds adds up.
        const TAnswer answer = links.back()->Call("BOEXEC", {Str("BONAME", "Kv_Get")}, &params);
        reads.Add(!answer.Answered ? -2 : answer.Result ? 0 : answer.Code);
    }
    Figure("links", static_cast<int64_t>(links.size()));
    Figure("kv_get_by_errcode(-3:login failed)", reads.Text());
    Figure("server_fds_with_links", static_cast<int64_t>(run.Program().OpenDescriptors()));
    // Then served files on those links, up to each link's alias limit, until one is refused.
    int64_t opened = 0;
    TAnswer refusal;
    for (auto& link : links) {
        if (!link->LoggedIn) continue;
        // The first open that fails fills refusal, whose Answered flag then stops this loop and
        // the outer one. Without a failure, 200 links make at most 3,200 opens.
        for (int f = 0; f < 16 && !refusal.Answered; ++f) {
            const TAnswer open = link->Call(
                "#FILESERV",
                {Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "data.bin"), Int("FLE_MODE", 64)});
            // An open that got no reply is recorded as an answered refusal with code -2. Left as
            // unanswered, it would not end the loops.
            if (open.Answered && open.Result)
                ++opened;
            else
                refusal = open.Answered ? open : TAnswer{false, -2, "no answer", 0, {}, {}, true};
        }
        if (refusal.Answered) break;
    }
    Figure("files_opened", opened);
    if (refusal.Answered)
        Answer("first_refused_file_open", refusal);
    else
        Figure("first_refused_file_open", "none");
    Figure("server_fds_with_files", static_cast<int64_t>(run.Program().OpenDescriptors()));
    // Taken while the links and files are still held, so it shows whether new users get in at that
    // point.
    Figure("later_logins_ok_within_2s_of_10", LaterLogins(run.Port(), kLater));
}

// Binding with port 0 makes the kernel choose a free port, and getsockname tells which. The socket
// is closed again so that the server can bind it; the number is known to be free just at that
// moment, so use it soon.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// 9: idle connections to the metrics endpoint under a descriptor limit.
void IdleMetricsLinks(const TBench& bench) {
    constexpr int kIdle = 1100;
    constexpr int kLater = 10;
    // Chosen here rather than by the server because the address is part of its command line.
    const uint16_t metricsPort = FreePort();
    TServerRun run(bench, {}, {"--metrics", Numbered("127.0.0.1:", metricsPort)}, 1024);
    if (!run.Port()) return;
    std::vector<std::unique_ptr<TRawClient>> idle;
    int64_t connected = 0;
    // 1100 links against a limit of 1024 descriptors, so the server can't hold them all at once.
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<TRawClient>(metricsPort));
        // Counts connects as seen from this side. The kernel completes a connection waiting in the
        // listen queue, so this can exceed what the server has accepted.
        connected += idle.back()->Connected();
    }
    std::this_thread::sleep_for(milliseconds(500));
    Figure("metrics_links_connected", connected);
    Figure("server_fds", static_cast<int64_t>(run.Program().OpenDescriptors()));
    // The idle links are still open here: the figure tells whether the metrics port can starve the
    // main one.
    Figure("main_port_logins_ok_within_2s_of_10", LaterLogins(run.Port(), kLater));
}

// 10: the reserved test commands on a server started without them.
void ReservedTestCommands(const TBench& bench) {
    TServerRun run(bench);
    if (!run.Port()) return;
    TRawClient listener(run.Port());
    TRawClient mallory(run.Port());
    if (!LogIn(listener, 1, "listener", "") || !LogIn(mallory, 1, "mallory", "")) return;
    TLinkReader heard(listener);
    int32_t id = 2;
    // A second user listens meanwhile, to show whether a command the server does not reserve goes
    // out as an ordinary broadcast.
    for (const char* command : {"TEST_MUTE_PONGS", "TEST_DELAY_REPLY"}) {
        TmList reply;
        mallory.SendList(*ClientMessage(id, command, Variant(100)));
        Answer(command, AwaitReply(mallory, id, reply), reply);
        ++id;
    }
    std::this_thread::sleep_for(milliseconds(300));
    Figure("broadcasts_the_listener_got", heard.OfType("BROADCAST"));
}

// 11: password-less logins under "anonymous-logins = updates" and user broadcasts.
void AnonymousListeners(const TBench& bench) {
    constexpr int kSilent = 20;
    TServerRun run(bench, {"alice"}, {"--anonymous-logins", "updates"});
    if (!run.Port()) return;
    ResidentNow(run, "rss_before_kib");
    TResidentPeak peak(run.Program().Pid());
    {
        std::vector<std::unique_ptr<TRawClient>> silent;
        int64_t anonymous = 0;
        for (int i = 0; i < kSilent; ++i) {
            // After the login nothing reads these links, so broadcasts for them fill the socket
            // buffers and then whatever the server queues. That is the growth the resident peak
            // looks for.
            silent.push_back(std::make_unique<TRawClient>(run.Port()));
            anonymous += LogIn(*silent.back(), 1, "", "");
        }
        TRawClient reading(run.Port());
        // This one does read, as a comparison with the silent ones. It is included in the login
        // count, which is 21 when all are let in.
        anonymous += LogIn(reading, 1, "", "");
        TLinkReader heard(reading);
        TRawClient alice(run.Port());
        if (!LogIn(alice, 1, "alice", "pw")) return;
        TLinkReader aliceReads(alice);
        Figure("anonymous_logins_ok", anonymous);
        // 32 KiB of text per broadcast, encoded once, so the flood quickly outgrows the socket
        // buffers of links that do not read.
        const auto frame =
            ListFrame(*ClientMessage(2, "NEWS", Variant(std::string(32 << 10, 'n'))));
        Figure("broadcasts_sent", static_cast<int64_t>(FloodFor(alice, frame, bench.Duration())));
        std::this_thread::sleep_for(milliseconds(500));
        Figure("broadcasts_a_reading_anonymous_got", heard.OfType("BROADCAST"));
        Figure("alice_answers_by_errcode", aliceReads.Answers().Text());
        Figure("rss_peak_kib", peak.Peak());
    }
    std::this_thread::sleep_for(milliseconds(1000));
    ResidentNow(run, "rss_after_close_kib");
}

// 12: a user and an administrator removed from the users file, then a reload.
void RemovedUsers(const TBench& bench) {
    TServerRun run(bench, {"alice", "mallory", "root:admin"});
    if (!run.Port()) return;
    TRawClient alice(run.Port());
    TRawClient mallory(run.Port());
    TRawClient root(run.Port());
    if (!LogIn(alice, 1, "alice", "pw") || !LogIn(mallory, 1, "mallory", "pw") ||
        !LogIn(root, 1, "root", "pw"))
        return;
    TLinkReader heard(alice);
    // The file is rewritten before the signal, as the reload reads what is there at that time. The
    // pause afterwards gives it a second to take effect.
    run.WriteUsers({"alice"});
    run.Program().Signal(SIGHUP);
    std::this_thread::sleep_for(milliseconds(1000));
    TmList reply;
    // Mallory and root keep the links they opened while still listed, so the answers show whether
    // a reload reaches existing sessions and not just new logins.
    mallory.SendList(*ClientMessage(2, "CHAT", Variant("still here")));
    Answer("removed_user_broadcast", AwaitReply(mallory, 2, reply, 3000), reply);
    mallory.SendList(*MakeList({Int("ID", 3), Str("TYPE", "LOCK"), Str("DATA", "doc")}));
    Answer("removed_user_lock", AwaitReply(mallory, 3, reply, 3000), reply);
    root.SendList(*ClientMessage(2, "#SERVERMSG", Variant("NOTICE still admin")));
    Answer("removed_admin_servermsg", AwaitReply(root, 2, reply, 3000), reply);
    std::this_thread::sleep_for(milliseconds(300));
    // Alice stays listed and serves as the witness: this is 0 when neither the removed user's
    // broadcast nor the removed administrator's message was passed on.
    Figure("pushes_alice_got_after_reload", heard.OfType("BROADCAST") + heard.OfType("SERVERMSG"));
}

// 13: another user logs in with someone else's LOCKID.
void BorrowedLockId(const TBench& bench) {
    TServerRun run(bench);
    if (!run.Port()) return;
    TRawClient alice(run.Port());
    TRawClient mallory(run.Port());
    TmList reply;
    if (!LogIn(alice, 1, "alice", "", {Str("LOCKID", "alice-lock-id")})) return;
    // Alice's link stays open to the end, so the lock is not given up by her leaving before
    // mallory asks for it.
    alice.SendList(*MakeList({Int("ID", 2), Str("TYPE", "LOCK"), Str("DATA", "doc")}));
    Answer("alice_lock", AwaitReply(alice, 2, reply), reply);
    // The outcome is printed but not acted on: the unlock is tried even if this login was refused.
    LogIn(mallory, 1, "mallory", "", {Str("LOCKID", "alice-lock-id")}, &reply);
    Answer("mallory_login_with_alices_lockid", true, reply);
    mallory.SendList(*MakeList({Int("ID", 2), Str("TYPE", "UNLOCK"), Str("DATA", "doc")}));
    // RESULT True here would mean that knowing the LOCKID is enough to release another user's
    // lock.
    Answer("mallory_unlock_of_alices_lock", AwaitReply(mallory, 2, reply), reply);
}

// 14: two servers on one database file hand out unique numbers.
void SharedDatabase(const TBench& bench) {
    TTempFolder shared;
    const std::string database = shared.PathOf("shared.db");
    TServerRun first(bench, {}, {}, 0, database);
    TServerRun second(bench, {}, {}, 0, database);
    Figure("first_started", static_cast<int64_t>(first.Port() != 0));
    Figure("second_started", static_cast<int64_t>(second.Port() != 0));
    if (!first.Port() || !second.Port()) return;
    ns::Mutex lock;
    std::vector<int64_t> numbers;  // under lock until the clients are joined
    std::vector<std::thread> clients;
    const auto deadline = Clock::now() + bench.Duration();
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            TServiceClient client(c % 2 ? second.Port() : first.Port());
            std::vector<int64_t> mine;
            while (Clock::now() < deadline) {
                const TAnswer answer = client.UniqueId("shared");
                if (!answer.Result) break;
                mine.push_back(answer.Number);
            }
            ns::MutexLock guard(lock);
            numbers.insert(numbers.end(), mine.begin(), mine.end());
        });
    for (auto& t : clients) t.join();
    const std::set<int64_t> distinct(numbers.begin(), numbers.end());
    Figure("numbers", static_cast<int64_t>(numbers.size()));
    Figure("numbers_handed_out_twice", static_cast<int64_t>(numbers.size() - distinct.size()));
}

// The version recorded for product in a versions file, "" when none.
std::string RecordedVersion(const std::string& file, const std::string& product) {
    // A file that is missing opens as a failed stream, so the loop below does not run and the
    // result is "".
    std::ifstream in(file);
    std::string line;
    // Blank text is handled too: the first erase removes everything, and the second, with npos + 1
    // wrapping to 0, then works on an empty string.
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t\r"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
    };
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        // Spaces around either side are ignored, so "ALPHA = 1.3" gives "1.3". Lines without '='
        // are passed over, and the first match wins.
        if (equals != std::string::npos && trim(line.substr(0, equals)) == product)
            return trim(line.substr(equals + 1));
    }
    return {};
}

// 15: two publish runs at once for different products.
void ConcurrentPublish(const TBench& bench) {
    constexpr int kRounds = 20;
    TTempFolder folder;
    folder.Write("alpha.bin", "alpha");
    folder.Write("beta.bin", "beta");
    // The served root is a folder of its own, apart from the source files that are published into
    // it.
    std::filesystem::create_directory(folder.PathOf("root"));
    const std::string root = folder.PathOf("root");
    int rounds = 0;
    int lost = 0;
    const auto deadline = Clock::now() + bench.Duration() * 3;
    for (; rounds < kRounds && Clock::now() < deadline; ++rounds) {
        // A new version each round, 1.0, 1.1 and so on, so an entry left over from the round
        // before is recognised as a lost update.
        const std::string version = Numbered("1.", rounds);
        auto publish = [&](const std::string& name, const std::string& product) {
            return std::make_unique<TChildProcess>(
                bench.Program,
                std::vector<std::string>{"publish", "--root", root, "--name", name, "--from",
                                         folder.PathOf(name), "--version", product + "=" + version},
                EnvironmentWith({}), "/dev/null", "/dev/null");
        };
        // Both processes are started before either is waited for; waiting in between would run
        // them one after the other and leave nothing to collide.
        auto alpha = publish("alpha.bin", "ALPHA");
        auto beta = publish("beta.bin", "BETA");
        alpha->WaitFor(std::chrono::seconds(10));
        beta->WaitFor(std::chrono::seconds(10));
        const std::string file = root + "/versions.ini";
        // A round counts once, whether one or both of its versions are missing from the file.
        lost +=
            RecordedVersion(file, "ALPHA") != version || RecordedVersion(file, "BETA") != version;
    }
    Figure("rounds", static_cast<int64_t>(rounds));
    Figure("rounds_that_lost_a_version", static_cast<int64_t>(lost));
}

// 16: one session creates more counters than the server keeps.
void ManyCounters(const TBench& bench) {
    constexpr int kCounters = 10001;
    constexpr int kBatch = 500;
    TServerRun run(bench);
    if (!run.Port()) return;
    TRawClient mallory(run.Port());
    if (!LogIn(mallory, 1, "mallory", "")) return;
    TAnswerCounts answers;
    int32_t id = 2;
    const auto deadline = Clock::now() + bench.Duration() * 10;
    int made = 0;
    while (made < kCounters && Clock::now() < deadline) {
        std::vector<std::vector<uint8_t>> frames;
        const int32_t first = id;
        // Sends up to 500 requests at a time and reads their replies before the next batch, which
        // bounds what is pending. 10,001 counters take 20 full batches and a last one with a
        // single request.
        for (int i = 0; i < kBatch && made < kCounters; ++i, ++made)
            frames.push_back(RequestFrame(id++, "UNIQUEID",
                                          {Str("FIELD", Numbered("c-", made)), Int("IDINC", 1)}));
        if (!mallory.Send(Concat(frames))) break;
        TmList reply;
        for (int32_t i = first; i < id; ++i) answers.Add(AwaitReply(mallory, i, reply), reply);
    }
    Figure("counters_asked", static_cast<int64_t>(made));
    Figure("counter_answers_by_errcode", answers.Text());
    // Asked after the flood, under a different session, to show whether the counters made by one
    // user use up the room of others.
    TServiceClient other(run.Port());
    Answer("another_users_new_counter", other.UniqueId("bystander-counter"));
}

// 17: logins repeated on logged-in links with a compressed DATA that inflates to a huge
// array the server hands back.
void EchoedLogins(const TBench& bench) {
    constexpr int kLinks = 8;
    constexpr int kLogins = 30;
    constexpr int kLater = 8;
    TServerRun run(bench);
    if (!run.Port()) return;
    // Put together by hand because a DATA parameter list has to be saved into it before it is
    // framed.
    TmList login;
    login.SetInteger("ID", 2);
    login.SetString("TYPE", "LOGIN");
    login.SetString("USERNAME", "mallory");
    login.SetString("PASSWORD", "");
    {
        // A million zero bytes, which compress to very little. The block drops this copy as soon
        // as it has been saved into the login list.
        TnsParams data;
        data.AddParam("A",
                      Variant::Array(varByte, 0, std::vector<Variant>(1000000, Variant::Byte(0))));
        data.SaveToList("DATA", login);
    }
    const auto frame = ListFrame(login, true);
    Figure("login_frame_bytes", static_cast<int64_t>(frame.size()));
    std::vector<std::unique_ptr<TRawClient>> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<TRawClient>(run.Port()));
        LogIn(*links.back(), 1, "mallory", "");
    }
    // Logged in before the load starts, so its round trips show how the load affects a user who is
    // already connected.
    TServiceClient bystander(run.Port());
    std::atomic<bool> stop{false};
    TLatencies pings;
    // Samples about every 20 ms plus the round trip itself, and gives up at the first check
    // without an answer. Until the join, pings is touched by this thread alone.
    std::thread watch([&] {
        while (!stop) {
            const auto start = Clock::now();
            if (!bystander.CheckLock("x").Answered) break;
            pings.Add(MillisSince(start));
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    std::vector<std::unique_ptr<TLinkReader>> readers;
    for (auto& link : links) {
        // The reader starts before the 30 logins are sent, so replies are drained during the send;
        // unread replies could fill the buffers in both directions and stall it.
        readers.push_back(std::make_unique<TLinkReader>(*link));
        std::vector<uint8_t> all;
        for (int i = 0; i < kLogins; ++i) all.insert(all.end(), frame.begin(), frame.end());
        link->Send(all);
    }
    std::this_thread::sleep_for(milliseconds(200));
    int64_t later = 0;
    // These run one after another while the repeated logins are being worked on, each with up to
    // 10 seconds for its reply.
    for (int i = 0; i < kLater; ++i) {
        TRawClient late(run.Port());
        TmList reply;
        late.SendList(*LoginList(1, "late", ""));
        later += AwaitReply(late, 1, reply, 10000) && reply.GetBoolean("RESULT");
    }
    Figure("new_logins_answered_ok_within_10s_of_8", later);
    const auto deadline = Clock::now() + bench.Duration() * 3;
    while (Clock::now() < deadline) {
        int64_t done = 0;
        for (auto& r : readers) done += r->Payloads();
        // Done when 8 links have their 30 replies each, 240 in all. Otherwise the deadline ends
        // the wait, and the final count tells how many came.
        if (done >= kLinks * kLogins) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    stop = true;
    watch.join();
    int64_t replies = 0;
    for (auto& r : readers) replies += r->Payloads();
    Figure("echoed_login_replies", replies);
    Latencies("bystander_round_trip", pings);
}

// One row of the attack table: the name is for printing, and Run starts and stops its own server
// or processes.
struct TAttack {
    const char* Name;
    std::function<void(const TBench&)> Run;
};

// An entry's place in the list is its number on the command line and in the output, starting at 1.
// The comments above the functions use the same numbers, so add new attacks at the end.
const std::vector<TAttack>& Attacks() {
    static const std::vector<TAttack> attacks = {
        {"question flood", QuestionFlood},
        {"huge LOCKID", HugeLockId},
        {"expiring locks of many owners", ExpiringLocks},
        {"repeated addressees", RepeatedAddressees},
        {"compressed broadcasts", CompressedBroadcasts},
        {"held transaction", HeldTransaction},
        {"held snapshot", HeldSnapshot},
        {"database descriptors", DatabaseDescriptors},
        {"idle metrics links", IdleMetricsLinks},
        {"reserved test commands", ReservedTestCommands},
        {"anonymous listeners", AnonymousListeners},
        {"removed users", RemovedUsers},
        {"borrowed LOCKID", BorrowedLockId},
        {"shared database", SharedDatabase},
        {"concurrent publish", ConcurrentPublish},
        {"many counters", ManyCounters},
        {"echoed logins", EchoedLogins},
    };
    return attacks;
}

// Returns the exit code 2, so that main can print the help and leave in a single statement.
int Usage() {
    std::fprintf(stderr,
                 "usage: server_hostile --server PATH --attack N|all [--seconds S]\n"
                 "attacks:\n");
    for (size_t i = 0; i < Attacks().size(); ++i)
        std::fprintf(stderr, "  %2zu  %s\n", i + 1, Attacks()[i].Name);
    return 2;
}

}  // namespace

// Reads the options, raises the descriptor limit and runs the chosen attacks one by one. SIGPIPE
// is ignored because a server may cut a link while this side is still sending, which would
// otherwise end the whole process.
int main(int argc, char** argv) {
    TBench bench;
    std::string attack;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so one standing last on the line has none and is a usage
        // error.
        if (i + 1 >= argc) return Usage();
        if (arg == "--server")
            bench.Program = argv[++i];
        else if (arg == "--attack")
            attack = argv[++i];
        else if (arg == "--seconds")
            bench.Seconds = std::atof(argv[++i]);
        else
            return Usage();
    }
    // atof gives 0 for text that is not a number, so that case is caught here by the lower bound.
    if (bench.Program.empty() || attack.empty() || bench.Seconds <= 0 || bench.Seconds > 600)
        return Usage();
    ::signal(SIGPIPE, SIG_IGN);
    // The attacks on descriptors hold over a thousand links from this side.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Raises the soft limit as far as the hard limit allows, up to 8192: a soft 1024 under a
        // hard 4096 becomes 4096.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<int> chosen;
    if (attack == "all") {
        for (size_t i = 1; i <= Attacks().size(); ++i) chosen.push_back(static_cast<int>(i));
    } else {
        // atoi gives 0 for text that is not a number, which the range check then refuses.
        const int n = std::atoi(attack.c_str());
        if (n < 1 || n > static_cast<int>(Attacks().size())) return Usage();
        chosen.push_back(n);
    }
    for (const int n : chosen) {
        currentAttack = n;
        const auto start = Clock::now();
        Figure("attack", Attacks()[static_cast<size_t>(n - 1)].Name);
        Attacks()[static_cast<size_t>(n - 1)].Run(bench);
        // Includes starting and stopping the server, since the run object lives inside the attack.
        Figure("run_seconds", MillisSince(start) / 1000);
    }
    // The exit code does not depend on the figures, not even when a server failed to start; a
    // caller has to read the printed lines.
    return 0;
}
