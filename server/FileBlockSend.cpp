/*
 * Sends a frame whose middle lies in a file, choosing memory or sendfile by how far Sent has come,
 * and reports where it stopped. FillFilePart can then read what is left of the hole into the
 * frame, starting from that Sent, so the remainder can be sent from memory.
 */
#include "server/FileBlockSend.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ns {

TPartSendResult SendWithFilePart(int socket, const uint8_t* frame, int64_t size,
                                 const TFilePart& part) {
    const int64_t holeEnd = part.At + part.Count;
    TPartSendResult result;
    while (result.Sent < size) {
        ssize_t n = 0;
        if (result.Sent < part.At) {
            // The head is held back to leave with the block's first bytes.
            n = ::send(socket, frame + result.Sent, static_cast<size_t>(part.At - result.Sent),
                       MSG_NOSIGNAL | MSG_MORE);
        } else if (result.Sent < holeEnd) {
            // With At 40 and Sent 10040, reading resumes 10000 bytes into the block. Passing an
            // offset leaves the descriptor's own file position untouched.
            off_t offset = static_cast<off_t>(part.Offset + (result.Sent - part.At));
            n = ::sendfile(socket, part.Fd, &offset, static_cast<size_t>(holeEnd - result.Sent));
            // Bytes of the hole are still due here, so zero means the end of the file.
            if (n == 0) {
                result.State = TPartSendState::kShrank;
                return result;
            }
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file sendfile cannot read: the rest is read in and written as usual.
                result.State = TPartSendState::kWouldBlock;
                return result;
            }
        } else {
            n = ::send(socket, frame + result.Sent, static_cast<size_t>(size - result.Sent),
                       MSG_NOSIGNAL);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                result.State = TPartSendState::kWouldBlock;
            } else {
                result.State = TPartSendState::kFailed;
                result.Error = errno;
            }
            return result;
        }
        result.Sent += n;
    }
    return result;
}

bool FillFilePart(uint8_t* frame, const TFilePart& part, int64_t from) {
    // A from before the hole, say 10 with At 40, starts at 40; one at or past its end reads
    // nothing and returns true.
    int64_t at = std::max(from, part.At);
    const int64_t holeEnd = part.At + part.Count;
    while (at < holeEnd) {
        const ssize_t n = ::pread(part.Fd, frame + at, static_cast<size_t>(holeEnd - at),
                                  static_cast<off_t>(part.Offset + (at - part.At)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
    }
    return true;
}

}  // namespace ns
