// How many times the client copies each byte of a download on its way from the socket to
// the file: ReadToStream of a 16 MiB remote file into a local file with the updater's
// settings (doBlockOnRequest, BlockSize 8192; BulkPacketSize 0, the pause changes nothing
// here). memcpy and memmove are counted on the client's thread only (the serving peer runs
// on its own), for copies of at least 1 KiB; bytes per byte of the file is the figure.
// recv() and write() add one copy each in the kernel: into this process and out of it.
// Allocations (operator new) on the client's thread are counted per block as well.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "tests/support/ConnectToPeer.h"
#include "tests/support/RequestPeer.h"
#include "transport/ClientSocketEngine.h"

namespace {

constexpr size_t kCounted = 1024;
thread_local bool tCounting = false;
thread_local uint64_t tCopied = 0;

using TCopy = void* (*)(void*, const void*, size_t);

void* SlowCopy(void* to, const void* from, size_t n) {
    auto* d = static_cast<volatile unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (d < s) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return to;
}

TCopy Real(const char* name, std::atomic<TCopy>& slot) {
    TCopy real = slot.load(std::memory_order_acquire);
    if (real) return real;
    // dlsym may copy memory itself: until it answered, copies go byte by byte.
    static thread_local bool looking = false;
    if (looking) return SlowCopy;
    looking = true;
    real = reinterpret_cast<TCopy>(::dlsym(RTLD_NEXT, name));
    looking = false;
    if (!real) real = SlowCopy;
    slot.store(real, std::memory_order_release);
    return real;
}

std::atomic<TCopy> gMemcpy{nullptr};
std::atomic<TCopy> gMemmove{nullptr};

void Count(size_t n) {
    if (tCounting && n >= kCounted) tCopied += n;
}

}  // namespace

extern "C" void* memcpy(void* to, const void* from, size_t n) {
    Count(n);
    return Real("memcpy", gMemcpy)(to, from, n);
}

extern "C" void* memmove(void* to, const void* from, size_t n) {
    Count(n);
    return Real("memmove", gMemmove)(to, from, n);
}

namespace {
thread_local uint64_t tAllocations = 0;
}  // namespace

// Allocations on the client's thread, per block. The replaced operators pair malloc with
// free, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace ns;

constexpr size_t kFileSize = 16u << 20;

void BM_CopiesPerByte(benchmark::State& state) {
    InitMainThread();
    std::vector<uint8_t> content(kFileSize);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13);
    test::TFileServeScript script(content);
    test::TRequestPeer peer;
    peer.SetHandler(script.Handler());
    TClientSocketEngine engine;
    TRequest request;
    request.SetOptions(TRequestOptions{doBlockOnRequest});
    request.SetTimeOut(20);
    request.SetBulkPacketSize(0);
    if (!test::ConnectToPeer(request, engine, peer)) {
        state.SkipWithError("connect failed");
        return;
    }
    char path[] = "/tmp/ns-copies.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    ::close(fd);
    uint64_t copied = 0;
    uint64_t allocations = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        auto client = request.CreateFileClient();
        client->BlockSize = 8192;
        TFileStream local(path, fmCreate);
        client->Open("LUMOX.EXE", fmShareDenyNone);
        tCopied = 0;
        tAllocations = 0;
        tCounting = true;
        const int32_t n = client->ReadToStream(local, false);
        tCounting = false;
        copied += tCopied;
        allocations += tAllocations;
        bytes += n;
        if (n != static_cast<int32_t>(kFileSize)) {
            state.SkipWithError("short copy");
            break;
        }
    }
    ::unlink(path);
    state.counters["user_copies_per_byte"] =
        bytes > 0 ? static_cast<double>(copied) / static_cast<double>(bytes) : 0;
    state.counters["allocations_per_block"] =
        bytes > 0 ? static_cast<double>(allocations) / (static_cast<double>(bytes) / 8192) : 0;
    state.counters["copies_per_byte_with_recv_and_write"] =
        bytes > 0 ? static_cast<double>(copied) / static_cast<double>(bytes) + 2 : 0;
}
BENCHMARK(BM_CopiesPerByte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
