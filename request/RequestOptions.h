/*
 * Packs the request's switches into a 16-bit value that TRequestBase keeps in one atomic, storing
 * Bits() and rebuilding a set with FromBits on each read.
 */
#pragma once
// The request's option set: one bit per option, 16 bits wide, bit n for the n-th option.
#include <cstdint>
#include <initializer_list>

namespace ns {

// The position in this list is the bit number, so inserting or reordering entries changes what
// stored Bits() mean.
enum TRequestOption : uint8_t {
    doBriefcase,
    doAutoConnect,
    doBlockOnRequest,
    doCompress,
    doSilentException,
    doUnBound,
    doStreaming,
    doBlockClientMsg,
    doResetPingOnResponse,
    doSyncPingEvent,
    doThreadWait,
    doTimeoutException,
    doShowDlgOnTimeOut,
    doShowDlgOnFailRequest,
};

class TRequestOptions {
public:
    constexpr TRequestOptions() = default;
    constexpr TRequestOptions(std::initializer_list<TRequestOption> options) {
        for (auto o : options) bits_ |= Bit(o);
    }
    // Takes the bits unchecked; bits without an option survive and count in operator==.
    static constexpr TRequestOptions FromBits(uint16_t bits) {
        TRequestOptions o;
        o.bits_ = bits;
        return o;
    }

    constexpr bool Contains(TRequestOption o) const { return (bits_ & Bit(o)) != 0; }
    constexpr TRequestOptions& Include(TRequestOption o) {
        bits_ |= Bit(o);
        return *this;
    }
    constexpr TRequestOptions& Exclude(TRequestOption o) {
        bits_ &= static_cast<uint16_t>(~Bit(o));
        return *this;
    }
    // Leaves this set as it is, unlike Include.
    constexpr TRequestOptions operator+(TRequestOption o) const { return FromBits(bits_ | Bit(o)); }
    constexpr TRequestOptions operator-(TRequestOption o) const {
        return FromBits(bits_ & static_cast<uint16_t>(~Bit(o)));
    }
    constexpr uint16_t Bits() const { return bits_; }
    constexpr bool operator==(const TRequestOptions&) const = default;

private:
    // An option numbered 16 or higher would be cut to 0 here, so Contains would never find it.
    static constexpr uint16_t Bit(TRequestOption o) { return static_cast<uint16_t>(1u << o); }
    uint16_t bits_ = 0;
};

// Bits 2 and 8: 4 + 256 = 260.
inline constexpr TRequestOptions kDefaultRequestOptions{doBlockOnRequest, doResetPingOnResponse};

}  // namespace ns
