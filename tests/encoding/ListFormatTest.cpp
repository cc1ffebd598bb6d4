// The byte form of message lists: exact layouts, compression rule, hooks, file tails and
// malformed input.
#include "encoding/ListFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "encoding/MessageList.h"
#include "system/NsErrors.h"
#include "tests/encoding/ListBytes.h"
#include "tests/encoding/TrackedStreams.h"
#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

using test::Body;
using test::Bytes;
using test::Concat;
using test::Entry;
using test::Hex;
using test::Le32;
using test::Saved;
using test::SizedPayload;

Bytes FirstBytes(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

// Also checks that saving leaves the stream at the end of what was written.
Bytes Save(TmList& list) {
    TMemoryStream s;
    list.SaveToStream(s);
    EXPECT_EQ(s.Position(), s.GetSize());
    return test::ContentOf(s);
}

// ASSERT_TRUE returns from this helper only, so a calling test goes on after a failed load.
void Load(TmList& list, const Bytes& bytes) {
    auto s = test::StreamOf(bytes);
    ASSERT_TRUE(list.LoadFromStream(*s));
}

// The header takes 28 bytes: zero word 4, signature 4, two flags, 14 zeros and the stored size 4.
// That size is 1C, or 28, for a body of 24 zeros and a zero count, which makes 56 in all.
TEST(ListFormat, EmptyListIs56Bytes) {
    TmList list;
    EXPECT_EQ(test::ToHex(Save(list)),
              test::ToHex(Concat({Hex("00 00 00 00 D6 9E FF 00 00 00"), Bytes(14, 0),
                                  Hex("1C 00 00 00"), Bytes(24, 0), Hex("00 00 00 00")})));
}

// The body is 24 zeros, count 4, id 4, name length 4, "ID" 2, kind 1, data size 4 and value 4, so
// 47 bytes. WriteListBody alone must give the same bytes that a full save puts after the header.
TEST(ListFormat, IntegerEntryBodyLayout) {
    TmList list;
    list.SetInteger("ID", 5);
    Bytes body = Concat({Bytes(24, 0), Hex("01 00 00 00 00 00 00 00 02 00 00 00 49 44 02 04 00 00 "
                                           "00 05 00 00 00")});
    ASSERT_EQ(body.size(), 47u);
    EXPECT_EQ(test::ToHex(Save(list)), test::ToHex(Saved(body)));
    TMemoryStream only;
    WriteListBody(only, list);
    EXPECT_EQ(test::ToHex(test::ContentOf(only)), test::ToHex(body));
}

// The list starts at offset 2, so neither saving nor loading may assume that a list begins at the
// start of its stream. Reading "b" back also shows that names are matched without regard to case.
TEST(ListFormat, SavesAtTheTargetsPositionAndAppends) {
    TmList list;
    list.SetBoolean("B", true);
    auto target = test::StreamOf(Hex("AA BB"));
    target->Seek(0, SeekOrigin::End);
    list.SaveToStream(*target);
    Bytes all = test::ContentOf(*target);
    EXPECT_EQ(test::ToHex(Bytes(all.begin(), all.begin() + 2)), "AA BB");
    target->SetPosition(2);
    TmList back;
    ASSERT_TRUE(back.LoadFromStream(*target));
    EXPECT_TRUE(back.GetBoolean("b"));
    EXPECT_EQ(target->Position(), target->GetSize());
}

TEST(ListFormat, EveryKindRoundTripsWithIdsNamesAndDuplicates) {
    TmList list;
    list.SetBoolean("BOOL", true);
    list.SetInteger("INT", -7);
    list.SetString("STR", "text");
    list.SetVariant("VAR", Variant::Array(varVariant, 0, {Variant("a"), Variant(2.5)}));
    auto bytes = test::StreamOf(Hex("01 02 03"));
    list.SetStream("COPY", *bytes);
    auto owned = test::StreamOf(Hex("0A 0B 0C 0D"));
    owned->Seek(0, SeekOrigin::End);  // saved whole whatever its position
    // Here the list takes ownership of the stream, whereas the call for "COPY" is given a
    // reference.
    list.SetStream("OWNED", std::move(owned));
    auto custom = std::make_unique<TRefInfo>();
    custom->Name = "int";  // duplicate name, other case
    custom->Id = 99;
    // Kind 42 has no setter here, so the entry is built by hand; its size and its two zero bytes
    // must come through unchanged.
    custom->Kind = 42;
    custom->Size = 2;
    custom->Data = std::make_unique<uint8_t[]>(2);
    list.AddEntry(std::move(custom));

    Bytes saved = Save(list);
    TmList back;
    Load(back, saved);
    ASSERT_EQ(back.Count(), 7);
    // Loading keeps the saved ids, up to 99 here, but does not advance NextId.
    EXPECT_EQ(back.NextId, 0);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(back.Items(i).Name, list.Items(i).Name);
        EXPECT_EQ(back.Items(i).Id, list.Items(i).Id);
    }
    EXPECT_TRUE(back.GetBoolean("BOOL"));
    EXPECT_EQ(back.GetInteger("int"), -7);  // the first of the duplicates
    EXPECT_EQ(back.GetString("STR"), "text");
    EXPECT_EQ(back.GetVariant("VAR"), Variant::Array(varVariant, 0, {Variant("a"), Variant(2.5)}));
    EXPECT_EQ(back.Items(5).Kind, rkBytes) << "a stream entry travels as bytes";
    TMemoryStream out;
    back.GetStream("OWNED", out);
    EXPECT_EQ(test::ToHex(test::ContentOf(out)), "0A 0B 0C 0D");
    EXPECT_EQ(back.Items(6).Kind, 42);
    EXPECT_EQ(back.Items(6).Size, 2);
    // The stream entry is now a bytes entry, yet the second save matches the first, so both forms
    // are written alike.
    EXPECT_EQ(test::ToHex(Save(back)), test::ToHex(saved)) << "saved again unchanged";
}

// A pointer's payload is four bare bytes with no size before them, and Size is -1 to show it. Low
// byte first, 78 56 34 12 reads as 0x12345678.
TEST(ListFormat, PointerEntryIsCarriedUnchanged) {
    Bytes saved = Saved(Body(1, Entry(3, "P", rkPointer, Hex("78 56 34 12"))));
    TmList list;
    Load(list, saved);
    EXPECT_EQ(list.Items(0).Size, -1);
    EXPECT_EQ(list.Items(0).PointerValue, 0x12345678u);
    EXPECT_EQ(test::ToHex(Save(list)), test::ToHex(saved));
}

// A peer may send the stream kind, but the loaded entry holds plain bytes and no stream object.
TEST(ListFormat, ReceivedStreamKindIsBytes) {
    TmList list;
    Load(list, Saved(Body(1, Entry(0, "S", rkStream, SizedPayload(Hex("01 02"))))));
    EXPECT_EQ(list.Items(0).Kind, rkBytes);
    EXPECT_EQ(list.Items(0).Stream, nullptr);
    EXPECT_EQ(list.GetVariant("S").Bytes(), Hex("01 02"));
}

// With no file entry in the list, loading stops right after the body, so whatever follows can
// still be read from the same source.
TEST(ListFormat, BytesAfterTheBodyAreLeftInTheSource) {
    Bytes saved = Concat({Saved(Body(0, {})), Hex("EE EE")});
    auto s = test::StreamOf(saved);
    TmList list;
    ASSERT_TRUE(list.LoadFromStream(*s));
    EXPECT_EQ(s->Position(), static_cast<int64_t>(saved.size()) - 2);
}

// Both refusals return false instead of throwing, and both drop the entries that the list held
// before the call.
TEST(ListFormat, WrongZeroWordOrSignatureReturnsFalseWithAnEmptyList) {
    TmList list;
    list.SetInteger("OLD", 1);
    auto first = test::StreamOf(Concat({Le32(1), Bytes(60, 0)}));
    EXPECT_FALSE(list.LoadFromStream(*first));
    // A wrong first word stops the load at once, with only its 4 bytes consumed.
    EXPECT_EQ(first->Position(), 4);
    EXPECT_EQ(list.Count(), 0);

    list.SetInteger("OLD", 1);
    Bytes wrongSig = Saved(Body(0, {}));
    wrongSig[4] = 0xD7;
    auto second = test::StreamOf(wrongSig);
    EXPECT_FALSE(list.LoadFromStream(*second));
    // A wrong signature is noticed after 24 bytes: the zero word and the 20 bytes of signature,
    // flags and zeros. The stored size at offset 24 is not read.
    EXPECT_EQ(second->Position(), 24);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.NextId, 0);
}

// Even an empty list has a 28-byte body, which is longer than a threshold of 0. Offset 8 holds the
// compression flag, and the stored body starts at offset 28, right after the header.
TEST(ListCompression, EmptyListIsCompressedWhenTheThresholdIsZero) {
    TmList list;
    list.Compress = true;
    list.MinCompressSize = 0;
    Bytes saved = Save(list);
    EXPECT_EQ(saved[8], 1);
    EXPECT_EQ(saved[28], 0x78) << "zlib header";
    EXPECT_EQ(saved[29], 0x01) << "level 1 as built";
    TmList back;
    back.SetInteger("X", 1);
    Load(back, saved);
    EXPECT_EQ(back.Count(), 0);
}

// Uses the list's default threshold. Data of 20438 bytes makes a body of exactly 20480, which
// stays plain; one byte more makes 20481, which is compressed. The third case shows that size
// alone does nothing when Compress is off.
TEST(ListCompression, OnlyBodiesLongerThanTheThresholdAreCompressed) {
    // Body: 28 bytes + entry of 14 bytes + data.
    struct Case {
        bool compress;
        size_t dataSize;
        bool expected;
    } cases[] = {
        {true, 20480 - 28 - 14, false},
        {true, 20480 - 28 - 14 + 1, true},
        {false, 100000, false},
    };
    for (const Case& c : cases) {
        TmList list;
        list.Compress = c.compress;
        auto data = test::StreamOf(Bytes(c.dataSize, 'z'));
        list.SetStream("B", *data);
        Bytes saved = Save(list);
        EXPECT_EQ(saved[8], c.expected ? 1 : 0) << c.dataSize;
        TmList back;
        Load(back, saved);
        EXPECT_EQ(back.GetVariant("B").Bytes(), Bytes(c.dataSize, 'z'));
    }
}

// The server answers in kind by this flag alone, before and whether or not the list loads.
TEST(ListCompression, TheCompressFlagIsReadFromTheSavedBytesAlone) {
    TmList plain;
    plain.SetInteger("A", 1);
    TmList packed;
    packed.SetInteger("A", 1);
    packed.Compress = true;
    packed.MinCompressSize = 0;
    const Bytes savedPlain = Save(plain);
    const Bytes savedPacked = Save(packed);
    // The flag is the ninth byte, so 9 bytes are enough to read it and 8 give false. The signature
    // is not checked, and a flag of 2 counts as set.
    struct Case {
        const char* name;
        Bytes bytes;
        size_t size;
        bool compressed;
    } cases[] = {
        {"plain list", savedPlain, savedPlain.size(), false},
        {"compressed list", savedPacked, savedPacked.size(), true},
        {"up to the flag", savedPacked, 9, true},
        {"ends before the flag", savedPacked, 8, false},
        {"empty", {}, 0, false},
        {"any nonzero flag", Concat({FirstBytes(savedPlain, 8), Bytes{2}}), 9, true},
        {"bad signature, flag set", Concat({Bytes(8, 0xEE), Bytes{1}}), 9, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListIsCompressed(c.bytes.data(), static_cast<int64_t>(c.size)), c.compressed)
            << c.name;
}

// File streams take the place of memory streams here, so a save or load that relied on direct
// memory access to the caller's stream would fail.
TEST(ListCompression, NonMemoryTargetsAndSourcesWork) {
    const test::TScratchFolder folder;
    const std::string path = folder.File("list");
    for (bool compress : {false, true}) {
        TmList list;
        list.Compress = compress;
        list.MinCompressSize = 0;
        list.SetString("S", std::string(5000, 'q'));
        {
            // The inner scope closes the file before it is opened again for reading.
            TFileStream out(path, fmCreate);
            list.SaveToStream(out);
        }
        TFileStream in(path, fmOpenRead);
        TmList back;
        ASSERT_TRUE(back.LoadFromStream(in));
        EXPECT_EQ(back.GetString("S"), std::string(5000, 'q'));
    }
}

// Send hooks run before compression and mark the body as transformed; receive hooks run
// after decompression, only for marked bodies.
class ListHooks : public ::testing::Test {
protected:
    // XOR with the same value undoes itself, so one function serves both directions: 0x00 becomes
    // 0x5A and then 0x00 again. The size is set first because the loop writes straight into the
    // new stream's memory.
    static void Flip(std::unique_ptr<TMemoryStream>& body) {
        auto other = std::make_unique<TMemoryStream>();
        other->SetSize(body->GetSize());
        for (int64_t i = 0; i < body->GetSize(); ++i) other->Memory()[i] = body->Memory()[i] ^ 0x5A;
        body = std::move(other);  // replaced: the hook disposes of the old one
    }
    void SetUp() override {
        hooks.OnSendStream = [this](std::unique_ptr<TMemoryStream>& b, bool isCompress,
                                    bool& isCrypt) {
            // Records what the hook was told, for the tests to compare with the list's Compress
            // setting.
            sendCompressFlag = isCompress;
            EXPECT_EQ(b->Position(), 0);
            Flip(b);
            // This sets the second flag of the saved header, and the receiving side calls its hook
            // only when that flag is set.
            isCrypt = true;
        };
        hooks.OnReceiveStream = [this](std::unique_ptr<TMemoryStream>& b, bool isCompress,
                                       bool& isCrypt) {
            ++receiveCalls;
            receiveCompressFlag = isCompress;
            EXPECT_TRUE(isCrypt);
            Flip(b);
        };
    }
    TListStreamHooks hooks;
    bool sendCompressFlag = false;
    bool receiveCompressFlag = false;
    int receiveCalls = 0;
};

// The clear text must be missing from the saved bytes in both rounds. The hook sees the body
// before compression, so inflating a compressed body still gives transformed bytes, which the
// receive hook then restores.
TEST_F(ListHooks, TransformedBodiesRoundTripPlainAndCompressed) {
    for (bool compress : {false, true}) {
        TmList list(&hooks);
        list.Compress = compress;
        list.MinCompressSize = 0;
        list.SetString("MSG", "secret");
        Bytes saved = Save(list);
        EXPECT_EQ(saved[8], compress ? 1 : 0);
        EXPECT_EQ(saved[9], 1);
        EXPECT_EQ(sendCompressFlag, compress);
        std::string text(saved.begin(), saved.end());
        EXPECT_EQ(text.find("secret"), std::string::npos);

        TmList back(&hooks);
        Load(back, saved);
        EXPECT_EQ(receiveCompressFlag, compress);
        EXPECT_EQ(back.GetString("MSG"), "secret");
    }
    // The fixture lives for the whole test, so the count adds up one receive call from each of the
    // two rounds.
    EXPECT_EQ(receiveCalls, 2);
}

// The sending list has no hooks, so its crypt flag stays 0. The receiver must then leave the body
// alone even though it has a hook, as flipping plain bytes would ruin them.
TEST_F(ListHooks, UnmarkedBodiesSkipTheReceiveHook) {
    TmList plain;
    plain.SetString("MSG", "open");
    TmList back(&hooks);
    Load(back, Save(plain));
    EXPECT_EQ(receiveCalls, 0);
    EXPECT_EQ(back.GetString("MSG"), "open");
}

// The hook runs after the zero word is written but before the rest of the header, so an error in
// it leaves 4 bytes in the target. The caller gets the exception and has to deal with that partial
// output.
TEST_F(ListHooks, HookErrorsPropagate) {
    TmList list;
    list.OnSendStream = [](std::unique_ptr<TMemoryStream>&, bool, bool&) {
        throw Exception("hook failed");
    };
    TMemoryStream target;
    EXPECT_THROW(list.SaveToStream(target), Exception);
    EXPECT_EQ(target.GetSize(), 4) << "only the zero word was written";
}

// The failure comes from the entry's stream while the body is being put together. Nothing of the
// body may reach the target before it is complete, so the target holds the same 4 bytes as after a
// failing hook.
TEST(ListFormat, SaveErrorLeavesOnlyTheZeroWord) {
    bool destroyed = false;
    TmList list;
    list.SetStream("F", std::make_unique<test::TrackedOtherStream>(&destroyed, 10, true));
    TMemoryStream target;
    EXPECT_THROW(list.SaveToStream(target), EStreamError);
    EXPECT_EQ(test::ToHex(test::ContentOf(target)), "00 00 00 00");
}

// A file entry carries just its name in the body; its content is the tail that follows the body.
// Loading joins the two: the entry becomes a bytes entry with the name in Text and the tail in
// Data. When the list is compressed, the tail is a zlib stream of its own, separate from the
// body's.
TEST(ListFileTail, FileEntryTakesThePlainOrInflatedTail) {
    Bytes fileBytes(70000, 0);
    for (size_t i = 0; i < fileBytes.size(); ++i) fileBytes[i] = uint8_t(i * 7);
    for (bool compressed : {false, true}) {
        Bytes body = Body(2, Concat({Entry(0, "RESULT", rkBoolean, SizedPayload(Hex("01"))),
                                     Entry(1, "FILE", rkFile, test::LongStr("a.txt"))}));
        auto s = test::StreamOf(Saved(body, compressed, fileBytes));
        TmList list;
        ASSERT_TRUE(list.LoadFromStream(*s));
        // The tail has no length field, so it runs to the end of the source and loading consumes
        // all of it.
        EXPECT_EQ(s->Position(), s->GetSize());
        const TRefInfo& f = list.Items(1);
        EXPECT_EQ(f.Kind, rkBytes);
        EXPECT_EQ(f.Text, "a.txt");
        ASSERT_EQ(f.Size, 70000);
        EXPECT_TRUE(std::equal(fileBytes.begin(), fileBytes.end(), f.Data.get()));
    }
}

// The tail goes to the last file entry, not the last entry: F2 gets the three bytes although X
// follows it. F1 turns into an empty bytes entry with null Data, which reads as a Null variant.
TEST(ListFileTail, OnlyTheLastOfSeveralFileEntriesGetsTheTail) {
    Bytes body = Body(3, Concat({Entry(0, "F1", rkFile, test::LongStr("one")),
                                 Entry(1, "F2", rkFile, test::LongStr("two")),
                                 Entry(2, "X", rkInteger, SizedPayload(Le32(3)))}));
    TmList list;
    Load(list, Saved(body, false, Hex("01 02 03")));
    EXPECT_EQ(list.Items(0).Kind, rkBytes);
    EXPECT_EQ(list.Items(0).Size, 0);
    EXPECT_EQ(list.Items(0).Data, nullptr);
    EXPECT_TRUE(list.GetVariant("F1").IsNull());
    EXPECT_EQ(list.Items(1).Size, 3);
    EXPECT_EQ(list.GetVariant("F2").Bytes(), Hex("01 02 03"));
    EXPECT_EQ(list.GetInteger("X"), 3);
}

// A missing tail is not an error when the list is plain: the entry just has size 0.
TEST(ListFileTail, EmptyPlainTailGivesAnEmptyEntry) {
    TmList list;
    Load(list, Saved(Body(1, Entry(0, "F", rkFile, test::LongStr("f"))), false, {}));
    EXPECT_EQ(list.Items(0).Size, 0);
}

// Inflation stops at the configured bound.
class InflateLimit : public ::testing::Test {
protected:
    void SetUp() override { SetMaxInflatedSize(1 << 20); }
    // The limit is set through a free function and outlasts the test, so the default has to be put
    // back for the tests that follow.
    void TearDown() override { SetMaxInflatedSize(kDefaultMaxInflatedSize); }
};

// The limit is 1048576 bytes and applies to the body and to the tail, each inflated on its own.
// The first list breaks it in the body; the second has a small body and a tail one byte too long.
TEST_F(InflateLimit, BodyOrTailBeyondTheLimitIsRefused) {
    Bytes big = Body(1, Entry(0, "B", rkBytes, SizedPayload(Bytes((1 << 20) + 1, 0))));
    auto body = test::StreamOf(Saved(big, true));
    TmList list;
    EXPECT_THROW(list.LoadFromStream(*body), EZCompressionError);

    Bytes fileBody = Body(1, Entry(0, "F", rkFile, test::LongStr("f")));
    auto tail = test::StreamOf(Saved(fileBody, true, Bytes((1 << 20) + 1, 0)));
    EXPECT_THROW(list.LoadFromStream(*tail), EZCompressionError);

    // Adding the 28 fixed bytes makes this body exactly 1048576 long, which is allowed. Its count
    // is 0, so the zeros after the count belong to no entry, and the load still succeeds.
    Bytes exact = Body(0, Bytes((1 << 20) - 28, 0));
    auto fits = test::StreamOf(Saved(exact, true));
    EXPECT_TRUE(list.LoadFromStream(*fits));
}

// Each case breaks one field and leaves what comes before it valid, so that the load gets as far
// as that field. A length must be checked against the bytes that remain: the name case claims 1000
// bytes where 6 are left.
TEST(ListMalformed, BadCountsAndLengthsRaiseWithoutReadingPastTheData) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Stream stands for data that ends before a length or count is satisfied, Ns for a
        // negative length or count, and Zlib for stored bytes that do not inflate, in the body or
        // in the tail.
        enum { Stream, Ns, Zlib } error;
    } cases[] = {
        {"TruncatedHeader", Hex("00 00 00 00 D6 9E FF"), Case::Stream},
        {"BodyLongerThanData", Concat({test::Header(false, false, 100), Bytes(28, 0)}),
         Case::Stream},
        {"BodyLengthHuge", Concat({test::Header(false, false, 0x7FFFFFFF), Bytes(28, 0)}),
         Case::Stream},
        {"BodyLengthNegative", Concat({test::Header(false, false, -1), Bytes(28, 0)}), Case::Ns},
        {"BodyShorterThanReserved", Saved(Bytes(20, 0)), Case::Stream},
        {"EntryCountNegative", Saved(Body(-1, {})), Case::Ns},
        {"EntryCountHuge", Saved(Body(0x7FFFFFFF, Bytes(13, 0))), Case::Stream},
        {"EntriesMissing", Saved(Body(2, Entry(0, "A", rkInteger, SizedPayload(Le32(1))))),
         Case::Stream},
        {"NameLongerThanBody",
         Saved(Body(1, Concat({Le32(0), Le32(1000), Hex("41 02 00 00 00 00")}))), Case::Stream},
        {"TextLongerThanBody",
         Saved(Body(1, Entry(0, "S", rkString, Concat({Le32(50), Hex("41")})))), Case::Stream},
        {"EntrySizeNegative", Saved(Body(1, Entry(0, "B", rkBytes, Le32(-4)))), Case::Ns},
        {"EntrySizeLongerThanBody",
         Saved(Body(1, Entry(0, "B", rkBytes, Concat({Le32(0x7FFFFFF0), Hex("00")})))),
         Case::Stream},
        {"StreamKindSizeNegative", Saved(Body(1, Entry(0, "B", rkStream, Le32(-1)))), Case::Ns},
        {"PointerTruncated", Saved(Body(1, Entry(0, "P", rkPointer, Hex("01 02")))), Case::Stream},
        {"CompressedGarbage", Concat({test::Header(true, false, 4), Hex("01 02 03 04")}),
         Case::Zlib},
        {"CompressedTruncated",
         Concat({test::Header(true, false, 6), FirstBytes(test::Zlib(Body(0, {})), 6)}),
         Case::Zlib},
        {"CompressedEmpty", Concat({test::Header(true, false, 0)}), Case::Zlib},
        {"CompressedTailGarbage",
         Concat({test::Saved(Body(1, Entry(0, "F", rkFile, test::LongStr("f"))), true),
                 Hex("11 22 33")}),
         Case::Zlib},
    };
    for (const Case& c : cases) {
        auto s = test::StreamOf(c.bytes);
        TmList list;
        // EXPECT_THROW needs the exception type at compile time, so the expected error selects one
        // of three separate checks.
        switch (c.error) {
            case Case::Stream:
                EXPECT_THROW(list.LoadFromStream(*s), EStreamError) << c.name;
                break;
            case Case::Ns:
                EXPECT_THROW(list.LoadFromStream(*s), NsException) << c.name;
                break;
            case Case::Zlib:
                EXPECT_THROW(list.LoadFromStream(*s), EZCompressionError) << c.name;
                break;
        }
    }
}

// Calls the decompressor directly, without a list header. The second input lacks the last three
// bytes of the four-byte checksum that ends a zlib stream, so zlib runs out of input and reports a
// buffer error, not a data error.
TEST(ListMalformed, ZlibErrorsCarryZlibsText) {
    struct Case {
        Bytes stored;
        const char* message;
    } cases[] = {
        {Hex("01 02 03 04"), "data error"},
        {FirstBytes(test::Zlib(Bytes(100, 1)), test::Zlib(Bytes(100, 1)).size() - 3),
         "buffer error"},
        // A stream that asks for a preset dictionary: refused, never waited on.
        {Hex("78 BB 00 00 00 01 03 00 00 00 00 01"), "need dictionary"},
    };
    for (const Case& c : cases) {
        auto s = test::StreamOf(c.stored);
        TMemoryStream out;
        try {
            DecompressStream(*s, out);
            ADD_FAILURE() << c.message;
        } catch (const EZCompressionError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Compression starts at the source's current position: the two FF bytes before it must not show up
// in the output, which is compared with data alone.
TEST(ListCompressionPrimitives, CompressStreamRoundTripsFromThePosition) {
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 251);
    auto src = test::StreamOf(Concat({Hex("FF FF"), data}));
    src->SetPosition(2);
    TMemoryStream packed;
    CompressStream(*src, packed, ListZlibLevel());
    EXPECT_EQ(src->Position(), src->GetSize());
    EXPECT_LT(packed.GetSize(), 100000);
    // Decompression also reads from the current position, so the packed stream has to be rewound
    // first.
    packed.SetPosition(0);
    TMemoryStream out;
    DecompressStream(packed, out);
    EXPECT_EQ(test::ContentOf(out), data);
    EXPECT_EQ(ListZlibLevel(), 1);
}

// A list loaded message after message reuses its cleared records; nothing of an earlier
// message may show through.
TEST(ListReuse, NoStaleDataBetweenMessages) {
    using namespace test;
    Bytes first = Saved(Body(5, Concat({Entry(0, "A", rkInteger, SizedPayload(Le32(1))),
                                        Entry(1, "B", rkBytes, SizedPayload(Bytes(100, 0xAB))),
                                        Entry(2, "C", rkString, LongStr(std::string(300, 'x'))),
                                        Entry(3, "P", rkPointer, Hex("01 02 03 04")),
                                        Entry(4, "F", rkFile, LongStr("file"))})),
                        false, Hex("0F 0F"));
    // Sends another kind into each slot that the first message filled, except C, whose 300
    // characters shrink to one. Integer turns to empty bytes, bytes to integer, pointer to bytes
    // and file to an empty boolean, so a field that is not reset would show.
    Bytes second = Saved(Body(5, Concat({Entry(7, "A", rkBytes, SizedPayload({})),
                                         Entry(8, "B", rkInteger, SizedPayload(Le32(7))),
                                         Entry(9, "C", rkString, LongStr("y")),
                                         Entry(10, "D", rkBytes, SizedPayload(Bytes(200, 0xCD))),
                                         Entry(11, "E", rkBoolean, SizedPayload({}))})));
    TmList list;
    // In the first round the records are new; in later rounds the first message too is loaded over
    // used ones.
    for (int round = 0; round < 3; ++round) {
        auto s1 = StreamOf(first);
        ASSERT_TRUE(list.LoadFromStream(*s1));
        EXPECT_EQ(list.GetInteger("A"), 1);
        EXPECT_EQ(list.GetVariant("B").Bytes(), Bytes(100, 0xAB));
        EXPECT_EQ(list.GetString("C"), std::string(300, 'x'));
        // Read low byte first, 01 02 03 04 gives 0x04030201. The second message must bring this
        // field back to 0 in the same slot.
        EXPECT_EQ(list.Items(3).PointerValue, 0x04030201u);
        EXPECT_EQ(list.GetVariant("F").Bytes(), Hex("0F 0F"));

        auto s2 = StreamOf(second);
        ASSERT_TRUE(list.LoadFromStream(*s2));
        ASSERT_EQ(list.Count(), 5);
        for (int i = 0; i < 5; ++i) {
            const TRefInfo& e = list.Items(i);
            EXPECT_EQ(e.Id, 7 + i);
            EXPECT_EQ(e.Stream, nullptr);
            EXPECT_EQ(e.PointerValue, 0u);
            // Just the string entry may hold text now. The file name "file" from slot 4 of the
            // first message must be gone.
            if (e.Kind != rkString) {
                EXPECT_TRUE(e.Text.empty()) << i;
            }
            // An entry without data must have a null pointer, not an old buffer with size 0.
            if (e.Size == 0) {
                EXPECT_EQ(e.Data, nullptr) << i;
            }
        }
        EXPECT_TRUE(list.GetVariant("A").IsNull());
        EXPECT_EQ(list.GetInteger("B"), 7);
        EXPECT_EQ(list.GetString("C"), "y");
        EXPECT_EQ(list.GetVariant("D").Bytes(), Bytes(200, 0xCD));
        // The entry exists but has no data, so it reads as false; the default of true is for a
        // name that is not found.
        EXPECT_FALSE(list.GetBoolean("E", true));

        // Entries added by the setters after Clear must start afresh as well: ids begin at 0 again
        // although the loaded ones ran from 7 to 11, and the string in slot 2 has no trace of
        // earlier data.
        list.Clear();
        list.SetBoolean("X", true);
        list.SetInteger("Y", 3);
        list.SetString("Z", "z");
        EXPECT_TRUE(list.GetBoolean("X"));
        EXPECT_EQ(list.GetInteger("Y"), 3);
        EXPECT_EQ(list.Items(2).Data, nullptr);
        EXPECT_EQ(list.Items(0).Id, 0);
    }
}

}  // namespace
}  // namespace ns
