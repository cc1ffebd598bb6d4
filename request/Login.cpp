#include "request/Login.h"

#include <string>

#include "system/Cleanup.h"

namespace ns {

TLoginState NextLoginState(TLoginState from, TLoginEvent event) {
    switch (event) {
        case leStarted:
            return lsLoggingIn;
        case leAccepted:
            return from == lsLoggingIn ? lsLoggedIn : from;
        case leSkipped:
            return lsLoggedIn;
        case leRefused:
        case leLinkClosed:
            return lsLoggedOut;
    }
    return from;
}

TLoginState AdvanceLoginState(std::atomic<TLoginState>& state, TLoginEvent event) {
    TLoginState from = state.load();
    TLoginState to = NextLoginState(from, event);
    while (!state.compare_exchange_weak(from, to)) to = NextLoginState(from, event);
    return to;
}

void TLogin::BuildMessage(TmList& login, int32_t id, const TnsClientConnectProp& prop,
                          const TnsLinkOption& link, const TServerLock& serverLock) const {
    login.SetInteger("ID", id);
    login.SetString("TYPE", "LOGIN");
    const std::string params = prop.ParamsText();
    if (!params.empty()) login.SetString("PARAMS", params);
    if (data_->Count() > 0) data_->SaveToList("DATA", login);
    login.SetString("USERNAME", prop.UserName);
    login.SetString("PASSWORD", prop.Password);
    login.SetString("GROUP", prop.Group);
    login.SetString("APPNAME", prop.AppName);
    login.SetString("DATABASENAME", prop.DatabaseName);
    if (link.LinkType == ntSubLink) login.SetBoolean("MAINLINK", false);
    if (!link.UseDB) login.SetBoolean("USEDB", false);
    if (!serverLock.LockID.empty()) login.SetString("LOCKID", serverLock.LockID);
}

void TLogin::TakeData(TmList& reply) {
    data_->Clear();
    auto emptyOnError = Cleanup([this] { data_->Clear(); });
    data_->LoadFromList("DATA", reply);
    emptyOnError.Cancel();
}

bool TLogin::TakeMark() {
    if (thread_.load() != std::this_thread::get_id()) return false;
    ClearMark();
    return true;
}

}  // namespace ns
