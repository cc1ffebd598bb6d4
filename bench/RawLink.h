#pragma once
// The services benchmarks' plain client: one blocking socket, one send and one recv per
// request, and a request's packet saved once with only its "ID" patched, so that the
// client costs little more than its two system calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "encoding/Coding.h"
#include "encoding/MessageList.h"
#include "encoding/Stream.h"

namespace ns::bench {

// A plain blocking socket per client thread: the server's throughput, without a client
// engine's main loop in the way.
class TRawLink {
public:
    TRawLink(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TRawLink() {
        if (fd_ >= 0) ::close(fd_);
    }
    // One send per request and, as a reply this small comes in one piece, one recv.
    bool Exchange(TmList& list, TmList& reply) {
        out_.SetSize(0);
        const uint8_t noPrefix[4] = {};
        out_.WriteBuffer(noPrefix, sizeof noPrefix);
        list.SaveToStream(out_);
        const auto size = static_cast<size_t>(out_.GetSize());
        EncodeFixedInt32(out_.Memory(), static_cast<int32_t>(size));
        return Exchange(out_.Memory(), size, reply);
    }
    // frame: a whole packet, prefix included.
    bool Exchange(const uint8_t* frame, size_t size, TmList& reply) {
        if (::send(fd_, frame, size, MSG_NOSIGNAL) != ssize_t(size)) return false;
        size_t have = 0;
        size_t length = 0;  // known once the prefix is in
        while (length == 0 || have < length) {
            if (have == in_.size()) in_.resize(in_.size() * 2);
            const ssize_t n = ::recv(fd_, in_.data() + have, in_.size() - have, 0);
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
            if (length == 0 && have >= 4) {
                const int32_t prefix = DecodeFixedInt32(in_.data());
                if (prefix <= 4 || prefix > (1 << 20)) return false;
                length = static_cast<size_t>(prefix);
                if (in_.size() < length) in_.resize(length);
            }
        }
        // One request at a time: nothing follows the reply.
        reply_.SetSize(0);
        reply_.WriteBuffer(in_.data() + 4, static_cast<int64_t>(length - 4));
        reply_.SetPosition(0);
        return reply.LoadFromStream(reply_);
    }

private:
    TMemoryStream out_;
    TMemoryStream reply_;
    std::vector<uint8_t> in_ = std::vector<uint8_t>(4096);
    int fd_ = -1;
};

// A request's packet saved once; each use patches only its "ID". The server still
// decodes every entry, so the client costs little more than its two system calls.
class TRequestFrame {
public:
    explicit TRequestFrame(const std::function<void(TmList&)>& fill) {
        constexpr int32_t kMarker = 0x7A5A3A1A;  // an ID whose bytes occur nowhere else
        TmList list;
        list.SetInteger("ID", kMarker);
        fill(list);
        const uint8_t noPrefix[4] = {};
        bytes_.WriteBuffer(noPrefix, sizeof noPrefix);
        list.SaveToStream(bytes_);
        EncodeFixedInt32(bytes_.Memory(), static_cast<int32_t>(bytes_.GetSize()));
        uint8_t marker[4];
        EncodeFixedInt32(marker, kMarker);
        const uint8_t* begin = bytes_.Memory();
        const uint8_t* end = begin + bytes_.GetSize();
        const uint8_t* at = std::search(begin, end, marker, marker + 4);
        if (at == end || std::search(at + 1, end, marker, marker + 4) != end)
            throw std::logic_error("the request's ID cannot be told apart");
        idOffset_ = static_cast<size_t>(at - begin);
    }
    const uint8_t* With(int32_t id) {
        EncodeFixedInt32(bytes_.Memory() + idOffset_, id);
        return bytes_.Memory();
    }
    size_t Size() { return static_cast<size_t>(bytes_.GetSize()); }

private:
    TMemoryStream bytes_;
    size_t idOffset_ = 0;
};

// Logs link in as user with an empty password (a server with open logins).
inline bool LogIn(TRawLink& link, const char* user) {
    TmList login, reply;
    login.SetInteger("ID", 1);
    login.SetString("TYPE", "LOGIN");
    login.SetString("USERNAME", user);
    login.SetString("PASSWORD", "");
    return link.Exchange(login, reply) && reply.GetBoolean("RESULT");
}

}  // namespace ns::bench
