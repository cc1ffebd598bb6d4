#pragma once
// The request's login: the state of the LOGIN handshake and its moves, the LOGIN message,
// the login data that travels with it and comes back in the reply, and the mark that lets
// the login's own request run inside the request that brought the link up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"
#include "request/NsClientProps.h"
#include "request/ServerLock.h"

namespace ns {

// The published LoginState: 0, 1 and 2 as the values have always been.
enum TLoginState : uint8_t {
    lsLoggedOut = 0,  // not logged in
    lsLoggingIn = 1,  // the handshake runs
    lsLoggedIn = 2,   // logged in, or no login needed (doUnBound)
};

enum TLoginEvent : uint8_t {
    leStarted,     // the handshake begins
    leAccepted,    // the server accepted the login
    leRefused,     // refused, timed out, raised, or a reply that cannot be read
    leSkipped,     // no handshake needed: the link counts as logged in
    leLinkClosed,  // the link went down
};

// The state event leads to from from. An acceptance counts only while the handshake runs:
// one that comes after the link closed (or after a refusal) logs nothing in.
TLoginState NextLoginState(TLoginState from, TLoginEvent event);
// Moves state by event as one step, so that a link closing meanwhile is not overwritten;
// returns the state reached.
TLoginState AdvanceLoginState(std::atomic<TLoginState>& state, TLoginEvent event);

class TLogin {
public:
    TLogin() : data_(std::make_unique<TnsParams>()) {}
    TLogin(const TLogin&) = delete;
    TLogin& operator=(const TLogin&) = delete;

    // Sent as DATA with LOGIN when it has parameters; replaced by the login reply's DATA.
    TnsParams& Data() { return *data_; }
    // Fills login (empty) with the LOGIN message, entries in the order the server expects.
    void BuildMessage(TmList& login, int32_t id, const TnsClientConnectProp& prop,
                      const TnsLinkOption& link, const TServerLock& serverLock) const;
    // Data becomes the reply's DATA (empty without one). A DATA that cannot be read leaves
    // Data empty and raises.
    void TakeData(TmList& reply);

    // This thread's next request is the login: it is not refused as nested in the request
    // that connects (briefcase, auto-connect), but requests of push handlers dispatched
    // while it waits are.
    void MarkThread() { thread_.store(std::this_thread::get_id()); }
    void ClearMark() { thread_.store(std::thread::id()); }
    // True, clearing the mark, when this thread's request is the marked login.
    bool TakeMark();

private:
    std::unique_ptr<TnsParams> data_;
    std::atomic<std::thread::id> thread_{};
};

}  // namespace ns
