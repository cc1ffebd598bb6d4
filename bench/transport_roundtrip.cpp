// One packet's round trip on loopback: through the engine (Send, then a blocking receive
// that cuts the reply with the packet reader and hands it to the work model) beside a raw
// TCP ping-pong of the same frames. Reports the median round trip (p50_us).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "encoding/Coding.h"
#include "platform/MainLoop.h"
#include "tests/support/LoopbackPeer.h"
#include "transport/ClientSocketEngine.h"
#include "work/SingleSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using ns::test::TLoopbackPeer;

// Echoes whole frames until the client closes.
void EchoFrames(TLoopbackPeer& peer) {
    // Each frame is read in two steps, since the payload's size is known only from the prefix. A
    // short read, by a closed connection or after the time limit, ends the loop and with it the
    // peer's work.
    if (!peer.Accept()) return;
    for (;;) {
        std::vector<uint8_t> prefix = peer.Read(4, 60000);
        if (prefix.size() < 4) return;
        int32_t length = ns::DecodeFixedInt32(prefix.data());
        // The prefix counts its own four bytes: a length of 100 leaves 96 to read.
        std::vector<uint8_t> payload = peer.Read(static_cast<size_t>(length - 4), 60000);
        if (payload.size() != static_cast<size_t>(length - 4)) return;
        prefix.insert(prefix.end(), payload.begin(), payload.end());
        if (!peer.Send(prefix)) return;
    }
}

// The least a request must offer for the engine to work with it. Packets and disconnects release
// the same wait object, so a waiter wakes in either case.
class BenchRequest : public ns::TEngineRequest {
public:
    void SetConnected(bool) override {}
    void DoDisconnected() override { wait.Release(); }
    bool UnboundMode() override { return false; }
    void ReceiveUnboundData(uint8_t*, int32_t) override {}
    int32_t GetTimeOut() override { return 10; }
    ns::TWaitThread& RequestWaitObject() override { return wait; }
    ns::TThreadedWork& WorkModel() override { return model; }
    // The handler captures this, so the request must stay alive while the engine can still deliver
    // packets.
    ns::TWorkEvent PacketHandler() override {
        return [this](ns::TNSThread*, ns::Variant&, ns::TObject*) {
            ++replies;
            wait.Release();
        };
    }
    void EngineDestroyed(ns::TClientEngine*) override {}
    ns::TWaitThread wait;
    ns::TSingleSession model;
    int64_t replies = 0;
};

void ReportMedian(benchmark::State& state, std::vector<double>& samplesUs) {
    if (samplesUs.empty()) return;
    // Only the middle element has to be in its place, which is cheaper than a full sort. With an
    // even count it is the upper of the two middle ones: index 2 of 4.
    std::nth_element(samplesUs.begin(), samplesUs.begin() + samplesUs.size() / 2, samplesUs.end());
    state.counters["p50_us"] = samplesUs[samplesUs.size() / 2];
}

void BM_EngineRoundTrip(benchmark::State& state) {
    ns::InitMainThread();
    const auto size = static_cast<size_t>(state.range(0));
    TLoopbackPeer peer;
    peer.Run(EchoFrames);
    ns::TClientSocketEngine engine;
    BenchRequest request;
    engine.Request = &request;
    if (!engine.Connect("127.0.0.1", peer.Port())) {
        state.SkipWithError("connect failed");
        return;
    }
    // Built once outside the timed loop, as each round trip sends the same bytes.
    const std::vector<uint8_t> frame = ns::test::Frame(std::vector<uint8_t>(size, 0x42));
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        engine.Send(frame.data(), static_cast<int32_t>(frame.size()));
        // Any outcome but woDone ends the run, so a timeout never enters the samples as a round
        // trip.
        if (engine.BlockingReceive() != ns::woDone) {
            state.SkipWithError("no reply");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportMedian(state, samples);
    // The order matters: disconnecting ends the echo loop, which Join waits for. Request is
    // cleared because request is declared after engine and so is destroyed first.
    engine.Disconnect();
    engine.Request = nullptr;
    peer.Join();
}
BENCHMARK(BM_EngineRoundTrip)->Arg(64)->Arg(1024)->Arg(8188);

// recv may return only part of a frame, so this loops until n bytes are in. A closed connection or
// an error gives false.
bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_RawTcpRoundTrip(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    TLoopbackPeer peer;
    peer.Run(EchoFrames);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Sends small frames at once, so the comparison does not include a wait for acknowledgements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(peer.Port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    const std::vector<uint8_t> frame = ns::test::Frame(std::vector<uint8_t>(size, 0x42));
    std::vector<uint8_t> reply(frame.size());
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        // The reply has exactly the frame's size, as the peer returns the bytes unchanged, so no
        // prefix needs decoding here.
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(frame.size()) ||
            !ReadFull(fd, reply.data(), reply.size())) {
            state.SkipWithError("echo failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportMedian(state, samples);
    ::close(fd);
    // Comes after the close, which ends the peer's read; joined earlier, the echo loop would sit
    // in its 60-second wait.
    peer.Join();
}
BENCHMARK(BM_RawTcpRoundTrip)->Arg(64)->Arg(1024)->Arg(8188);

}  // namespace

BENCHMARK_MAIN();
