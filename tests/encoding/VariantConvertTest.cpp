// Conversions of variant values and array access.
#include "encoding/Variant.h"

#include <gtest/gtest.h>

#include "system/NsErrors.h"

namespace ns {
namespace {

TEST(VariantConvert, AsStringOfEveryKind) {
    // Digits are packed two to a byte, high nibble first: 0x12 0x50 with Precision 3 gives 1, 2,
    // 5. The low bits of SignSpecialPlaces hold 2 decimal places and 0x80 marks a negative, hence
    // -1.25.
    TBcd bcd;
    bcd.Precision = 3;
    bcd.SignSpecialPlaces = 0x80 | 2;
    bcd.Fraction[0] = 0x12;
    bcd.Fraction[1] = 0x50;
    // Currency holds a count of ten-thousandths, so 15000 prints as 1.5 and -1 as -0.0001. Dates
    // count days from 1899-12-30, with the time of day as the fraction: 2.5 is noon on 1900-01-01.
    // A zero fraction leaves out the time, and a value below one day leaves out the date.
    struct Case {
        Variant value;
        const char* text;
    } cases[] = {
        {Variant(), ""},
        {Variant::Null(), ""},
        {Variant(42), "42"},
        {Variant(int64_t{1} << 40), "1099511627776"},
        {Variant::LongWord(4000000000u), "4000000000"},
        {Variant::ShortInt(-3), "-3"},
        {Variant(0.5), "0.5"},
        {Variant(1e20), "1E20"},
        {Variant(-2.5e-7), "-2.5E-7"},
        {Variant::Currency(15000), "1.5"},
        {Variant::Currency(-1), "-0.0001"},
        {Variant(true), "True"},
        {Variant(false), "False"},
        {Variant(std::u16string(u"h\u00e9\u20ac")), "h\xC3\xA9\xE2\x82\xAC"},
        {Variant::Date(2.5), "1900-01-01 12:00:00"},
        {Variant::Date(43831.0), "2020-01-01"},
        {Variant::Date(0.25), "06:00:00"},
        {Variant::Bcd(bcd), "-1.25"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.AsString(), c.text);
}

TEST(VariantConvert, NumbersFromTextsAndOtherNumbers) {
    EXPECT_EQ(Variant("42").AsInteger(), 42);
    EXPECT_EQ(Variant(" -7").AsInt64(), -7);
    EXPECT_EQ(Variant("2.5").AsInteger(), 2);  // half to even
    EXPECT_EQ(Variant(3.5).AsInteger(), 4);
    // True becomes -1, all bits set, and not 1.
    EXPECT_EQ(Variant(true).AsInteger(), -1);
    EXPECT_EQ(Variant::Null().AsInteger(), 0);
    // Currency rounds half to even as well: 25000 is 2.5 and gives 2, while 35000 is 3.5 and gives
    // 4.
    EXPECT_EQ(Variant::Currency(25000).AsInt64(), 2);
    EXPECT_EQ(Variant::Currency(35000).AsInt64(), 4);
    EXPECT_DOUBLE_EQ(Variant("1.25").AsDouble(), 1.25);
    EXPECT_DOUBLE_EQ(Variant::Currency(15000).AsDouble(), 1.5);
    // AsCurrency returns the scaled count, so 1.5 becomes 1.5 * 10000 = 15000.
    EXPECT_EQ(Variant(1.5).AsCurrency(), 15000);
    EXPECT_EQ(Variant(7).AsCurrency(), 70000);
    EXPECT_TRUE(Variant("TRUE").AsBoolean());
    EXPECT_FALSE(Variant("0").AsBoolean());
    EXPECT_TRUE(Variant(2).AsBoolean());
    EXPECT_EQ(Variant("h\xC3\xA9").AsWideString(), u"h\u00e9");
}

TEST(VariantConvert, ImpossibleConversionsRaiseConvertError) {
    EXPECT_THROW(Variant("abc").AsInteger(), EConvertError);
    EXPECT_THROW(Variant("inf").AsDouble(), EConvertError);
    // A value outside the target's range raises instead of being cut down: 2^40 does not fit 32
    // bits, and below 300 does not fit a byte.
    EXPECT_THROW(Variant(int64_t{1} << 40).AsInteger(), EConvertError);
    EXPECT_THROW(Variant(1e300).AsInt64(), EConvertError);
    EXPECT_THROW(Variant::ByteArray({1}).AsString(), EConvertError);
    EXPECT_THROW(Variant::Opaque(varDispatch).AsInteger(), EConvertError);
    EXPECT_THROW(Variant(1).AsBcd(), EConvertError);
    EXPECT_THROW(Variant(300).CastTo(varByte), EConvertError);
}

TEST(VariantArrays, BoundsAndElements) {
    // The high bound is low + count - 1, here -2 + 2 - 1 = -1, which puts index 0 just outside the
    // array.
    Variant a = Variant::Array(varVariant, -2, {Variant(1), Variant("b")});
    EXPECT_EQ(a.LowBound(), -2);
    EXPECT_EQ(a.HighBound(), -1);
    EXPECT_EQ(a.Element(-1).AsString(), "b");
    EXPECT_THROW(a.Element(0), EListError);
    EXPECT_THROW(a.Bytes(), EConvertError);

    // Elements are converted to the array's element type when it is built, so the Integer 5 is
    // held as a Smallint.
    Variant typed = Variant::Array(varSmallint, 0, {Variant(5)});
    EXPECT_EQ(typed.VType(), varArray | varSmallint);
    EXPECT_EQ(typed.Element(0).VType(), varSmallint);

    Variant bytes = Variant::Array(varByte, 0, {Variant(1), Variant(255)});
    EXPECT_EQ(bytes.VType(), varArray | varByte);
    EXPECT_EQ(bytes.Bytes(), (std::vector<uint8_t>{1, 255}));
    EXPECT_THROW(Variant(1).LowBound(), EConvertError);
    // Two elements starting at INT32_MAX would need a high bound past the 32-bit range, while a
    // single one ends exactly on it.
    EXPECT_THROW(Variant::ByteArray({1, 2}, INT32_MAX), EConvertError);
    EXPECT_EQ(Variant::ByteArray({1}, INT32_MAX).HighBound(), INT32_MAX);
}

// No conversion takes place before comparing: equal numbers or texts of different type codes
// differ, and so do byte arrays that differ only in their low bound.
TEST(VariantEquality, TypeAndValueMustMatch) {
    EXPECT_EQ(Variant(1), Variant(1));
    EXPECT_NE(Variant(1), Variant(int64_t{1}));
    EXPECT_NE(Variant("a"), Variant(std::u16string(u"a")));
    EXPECT_NE(Variant::ByteArray({1}, 0), Variant::ByteArray({1}, 1));
    EXPECT_EQ(Variant(), Variant());
    EXPECT_NE(Variant(), Variant::Null());
}

}  // namespace
}  // namespace ns
