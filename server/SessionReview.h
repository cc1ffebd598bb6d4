#pragma once
// What a reload means for a session already logged in: the login must still stand under the
// new users and anonymous-logins setting, and its admin flag follows the users file.
#include <string>

#include "server/ServedSettings.h"
#include "server/ServerLog.h"
#include "server/ServerSession.h"

namespace ns {

// Holds a logged-in session to settings: updates its admin flag and logs a change; the
// reason it must close (its user was removed, anonymous logins were switched off), or empty.
std::string ReviewSession(const TServedSettings& settings, TServerSession& session,
                          TServerLog& log);

}  // namespace ns
