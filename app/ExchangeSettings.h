#pragma once
// How the update exchange configures its request component. Kept apart so the values
// can be checked without a connection.
#include <cstdint>
#include <string>

namespace ns {

struct TExchangeSettings {
    std::string Host;
    uint32_t Port;
    std::string UserName;
    std::string Password;
    std::string AppName;
    std::string DatabaseName;
    std::string Group;
    std::string Params;
    int32_t TimeOut;
    bool BlockOnRequest;
    bool ResetPingOnResponse;
    int WaitCursor;
    bool SingleSessionModel;
    int32_t ThreadCount;
    int32_t PingInterval;
    uint32_t BulkPacketSize;
    uint32_t MinCompressSize;
    bool Compress;
    bool MainLink;
    bool UseDB;
    int32_t ServerLockTimeout;
    int32_t ServerLockInterval;
    bool ServerLockAutoRepeat;
};

TExchangeSettings UpdateExchangeSettings(const std::string& host, uint16_t port);

}  // namespace ns
