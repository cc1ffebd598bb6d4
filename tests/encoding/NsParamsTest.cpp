// Parameter lists: layouts, lookup, the extended layout kept on the way through, and
// malformed input.
#include "encoding/NsParams.h"

#include <gtest/gtest.h>

#include "system/NsErrors.h"
#include "tests/encoding/ByteHelpers.h"

namespace ns {
namespace {

using test::Bytes;
using test::Concat;
using test::Hex;
using test::Le32;

Bytes Save(TnsParams& params) {
    TMemoryStream s;
    params.SaveToStream(s);
    return test::ContentOf(s);
}

TEST(ParamsLayout, ExactBytes) {
    TnsParams empty;
    EXPECT_EQ(test::ToHex(Save(empty)), "00 00 00 00");

    TnsParams params;
    params.AddParam("USER", Variant("x"));
    // Without a marker the count comes first. Each text has its length in front as a four-byte
    // little-endian number: 4 before "USER" and 1 before "x".
    EXPECT_EQ(test::ToHex(Save(params)),
              "01 00 00 00 00 04 00 00 00 55 53 45 52 00 00 00 00 01 00 01 00 00 01 00 00 00 78");
}

TEST(ParamsLayout, ExtendedLayoutIsKeptOnTheWayThrough) {
    Bytes extended = Concat({Le32(-1), Le32(2),
                             Hex("07 01 00 00 00 41 10 00 00 00 02 05 03 00 00 00 09 00 00 00"),
                             Hex("00 01 00 00 00 42 00 00 00 00 01 00 01 00 00 00")});
    auto s = test::StreamOf(extended);
    TnsParams params;
    // The leading -1 marks the extended layout and the real count, 2, follows it. The first record
    // then supplies, in stream order, DataType 7, name "A", Size 16, ParamType 2, ExtraFlag 5 and
    // the value 9.
    params.LoadFromStream(*s);
    EXPECT_TRUE(params.Extended);
    ASSERT_EQ(params.Count(), 2);
    TnsParam& a = params.Items(0);
    EXPECT_EQ(a.DataType, 7);
    EXPECT_EQ(a.Name, "A");
    EXPECT_EQ(a.Size, 16u);
    EXPECT_EQ(a.ParamType, 2);
    EXPECT_EQ(a.ExtraFlag, 5);
    EXPECT_EQ(a.Value, Variant(9));
    // Each loaded parameter points back to the list that holds it.
    EXPECT_EQ(a.Owner, &params);
    EXPECT_TRUE(params.Items(1).Value.IsNull());
    // Saving has to reproduce the input byte for byte, so a load that dropped Extended or
    // ExtraFlag would show up here.
    EXPECT_EQ(test::ToHex(Save(params)), test::ToHex(extended));

    // Clear also forgets the layout, so a reused list does not go on saving in the extended form.
    params.Clear();
    EXPECT_FALSE(params.Extended);
}

TEST(ParamsLayout, AnyNegativeFirstWordMarksTheExtendedLayout) {
    auto s = test::StreamOf(Concat({Le32(-7), Le32(0)}));
    TnsParams params;
    params.LoadFromStream(*s);
    EXPECT_TRUE(params.Extended);
    // Only the fact that the word was negative is remembered: -7 comes in and the marker is
    // written back as -1.
    EXPECT_EQ(test::ToHex(Save(params)), "FF FF FF FF 00 00 00 00");
}

TEST(ParamsLookup, FirstMatchIgnoringCase) {
    TnsParams params;
    params.AddParam("User", Variant("first"));
    // AddParam appends even when the name exists in another case, so both stay and lookups return
    // the earlier one.
    params.AddParam("USER", Variant("second"));
    TnsParam& created = params.CreateParam("T", Variant(1), 4);
    EXPECT_EQ(created.ParamType, 4);
    EXPECT_EQ(created.DataType, 0);
    EXPECT_EQ(params.Count(), 3);
    // Comparing addresses shows that FindParam returns the stored parameter itself, so changes
    // made through the pointer reach the list.
    EXPECT_EQ(params.FindParam("user"), &params.Items(0));
    EXPECT_EQ(params.ParamValue("uSeR", Variant()).AsString(), "first");
    EXPECT_EQ(params.FindParam("nobody"), nullptr);
    EXPECT_EQ(params.ParamValue("nobody", Variant(5)), Variant(5));
    EXPECT_THROW(params.Items(3), EListError);
    EXPECT_THROW(params.Items(-1), EListError);
}

TEST(ParamsInLists, SaveToListStoresAStreamEntryAndLoadFromListReadsIt) {
    TnsParams params;
    params.AddParam("USER", Variant("x"));
    params.AddParam("N", Variant(int64_t{1} << 40));
    TmList list;
    list.SetString("PARAMS", "old");
    // The parameters are written out at once and replace the old "PARAMS" string, which keeps
    // Count at 1. Later changes to params therefore do not affect the entry.
    params.SaveToList("PARAMS", list);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0).Kind, rkStream);
    params.AddParam("LATER", Variant(1));  // does not reach the message

    TMemoryStream saved;
    list.SaveToStream(saved);
    saved.SetPosition(0);
    TmList received;
    ASSERT_TRUE(received.LoadFromStream(saved));
    TnsParams back;
    // Loading replaces the current content, so this parameter has to be gone and Count has to be
    // 2, not 3.
    back.AddParam("STALE", Variant(1));
    back.LoadFromList("params", received);
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.ParamValue("USER", Variant()).AsString(), "x");
    EXPECT_EQ(back.ParamValue("N", Variant()).AsInt64(), int64_t{1} << 40);
}

TEST(ParamsInLists, MissingOrWrongEntries) {
    TmList list;
    list.SetInteger("I", 1);
    TnsParams params;
    params.AddParam("X", Variant(1));
    // A missing entry is not an error, but the list is still emptied: the result is no parameters,
    // not the previous ones.
    params.LoadFromList("NONE", list);
    EXPECT_EQ(params.Count(), 0);
    params.AddParam("X", Variant(1));
    // The entry is an integer, so reading it as a stream fails. The list is emptied before that,
    // and "X" is gone even though the call throws.
    EXPECT_THROW(params.LoadFromList("I", list), Exception);
    EXPECT_EQ(params.Count(), 0);
}

TEST(ParamsMalformed, FailuresKeepWhatWasReadAndNeverReadPastTheData) {
    // streamError separates data that ends too early, reported as EStreamError, from content that
    // is present but refused, reported as NsException. keptCount is the number of parameters left
    // after the failure.
    struct Case {
        const char* name;
        Bytes bytes;
        bool streamError;
        int keptCount;
    } cases[] = {
        {"NegativeRealCount", Concat({Le32(-1), Le32(-5)}), false, 0},
        {"CountBeyondData",
         Concat({Le32(1000000), Hex("00 01 00 00 00 41 00 00 00 00 01 01 00 00 00 00")}), true, 2},
        {"NameLengthNegative", Concat({Le32(1), Hex("00 FF FF FF FF")}), false, 1},
        {"NameLongerThanData", Concat({Le32(1), Hex("00 FF FF FF 7F 41")}), true, 1},
        {"ValueTruncated",
         Concat({Le32(1), Hex("00 01 00 00 00 41 00 00 00 00 01 03 00 00 00 01")}), true, 1},
        {"ValueRefused", Concat({Le32(1), Hex("00 01 00 00 00 41 00 00 00 00 01 09 00 00 00")}),
         false, 1},
        {"MarkerWithoutCount", Le32(-1), true, 0},
    };
    // A parameter joins the list before its fields are read, so the failing one is counted too. In
    // CountBeyondData the first record is complete and the second breaks off after one byte, which
    // leaves 2 of the claimed 1000000.
    for (const Case& c : cases) {
        auto s = test::StreamOf(c.bytes);
        TnsParams params;
        if (c.streamError)
            EXPECT_THROW(params.LoadFromStream(*s), EStreamError) << c.name;
        else
            EXPECT_THROW(params.LoadFromStream(*s), NsException) << c.name;
        EXPECT_EQ(params.Count(), c.keptCount) << c.name;
        if (params.Count() > 0) {
            // The last parameter is the one whose reading failed, so its value was never filled
            // in.
            EXPECT_TRUE(params.Items(params.Count() - 1).Value.IsNull()) << c.name;
        }
    }
}

}  // namespace
}  // namespace ns
