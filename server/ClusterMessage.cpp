/*
 * Turns cluster messages into bytes and back, and wraps those bytes, or the number of a table row,
 * as notification text. TWriter appends fields to a string and TReader takes them off the front of
 * a view; the encoder and the decoder must name the same fields in the same order, as nothing in
 * the bytes marks where a field starts. ParseNotice undoes only the text form, so an inline
 * message still has to go through DecodeClusterMessage. Bad input raises TClusterMessageError on
 * both sides.
 */
#include "server/ClusterMessage.h"

#include <sodium.h>

#include <charconv>
#include <cstring>

namespace ns {

namespace {

// Four characters with no terminating zero, so sizeof gives exactly the bytes to write and
// compare.
constexpr char kMagic[4] = {'N', 'S', 'C', 'M'};

class TWriter {
public:
    void Bytes(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
    template <typename T>
    void Number(T value) {
        uint8_t bytes[sizeof(T)];
        // Going through the unsigned type keeps the shifts free of sign bits, and shifting instead
        // of copying memory gives the same bytes on any host: an int32_t of -2 is written as FE FF
        // FF FF.
        auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
        Bytes(bytes, sizeof bytes);
    }
    void Text(const std::string& text, const char* what) {
        // This bound is below 65536, which is why the cast to a 16-bit length cannot cut the size;
        // raising it past that would need a wider length field.
        if (text.size() > kMaxClusterName)
            throw TClusterMessageError(std::string(what) + " longer than " +
                                       std::to_string(kMaxClusterName) + " bytes");
        Number(static_cast<uint16_t>(text.size()));
        Bytes(text.data(), text.size());
    }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// Holds only a view, so the caller's bytes must outlive the reader. Strings are handed out as
// copies, and a decoded message therefore does not depend on the buffer.
class TReader {
public:
    explicit TReader(std::string_view in) : in_(in) {}
    template <typename T>
    T Number() {
        Need(sizeof(T), "number");
        std::make_unsigned_t<T> bits = 0;
        // The cast to uint8_t comes first because char may be signed, and a byte such as FE would
        // otherwise fill the higher bits with ones.
        for (size_t i = 0; i < sizeof(T); ++i)
            bits |= static_cast<std::make_unsigned_t<T>>(static_cast<uint8_t>(in_[i])) << (8 * i);
        in_.remove_prefix(sizeof(T));
        return static_cast<T>(bits);
    }
    std::string Bytes(size_t size, const char* what) {
        Need(size, what);
        std::string bytes(in_.substr(0, size));
        in_.remove_prefix(size);
        return bytes;
    }
    std::string Text(const char* what) {
        const size_t size = Number<uint16_t>();
        if (size > kMaxClusterName) throw TClusterMessageError(std::string(what) + " too long");
        return Bytes(size, what);
    }
    size_t Left() const { return in_.size(); }

private:
    // Every read passes here before it touches or copies bytes, so a large length in a short
    // message raises instead of allocating.
    void Need(size_t size, const char* what) const {
        if (size > in_.size())
            throw TClusterMessageError(std::string("cluster message cut short in its ") + what);
    }
    std::string_view in_;
};

}  // namespace

std::string EncodeClusterMessage(const TClusterMessage& m) {
    // 65535 is also the largest count the 16-bit field can carry.
    if (m.Users.size() > kMaxClusterUsers) throw TClusterMessageError("too many users named");
    if (m.Body.size() > kMaxClusterBody) throw TClusterMessageError("cluster message too large");
    TWriter w;
    w.Bytes(kMagic, sizeof kMagic);
    w.Number(kClusterMessageVersion);
    w.Number(static_cast<uint8_t>(m.Kind));
    w.Text(m.Origin, "origin");
    w.Text(m.Target, "target");
    w.Number(m.Question);
    w.Number(m.Code);
    w.Number(m.Sessions);
    w.Number(m.Stamp);
    w.Number(m.DeadlineMs);
    w.Text(m.User, "user");
    w.Number(static_cast<uint8_t>(m.Addressed ? 1 : 0));
    w.Number(static_cast<uint16_t>(m.Users.size()));
    for (const std::string& user : m.Users) w.Text(user, "user");
    w.Number(static_cast<uint32_t>(m.Body.size()));
    w.Bytes(m.Body.data(), m.Body.size());
    return w.Take();
}

TClusterMessage DecodeClusterMessage(std::string_view bytes) {
    TReader r(bytes);
    if (r.Bytes(sizeof kMagic, "magic") != std::string_view(kMagic, sizeof kMagic))
        throw TClusterMessageError("not a cluster message");
    // Checked before the other fields, since their layout is known only for this version.
    const auto version = r.Number<uint8_t>();
    if (version != kClusterMessageVersion)
        throw TClusterMessageError("cluster message version " + std::to_string(version) +
                                   " is not known here");
    TClusterMessage m;
    const auto kind = r.Number<uint8_t>();
    // The range test relies on Broadcast and Presence being the first and last kinds with no gaps
    // between; a kind added after Presence is refused until this bound moves.
    if (kind < static_cast<uint8_t>(TClusterKind::Broadcast) ||
        kind > static_cast<uint8_t>(TClusterKind::Presence))
        throw TClusterMessageError("unknown cluster message kind " + std::to_string(kind));
    m.Kind = static_cast<TClusterKind>(kind);
    m.Origin = r.Text("origin");
    m.Target = r.Text("target");
    m.Question = r.Number<uint64_t>();
    m.Code = r.Number<int32_t>();
    m.Sessions = r.Number<int32_t>();
    m.Stamp = r.Number<int64_t>();
    m.DeadlineMs = r.Number<uint32_t>();
    m.User = r.Text("user");
    const auto addressed = r.Number<uint8_t>();
    // Accepting only 0 and 1 leaves one byte form for each value of the flag.
    if (addressed > 1) throw TClusterMessageError("bad addressed flag");
    m.Addressed = addressed == 1;
    const size_t count = r.Number<uint16_t>();
    // Each name takes at least its two length bytes: a count the rest cannot hold is a lie.
    if (count * 2 > r.Left()) throw TClusterMessageError("more users counted than sent");
    m.Users.reserve(count);
    for (size_t i = 0; i < count; ++i) m.Users.push_back(r.Text("user"));
    const size_t body = r.Number<uint32_t>();
    if (body > kMaxClusterBody) throw TClusterMessageError("cluster message too large");
    m.Body = r.Bytes(body, "body");
    if (r.Left() != 0) throw TClusterMessageError("bytes after the cluster message");
    return m;
}

std::string InlineNotice(std::string_view encoded) {
    // The computed length includes the terminating zero that sodium writes: 3 bytes need 5
    // characters here, and the resize below leaves the 4 that count.
    std::string text(sodium_base64_ENCODED_LEN(encoded.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return "I" + text;
}

std::string RowNotice(int64_t row) {
    return "R" + std::to_string(row);
}

TNotice ParseNotice(std::string_view text) {
    TNotice notice;
    if (text.empty()) throw TClusterMessageError("empty notification");
    const std::string_view rest = text.substr(1);
    if (text[0] == 'R') {
        int64_t row = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), row);
        // The number must fill the whole text and be positive: "R12x" stops early, "R-3" parses
        // but is refused, and a value too large for 64 bits sets error.
        if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || row <= 0)
            throw TClusterMessageError("bad row number in notification");
        notice.Row = row;
        return notice;
    }
    if (text[0] != 'I') throw TClusterMessageError("unknown notification form");
    // Four characters carry three bytes, and the extra 3 cover a length that is not a multiple of
    // four: 8 characters get room for 9 bytes, and length then tells how many were written.
    std::string bytes(rest.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    // With no ignore list and no end pointer, sodium fails on a foreign character, a line break
    // included, rather than stopping there with a partial result.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), rest.data(),
                          rest.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw TClusterMessageError("bad base64 in notification");
    bytes.resize(length);
    notice.Inline = std::move(bytes);
    return notice;
}

}  // namespace ns
