/*
 * Builds the settings of the update exchange, in which only host and port vary. The designated
 * initializers must keep the order of the struct's fields, and a field left out would become zero
 * or empty without an error.
 */
#include "app/ExchangeSettings.h"

namespace ns {

TExchangeSettings UpdateExchangeSettings(const std::string& host, uint16_t port) {
    return TExchangeSettings{
        .Host = host,
        .Port = port,
        .UserName = "",
        .Password = "",
        .AppName = "",
        .DatabaseName = "",
        .Group = "",
        .Params = "",
        .TimeOut = 20,
        .BlockOnRequest = true,
        .ResetPingOnResponse = true,
        .WaitCursor = -11,
        .SingleSessionModel = true,
        .ThreadCount = 1,
        .PingInterval = 0,
        .BulkPacketSize = 40960,
        .MinCompressSize = 0,
        .Compress = false,
        .MainLink = true,
        .UseDB = true,
        .ServerLockTimeout = 0,
        .ServerLockInterval = 15,
        .ServerLockAutoRepeat = false,
    };
}

}  // namespace ns
