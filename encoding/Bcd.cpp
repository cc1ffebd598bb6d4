// Packed-decimal records: conversion to doubles, currency amounts and text.
#include <charconv>
#include <cstdint>
#include <string>

#include "encoding/Variant.h"
#include "encoding/VariantText.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

constexpr int kMaxBcdDigits = 64;

struct BcdDigits {
    bool negative = false;
    int places = 0;      // digits after the point
    std::string digits;  // '0'..'9', most significant first
};

// False for a record whose precision or digits are out of range.
bool Unpack(const TBcd& bcd, BcdDigits& out) {
    if (bcd.Precision > kMaxBcdDigits) return false;
    out.negative = (bcd.SignSpecialPlaces & 0x80) != 0;
    out.places = bcd.SignSpecialPlaces & 0x3F;
    out.digits.resize(bcd.Precision);
    for (int i = 0; i < bcd.Precision; ++i) {
        uint8_t byte = bcd.Fraction[i / 2];
        uint8_t digit = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
        if (digit > 9) return false;
        out.digits[i] = static_cast<char>('0' + digit);
    }
    // More places than digits: the missing digits are leading zeros after the point.
    if (out.places > static_cast<int>(out.digits.size()))
        out.digits.insert(0, out.places - out.digits.size(), '0');
    return true;
}

[[noreturn]] void ThrowInvalidBcd() {
    throw EConvertError("Invalid BCD value");
}

}  // namespace

std::string FormatBcd(const TBcd& bcd) {
    BcdDigits d;
    if (!Unpack(bcd, d)) ThrowInvalidBcd();
    size_t intDigits = d.digits.size() - d.places;
    std::string whole = d.digits.substr(0, intDigits);
    std::string fraction = d.digits.substr(intDigits);
    whole.erase(0, whole.find_first_not_of('0'));
    fraction.erase(fraction.find_last_not_of('0') + 1);
    if (whole.empty()) whole.push_back('0');
    std::string text = fraction.empty() ? whole : whole + "." + fraction;
    if (d.negative && text != "0") text.insert(text.begin(), '-');
    return text;
}

double BcdToDouble(const TBcd& bcd) {
    std::string text = FormatBcd(bcd);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

bool BcdToCurrency(const TBcd& bcd, int64_t& tenThousandths) {
    BcdDigits d;
    if (!Unpack(bcd, d)) return false;
    size_t intDigits = d.digits.size() - d.places;
    const uint64_t limit = d.negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t value = 0;
    auto push = [&](int digit) {
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
        return true;
    };
    // Integer digits, then exactly four places, then round on the fifth.
    for (size_t i = 0; i < intDigits + 4; ++i) {
        int digit = i < d.digits.size() ? d.digits[i] - '0' : 0;
        if (!push(digit)) return false;
    }
    if (intDigits + 4 < d.digits.size() && d.digits[intDigits + 4] >= '5') {
        if (value == limit) return false;
        ++value;
    }
    tenThousandths = d.negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

}  // namespace ns
