// Counts from a peer cannot make a decoder allocate far beyond what the bytes hold: lists,
// parameter lists and arrays of variants have a ceiling on their number of records.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"
#include "encoding/VariantStream.h"
#include "system/NsErrors.h"
#include "tests/encoding/ListBytes.h"

namespace ns {
namespace {

using test::Bytes;

// Restores the process-wide limits whatever a test sets.
class DecodeLimitsTest : public testing::Test {
protected:
    void TearDown() override {
        SetMaxListEntries(kDefaultMaxListEntries);
        SetMaxArrayElements(kDefaultMaxArrayElements);
    }
};

// Saved bytes of n records of each container, and how to load them.
struct TContainer {
    const char* Name;
    std::function<Bytes(int n)> Save;
    std::function<void(const Bytes&)> Load;
    std::function<void(int limit)> SetLimit;
};

const TContainer kContainers[] = {
    {"MessageList",
     [](int n) {
         TmList list;
         for (int i = 0; i < n; ++i) list.SetInteger("E" + std::to_string(i), i);
         TMemoryStream out;
         list.SaveToStream(out);
         return test::ContentOf(out);
     },
     [](const Bytes& bytes) {
         TmList list;
         auto in = test::StreamOf(bytes);
         list.LoadFromStream(*in);
     },
     [](int limit) { SetMaxListEntries(limit); }},
    {"ParameterList",
     [](int n) {
         TnsParams params;
         for (int i = 0; i < n; ++i) params.AddParam("P" + std::to_string(i), Variant(i));
         TMemoryStream out;
         params.SaveToStream(out);
         return test::ContentOf(out);
     },
     [](const Bytes& bytes) {
         TnsParams params;
         auto in = test::StreamOf(bytes);
         params.LoadFromStream(*in);
     },
     [](int limit) { SetMaxListEntries(limit); }},
    {"ArrayOfVariants",
     [](int n) {
         TMemoryStream out;
         WriteVariant(Variant::Array(varVariant, 0, std::vector<Variant>(n, Variant::Null())), out);
         return test::ContentOf(out);
     },
     [](const Bytes& bytes) {
         auto in = test::StreamOf(bytes);
         ReadVariant(*in);
     },
     [](int limit) { SetMaxArrayElements(limit); }},
};

TEST_F(DecodeLimitsTest, ACountOverTheLimitIsRefusedAndOneAtItIsRead) {
    for (const TContainer& c : kContainers) {
        SCOPED_TRACE(c.Name);
        c.SetLimit(50);
        EXPECT_NO_THROW(c.Load(c.Save(50)));
        try {
            c.Load(c.Save(51));
            ADD_FAILURE() << "51 records read under a limit of 50";
        } catch (const NsException& e) {
            EXPECT_NE(std::string(e.what()).find("(at most 50)"), std::string::npos) << e.what();
        }
    }
}

// The shape of a decompression bomb: a few kilobytes of compressed body that inflate into a
// count of empty entries far above the limit. It is refused by its count, before any record.
TEST_F(DecodeLimitsTest, ACompressedBodyOfCountlessEntriesIsRefusedByItsCount) {
    const int32_t count = kDefaultMaxListEntries + 1;
    const Bytes saved =
        test::Saved(test::Body(count, Bytes(static_cast<size_t>(count) * 13, 0)), true);
    ASSERT_LT(saved.size(), 64u * 1024u);
    TmList list;
    auto in = test::StreamOf(saved);
    try {
        list.LoadFromStream(*in);
        FAIL() << "loaded";
    } catch (const NsException& e) {
        EXPECT_EQ(std::string(e.what()), "Too many entries in a list: " + std::to_string(count) +
                                             " (at most " + std::to_string(kDefaultMaxListEntries) +
                                             ")");
    }
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(DecodeLimitsTest, AnArrayOfEmptyValuesOverTheLimitIsRefusedBeforeItsElements) {
    const int64_t count = kDefaultMaxArrayElements + 1;
    // Low and high bound, then one type code (4 bytes) for every element.
    Bytes bytes = test::Concat({test::Le32(varArray | varVariant), test::Le32(0),
                                test::Le32(static_cast<int32_t>(count - 1)),
                                Bytes(static_cast<size_t>(count) * 4, 0)});
    auto in = test::StreamOf(bytes);
    EXPECT_THROW(ReadVariant(*in), NsException);
}

}  // namespace
}  // namespace ns
