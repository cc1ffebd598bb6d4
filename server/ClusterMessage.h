#pragma once
// What one instance of a cluster tells the others about pushes: a broadcast or server
// message to deliver, a question to put to a local session, its answer, a user's presence.
// Pure data and its byte form; the transport (a notification, or a table row that a
// notification names) lives elsewhere.
//
// Byte form, little-endian, version 1:
//   "NSCM" 1              magic and version
//   u8  kind              TClusterKind
//   str origin, target    instance names (str: u16 length, then the bytes)
//   u64 question          Ask: the asker's question number on origin; Answer: the same number
//   i32 code              Answer: 0 answered, else the relay ERRCODE
//   i32 sessions          Presence: sessions of user on origin now (0: none left)
//   i64 stamp             Presence: when user's latest session there joined (µs, wall clock)
//   u32 deadline_ms       Ask: how long the asker waits
//   str user              Ask: the user asked; Presence: the user
//   u8  addressed         Broadcast and ServerMessage: only to users
//   u16 count, count×str  users
//   u32 length, bytes     body: a saved message list (the push; the question as a "WAMSG"
//                         without ID; the answer's DATA; a failure's text)
// A reader checks every count and length against what is left before it allocates.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

enum class TClusterKind : uint8_t {
    Broadcast = 1,
    ServerMessage = 2,
    Ask = 3,
    Answer = 4,
    Presence = 5,
};

struct TClusterMessage {
    TClusterKind Kind = TClusterKind::Broadcast;
    std::string Origin;  // the instance that sent it
    std::string Target;  // the instance meant; empty: every instance but Origin
    uint64_t Question = 0;
    int32_t Code = 0;
    int32_t Sessions = 0;
    int64_t Stamp = 0;
    uint32_t DeadlineMs = 0;
    std::string User;
    bool Addressed = false;
    std::vector<std::string> Users;
    std::string Body;

    bool operator==(const TClusterMessage&) const = default;
};

class TClusterMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr uint8_t kClusterMessageVersion = 1;
// Bounds of what a reader accepts: a push's body is at most a packet (--max-packet-size is
// capped well below this), names are short, users are at most a message's addressees.
inline constexpr size_t kMaxClusterBody = 64u << 20;
inline constexpr size_t kMaxClusterName = 4096;
inline constexpr size_t kMaxClusterUsers = 65535;

// Raises TClusterMessageError when a field is over its bound.
std::string EncodeClusterMessage(const TClusterMessage& message);
// Raises TClusterMessageError for a wrong magic or version, an unknown kind, a count or
// length beyond the bytes left or its bound, or bytes left over.
TClusterMessage DecodeClusterMessage(std::string_view bytes);

// The text a notification carries: "I" and the message in base64, or "R" and the decimal
// number of the table row that holds it (a message too large for a notification).
std::string InlineNotice(std::string_view encoded);
std::string RowNotice(int64_t row);
struct TNotice {
    std::optional<std::string> Inline;  // the encoded message
    std::optional<int64_t> Row;
};
// Raises TClusterMessageError for anything else.
TNotice ParseNotice(std::string_view text);

}  // namespace ns
