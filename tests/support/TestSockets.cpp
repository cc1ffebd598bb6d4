/*
 * Turns single sends and receives, which may move fewer bytes than asked, into whole transfers by
 * looping until the count is used up.
 */
#include "tests/support/TestSockets.h"

namespace ns::test {

bool ReadExactly(TSocketHandle socket, void* data, size_t size, int timeoutMs) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        // The timeout starts again for each piece, so it limits the silence between bytes and not
        // the whole read.
        if (timeoutMs >= 0 && !WaitSocket(socket, false, timeoutMs)) return false;
        const long n = ReadSome(socket, p, size);
        if (n < 0 && IsInterrupted(LastSocketError())) continue;
        // Zero means the peer closed; bytes already read stay in the buffer.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(TSocketHandle socket, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const long n = WriteSome(socket, p, size);
        if (n < 0 && IsInterrupted(LastSocketError())) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace ns::test
