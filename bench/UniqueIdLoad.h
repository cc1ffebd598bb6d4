#pragma once
// Clients asking for unique numbers as fast as their answers come, for two seconds: how
// many numbers all of them got per second. Each client is one link, logged in as "bench",
// on the ports in turn; each checks that its numbers only grow, as the counter is shared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "bench/RawLink.h"

namespace ns::bench {

// Numbers per second, or nullopt when a client failed.
inline std::optional<double> UniqueIdsPerSecond(const std::vector<uint16_t>& ports, int clients) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            TRawLink link(ports[static_cast<size_t>(c) % ports.size()]);
            TmList reply;
            if (!LogIn(link, "bench")) {
                failed = true;
                return;
            }
            TRequestFrame request([](TmList& list) {
                list.SetString("TYPE", "UNIQUEID");
                list.SetString("FIELD", "bench");
                list.SetInteger("IDINC", 1);
            });
            int64_t last = 0;
            for (int32_t id = 2; !stop.load(std::memory_order_relaxed); ++id) {
                if (!link.Exchange(request.With(id), request.Size(), reply) ||
                    !reply.GetBoolean("RESULT") || reply.GetInteger("ID") != id ||
                    reply.GetInt64("DATA") <= last) {
                    failed = true;
                    return;
                }
                last = reply.GetInt64("DATA");
                total.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) return std::nullopt;
    return static_cast<double>(total.load()) / seconds;
}

}  // namespace ns::bench
