// Entry operations of the message list.
#include "encoding/MessageList.h"

#include <gtest/gtest.h>

#include <cstring>

#include "system/NsErrors.h"
#include "tests/encoding/ByteHelpers.h"
#include "tests/encoding/TrackedStreams.h"

namespace ns {
namespace {

using test::Bytes;
using test::Hex;

// A received-style entry with exactly the given bytes (no slack for over-reads).
std::unique_ptr<TRefInfo> RawEntry(const std::string& name, uint8_t kind, const Bytes& bytes) {
    auto e = std::make_unique<TRefInfo>();
    e->Name = name;
    e->Kind = kind;
    // Size is taken straight from the given bytes, so tests can build entries too short or too
    // long for their kind, which the setters would not produce.
    e->Size = static_cast<int32_t>(bytes.size());
    // An empty payload allocates nothing, so Size 0 is what tells a getter that there is no byte
    // to read.
    if (!bytes.empty()) {
        e->Data = std::make_unique<uint8_t[]>(bytes.size());
        std::memcpy(e->Data.get(), bytes.data(), bytes.size());
    }
    return e;
}

// Passes only when f throws an Exception that is not an NsException and carries exactly this text.
// Handlers are tried in order, so the NsException one has to stand first to tell the two apart.
template <typename F>
void ExpectIncompatible(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const NsException&) {
        ADD_FAILURE() << "must be the general error class";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Incompatible data type");
    }
}

TEST(MessageListSetters, ReplaceRemovesTheOldEntryAndAppendsWithTheNextId) {
    TmList list;
    list.SetString("A", "a");
    list.SetString("ID", "text");
    list.SetInteger("B", 2);
    // Matches "ID" despite the different case and kind. The ids run A=0, ID=1, B=2; the
    // replacement takes 3 instead of reusing 1, and "B" moves up to index 1.
    list.SetInteger("id", 5);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Items(0).Name, "A");
    EXPECT_EQ(list.Items(1).Name, "B");
    const TRefInfo& last = list.Items(2);
    EXPECT_EQ(last.Name, "id");
    EXPECT_EQ(last.Kind, rkInteger);
    EXPECT_EQ(last.Id, 3);
    EXPECT_EQ(list.NextId, 4);
    EXPECT_EQ(list.GetInteger("ID"), 5);
}

TEST(MessageListSetters, EachKindStoresItsValue) {
    TmList list;
    list.SetString("S", "hello");
    list.SetInteger("I", -2);
    list.SetBoolean("B", true);
    list.SetVariant("V", Variant(1));
    // Size counts the characters alone: "hello" gives 5, with no terminator or length prefix.
    EXPECT_EQ(list.Items(0).Size, 5);
    EXPECT_EQ(list.Items(1).Size, 4);
    // Integers are stored low byte first in two's complement, so -2 (0xFFFFFFFE) starts with FE.
    EXPECT_EQ(test::ToHex(Bytes(list.Items(1).Data.get(), list.Items(1).Data.get() + 4)),
              "FE FF FF FF");
    EXPECT_EQ(list.Items(2).Size, 1);
    EXPECT_EQ(list.Items(2).Data[0], 1);
    EXPECT_EQ(list.Items(3).Kind, rkVariant);
    // A variant entry holds its type word first and the value after it, both little-endian: 3 for
    // an integer, then 1.
    EXPECT_EQ(test::ToHex(Bytes(list.Items(3).Data.get(), list.Items(3).Data.get() + 8)),
              "03 00 00 00 01 00 00 00");
    EXPECT_EQ(list.GetString("s"), "hello");
    EXPECT_EQ(list.GetInteger("i"), -2);
    EXPECT_TRUE(list.GetBoolean("b"));
    EXPECT_EQ(list.GetVariant("v"), Variant(1));
}

// A 64-bit value keeps all eight bytes through the byte form, replacing an entry of another
// kind under the same name.
TEST(MessageListSetters, Int64TravelsWholeThroughTheByteForm) {
    // The values sit on the 32-bit and 64-bit limits. Were only four bytes kept, INT32_MAX + 1
    // would come back as INT32_MIN and 1 << 40 as 0.
    const int64_t values[] = {
        0,         -1,       INT32_MAX, int64_t{INT32_MAX} + 1, INT32_MIN, int64_t{1} << 40,
        INT64_MAX, INT64_MIN};
    for (const int64_t value : values) {
        TmList sent;
        sent.SetInteger("DATA", 7);
        sent.SetInt64("DATA", value);
        ASSERT_EQ(sent.Count(), 1);
        EXPECT_EQ(sent.Items(0).Kind, rkInt64);
        EXPECT_EQ(sent.Items(0).Size, 8);
        TMemoryStream bytes;
        sent.SaveToStream(bytes);
        // Saving moved the position past the written bytes, so loading needs the rewind to find
        // them.
        bytes.SetPosition(0);
        TmList received;
        ASSERT_TRUE(received.LoadFromStream(bytes));
        EXPECT_EQ(received.GetInt64("DATA"), value);
    }
}

TEST(MessageListSetters, FailedVariantEncodingLeavesTheListUnchanged) {
    TmList list;
    list.SetInteger("V", 1);
    // The value has to be encoded before the old entry is removed or an id is taken. In the other
    // order the throw would lose "V" or push NextId to 2.
    EXPECT_THROW(list.SetVariant("V", Variant::Opaque(varUnknown)), NsException);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetInteger("V"), 1);
    EXPECT_EQ(list.NextId, 1);
}

TEST(MessageListStreams, AbsentStreamDoesNothing) {
    TmList list;
    list.SetString("X", "keep");
    // A null stream is no request to remove or replace: the string entry survives and no id is
    // used up, so NextId stays at the 1 that SetString left.
    list.SetStream("X", nullptr);
    list.SetStream("X", std::unique_ptr<TStream>());
    EXPECT_EQ(list.GetString("X"), "keep");
    EXPECT_EQ(list.NextId, 1);
}

TEST(MessageListStreams, CopyTakesAllBytesWhateverThePosition) {
    TmList list;
    auto s = test::StreamOf(Hex("01 02 03 04"));
    s->SetPosition(2);
    // Passing a reference copies the content into an rkBytes entry. The copy covers the two bytes
    // before the position as well, and the source is left at its end, 4, not back at 2.
    list.SetStream("X", *s);
    EXPECT_EQ(s->Position(), 4);
    EXPECT_EQ(list.Items(0).Kind, rkBytes);
    TMemoryStream out;
    list.GetStream("X", out);
    EXPECT_EQ(test::ToHex(test::ContentOf(out)), "01 02 03 04");
}

TEST(MessageListStreams, GetStreamAppendsAtTheCallersPositionWithoutRewinding) {
    TmList list;
    auto owned = test::StreamOf(Hex("0A 0B"));
    // With the position at the end, a getter that copied from the current position onwards would
    // deliver nothing.
    owned->Seek(0, SeekOrigin::End);
    // Handing over ownership stores the stream itself, which makes the entry rkStream where a
    // copied one is rkBytes.
    list.SetStream("S", std::move(owned));
    EXPECT_EQ(list.Items(0).Kind, rkStream);
    EXPECT_EQ(list.Items(0).Size, 2);
    TMemoryStream out;
    // One byte is already there, so the two stored bytes land at offsets 1 and 2 and the position
    // ends at 3.
    out.WriteBuffer("\x01", 1);
    list.GetStream("S", out);
    EXPECT_EQ(out.Position(), 3);
    EXPECT_EQ(test::ToHex(test::ContentOf(out)), "01 0A 0B");
}

TEST(MessageListStreams, MissingNameLeavesTheCallersStreamAsItWas) {
    TmList list;
    auto out = test::StreamOf(Hex("01 02 03"));
    // A position between the two ends makes a rewind, a truncation or a seek to the end visible.
    out->SetPosition(1);
    list.GetStream("none", *out);
    EXPECT_EQ(out->GetSize(), 3);
    EXPECT_EQ(out->Position(), 1);
}

TEST(MessageListGetters, MissingNamesGiveTheDefault) {
    TmList list;
    // An absent name is not an error: the caller's default comes back, and GetVariant without a
    // default gives Null.
    EXPECT_EQ(list.GetInteger("x", 7), 7);
    EXPECT_EQ(list.GetString("x", "d"), "d");
    EXPECT_TRUE(list.GetBoolean("x", true));
    EXPECT_EQ(list.GetInt64("x", -9), -9);
    EXPECT_TRUE(list.GetVariant("x").IsNull());
    EXPECT_EQ(list.GetVariant("x", Variant(3)), Variant(3));
}

TEST(MessageListGetters, KindMismatchRaisesIncompatibleDataType) {
    TmList list;
    list.SetString("S", "x");
    list.SetStream("T", std::make_unique<TMemoryStream>());
    list.SetVariant("V", Variant(1));
    // No setter used here produces kind 20, so the entry goes in through AddEntry, which takes the
    // record as it is.
    list.AddEntry(RawEntry("K", 20, Hex("01")));
    ExpectIncompatible([&] { list.GetInteger("S"); });
    ExpectIncompatible([&] { list.GetBoolean("S"); });
    ExpectIncompatible([&] { list.GetInt64("S"); });
    ExpectIncompatible([&] { list.GetString("V"); });
    ExpectIncompatible([&] { list.GetVariant("T"); });
    TMemoryStream out;
    ExpectIncompatible([&] { list.GetStream("V", out); });
    // Kind 20 is refused although the accepted set names it, so membership in the set is not
    // enough for kinds above 15.
    ExpectIncompatible([&] { TmList::CheckKinds(list.Items(3), {20}); });  // above 15
}

TEST(MessageListGetters, BytesEntryAsVariant) {
    TmList list;
    list.AddEntry(RawEntry("E", rkBytes, {}));
    list.AddEntry(RawEntry("B", rkBytes, Hex("07 08 09")));
    // The default is for missing names only. This entry exists but is empty, so the result is Null
    // and not Variant(1).
    EXPECT_TRUE(list.GetVariant("E", Variant(1)).IsNull());
    Variant v = list.GetVariant("B");
    // The bytes become a zero-based byte array whose high bound is the size less one: three bytes
    // give bounds 0 to 2.
    EXPECT_EQ(v.VType(), varArray | varByte);
    EXPECT_EQ(v.LowBound(), 0);
    EXPECT_EQ(v.HighBound(), 2);
    EXPECT_EQ(v.Bytes(), Hex("07 08 09"));
}

// rkInt64 entries: all eight bytes when present; the older four-byte reading only for
// entries of 4..7 bytes; shorter entries read as 0 and are never read past their end.
TEST(MessageListGetters, Int64EntriesOfEverySize) {
    // Four bytes FF are read as a signed 32-bit value and widened to -1, while the eight bytes FF
    // FF FF FF 00 00 00 00 give 4294967295. Seven bytes still take the four-byte reading and
    // ignore the last three; ten bytes use the first eight.
    struct Case {
        Bytes bytes;
        int64_t expected;
    } cases[] = {
        {Hex("00 00 00 00 01 00 00 00"), int64_t{1} << 32},
        {Hex("FF FF FF FF 00 00 00 00"), 0xFFFFFFFFLL},
        {Hex("FF FF FF FF FF FF FF FF"), -1},
        {Hex("FE FF FF FF FF FF FF 7F"), INT64_MAX - 1},
        {Hex("01 02 03 04 05 06 07 08 09 0A"), 0x0807060504030201LL},
        {Hex("FF FF FF FF"), -1},
        {Hex("FF FF FF FF 12 34 56"), -1},
        {Hex("05 00 00 00 99"), 5},
        {Hex("01 02 03"), 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        TmList list;
        list.AddEntry(RawEntry("N", rkInt64, c.bytes));
        // The default 77 is expected in no row: an entry that exists but is too short yields 0, so
        // callers cannot tell it from a stored zero.
        EXPECT_EQ(list.GetInt64("N", 77), c.expected) << test::ToHex(c.bytes);
        EXPECT_EQ(list.GetInt64At(0), c.expected);
    }
}

TEST(MessageListGetters, ShortIntegerAndBooleanEntriesReadAsZero) {
    TmList list;
    // Two bytes cannot fill a four-byte integer, so the result is 0, neither the partial 5 nor the
    // default 9.
    list.AddEntry(RawEntry("I", rkInteger, Hex("05 00")));
    // Bytes beyond the fourth are ignored, so the trailing FF does not change the 5.
    list.AddEntry(RawEntry("J", rkInteger, Hex("05 00 00 00 FF")));
    list.AddEntry(RawEntry("B", rkBoolean, {}));
    // Any nonzero byte counts as true; 2 is used to rule out a comparison with 1.
    list.AddEntry(RawEntry("C", rkBoolean, Hex("02")));
    EXPECT_EQ(list.GetInteger("I", 9), 0);
    EXPECT_EQ(list.GetInteger("J"), 5);
    EXPECT_FALSE(list.GetBoolean("B", true));
    EXPECT_TRUE(list.GetBoolean("C"));
}

TEST(MessageListFind, AsciiLettersOnlyIgnoreCase) {
    TmList list;
    // Unlike the setters, AddEntry does not replace an entry of the same name, which is how a list
    // comes to hold duplicates.
    list.AddEntry(RawEntry("Name", rkBytes, {}));
    list.AddEntry(RawEntry("NAME", rkBytes, {}));
    list.AddEntry(RawEntry("\xC3\x84x", rkBytes, {}));  // "Äx" in UTF-8
    EXPECT_TRUE(list.Find("nAmE"));
    EXPECT_EQ(list.FoundIndex(), 0);  // duplicates: the first
    // The ASCII letter x matches X, while the two bytes before it have to be equal as they stand.
    EXPECT_TRUE(list.Find("\xC3\x84X"));
    EXPECT_EQ(list.FoundIndex(), 2);
    EXPECT_FALSE(list.Find("\xC3\xA4x"));  // "äx": not an ASCII letter
    // A failed search resets the index, so the 2 from the previous hit cannot be mistaken for a
    // result.
    EXPECT_EQ(list.FoundIndex(), -1);
    EXPECT_FALSE(list.Find("Nam"));
    // The view is five bytes long and includes the zero byte. Names are compared over their full
    // length, so it must not match "Name".
    EXPECT_FALSE(list.Find(std::string_view("Name\0", 5)));
}

TEST(MessageListIndex, OutsideTheListRaisesListError) {
    TmList list;
    list.SetInteger("A", 1);
    // With one entry only index 0 is valid; 1 is the first position past the end.
    for (int bad : {-1, 1, 5}) {
        try {
            list.Items(bad);
            ADD_FAILURE();
        } catch (const EListError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "List index out of bounds (" + std::to_string(bad) + ")");
        }
    }
    EXPECT_THROW(list.Delete(1), EListError);
    EXPECT_THROW(list.GetIntegerAt(2), EListError);
    // The index is checked before the kind, so a bad index raises the list error and not the kind
    // mismatch.
    EXPECT_THROW(list.CheckKind(-1, rkInteger), EListError);
}

TEST(MessageListMaintenance, ClearResetsIdsClearEntriesKeepsThem) {
    TmList list;
    list.SetInteger("A", 1);
    list.SetInteger("B", 2);
    list.ClearEntries();
    EXPECT_EQ(list.Count(), 0);
    // ClearEntries left NextId at 2, so "C" gets id 2 although it sits at index 0. After Clear the
    // numbering starts again from 0.
    list.SetInteger("C", 3);
    EXPECT_EQ(list.Items(0).Id, 2);
    list.Clear();
    list.SetInteger("D", 4);
    EXPECT_EQ(list.Items(0).Id, 0);
}

TEST(MessageListMaintenance, MoveToEmptiesTheTargetFirstAndKeepsRecords) {
    int64_t freedSize = 0;
    TmList target;
    target.SetInteger("OLD", 1);
    auto tracked = std::make_unique<test::TrackedMemoryStream>(&freedSize);
    tracked->WriteBuffer("abc", 3);
    target.SetStream("OLDSTREAM", std::move(tracked));
    // A value far from zero shows whether MoveTo resets the target's counter or leaves it alone.
    target.NextId = 40;

    TmList source;
    source.Compress = true;
    source.SetString("A", "a");
    source.SetInteger("B", 2);
    // The records move with their ids, so "B" still has id 1. The settings do not travel: the
    // source keeps its NextId of 2, the target's goes from 40 to 0, and Compress stays false
    // there.
    source.MoveTo(target);

    EXPECT_EQ(freedSize, 0) << "the target's stream was released, emptied first";
    EXPECT_EQ(source.Count(), 0);
    EXPECT_EQ(source.NextId, 2);
    EXPECT_EQ(target.NextId, 0);
    EXPECT_FALSE(target.Compress);
    ASSERT_EQ(target.Count(), 2);
    EXPECT_EQ(target.Items(0).Name, "A");
    EXPECT_EQ(target.Items(1).Id, 1);
    EXPECT_EQ(target.GetInteger("B"), 2);

    // The target is emptied before anything is moved, so a self-move has to be caught ahead of
    // that step or both entries would be destroyed.
    target.MoveTo(target);  // onto itself: nothing is lost
    EXPECT_EQ(target.Count(), 2);
}

TEST(MessageListMaintenance, DeletingStreamEntriesReleasesOrDestroysTheStream) {
    int64_t memSize = 0;
    bool otherDestroyed = false;
    TmList list;
    auto mem = std::make_unique<test::TrackedMemoryStream>(&memSize);
    mem->WriteBuffer("xyz", 3);
    list.SetStream("M", std::move(mem));
    list.SetStream("O", std::make_unique<test::TrackedOtherStream>(&otherDestroyed, 4));
    // The name is matched without regard to case. Removing "M" shifts "O" down to index 0, which
    // is why the next deletion uses 0.
    list.Remove("m");
    EXPECT_EQ(memSize, 0) << "memory streams are emptied by ReleaseStream before freeing";
    EXPECT_FALSE(otherDestroyed);
    list.Delete(0);
    EXPECT_TRUE(otherDestroyed);
}

TEST(MessageListMaintenance, HandingTheOwnStreamBackInKeepsIt) {
    TmList list;
    list.SetStream("S", test::StreamOf(Hex("01 02")));
    TStream* own = list.Items(0).Stream.get();
    // The list already owns this pointer, so SetStream has to recognise it and spare the stream
    // while replacing the entry. Otherwise the new entry would refer to a destroyed object.
    list.SetStream("S", std::unique_ptr<TStream>(own));
    list.SetStream("S", *own);  // copied before the entry that owns it goes
    // The entry now holds a byte copy and the stream behind own went with the replaced entry, so
    // own must not be used from here on.
    TMemoryStream out;
    list.GetStream("S", out);
    EXPECT_EQ(test::ToHex(test::ContentOf(out)), "01 02");
}

TEST(MessageListHooks, CopiedFromTheOwnerOrCleared) {
    int sends = 0;
    TListStreamHooks owner;
    owner.OnSendStream = [&](std::unique_ptr<TMemoryStream>&, bool, bool&) { ++sends; };
    // The constructor copies the owner's hooks one for one; OnReceiveStream stays empty because
    // the owner has none set.
    TmList list(&owner);
    EXPECT_TRUE(static_cast<bool>(list.OnSendStream));
    EXPECT_FALSE(static_cast<bool>(list.OnReceiveStream));
    // A null owner clears the hooks already held instead of leaving them in place.
    list.CopyStreamHooks(nullptr);
    EXPECT_FALSE(static_cast<bool>(list.OnSendStream));
    TmList plain;
    EXPECT_FALSE(plain.Compress);
    EXPECT_EQ(plain.MinCompressSize, 20480u);
    EXPECT_EQ(plain.NextId, 0);
}

}  // namespace
}  // namespace ns
