#pragma once
// SIGHUP: the settings are read again the way they were at start, and what can change
// while links stay up is applied. A config that fails its check changes nothing.
#include <string>
#include <vector>

#include "server/RequestDispatcher.h"
#include "server/ServerLog.h"

namespace ns {

// args: the program's command line. Logs the outcome; false when the old settings stay.
// Sessions already logged in are held to the new users and admin flags too: the server
// reviews each on its own strand (TRequestDispatcher::ApplySettings).
bool ReloadSettings(TRequestDispatcher& dispatcher, const std::vector<std::string>& args,
                    TServerLog& log);

}  // namespace ns
