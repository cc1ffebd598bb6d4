#include "server/InProcessHost.h"

#include <cstdio>
#include <string>
#include <vector>

#include "encoding/BufferStream.h"
#include "server/CommandLine.h"

namespace ns {

namespace {

// The in-process link has no network address.
constexpr char kPeerName[] = "in-process";

}  // namespace

TInProcessHost::TInProcessHost(const TServerConfig& config)
    : config_(config), session_("", kPeerName, config.MaxAliases) {
    // Without a users file users_ stays null, and the dispatcher is given that null pointer.
    if (!config_.UsersFile.empty())
        users_ = std::make_unique<TUserStore>(TUserStore::LoadFile(config_.UsersFile));
    dispatcher_ = std::make_unique<TRequestDispatcher>(config_, users_.get(), log_);
}

int32_t TInProcessHost::Call(int32_t code, const uint8_t* data, int32_t size, const uint8_t** reply,
                             int32_t* replySize) {
    if (reply) *reply = nullptr;
    if (replySize) *replySize = 0;
    const auto caller = std::this_thread::get_id();
    if (code == kHostCodeDropReply) {
        MutexLock guard(repliesLock_);
        replies_.erase(caller);
        return 0;
    }
    if (code != kHostCodeAwaitReply && code != kHostCodeNoReply) return 1;
    if (!data || size <= 0 || size > config_.MaxPacketSize) return 1;
    if (code == kHostCodeAwaitReply && (!reply || !replySize)) return 1;

    // The request's bytes are only read; the stream never writes through the pointer.
    TnsBufferStream payload(const_cast<uint8_t*>(data), size, false);
    auto answer = std::make_unique<TMemoryStream>();
    TDispatchOutcome outcome;
    try {
        MutexLock guard(sessionLock_);
        outcome = dispatcher_->HandlePayload(session_, payload, *answer);
    } catch (const std::exception& e) {
        log_.Event(TLogLevel::Info,
                   std::string(kPeerName) + " internal error: " + Printable(e.what(), 200),
                   "internal error",
                   {{"remote", std::string(kPeerName)}, {"error", Printable(e.what(), 200)}});
        return 1;
    }
    if (outcome.ReplyDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(outcome.ReplyDelayMs));
    if (code == kHostCodeNoReply) return outcome.CloseLink ? 1 : 0;
    if (outcome.CloseLink || !outcome.HasReply) return 1;

    MutexLock guard(repliesLock_);
    auto& kept = replies_[caller];
    kept = std::move(answer);
    *reply = kept->Memory();
    *replySize = static_cast<int32_t>(kept->GetSize());
    return 0;
}

}  // namespace ns

namespace {

ns::TInProcessHost* DefaultHost() {
    // Built on first use, once even when several threads arrive together. If the constructor
    // throws, the entry function returns 1 and the next call tries again.
    static ns::TInProcessHost host{ns::TServerConfig{}};
    return &host;
}

}  // namespace

extern "C" {

int32_t do_razireruv_dll_called(void* hostData, int32_t code, const uint8_t* data, int32_t size,
                                const uint8_t** reply, int32_t* replySize) {
    try {
        ns::TInProcessHost* host =
            hostData ? static_cast<ns::TInProcessHost*>(hostData) : DefaultHost();
        return host->Call(code, data, size, reply, replySize);
    } catch (...) {
        return 1;  // nothing may unwind into the caller's C frame
    }
}

void* request_server_host_create(int32_t argc, const char* const* argv) {
    try {
        std::vector<std::string> args;
        // A null argument becomes an empty string, as std::string cannot be built from a null
        // pointer.
        for (int32_t i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
        const ns::TCommandLine command = ns::ParseCommandLine(args);
        if (command.Action != ns::TCommandLine::caServe) {
            std::fprintf(stderr, "request_server_host: only server options are accepted\n");
            return nullptr;
        }
        return new ns::TInProcessHost(command.Config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request_server_host: %s\n", e.what());
        return nullptr;
    }
}

void request_server_host_free(void* host) {
    delete static_cast<ns::TInProcessHost*>(host);
}

}  // extern "C"
