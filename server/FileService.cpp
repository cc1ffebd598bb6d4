/*
 * Answers the read-only file commands: Handle picks a method by COMMAND, and all but opening find
 * their file in the caller's table by alias. The open file's Position is the state shared between
 * requests: Position sets it, and Next reads from it and moves it on. Next either builds the DATA
 * entry in memory or, given a block frame, has the bytes placed directly in the outgoing frame.
 * Failures detected here leave as TServiceError.
 */
#include "server/FileService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "encoding/Coding.h"
#include "encoding/Stream.h"
#include "server/ServerLog.h"
#include "server/ServiceError.h"

namespace ns {

namespace {

constexpr int64_t kMaxServedSize = std::numeric_limits<int32_t>::max();

// Sizes and positions travel as signed 32-bit integers, so larger files cannot be served.
int64_t CurrentSize(const TOpenFile& file) {
    struct stat st {};
    if (::fstat(file.Fd.Get(), &st) != 0) throw TServiceError(seFileReadError, "Read error");
    if (st.st_size > kMaxServedSize) throw TServiceError(seFileTooLarge, "File too large");
    return st.st_size;
}

std::string AliasOf(TmList& request) {
    return request.GetString("FLE_ALIAS");
}

// Either of the two lowest bits asks for writing, so 0x42 is refused while 0x40 passes; fmCreate
// is compared as a whole 16-bit value.
bool IsWriteMode(int32_t mode) {
    const int32_t low16 = mode & 0xFFFF;
    return low16 == fmCreate || (low16 & 0x3) != 0;
}

// Reads count bytes at position into data; fewer when the file shrank meanwhile.
int64_t ReadBlock(const TOpenFile& file, uint8_t* data, int64_t count) {
    // pread may return less than asked, hence the loop. It takes an explicit offset and
    // file.Position is not changed here; Next advances it.
    int64_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(file.Fd.Get(), data + got, static_cast<size_t>(count - got),
                                  file.Position + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw TServiceError(seFileReadError, "Read error");
        if (n == 0) break;  // the file shrank meanwhile
        got += n;
    }
    return got;
}

// Overwrites the four value bytes of an entry that must already exist. Nothing is reallocated or
// resized, which matters because TFileBlockFrame::Finish throws when entries before the block
// changed size.
void SetInPlace(TmList& reply, std::string_view name, int32_t value) {
    reply.Find(name);
    EncodeFixedInt32(reply.Items(reply.FoundIndex()).Data.get(), value);
}

}  // namespace

bool TFileService::IsBlockRead(TmList& request) {
    // A request whose fields raise Exception is simply not a block read; the error does not escape
    // from this test.
    try {
        return request.GetString("TYPE", "") == "#FILESERV" &&
               request.GetString("COMMAND", "") == "FLE_NEXT";
    } catch (const Exception&) {
        return false;
    }
}

void TFileService::Handle(TFileTable& files, TmList& request, TmList& reply,
                          TFileBlockFrame* block) const {
    const std::string command = request.GetString("COMMAND");
    if (command == "FLE_OPEN") {
        Open(files, request, reply);
    } else if (command == "FLE_SIZE") {
        Size(files, request, reply);
    } else if (command == "FLE_POS") {
        Position(files, request, reply);
    } else if (command == "FLE_NEXT") {
        Next(files, request, reply, block);
    } else if (command == "FLE_CLOSE") {
        files.Close(AliasOf(request));
    } else {
        throw TServiceError(seUnknownFileCommand, "Unknown file command: " + Printable(command));
    }
}

void TFileService::Open(TFileTable& files, TmList& request, TmList& reply) const {
    const std::string name = request.GetString("FLE_NAME");
    if (IsWriteMode(request.GetInteger("FLE_MODE", fmOpenRead | fmShareDenyNone)))
        throw TServiceError(seFileAccessDenied, "Files are served read-only");
    // The place in the table is reserved first, so if that throws, no file has been opened.
    TFileTicket ticket = files.Reserve();
    TOpenFile probe;
    probe.Fd = folder_.Open(name);
    // Called only for its exceptions: an unreadable or too large file is refused before an alias
    // is given out.
    CurrentSize(probe);
    reply.SetString("FLE_ALIAS", files.Add(std::move(probe.Fd), std::move(ticket), name));
}

void TFileService::Size(TFileTable& files, TmList& request, TmList& reply) const {
    const TOpenFile& file = files.Find(AliasOf(request));
    reply.SetInteger("FLE_SIZE", static_cast<int32_t>(CurrentSize(file)));
}

void TFileService::Position(TFileTable& files, TmList& request, TmList& reply) const {
    TOpenFile& file = files.Find(AliasOf(request));
    // Without DATA, or with -1, the position is only reported. In a file of 1000 bytes, asking for
    // 5000 sets and returns 1000.
    const int32_t wanted = request.GetInteger("DATA", -1);
    if (wanted < -1) throw TServiceError(seInvalidArgument, "Invalid file position");
    // A position beyond the end is pulled back to it: the reply tells where reads go on.
    if (wanted >= 0)
        file.Position = static_cast<int32_t>(std::min<int64_t>(wanted, CurrentSize(file)));
    reply.SetInteger("DATA", file.Position);
}

void TFileService::Next(TFileTable& files, TmList& request, TmList& reply,
                        TFileBlockFrame* block) const {
    TOpenFile& file = files.Find(AliasOf(request));
    const int32_t wanted = request.GetInteger("FLE_PSIZE");
    if (wanted < 0) throw TServiceError(seInvalidArgument, "Invalid block size");
    // The file may have shrunk below the position: at 900 with 800 bytes left, this gives 0, not
    // -100. At 9000 of 10000, a request for 4096 gets 1000, or less if blockLimit_ is lower.
    const int64_t available = std::max<int64_t>(0, CurrentSize(file) - file.Position);
    const int64_t count = std::min<int64_t>({wanted, blockLimit_, available});

    int64_t got = 0;
    if (block) {
        // The entries go in first, sized for the whole block; a file that shrank meanwhile
        // has their values corrected in place, so nothing moves.
        reply.SetInteger("FLE_POS", static_cast<int32_t>(file.Position + count));
        reply.SetInteger("FLE_PSIZE", static_cast<int32_t>(count));
        auto entry = std::make_unique<TRefInfo>();
        entry->Name = "DATA";
        entry->Kind = rkBytes;
        entry->Size = static_cast<int32_t>(count);
        // The reference outlives the move because the list takes over the same object; data.Size
        // can still be corrected after the read. DATA has to be added last, since Reserve places
        // the list's last entry.
        TRefInfo& data = *entry;
        reply.AddEntry(std::move(entry));
        uint8_t* const room = block->Reserve(reply);
        // Left in the file, the block goes to the socket from there when the frame is sent.
        got =
            block->LeaveInFile(file.Fd.Get(), file.Position) ? count : ReadBlock(file, room, count);
        // If 4096 bytes were planned from position 0 and 1000 arrived, Size, FLE_POS and FLE_PSIZE
        // all become 1000. A block left in the file counts as complete here, as nothing has been
        // read yet.
        if (got < count) {
            data.Size = static_cast<int32_t>(got);
            SetInPlace(reply, "FLE_POS", static_cast<int32_t>(file.Position + got));
            SetInPlace(reply, "FLE_PSIZE", static_cast<int32_t>(got));
        }
    } else {
        auto entry = std::make_unique<TRefInfo>();
        entry->Name = "DATA";
        entry->Kind = rkBytes;
        if (count > 0) {
            // The buffer starts uninitialised; Size is set from got afterwards, so unread bytes
            // are not part of the entry.
            entry->Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(count));
            got = ReadBlock(file, entry->Data.get(), count);
        }
        entry->Size = static_cast<int32_t>(got);
        reply.SetInteger("FLE_POS", static_cast<int32_t>(file.Position + got));
        reply.SetInteger("FLE_PSIZE", static_cast<int32_t>(got));
        reply.AddEntry(std::move(entry));
    }
    // Reached only when nothing threw, so after a read error the same block can be asked for
    // again.
    file.Position += static_cast<int32_t>(got);
    file.BytesRead += got;
}

}  // namespace ns
