// Byte encoding of variant values: the fixed byte vectors, round trips of every type,
// error texts and classes, and malformed input from a peer.
#include "encoding/VariantStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "system/NsErrors.h"
#include "tests/encoding/ByteHelpers.h"

namespace ns {
namespace {

using test::Bytes;
using test::Concat;
using test::Hex;
using test::Le32;

// Each call uses a fresh stream, so the result is exactly the bytes of one value.
Bytes Encode(const Variant& v) {
    TMemoryStream s;
    WriteVariant(v, s);
    return test::ContentOf(s);
}

// Packs decimal digits two to a byte, high nibble first, so "15" with 1 place becomes 0x15 and
// means 1.5. The nibbles are ORed in, which needs Fraction to start as zeros. digits may hold only
// '0' to '9', and places must leave bit 0x80 free for the sign.
TBcd MakeBcd(const std::string& digits, int places, bool negative = false) {
    TBcd bcd;
    bcd.Precision = static_cast<uint8_t>(digits.size());
    bcd.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? 0x80 : 0));
    for (size_t i = 0; i < digits.size(); ++i) {
        uint8_t d = static_cast<uint8_t>(digits[i] - '0');
        bcd.Fraction[i / 2] |= (i % 2 == 0) ? d << 4 : d;
    }
    return bcd;
}

// The expected result is kept apart from the input because writing does not preserve every type.
// Single and Decimal come back as Double, ShortInt as Smallint, Word as LongWord, and a Bcd as
// Currency.
struct EncodeCase {
    const char* name;
    Variant value;
    Bytes bytes;
    Variant decoded;  // what the bytes read back as
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class VariantEncodeTable : public ::testing::TestWithParam<EncodeCase> {};

// The type code is compared as well as the value, so a widened type cannot slip through unnoticed.
// The final position matters because array elements follow one another without separators: reading
// a byte too many or too few would shift everything behind the value.
TEST_P(VariantEncodeTable, WritesExactBytesAndReadsBack) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(test::ToHex(Encode(c.value)), test::ToHex(c.bytes));
    auto s = test::StreamOf(c.bytes);
    Variant back = ReadVariant(*s);
    EXPECT_EQ(back.VType(), c.decoded.VType());
    EXPECT_TRUE(back == c.decoded) << back.AsString();
    EXPECT_EQ(s->Position(), static_cast<int64_t>(c.bytes.size())) << "left just past the value";
}

// Builds the eight bytes low byte first by shifting, so the expected bytes are the same on any
// host byte order. For 0.5, whose bits are 0x3FE0000000000000, the result is 00 00 00 00 00 00 E0
// 3F.
Bytes Double(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(u >> (8 * i)));
    return out;
}

const EncodeCase kEncodeCases[] = {
    {"Integer1", Variant(1), Hex("03 00 00 00 01 00 00 00"), Variant(1)},
    {"String", Variant("abc"), Hex("00 01 00 00 03 00 00 00 61 62 63"), Variant("abc")},
    {"EmptyString", Variant(""), Hex("00 01 00 00 00 00 00 00"), Variant("")},
    {"BooleanTrue", Variant(true), Hex("0B 00 00 00 01"), Variant(true)},
    {"BooleanFalse", Variant(false), Hex("0B 00 00 00 00"), Variant(false)},
    {"Int64Negative", Variant(int64_t{-5}), Hex("14 00 00 00 02 00 00 00 2D 35"),
     Variant(int64_t{-5})},
    {"Int64Beyond32Bits", Variant(int64_t{1} << 40),
     Concat({Hex("14 00 00 00"), test::LongStr("1099511627776")}), Variant(int64_t{1} << 40)},
    {"Currency", Variant::Currency(15000), Hex("06 00 00 00 98 3A 00 00 00 00 00 00"),
     Variant::Currency(15000)},
    {"SingleAsDouble", Variant::Single(0.5f), Concat({Hex("05 00 00 00"), Double(0.5)}),
     Variant(0.5)},
    {"DecimalAsDouble", Variant::Decimal(2.25), Concat({Hex("05 00 00 00"), Double(2.25)}),
     Variant(2.25)},
    {"Double", Variant(-1.75), Concat({Hex("05 00 00 00"), Double(-1.75)}), Variant(-1.75)},
    {"Date", Variant::Date(43831.5), Concat({Hex("07 00 00 00"), Double(43831.5)}),
     Variant::Date(43831.5)},
    {"EmptyReadsAsNull", Variant(), Hex("00 00 00 00"), Variant::Null()},
    {"Null", Variant::Null(), Hex("01 00 00 00"), Variant::Null()},
    {"Smallint", Variant::Smallint(-2), Hex("02 00 00 00 FE FF"), Variant::Smallint(-2)},
    {"ShortIntWidened", Variant::ShortInt(-1), Hex("10 00 00 00 FF FF"), Variant::Smallint(-1)},
    {"Byte", Variant::Byte(200), Hex("11 00 00 00 C8"), Variant::Byte(200)},
    {"WordWidened", Variant::Word(0xFFFF), Hex("12 00 00 00 FF FF 00 00"),
     Variant::LongWord(0xFFFF)},
    {"LongWord", Variant::LongWord(0xFFFFFFFF), Hex("13 00 00 00 FF FF FF FF"),
     Variant::LongWord(0xFFFFFFFF)},
    {"WideString", Variant(std::u16string(u"h\u00e9")), Hex("08 00 00 00 04 00 00 00 68 00 E9 00"),
     Variant(std::u16string(u"h\u00e9"))},
    {"EmptyWideString", Variant(std::u16string()), Hex("08 00 00 00 00 00 00 00"),
     Variant(std::u16string())},
    {"StrArgReadsAsWide", Variant::StrArg(u"ab"), Hex("48 00 00 00 04 00 00 00 61 00 62 00"),
     Variant(std::u16string(u"ab"))},
    {"BcdAsCurrency", Variant::Bcd(MakeBcd("15", 1)), Hex("06 00 00 00 98 3A 00 00 00 00 00 00"),
     Variant::Currency(15000)},
    {"BcdRoundsToTenThousandths", Variant::Bcd(MakeBcd("123456", 5, true)),
     Concat({Hex("06 00 00 00"), Le32(-12346), Hex("FF FF FF FF")}), Variant::Currency(-12346)},
    {"EmptyByteArrayReadsAsNull", Variant::ByteArray({}), Hex("11 20 00 00 00 00 00 00"),
     Variant::Null()},
    {"ByteArray", Variant::ByteArray({1, 2, 3}), Hex("11 20 00 00 03 00 00 00 01 02 03"),
     Variant::ByteArray({1, 2, 3})},
    {"ByteArrayOtherLowBound", Variant::ByteArray({9, 8}, 5), Hex("11 20 00 00 02 00 00 00 09 08"),
     Variant::ByteArray({9, 8}, 0)},
    {"ArrayOfVariants", Variant::Array(varVariant, 1, {Variant(7), Variant("x")}),
     Hex("0C 20 00 00 01 00 00 00 02 00 00 00 03 00 00 00 07 00 00 00 00 01 00 00 01 00 00 00 78"),
     Variant::Array(varVariant, 1, {Variant(7), Variant("x")})},
    {"TypedArrayReadsAsVariants", Variant::Array(varInteger, -1, {Variant(4)}),
     Hex("03 20 00 00 FF FF FF FF FF FF FF FF 03 00 00 00 04 00 00 00"),
     Variant::Array(varVariant, -1, {Variant(4)})},
    {"EmptyArrayOfVariants", Variant::Array(varVariant, 3, {}),
     Hex("0C 20 00 00 03 00 00 00 02 00 00 00"), Variant::Array(varVariant, 3, {})},
    {"NestedArray",
     Variant::Array(varVariant, 0, {Variant::Array(varVariant, 0, {Variant::Null()})}),
     Hex("0C 20 00 00 00 00 00 00 00 00 00 00 0C 20 00 00 00 00 00 00 00 00 00 00 01 00 00 00"),
     Variant::Array(varVariant, 0, {Variant::Array(varVariant, 0, {Variant::Null()})})},
};

// The row's name becomes part of the test name, so names must be unique within the table and use
// only characters that googletest accepts.
INSTANTIATE_TEST_SUITE_P(Values, VariantEncodeTable, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds input for the reading direction only, since writing the decoded value would not give these
// bytes again.
struct DecodeCase {
    const char* name;
    Bytes bytes;
    Variant decoded;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class VariantDecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VariantDecodeTable, ReadsTypesThatAreNeverWritten) {
    const DecodeCase& c = GetParam();
    auto s = test::StreamOf(c.bytes);
    Variant back = ReadVariant(*s);
    EXPECT_EQ(back.VType(), c.decoded.VType());
    EXPECT_TRUE(back == c.decoded);
    EXPECT_EQ(s->Position(), static_cast<int64_t>(c.bytes.size()));
}

// The reader is more lenient than the writer. The Single and Decimal codes are followed by a full
// eight-byte double, and a negative string count such as FF FF FF FF, which is -1, reads as an
// empty text. The Bcd record is 34 bytes: precision 2, places 1, then 32 bytes of digits starting
// with 0x15, giving 1.5. Bounds 5 and 4 give 4 - 5 + 1 = 0 elements, so the array is empty and
// keeps its low bound.
const DecodeCase kDecodeCases[] = {
    {"SingleCodeReadsEightBytes", Concat({Hex("04 00 00 00"), Double(0.25)}), Variant(0.25)},
    {"DecimalCodeReadsEightBytes", Concat({Hex("0E 00 00 00"), Double(3.0)}), Variant(3.0)},
    {"BcdRecord", Concat({Hex("0F 01 00 00 02 01 15"), Bytes(31, 0)}),
     Variant::Bcd(MakeBcd("15", 1))},
    {"AnyNonzeroBooleanIsTrue", Hex("0B 00 00 00 7F"), Variant(true)},
    {"EmptyInt64TextIsZero", Hex("14 00 00 00 00 00 00 00"), Variant(int64_t{0})},
    {"NegativeStringCountIsEmpty", Hex("00 01 00 00 FF FF FF FF"), Variant("")},
    {"NegativeWideCountIsEmpty", Hex("08 00 00 00 F0 FF FF FF"), Variant(std::u16string())},
    // An odd count consumes every byte it names; the odd byte is dropped.
    {"OddWideCount", Hex("08 00 00 00 03 00 00 00 68 00 E9"), Variant(std::u16string(u"h"))},
    {"HighOneBelowLowIsEmpty", Hex("0C 20 00 00 05 00 00 00 04 00 00 00"),
     Variant::Array(varVariant, 5, {})},
};

INSTANTIATE_TEST_SUITE_P(Values, VariantDecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The error class and text of every refused value, and what stays in the stream.
TEST(VariantWriteErrors, RefusedTypesRaiseWithTheirCodeAfterWritingIt) {
    // The code is written before the type is refused, so four bytes remain in the stream after the
    // error. Nothing is rolled back inside arrays either: the last row leaves the 12-byte array
    // header, the complete first element and the code of the refused second one. A caller that
    // catches the error must not expect the stream to be as it was.
    struct Case {
        Variant value;
        const char* message;
        Bytes written;
    } cases[] = {
        {Variant::Opaque(varDispatch), "Invalid data format to save: $0009", Hex("09 00 00 00")},
        {Variant::Opaque(varUnknown), "Invalid data format to save: $000D", Hex("0D 00 00 00")},
        {Variant::Opaque(varSQLTimeStamp), "Invalid data format to save: $0110",
         Hex("10 01 00 00")},
        {Variant::Opaque(varByRef | varInteger), "Invalid data format to save: $4003",
         Hex("03 40 00 00")},
        {Variant::Opaque(varArray), "Invalid data format to save: $2000", Hex("00 20 00 00")},
        {Variant::Array(varVariant, 0, {Variant(1), Variant::Opaque(varUnknown)}),
         "Invalid data format to save: $000D",
         Hex("0C 20 00 00 00 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 0D 00 00 00")},
    };
    for (const Case& c : cases) {
        TMemoryStream s;
        try {
            WriteVariant(c.value, s);
            // ADD_FAILURE records the failure without leaving the function, so the remaining rows
            // still run; FAIL would return here.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const NsException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(test::ToHex(test::ContentOf(s)), test::ToHex(c.written));
    }
}

TEST(VariantWriteErrors, BcdOutsideCurrencyRangeRaisesTheGeneralClassAndWritesNothing) {
    TMemoryStream s;
    // Twenty nines scaled by 10000 come to about 1e24, far above the 64-bit limit of about 9.2e18.
    // The conversion to Currency happens before the type code is written, which is why this
    // failure leaves the stream empty while a refused type leaves its code behind.
    Variant huge = Variant::Bcd(MakeBcd("99999999999999999999", 0));
    try {
        WriteVariant(huge, s);
        FAIL();
    } catch (const NsException&) {
        // NsException is caught ahead of Exception so that the more specific class cannot pass for
        // the general one.
        FAIL() << "must be the general error class";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to serialize BCD");
    }
    EXPECT_EQ(s.GetSize(), 0);
}

// A stream that accepts a fixed number of bytes and then refuses.
class FullStream : public TMemoryStream {
public:
    explicit FullStream(int64_t room) : room_(room) {}
    int64_t Write(const void* buffer, int64_t count) override {
        // A write that does not fit is refused as a whole and reported as 0 bytes written, so the
        // content never ends in part of a block.
        if (Position() + count > room_) return 0;
        return TMemoryStream::Write(buffer, count);
    }

private:
    int64_t room_;
};

TEST(VariantWriteErrors, ByteArrayWriteFailureBecomesNsException) {
    // Eight bytes are just enough for the type code and the count. The three data bytes would end
    // at 11, so the failure falls on the data and the header stays in the stream.
    FullStream s(8);
    try {
        WriteVariant(Variant::ByteArray({1, 2, 3}), s);
        FAIL();
    } catch (const NsException& e) {
        EXPECT_STREQ(e.what(), "Error on saving byte array");
    }
    EXPECT_EQ(test::ToHex(test::ContentOf(s)), "11 20 00 00 03 00 00 00");
}

// Only the code is consumed, even in the first row, where four more bytes follow. An element type
// without the array flag can be refused ($000C), and so can the array flag without an element type
// ($2000). The last row shows that all 32 bits of the code are read and reported, not just the low
// 16.
TEST(VariantReadErrors, UnknownCodesRaiseAfterConsumingTheCode) {
    struct Case {
        Bytes bytes;
        const char* message;
    } cases[] = {
        {Hex("10 01 00 00 00 00 00 00"), "Invalid data format to load: $0110"},
        {Hex("09 00 00 00"), "Invalid data format to load: $0009"},
        {Hex("0C 00 00 00"), "Invalid data format to load: $000C"},
        {Hex("00 20 00 00"), "Invalid data format to load: $2000"},
        {Hex("00 30 00 00"), "Invalid data format to load: $3000"},
        {Hex("03 40 00 00"), "Invalid data format to load: $4003"},
        {Hex("FF FF FF FF"), "Invalid data format to load: $FFFFFFFF"},
    };
    for (const Case& c : cases) {
        auto s = test::StreamOf(c.bytes);
        try {
            ReadVariant(*s);
            ADD_FAILURE() << c.message;
        } catch (const NsException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(s->Position(), 4);
    }
}

// The count and its three bytes are well formed, so the stream reads succeed and the failure comes
// from turning "12a" into a number. It therefore has the conversion class and not NsException.
TEST(VariantReadErrors, BadInt64TextIsAConversionError) {
    auto s = test::StreamOf(Concat({Hex("14 00 00 00"), test::LongStr("12a")}));
    EXPECT_THROW(ReadVariant(*s), EConvertError);
}

// Each level is a 12-byte header of an array of variants with bounds 0 to 0, so its single element
// is whatever follows: the next level or, at the end, the Integer 0x2A, which is 42.
Bytes NestedArrays(int levels) {
    const Bytes level = Hex("0C 20 00 00 00 00 00 00 00 00 00 00");
    Bytes out;
    for (int i = 0; i < levels; ++i) out.insert(out.end(), level.begin(), level.end());
    return Concat({out, Hex("03 00 00 00 2A 00 00 00")});
}

// Exactly kMaxVariantDepth arrays inside one another are accepted and one more is refused. Without
// a bound, every 12 bytes of input would add a level, and the last stream has 100000 of them.
TEST(VariantReadErrors, NestingIsBoundedAtTheLimit) {
    auto ok = test::StreamOf(NestedArrays(kMaxVariantDepth));
    Variant v = ReadVariant(*ok);
    // Each step unwraps one array, so after kMaxVariantDepth steps v is the innermost Integer.
    for (int i = 0; i < kMaxVariantDepth; ++i) v = v.Element(0);
    EXPECT_EQ(v.AsInteger(), 42);

    auto deep = test::StreamOf(NestedArrays(kMaxVariantDepth + 1));
    EXPECT_THROW(ReadVariant(*deep), NsException);
    auto deeper = test::StreamOf(NestedArrays(100000));
    EXPECT_THROW(ReadVariant(*deeper), NsException);
}

// Counts and bounds that promise more than the stream holds, or make no sense, raise
// before anything is allocated for them.
TEST(VariantReadErrors, MalformedCountsAndTruncationRaise) {
    // Missing data raises EStreamError, while numbers that contradict each other raise
    // NsException. The extreme bounds need arithmetic wider than 32 bits: low 2147483647 with high
    // -2147483648 gives a count of -4294967294, which would wrap to 2 and look valid. The full
    // range the other way round gives 2^32 elements, which would wrap to 0. A negative count is an
    // error for byte arrays, unlike for strings.
    struct Case {
        const char* name;
        Bytes bytes;
        bool streamError;  // EStreamError, else NsException
    } cases[] = {
        {"StringLongerThanData", Hex("00 01 00 00 10 00 00 00 61"), true},
        {"StringCountHuge", Hex("00 01 00 00 FF FF FF 7F"), true},
        {"WideLongerThanData", Hex("08 00 00 00 08 00 00 00 61 00"), true},
        {"WideCountHuge", Hex("08 00 00 00 FE FF FF 7F"), true},
        {"ByteArrayLongerThanData", Hex("11 20 00 00 05 00 00 00 01 02"), true},
        {"ByteArrayCountHuge", Hex("11 20 00 00 FF FF FF 7F"), true},
        {"ByteArrayNegative", Hex("11 20 00 00 FF FF FF FF 01"), false},
        {"ArrayBoundsReversed", Hex("0C 20 00 00 05 00 00 00 03 00 00 00"), false},
        {"ArrayBoundsExtremeReversed", Hex("0C 20 00 00 FF FF FF 7F 00 00 00 80"), false},
        {"ArrayCountHuge", Hex("0C 20 00 00 00 00 00 80 FF FF FF 7F"), true},
        {"ArrayElementsMissing", Hex("0C 20 00 00 00 00 00 00 01 00 00 00 01 00 00 00"), true},
        {"IntegerTruncated", Hex("03 00 00 00 01 00"), true},
        {"BooleanTruncated", Hex("0B 00 00 00"), true},
        {"DoubleTruncated", Hex("05 00 00 00 00 00 00 00"), true},
        {"BcdTruncated", Hex("0F 01 00 00 02 01 15"), true},
        {"CodeTruncated", Hex("03 00"), true},
        {"Int64TextTruncated", Hex("14 00 00 00 05 00 00 00 31"), true},
    };
    // Every row gets its own stream, and the name is attached to the failure because the rows
    // share one test.
    for (const Case& c : cases) {
        auto s = test::StreamOf(c.bytes);
        if (c.streamError)
            EXPECT_THROW(ReadVariant(*s), EStreamError) << c.name;
        else
            EXPECT_THROW(ReadVariant(*s), NsException) << c.name;
    }
}

// An empty string still writes its four-byte count. Without it the second read would find nothing,
// and values behind an empty text would be out of step.
TEST(LongString, WritesCountAndBytesAndReadsBack) {
    TMemoryStream s;
    WriteLongString("hello", s);
    WriteLongString("", s);
    EXPECT_EQ(test::ToHex(test::ContentOf(s)), "05 00 00 00 68 65 6C 6C 6F 00 00 00 00");
    // Writing leaves the position at the end, so the stream has to be rewound before reading.
    s.SetPosition(0);
    EXPECT_EQ(ReadLongString(s), "hello");
    EXPECT_EQ(ReadLongString(s), "");
    EXPECT_EQ(s.Remaining(), 0);
}

// The position is set to 2 first to show that it is ignored: all three bytes come back, not just
// the last. An empty stream gives Null and not an array of length zero, the same result that an
// empty byte array has after a round trip.
TEST(StreamToByteArrayTest, WholeStreamFromStartOrNull) {
    TMemoryStream empty;
    EXPECT_TRUE(StreamToByteArray(empty).IsNull());
    auto s = test::StreamOf(Hex("01 02 03"));
    s->SetPosition(2);
    Variant v = StreamToByteArray(*s);
    EXPECT_EQ(v.VType(), varArray | varByte);
    EXPECT_EQ(v.LowBound(), 0);
    EXPECT_EQ(v.HighBound(), 2);
    EXPECT_EQ(v.Bytes(), Hex("01 02 03"));
}

}  // namespace
}  // namespace ns
