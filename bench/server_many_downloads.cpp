// Many concurrent downloads from one client program: N links to one request-server, each
// logs in, opens the same file and reads it block by block with FLE_NEXT, over and over,
// for a while. One thread and epoll hold all links. Prints, each second, the aggregate
// throughput and the server's resident memory and descriptors; at the end the peak of each
// and the bytes of the slowest and the fastest link (starvation shows as a small minimum).
//
//   server_many_downloads --port P --server-pid PID [--links 1000] [--seconds 20]
//                         [--block 65536] [--file big.bin]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "encoding/Coding.h"
#include "encoding/MessageList.h"
#include "encoding/Stream.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
    int Port = 0;
    int ServerPid = 0;
    int Links = 1000;
    int Seconds = 20;
    int32_t Block = 65536;
    std::string File = "big.bin";
};

enum class TStep { kLogin, kOpen, kNext, kRewind };

struct TLink {
    int Fd = -1;
    TStep Step = TStep::kLogin;
    std::string Alias;
    std::vector<uint8_t> In;   // bytes received, not yet cut
    std::vector<uint8_t> Out;  // bytes to send
    size_t OutSent = 0;
    int64_t Bytes = 0;  // file bytes received
    int32_t NextId = 1;
    bool Failed = false;
};

std::vector<uint8_t> Frame(ns::TmList& list) {
    ns::TMemoryStream payload;
    list.SaveToStream(payload);
    std::vector<uint8_t> frame(4 + static_cast<size_t>(payload.GetSize()));
    ns::EncodeFixedInt32(frame.data(), static_cast<int32_t>(frame.size()));
    std::memcpy(frame.data() + 4, payload.Memory(), static_cast<size_t>(payload.GetSize()));
    return frame;
}

void Queue(TLink& link, ns::TmList& list) {
    list.SetInteger("ID", link.NextId++);
    const auto frame = Frame(list);
    link.Out.insert(link.Out.end(), frame.begin(), frame.end());
}

void SendNext(TLink& link, const TOptions& options) {
    ns::TmList list;
    list.SetString("TYPE", "#FILESERV");
    list.SetString("COMMAND", "FLE_NEXT");
    list.SetString("FLE_ALIAS", link.Alias);
    list.SetInteger("FLE_PSIZE", options.Block);
    Queue(link, list);
}

// Handles one reply; false when the link cannot go on.
bool OnReply(TLink& link, const uint8_t* payload, size_t size, const TOptions& options) {
    ns::TMemoryStream stream;
    stream.WriteBuffer(payload, static_cast<int64_t>(size));
    stream.SetPosition(0);
    ns::TmList reply;
    if (!reply.LoadFromStream(stream) || !reply.GetBoolean("RESULT", false)) {
        std::fprintf(stderr, "refused: %s\n", reply.GetString("MSG", "?").c_str());
        return false;
    }
    ns::TmList next;
    switch (link.Step) {
        case TStep::kLogin:
            next.SetString("TYPE", "#FILESERV");
            next.SetString("COMMAND", "FLE_OPEN");
            next.SetString("FLE_NAME", options.File);
            next.SetInteger("FLE_MODE", 64);
            Queue(link, next);
            link.Step = TStep::kOpen;
            return true;
        case TStep::kOpen:
            link.Alias = reply.GetString("FLE_ALIAS", "");
            link.Step = TStep::kNext;
            SendNext(link, options);
            return true;
        case TStep::kNext: {
            const int32_t got = reply.GetInteger("FLE_PSIZE", 0);
            link.Bytes += got;
            if (got < options.Block) {
                // The end of the file: from its start again.
                next.SetString("TYPE", "#FILESERV");
                next.SetString("COMMAND", "FLE_POS");
                next.SetString("FLE_ALIAS", link.Alias);
                next.SetInteger("DATA", 0);
                Queue(link, next);
                link.Step = TStep::kRewind;
            } else {
                SendNext(link, options);
            }
            return true;
        }
        case TStep::kRewind:
            link.Step = TStep::kNext;
            SendNext(link, options);
            return true;
    }
    return false;
}

bool Flush(TLink& link) {
    while (link.OutSent < link.Out.size()) {
        const ssize_t n = ::send(link.Fd, link.Out.data() + link.OutSent,
                                 link.Out.size() - link.OutSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        link.OutSent += static_cast<size_t>(n);
    }
    link.Out.clear();
    link.OutSent = 0;
    return true;
}

// Reads what is there and handles every whole reply; false when the link ended.
bool Receive(TLink& link, const TOptions& options) {
    uint8_t chunk[256 << 10];
    for (;;) {
        const ssize_t n = ::recv(link.Fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        link.In.insert(link.In.end(), chunk, chunk + n);
    }
    size_t at = 0;
    while (link.In.size() - at >= 4) {
        const int32_t length = ns::DecodeFixedInt32(link.In.data() + at);
        if (length <= 4) return false;
        if (link.In.size() - at < static_cast<size_t>(length)) break;
        if (!OnReply(link, link.In.data() + at + 4, static_cast<size_t>(length) - 4, options))
            return false;
        at += static_cast<size_t>(length);
    }
    link.In.erase(link.In.begin(), link.In.begin() + static_cast<std::ptrdiff_t>(at));
    return Flush(link);
}

int64_t ResidentKiB(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    return -1;
}

int Descriptors(int pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port")
            options.Port = std::stoi(value);
        else if (name == "--server-pid")
            options.ServerPid = std::stoi(value);
        else if (name == "--links")
            options.Links = std::stoi(value);
        else if (name == "--seconds")
            options.Seconds = std::stoi(value);
        else if (name == "--block")
            options.Block = std::stoi(value);
        else if (name == "--file")
            options.File = value;
        else
            return false;
    }
    return options.Port > 0 && options.ServerPid > 0 && options.Links > 0;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --port P --server-pid PID [--links N] [--seconds S] "
                     "[--block BYTES] [--file NAME]\n",
                     argv[0]);
        return 2;
    }
    const int poll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<TLink> links(static_cast<size_t>(options.Links));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < links.size(); ++i) {
        TLink& link = links[i];
        link.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(link.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (link.Fd < 0 ||
            ::connect(link.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "link %zu: cannot connect: %s\n", i, std::strerror(errno));
            return 1;
        }
        ::fcntl(link.Fd, F_SETFL, ::fcntl(link.Fd, F_GETFL) | O_NONBLOCK);
        ns::TmList login;
        login.SetString("TYPE", "LOGIN");
        login.SetString("USERNAME", "bench");
        login.SetString("PASSWORD", "");
        Queue(link, login);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLET;
        event.data.u64 = i;
        ::epoll_ctl(poll, EPOLL_CTL_ADD, link.Fd, &event);
    }

    std::printf("%d links, blocks of %d bytes, %d s\n", options.Links, options.Block,
                options.Seconds);
    std::printf("%6s %10s %14s %12s\n", "second", "MB/s", "server RSS MiB", "server fds");
    const auto start = Clock::now();
    auto tick = start + std::chrono::seconds(1);
    int64_t lastTotal = 0;
    int64_t peakFds = 0;
    int failed = 0;
    std::vector<epoll_event> events(1024);
    for (int second = 1; second <= options.Seconds;) {
        const int wait = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now()).count()));
        const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), wait);
        for (int e = 0; e < n; ++e) {
            TLink& link = links[events[static_cast<size_t>(e)].data.u64];
            if (link.Failed) continue;
            if (!Flush(link) || !Receive(link, options)) {
                link.Failed = true;
                ++failed;
                ::epoll_ctl(poll, EPOLL_CTL_DEL, link.Fd, nullptr);
            }
        }
        if (Clock::now() < tick) continue;
        int64_t total = 0;
        for (const TLink& link : links) total += link.Bytes;
        const int fds = Descriptors(options.ServerPid);
        peakFds = std::max<int64_t>(peakFds, fds);
        std::printf("%6d %10.1f %14.1f %12d\n", second, (total - lastTotal) / 1e6,
                    ResidentKiB(options.ServerPid, "VmRSS:") / 1024.0, fds);
        std::fflush(stdout);
        lastTotal = total;
        tick += std::chrono::seconds(1);
        ++second;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t total = 0;
    int64_t least = INT64_MAX;
    int64_t most = 0;
    for (const TLink& link : links) {
        total += link.Bytes;
        least = std::min(least, link.Bytes);
        most = std::max(most, link.Bytes);
    }
    std::printf("aggregate %.1f MB/s over %.1f s; failed links %d\n", total / seconds / 1e6,
                seconds, failed);
    std::printf("server peak RSS %.1f MiB, peak descriptors %lld\n",
                ResidentKiB(options.ServerPid, "VmHWM:") / 1024.0, static_cast<long long>(peakFds));
    std::printf("per link: min %.1f MB, max %.1f MB, mean %.1f MB (min/mean %.2f)\n", least / 1e6,
                most / 1e6, total / 1e6 / static_cast<double>(links.size()),
                least * static_cast<double>(links.size()) / std::max<int64_t>(total, 1));
    for (TLink& link : links) ::close(link.Fd);
    return failed == 0 ? 0 : 1;
}
