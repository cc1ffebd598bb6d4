// NewMessageList / ReleaseMessageList / ReleaseStream, as built (pools off) and with the
// pool behaviour that the build switches select.
#include "encoding/StreamPool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "encoding/ListPools.h"
#include "tests/encoding/TrackedStreams.h"

namespace ns {
namespace {

TEST(PoolsAsBuilt, SwitchesAreOff) {
    EXPECT_FALSE(UseListPool);
    EXPECT_FALSE(UseStreamPool);
}

// TrackedMemoryStream stores -1 when it is built and its size when it is destroyed, so the
// recorded value shows both that the stream was freed and what it held then. Without keep the four
// bytes are dropped first and 0 is recorded; with keep it is freed still holding them and 4 is
// recorded.
TEST(PoolsAsBuilt, ReleaseStreamEmptiesUnlessKeptThenFrees) {
    ReleaseStream(nullptr, false);  // nothing happens
    for (bool keep : {false, true}) {
        int64_t sizeAtDeath = 0;
        auto s = std::make_unique<test::TrackedMemoryStream>(&sizeAtDeath);
        s->WriteBuffer("abcd", 4);
        ReleaseStream(std::move(s), keep);
        EXPECT_EQ(sizeAtDeath, keep ? 4 : 0);
    }
}

TEST(PoolsAsBuilt, ReleaseMessageListEndsWithNone) {
    std::unique_ptr<TmList> none;
    ReleaseMessageList(none);
    EXPECT_EQ(none, nullptr);
    TListStreamHooks hooks;
    hooks.OnReceiveStream = [](std::unique_ptr<TMemoryStream>&, bool, bool&) {};
    auto list = NewMessageList(&hooks);
    EXPECT_TRUE(static_cast<bool>(list->OnReceiveStream));
    ReleaseMessageList(list);
    EXPECT_EQ(list, nullptr);
}

TEST(ListPoolSwitchedOn, ReleasedListComesBackEmptyWithTheNewHooks) {
    TListStreamHooks hooks;
    hooks.OnSendStream = [](std::unique_ptr<TMemoryStream>&, bool, bool&) {};
    auto list = detail::NewMessageList<true>(&hooks);
    list->SetInteger("A", 1);
    list->Compress = true;
    // The address is kept only to compare identity, since releasing takes the ownership away from
    // list.
    TmList* raw = list.get();
    detail::ReleaseMessageList<true>(list);
    EXPECT_EQ(list, nullptr);

    auto again = detail::NewMessageList<true>(nullptr);
    EXPECT_EQ(again.get(), raw);
    // Reuse drops the items, the id counter and the hooks but leaves Compress as it was, so a
    // caller that depends on Compress has to set it after acquiring a list.
    EXPECT_EQ(again->Count(), 0);
    EXPECT_EQ(again->NextId, 0);
    EXPECT_TRUE(again->Compress) << "kept from its last use";
    EXPECT_FALSE(static_cast<bool>(again->OnSendStream));
    detail::ReleaseMessageList<true>(again);

    auto withHooks = detail::NewMessageList<true>(&hooks);
    EXPECT_EQ(withHooks.get(), raw);
    EXPECT_TRUE(static_cast<bool>(withHooks->OnSendStream));
    detail::ReleaseMessageList<true>(withHooks);
}

TEST(ListPoolSwitchedOn, ManyThreadsAcquireAndRelease) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                auto list = detail::NewMessageList<true>(nullptr);
                list->SetInteger("I", i);
                detail::ReleaseMessageList<true>(list);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread holds one list at a time, so four threads need at most four lists at once. The
    // fifth allowed here is the one the test above may have left in the shared pool.
    EXPECT_LE(ListPool().Count(), 5u);
}

TEST(StreamPoolSwitchedOn, CollectsReleasedStreams) {
    // The pool is shared by the whole process, so the test checks growth against this starting
    // count and not an absolute number.
    size_t before = StreamPool().Count();
    int64_t sizeAtDeath = 0;
    auto s = std::make_unique<test::TrackedMemoryStream>(&sizeAtDeath);
    s->WriteBuffer("ab", 2);
    TMemoryStream* raw = s.get();
    detail::ReleaseStream<true>(std::move(s), true);
    EXPECT_EQ(StreamPool().Count(), before + 1);
    EXPECT_EQ(sizeAtDeath, -1) << "pooled, not freed";
    EXPECT_EQ(raw->GetSize(), 2) << "kept with its contents";
    detail::ReleaseStream<true>(nullptr, false);
    EXPECT_EQ(StreamPool().Count(), before + 1);
}

}  // namespace
}  // namespace ns
