#include "platform/Winsock.h"

#include <winsock2.h>

#include <string>

#include "system/NsErrors.h"

namespace ns {

void StartWinsock() {
    // Never cleaned up: sockets may be closed by static destructors after main returns.
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        throw Exception("Socket error: WSAStartup failed (" + std::to_string(started) + ")");
}

}  // namespace ns
