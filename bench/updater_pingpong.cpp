// The floor of a file download on loopback, block by block: a raw TCP ping-pong shaped like
// one FLE_NEXT (a 213-byte request, an 8358-byte reply carrying 8192 bytes of data), plain
// and with the request component's 1 ms pause after each piece it sends. 2048 round trips
// per run: the blocks of a 16 MiB file. bench/updater_update.sh compares a whole update
// with these.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRequestSize = 213;
constexpr size_t kReplySize = 8358;
constexpr int kBlocksOf16MiB = 2048;

bool ReadAll(int fd, uint8_t* p, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback server answering every request with one reply, and a client connected to it.
class TPingPong {
public:
    TPingPong() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listen failed");
        FServer = std::thread([listener] {
            const int fd = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            NoDelay(fd);
            std::vector<uint8_t> request(kRequestSize), reply(kReplySize, 0x5a);
            while (ReadAll(fd, request.data(), request.size()) &&
                   WriteAll(fd, reply.data(), reply.size())) {
            }
            ::close(fd);
        });
        FClient = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(FClient, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("loopback connect failed");
        NoDelay(FClient);
    }
    ~TPingPong() {
        ::shutdown(FClient, SHUT_RDWR);
        ::close(FClient);
        FServer.join();
    }

    void RoundTrip(bool pause) {
        WriteAll(FClient, FRequest.data(), FRequest.size());
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReadAll(FClient, FReply.data(), FReply.size());
    }

private:
    int FClient = -1;
    std::thread FServer;
    std::vector<uint8_t> FRequest = std::vector<uint8_t>(kRequestSize, 0xa5);
    std::vector<uint8_t> FReply = std::vector<uint8_t>(kReplySize);
};

void BM_BlockRoundTrip(benchmark::State& state) {
    TPingPong link;
    for (auto _ : state) link.RoundTrip(false);
}
BENCHMARK(BM_BlockRoundTrip)
    ->Iterations(kBlocksOf16MiB)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->ReportAggregatesOnly(true);

void BM_BlockRoundTripWithPause(benchmark::State& state) {
    // The updater sleeps with the least timer slack, and so does its floor.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    TPingPong link;
    for (auto _ : state) link.RoundTrip(true);
}
BENCHMARK(BM_BlockRoundTripWithPause)
    ->Iterations(kBlocksOf16MiB)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
