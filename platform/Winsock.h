#pragma once
// Winsock serves a process only after WSAStartup; whatever makes sockets calls this first.

namespace ns {

// Starts Winsock once for the life of the process; later calls do nothing. Any thread.
void StartWinsock();

}  // namespace ns
