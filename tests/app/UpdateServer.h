#pragma once
// The reference request server, started in the test program on an ephemeral loopback port,
// serving a sample client from a folder of its own. And a loopback port that refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/RequestServer.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/UserStore.h"
#include "tests/support/TestFiles.h"

namespace ns::test {

struct TUpdateServerSetup {
    std::optional<std::string> Version;  // for the product "LUMOX"; nullopt: none known
    std::optional<std::string> Client;   // content of LUMOX.EXE; nullopt: no such file
    bool UsersOnly = false;              // only a listed user may log in (the updater is not)
    std::map<std::string, std::string> Files = {};  // more served files: name to content
};

class TUpdateServer {
public:
    explicit TUpdateServer(const TUpdateServerSetup& setup) {
        TServerConfig config;
        config.BindAddress = "127.0.0.1";
        config.Port = 0;
        config.Root = root_.Folder();
        config.Threads = 2;
        config.LoginFailDelayMs = 0;
        if (setup.Version) config.SetVersion("LUMOX", *setup.Version);
        if (setup.Client) WriteFile(root_.File("LUMOX.EXE"), *setup.Client);
        for (const auto& [name, content] : setup.Files) WriteFile(root_.File(name), content);
        if (setup.UsersOnly) {
            // The cheapest hash: the refusal must not cost the test a real verification.
            WriteFile(users_.File("users"),
                      "someone:" +
                          TUserStore::HashPassword("secret", crypto_pwhash_OPSLIMIT_MIN,
                                                   crypto_pwhash_MEMLIMIT_MIN) +
                          "\n");
            config.UsersFile = users_.File("users");
        }
        log_.SetQuiet(true);
        server_ = std::make_unique<TRequestServer>(config, log_);
        server_->Start();
    }

    uint16_t Port() const { return server_->Port(); }

private:
    TTempDir root_;
    TTempDir users_;
    TServerLog log_;
    std::unique_ptr<TRequestServer> server_;
};

// A bound TCP port nobody listens on: connecting there is refused at once.
class TRefusedPort {
public:
    TRefusedPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~TRefusedPort() { ::close(socket_); }
    TRefusedPort(const TRefusedPort&) = delete;
    TRefusedPort& operator=(const TRefusedPort&) = delete;
    uint16_t Port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

}  // namespace ns::test
