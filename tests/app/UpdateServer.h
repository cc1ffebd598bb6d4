#pragma once
// The reference request server, started in the test program on an ephemeral loopback port,
// serving a sample client from a folder of its own. And a loopback port that refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/RequestServer.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/UserStore.h"
#include "tests/app/TestFiles.h"

namespace ns::test {

struct TUpdateServerSetup {
    std::optional<std::string> Version;  // for the product "LUMOX"; nullopt: none known
    std::optional<std::string> Client;   // content of LUMOX.EXE; nullopt: no such file
    bool UsersOnly = false;              // only a listed user may log in (the updater is not)
};

class TUpdateServer {
public:
    explicit TUpdateServer(const TUpdateServerSetup& setup) {
        TServerConfig config;
        config.BindAddress = "127.0.0.1";
        config.Port = 0;
        config.Root = FRoot.Folder();
        config.Threads = 2;
        config.LoginFailDelayMs = 0;
        if (setup.Version) config.SetVersion("LUMOX", *setup.Version);
        if (setup.Client) WriteFile(FRoot.File("LUMOX.EXE"), *setup.Client);
        if (setup.UsersOnly) {
            // The cheapest hash: the refusal must not cost the test a real verification.
            WriteFile(FUsers.File("users"),
                      "someone:" +
                          TUserStore::HashPassword("secret", crypto_pwhash_OPSLIMIT_MIN,
                                                   crypto_pwhash_MEMLIMIT_MIN) +
                          "\n");
            config.UsersFile = FUsers.File("users");
        }
        FLog.SetQuiet(true);
        FServer = std::make_unique<TRequestServer>(config, FLog);
        FServer->Start();
    }

    uint16_t Port() const { return FServer->Port(); }

private:
    TTempDir FRoot;
    TTempDir FUsers;
    TServerLog FLog;
    std::unique_ptr<TRequestServer> FServer;
};

// A bound TCP port nobody listens on: connecting there is refused at once.
class TRefusedPort {
public:
    TRefusedPort() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
    }
    ~TRefusedPort() { ::close(FSocket); }
    TRefusedPort(const TRefusedPort&) = delete;
    TRefusedPort& operator=(const TRefusedPort&) = delete;
    uint16_t Port() const { return FPort; }

private:
    int FSocket = -1;
    uint16_t FPort = 0;
};

}  // namespace ns::test
