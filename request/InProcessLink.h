#pragma once
// The in-process link: instead of a socket, a request hands its saved message lists to a
// host function in the same process and loads the host's answer from the bytes it returns.
#include <cstdint>

extern "C" {
// hostData: the host's own pointer, passed back unchanged. code: one of the kHostCode
// values. data/size: the saved message list (999, 998); none for 970. reply/replySize: the
// host sets them to its answer's saved message list (or leaves them empty); the bytes stay
// valid until the host is called with 970, which follows every 999 and 998 call. Returns 0
// on success; any other value means the host has no answer.
typedef int32_t (*TnsHostCallback)(void* hostData, int32_t code, const uint8_t* data, int32_t size,
                                   const uint8_t** reply, int32_t* replySize);
}

namespace ns {

// A reply is awaited (the request is busy waiting for it).
inline constexpr int32_t kHostCodeAwaitReply = 999;
// No reply is awaited.
inline constexpr int32_t kHostCodeNoReply = 998;
// The request has copied the answer; the host may drop its reply buffer.
inline constexpr int32_t kHostCodeDropReply = 970;

// What a request needs to talk to its host.
struct TnsDllOwner {
    TnsHostCallback Callback = nullptr;
    void* HostData = nullptr;
    bool InProcess = false;
};

}  // namespace ns
