// The server services as the request sends them and reads their replies: transactions,
// named locks, unique numbers and table names.
#include "request/SocketRequest.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::MakeReply;
using test::ReplyRefused;
using test::RequestTest;
using test::TPeerLink;

// A sent list as "NAME=value" words in order; ID shows without its value, other kinds by
// name only.
std::string Describe(TmList& list) {
    // A list with BONAME "Echo", a PARAMS entry, ID 5 and TYPE "COMMIT" becomes "BONAME=Echo
    // PARAMS ID TYPE=COMMIT".
    std::string out;
    for (int i = 0; i < list.Count(); ++i) {
        const TRefInfo& e = list.Items(i);
        if (!out.empty()) out += ' ';
        out += e.Name;
        // The ID differs from one request to the next, so its value would spoil a comparison with
        // fixed text. The tests compare it with LastRequestID instead.
        if (e.Name == "ID") continue;
        switch (e.Kind) {
            case rkString:
                out += "=" + list.GetStringAt(i);
                break;
            case rkInteger:
                out += "=" + std::to_string(list.GetIntegerAt(i));
                break;
            case rkBoolean:
                out += list.GetBooleanAt(i) ? "=true" : "=false";
                break;
            default:
                break;
        }
    }
    return out;
}

class ServicesTest : public RequestTest {
protected:
    TRequest& Connected(TRequestOptions options = kDefaultRequestOptions) {
        TRequest& r = MakeRequest(options);
        r.SetConnected(true);
        EXPECT_TRUE(r.Connected());
        return r;
    }
    // The last list the peer received.
    std::unique_ptr<TmList> LastSent() { return peer.Message(peer.MessageCount() - 1); }
};

// Each service's message after a business-object call: which entries it adds, in which
// order, and which of them keep what the call left in SendList.
TEST_F(ServicesTest, EachServiceSendsItsEntriesInOrder) {
    // The call before each row leaves ID, TYPE, BONAME and PARAMS in SendList. A service that
    // keeps the leftovers still puts its own ID and TYPE behind them, so the old pair must not
    // remain in front. Lock times go out in thousandths: 30 becomes 30000, and 2147483 becomes
    // 2147483000, which still fits in 32 bits. Negative times differ by service: Lock sends -1
    // unscaled, while Unlock leaves LOCKTIME out.
    struct Case {
        const char* name;
        std::function<void(TRequest&)> call;
        const char* sent;
    } const cases[] = {
        {"StartTransaction keeps the leftovers", [](TRequest& r) { r.StartTransaction(); },
         "BONAME=Echo PARAMS ID TYPE=STARTTRANSACTION"},
        {"Commit clears", [](TRequest& r) { r.Commit(); }, "ID TYPE=COMMIT"},
        {"Rollback keeps the leftovers", [](TRequest& r) { r.Rollback(); },
         "BONAME=Echo PARAMS ID TYPE=ROLLBACK"},
        {"InTransaction keeps the leftovers", [](TRequest& r) { r.InTransaction(); },
         "BONAME=Echo PARAMS ID TYPE=INTRANSACTION"},
        {"Lock, seconds", [](TRequest& r) { r.Lock("door", 30); },
         "ID TYPE=LOCK DATA=door LOCKTIME=30000"},
        {"Lock, the longest time", [](TRequest& r) { r.Lock("door", 2147483); },
         "ID TYPE=LOCK DATA=door LOCKTIME=2147483000"},
        {"Lock, negative as is", [](TRequest& r) { r.Lock("door", -1); },
         "ID TYPE=LOCK DATA=door LOCKTIME=-1"},
        {"Lock, 0 sends no time", [](TRequest& r) { r.Lock("door", 0); }, "ID TYPE=LOCK DATA=door"},
        {"Unlock, seconds", [](TRequest& r) { r.Unlock("door", 5); },
         "ID TYPE=UNLOCK DATA=door LOCKTIME=5000"},
        {"Unlock, negative sends no time", [](TRequest& r) { r.Unlock("door", -1); },
         "ID TYPE=UNLOCK DATA=door"},
        {"CheckLock", [](TRequest& r) { r.CheckLock("door"); }, "ID TYPE=CHKLOCK DATA=door"},
        {"LockAnswer as Lock", [](TRequest& r) { r.LockAnswer("door", 1); },
         "ID TYPE=LOCK DATA=door LOCKTIME=1000"},
        {"GetUniqueID", [](TRequest& r) { r.GetUniqueID("INVOICE", 10); },
         "ID TYPE=UNIQUEID FIELD=INVOICE IDINC=10"},
        {"GetTableNames",
         [](TRequest& r) {
             std::vector<std::string> names;
             r.GetTableNames(names, true);
         },
         "ID TYPE=TBLNAMES SYSTBL=true"},
    };
    TRequest& r = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call is repeated for each row, so every service starts from the same leftovers
        // whatever the row before did. The input needs an entry, because empty parameters are not
        // sent and PARAMS would be missing from the expected text.
        TnsParams in;
        in.AddParam("A", Variant(int32_t(1)));
        ASSERT_TRUE(r.ExecuteBO("Echo", &in, nullptr));
        c.call(r);
        auto sent = LastSent();
        ASSERT_TRUE(sent);
        EXPECT_EQ(Describe(*sent), c.sent);
        EXPECT_EQ(sent->GetInteger("ID"), r.LastRequestID.load());
    }
}

// Seconds × 1000 past the 32-bit LOCKTIME would turn negative, which means "no expiry".
TEST_F(ServicesTest, LockTimesBeyondTheFieldAreRefusedUnsent) {
    TRequest& r = Connected();
    // Counted after the login, so an equal count at the end proves that the refused calls sent
    // nothing.
    const size_t before = peer.MessageCount();
    // 2147484 is the first value too large: times 1000 it is 2147484000, above the 32-bit limit of
    // 2147483647, and would wrap to -2147483296. All three calls must apply the same limit.
    const std::function<void()> calls[] = {
        [&] { r.Lock("door", 2147484); },
        [&] { r.Unlock("door", 2147484); },
        [&] { r.LockAnswer("door", INT32_MAX); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const NsException& e) {
            EXPECT_NE(std::string(e.what()).find("above the longest, 2147483 seconds"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(peer.MessageCount(), before);
}

// A failed transaction step raises its own prefix followed by the request's LastError, on
// a refusal as on a disconnected request.
TEST_F(ServicesTest, FailedTransactionStepsRaiseTheirTexts) {
    struct Case {
        const char* name;
        std::function<bool(TRequest&)> call;
        const char* prefix;
    } const cases[] = {
        {"StartTransaction", [](TRequest& r) { return r.StartTransaction(); },
         "RazIreruv (StartTransaction)\r\n"},
        {"Commit", [](TRequest& r) { return r.Commit(); },
         "RazIreruv: Transaction error (Commit)\r\n"},
        {"Rollback", [](TRequest& r) { return r.Rollback(); }, "RazIreruv (Rollback)\r\n"},
    };
    // This refusal carries a real code. With -1 the request would leave LastError unchanged and
    // there would be no server text to find in it.
    ScriptAfterLogin([](TPeerLink& link, TmList& m) { ReplyRefused(link, m, 7, "no such"); });
    TRequest& r = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call(r);
            ADD_FAILURE() << "no error";
        } catch (const NsException&) {
            ADD_FAILURE() << "must be the general error class";
        } catch (const Exception& e) {
            // LastError must still hold the request's own text after the throw, since the expected
            // message is put together from it.
            EXPECT_EQ(std::string(e.what()), c.prefix + r.LastError);
            EXPECT_NE(r.LastError.find("ServerError:no such"), std::string::npos);
        }
    }
    // The second round never reaches the peer: SendWait refuses by itself, and its text takes the
    // place of the server's behind the same prefixes.
    r.SetConnected(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call(r);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            // The prefix is turned into a std::string first, because two C strings cannot be
            // joined with +.
            EXPECT_EQ(std::string(e.what()),
                      std::string(c.prefix) +
                          "RazIreruv: Can not perform operation on disconnected client "
                          "(SendWait)");
        }
    }
}

// The yes-or-no calls: the plain "no" (ERRCODE -1) is an answer, a refusal with another
// code or no answer at all is a failed request. The boolean calls say false for all three.
TEST_F(ServicesTest, AnswersTellAPlainNoFromAFailedRequest) {
    enum TReply { kYes, kPlainNo, kRefused, kSilent };
    std::atomic<int> reply{kYes};
    ScriptAfterLogin([&](TPeerLink& link, TmList& m) {
        switch (reply.load()) {
            case kYes:
                return test::ReplyOk(link, m);
            case kPlainNo:
                return ReplyRefused(link, m, -1, "");
            case kRefused:
                return ReplyRefused(link, m, 4, "held by another");
            // Sends no reply, so the request runs into its time limit.
            default:
                return;
        }
    });
    // Pairs the form with three answers with the boolean one for the same service, so both are
    // checked against the same reply.
    struct Call {
        const char* name;
        std::function<TServiceAnswer(TRequest&)> answer;
        std::function<bool(TRequest&)> plain;
    } const calls[] = {
        {"InTransaction", [](TRequest& r) { return r.InTransactionAnswer(); },
         [](TRequest& r) { return r.InTransaction(); }},
        {"Lock", [](TRequest& r) { return r.LockAnswer("door", 10); },
         [](TRequest& r) { return r.Lock("door", 10); }},
        {"CheckLock", [](TRequest& r) { return r.CheckLockAnswer("door"); },
         [](TRequest& r) { return r.CheckLock("door"); }},
    };
    // A refusal with code 4 and a missing reply both give saFailed, and only code -1 gives saNo.
    struct Case {
        TReply reply;
        TServiceAnswer answer;
    } const cases[] = {{kYes, saYes}, {kPlainNo, saNo}, {kRefused, saFailed}, {kSilent, saFailed}};
    TRequest& r = Connected();
    // Keeps the run short: the silent reply is met twice for each of the three services, which
    // makes six full time-outs.
    r.SetTimeOut(1);
    for (const Call& call : calls) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(call.name) + " reply " + std::to_string(c.reply));
            reply.store(c.reply);
            EXPECT_EQ(call.answer(r), c.answer);
            EXPECT_EQ(call.plain(r), c.answer == saYes);
        }
    }
}

TEST_F(ServicesTest, UniqueNumbersReadAllSixtyFourBits) {
    struct Case {
        const char* name;
        std::function<void(TPeerLink&, TmList&)> reply;
        bool given;
        int64_t number;
    } const cases[] = {
        {"64-bit",
         [](TPeerLink& link, TmList& m) {
             auto reply = MakeReply(m, true);
             // The value lies beyond 32 bits on purpose: it is 1099511627779, and reading only the
             // lower half would give 3.
             reply->SetInt64("DATA", (int64_t{1} << 40) + 3);
             link.SendList(*reply);
         },
         true, (int64_t{1} << 40) + 3},
        {"32-bit from a small server",
         [](TPeerLink& link, TmList& m) {
             auto reply = MakeReply(m, true);
             reply->SetInteger("DATA", 12);
             link.SendList(*reply);
         },
         true, 12},
        {"no DATA", [](TPeerLink& link, TmList& m) { test::ReplyOk(link, m); }, false, 0},
        {"DATA of another kind",
         [](TPeerLink& link, TmList& m) {
             auto reply = MakeReply(m, true);
             // Text is not converted, even when it holds digits: the reply counts as one without a
             // number.
             reply->SetString("DATA", "12");
             link.SendList(*reply);
         },
         false, 0},
        {"refused", [](TPeerLink& link, TmList& m) { ReplyRefused(link, m, 9, "bad field"); },
         false, 0},
    };
    // The script uses this pointer without a check. That holds because the login does not go
    // through the script and each row sets the pointer before its first call.
    const Case* current = nullptr;
    ScriptAfterLogin([&](TPeerLink& link, TmList& m) { current->reply(link, m); });
    TRequest& r = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        // A marker no reply contains. TryGetUniqueID must leave it alone when no number comes,
        // while GetUniqueID returns 0 for the same reply, so only the first tells a failure apart
        // from a number.
        int64_t value = -5;
        EXPECT_EQ(r.TryGetUniqueID("INVOICE", 1, value), c.given);
        EXPECT_EQ(value, c.given ? c.number : -5);
        EXPECT_EQ(r.GetUniqueID("INVOICE", 1), c.number);
    }
}

TEST_F(ServicesTest, TableNamesSplitAtEveryLineBreak) {
    // CR LF counts as one break, and so does either character alone. A break at the end adds no
    // empty name, but an empty line between two names is kept as one.
    struct Case {
        const char* name;
        bool answered;
        const char* data;  // nullptr: no DATA
        std::vector<std::string> names;
    } const cases[] = {
        {"CR LF, LF, none", true, "Orders\r\nItems\nUsers", {"Orders", "Items", "Users"}},
        {"CR alone, ended", true, "Orders\rItems\r\n", {"Orders", "Items"}},
        {"an empty line stays", true, "Orders\n\nItems", {"Orders", "", "Items"}},
        {"empty", true, "", {}},
        {"no DATA", true, nullptr, {}},
        {"failed", false, "Orders", {"kept"}},
    };
    const Case* current = nullptr;
    ScriptAfterLogin([&](TPeerLink& link, TmList& m) {
        // The refusal does not send the row's data, so "Orders" in the failed row never reaches
        // the request.
        if (!current->answered) return ReplyRefused(link, m, 3, "no database");
        auto reply = MakeReply(m, true);
        if (current->data) reply->SetString("DATA", current->data);
        link.SendList(*reply);
    });
    TRequest& r = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        // The old entry shows whether the list was replaced. A good reply replaces it even when
        // DATA is missing, which leaves the list empty; a failed one leaves it as it was.
        std::vector<std::string> names = {"kept"};
        r.GetTableNames(names, false);
        EXPECT_EQ(names, c.names);
    }
}

// Counts how often a transaction tells it to finish its pending changes.
class TRecordingMember : public TTransactionMember {
public:
    void FinishPending() override { ++Finished; }
    int Finished = 0;
};

// Commit finishes the members' pending changes; StartTransaction and Rollback only let
// them go; a failed step keeps them.
TEST_F(ServicesTest, TransactionMembersFollowTheTransaction) {
    std::atomic<bool> refuse{false};
    ScriptAfterLogin([&](TPeerLink& link, TmList& m) {
        if (refuse.load()) return ReplyRefused(link, m, 5, "no");
        test::ReplyOk(link, m);
    });
    // A row gives the step, whether the server refuses it, how often the member must be finished
    // and how many members stay enlisted.
    struct Case {
        const char* name;
        std::function<bool(TRequest&)> call;
        bool refused;
        int finished;
        size_t left;
    } const cases[] = {
        {"Commit", [](TRequest& r) { return r.Commit(); }, false, 1, 0},
        {"StartTransaction", [](TRequest& r) { return r.StartTransaction(); }, false, 0, 0},
        {"Rollback", [](TRequest& r) { return r.Rollback(); }, false, 0, 0},
        {"failed Commit", [](TRequest& r) { return r.Commit(); }, true, 0, 1},
    };
    TRequest& r = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingMember member;
        // Enlisted twice on purpose: the member must be held once, so a good Commit finishes it
        // one time and a failed one leaves a count of 1.
        r.TransactionMembers().Enlist(&member);
        r.TransactionMembers().Enlist(&member);
        refuse.store(c.refused);
        try {
            c.call(r);
        } catch (const Exception&) {
            // An error is right only in a row whose reply is a refusal.
            EXPECT_TRUE(c.refused);
        }
        EXPECT_EQ(member.Finished, c.finished);
        EXPECT_EQ(r.TransactionMembers().Count(), c.left);
        // The member lives only for this round, and after a failed Commit the request still holds
        // its address. It has to be withdrawn before it is destroyed. In the other rows it has
        // already been let go, and withdrawing it again must do no harm.
        r.TransactionMembers().Withdraw(&member);
    }
}

TEST(ServerLockTest, AssigningKeepsTheTargetsLockID) {
    TServerLock source(nullptr);
    source.LockID = "theirs";
    source.Timeout = 60;
    source.Interval = 20;
    source.AutoRepeat = true;
    source.LockName = "door";
    TRequest request;
    // Set before the assignment, so the test can see that LockID is the one field not taken over
    // from the source, while the other four are.
    request.ServerLock().LockID = "mine";
    request.SetServerLock(source);
    const TServerLock& target = request.ServerLock();
    EXPECT_EQ(target.LockID, "mine");
    EXPECT_EQ(target.Timeout, 60);
    EXPECT_EQ(target.Interval, 20);
    EXPECT_TRUE(target.AutoRepeat);
    EXPECT_EQ(target.LockName, "door");
}

// Records on which threads the engine was asked to read a reply itself.
class TBlockingReadEngine : public test::TRecordingEngine {
public:
    // Counts the call before reading, so a read that fails is counted too, then hands over to the
    // base engine's own read.
    TWaitOutcome BlockingReceive() override {
        (IsMainThread() ? onMain : offMain).fetch_add(1);
        return TClientSocketEngine::BlockingReceive();
    }
    // Atomic because requests on different threads may count at the same time.
    std::atomic<int> onMain{0};
    std::atomic<int> offMain{0};
};

// Under doBlockOnRequest only the main thread reads the socket itself; another thread's
// request waits on the wait object while the main loop receives its reply.
TEST_F(ServicesTest, OnlyTheMainThreadReadsTheSocketItself) {
    TBlockingReadEngine blockingEngine;
    // The default options have to include doBlockOnRequest, or the main thread would not read the
    // socket itself either and its count below would not rise.
    TRequest& r = MakeRequest(kDefaultRequestOptions);
    r.SetClientEngine(&blockingEngine);
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    // The login may already have read the socket this way, so the next check compares with this
    // count and not with zero. One answered request must add exactly one read.
    const int loginReads = blockingEngine.onMain.load();
    ASSERT_TRUE(r.CheckLock("door"));
    EXPECT_EQ(blockingEngine.onMain.load(), loginReads + 1);

    constexpr int kRequests = 20;
    std::atomic<int> answered{0};
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < kRequests; ++i)
            if (r.CheckLock("door")) answered.fetch_add(1);
        done.store(true);
    });
    // The main loop must run before the join: it receives the replies the other thread waits for.
    // Joining at once would stop the loop, and those requests would get no answer.
    PumpUntil([&] { return done.load(); }, 30000);
    other.join();
    EXPECT_EQ(answered.load(), kRequests);
    EXPECT_EQ(blockingEngine.offMain.load(), 0);
    // The engine is a local of this test, while the request belongs to the fixture and lives
    // longer. It is disconnected and detached here so that it keeps no pointer to a destroyed
    // engine.
    r.SetConnected(false);
    r.SetClientEngine(nullptr);
}

}  // namespace
}  // namespace ns
