/*
 * Holds one logged-in session to reloaded settings: it returns a reason to close it, or brings its
 * admin flag in line and returns empty. The checks that end a session come first, so the flag
 * changes only for a login that still stands.
 */
#include "server/SessionReview.h"

#include "server/ServerLog.h"
#include "server/UserStore.h"

namespace ns {

std::string ReviewSession(const TServedSettings& settings, TServerSession& session,
                          TServerLog& log) {
    const TUserStore* users = settings.Users.get();
    if (session.Restricted) {
        // Without a users file anyone may log in: the restricted role may stay.
        if (users && !settings.Config.AnonymousUpdates)
            return "anonymous logins were switched off by a reload";
        // Leaves before the user lookup below, so a restricted session's admin flag stays
        // untouched.
        return {};
    }
    if (users && !users->Has(session.UserName))
        return "user removed from the users file by a reload";
    // With no users file this is false, so an unrestricted session loses an earlier admin flag.
    const bool admin = users && users->IsAdmin(session.UserName);
    if (admin != session.Admin) {
        session.Admin = admin;
        const std::string who = session.PeerName + " user=" + Printable(session.UserName, 40);
        log.Event(TLogLevel::Info,
                  who + (admin ? ": made an administrator by a reload"
                               : ": no longer an administrator after a reload"),
                  admin ? "made an administrator by a reload"
                        : "no longer an administrator after a reload",
                  {{"remote", session.PeerName},
                   {"user", LoggedUser(session.UserName)},
                   TLogField::Flag("admin", admin)});
    }
    return {};
}

}  // namespace ns
