/*
 * Gives server tests an in-process server with a captured log, scratch folders, and clients that
 * speak to it over real loopback sockets. A request is built as a list, saved to bytes, framed
 * with a length prefix and sent; a reply takes the same path backwards. Socket helpers report
 * failure through their return values, so a test can assert on a refused or closed link. Log lines
 * may arrive from server threads, so they are kept under a mutex.
 */
#include "tests/server/ServerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "encoding/Coding.h"
#include "server/UniqueFd.h"
#include "tests/support/TestSockets.h"
#include "wire/PacketTypes.h"

namespace ns::test {

TTempFolder::TTempFolder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/ns-server-test-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TTempFolder::~TTempFolder() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TTempFolder::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void TTempFolder::Write(const std::string& name, std::string_view text) const {
    Write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A xorshift generator: the same seed gives the same bytes, and a shorter result is a prefix of a
// longer one. A state of zero would stay zero, so the + 1 keeps seed 0 usable by starting it at 1.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// The callback captures this and uses mutex_ and lines_, so both must stay declared before log_,
// and the object must stay where it was built.
TCapturedLog::TCapturedLog()
    : log_([this](const std::string& line) {
          MutexLock guard(mutex_);
          lines_.push_back(line);
      }) {}

std::vector<std::string> TCapturedLog::Lines() {
    MutexLock guard(mutex_);
    return lines_;
}

// Searches a copy taken by Lines(), so logging threads are not held up meanwhile. The text has to
// lie within a single line.
bool TCapturedLog::Contains(std::string_view text) {
    for (const auto& line : Lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TServerConfig TestConfig(const std::string& root) {
    TServerConfig config;
    config.Port = 0;
    config.Root = root;
    config.Threads = 2;
    config.LoginFailDelayMs = 0;
    config.DatabasePath = ":memory:";
    config.SetVersion("LUMOX", "2.0");
    return config;
}

TTestServer::TTestServer(const TServerConfig& config)
    : server_(std::make_unique<TRequestServer>(config, log_.Log())) {
    server_->Start();
}

// Stopped explicitly while log_ is still alive. log_ is declared before server_, so it is also
// destroyed after it.
TTestServer::~TTestServer() {
    server_->Stop();
}

TRawClient::TRawClient(uint16_t port) {
    try {
        fd_ = test::ConnectLoopback(port);
    } catch (const std::runtime_error&) {
        // A refused connection is a result that tests can check through Connected(), so it does
        // not throw.
        fd_ = -1;
        return;
    }
    test::SetNoDelay(fd_);
}

TRawClient::~TRawClient() {
    if (fd_ >= 0) test::CloseSocket(fd_);
}

bool TRawClient::Send(const void* data, size_t size) {
    return test::WriteAll(fd_, data, size);
}

size_t TRawClient::SendUntilStalled(const std::vector<uint8_t>& frame, size_t maxBytes,
                                    int stallMs) {
    // Whole copies of the frame are joined up to at least 64 KiB to save system calls: a 1000-byte
    // frame is repeated 66 times. The frame must not be empty, or the burst would never grow.
    std::vector<uint8_t> burst;
    while (burst.size() < (64u << 10)) burst.insert(burst.end(), frame.begin(), frame.end());
    size_t sent = 0;
    size_t offset = 0;  // into burst, so that frames stay whole
    // The limit is checked between sends, so the total may pass maxBytes by less than one burst.
    while (sent < maxBytes) {
        const ssize_t n =
            ::send(fd_, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            // A partial send resumes in the middle of a frame, and the end of the burst wraps to
            // its start, which is a frame boundary.
            offset = (offset + static_cast<size_t>(n)) % burst.size();
            continue;
        }
        // A full socket buffer is no error here: it leads to the poll, whose timeout is what
        // counts as a stall.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, stallMs) <= 0) break;
    }
    return sent;
}

bool TRawClient::SendList(TmList& list) {
    return Send(FramePayload(SaveList(list)));
}

std::optional<std::vector<uint8_t>> TRawClient::ReadPayload(int timeoutMs) {
    uint8_t prefix[4];
    if (!test::ReadExactly(fd_, prefix, 4, timeoutMs)) return std::nullopt;
    const int32_t length = DecodeFixedInt32(prefix);
    // The prefix counts its own four bytes, so a length of 10 means 6 bytes of payload. Anything
    // up to 4, negative values included, leaves no payload and would make the size below
    // meaningless.
    if (length <= 4) return std::nullopt;
    std::vector<uint8_t> payload(static_cast<size_t>(length - 4));
    if (!test::ReadExactly(fd_, payload.data(), payload.size(), timeoutMs)) return std::nullopt;
    return payload;
}

bool TRawClient::ReadList(TmList& list, int timeoutMs) {
    const auto payload = ReadPayload(timeoutMs);
    if (!payload) return false;
    TMemoryStream stream;
    stream.WriteBuffer(payload->data(), static_cast<int64_t>(payload->size()));
    // Writing left the position at the end, where loading would find nothing.
    stream.SetPosition(0);
    return list.LoadFromStream(stream);
}

bool TRawClient::Exchange(TmList& list, TmList& reply, int timeoutMs) {
    return SendList(list) && ReadList(reply, timeoutMs);
}

bool TRawClient::WaitClosed(int timeoutMs) {
    uint8_t sink[4096];
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        // Zero is an orderly close; an error such as a connection reset counts as closed too.
        if (n <= 0) return true;
    }
}

void TRawClient::ShutdownSending() {
    ::shutdown(fd_, SHUT_WR);
}

TEntry Str(std::string name, std::string value) {
    return TEntry{TEntry::String, std::move(name), std::move(value), 0};
}

TEntry Int(std::string name, int32_t value) {
    return TEntry{TEntry::Integer, std::move(name), {}, value};
}

std::unique_ptr<TmList> MakeList(const std::vector<TEntry>& entries) {
    auto list = std::make_unique<TmList>();
    for (const auto& e : entries) {
        switch (e.Kind) {
            case TEntry::String:
                list->SetString(e.Name, e.Text);
                break;
            case TEntry::Integer:
                list->SetInteger(e.Name, e.Number);
                break;
            case TEntry::Boolean:
                // Booleans share the Number field with integers: 0 is false, anything else true.
                list->SetBoolean(e.Name, e.Number != 0);
                break;
        }
    }
    return list;
}

std::unique_ptr<TmList> LoginList(int32_t id, const std::string& user,
                                  const std::string& password) {
    return MakeList(
        {Int("ID", id), Str("TYPE", "LOGIN"), Str("USERNAME", user), Str("PASSWORD", password)});
}

std::vector<uint8_t> SaveList(TmList& list) {
    TMemoryStream stream;
    list.SaveToStream(stream);
    return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.GetSize());
}

// The counterpart of ReadPayload: the length field includes itself, so 6 bytes of payload make a
// 10-byte frame that starts with the value 10.
std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(4 + payload.size());
    EncodeFixedInt32(frame.data(), static_cast<int32_t>(frame.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
}

std::string HttpExchange(uint16_t port, const std::string& request) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.Valid() ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    // Bounds each receive to ten seconds. A server that keeps the connection open then ends the
    // loop below with an error, and what arrived so far is returned.
    const timeval limit{10, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    return reply;
}

}  // namespace ns::test
