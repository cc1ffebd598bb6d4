// zlib compression of message bodies and file tails.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>

#include "encoding/MemoryStreamCast.h"
#include "encoding/MessageList.h"
#include "encoding/Zlib.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

std::atomic<int64_t> gMaxInflatedSize{kDefaultMaxInflatedSize};

// zlib counts in unsigned int; larger ranges are fed in slices.
constexpr size_t kMaxSlice = 1u << 30;
// Smallest growth of the output, so that short results don't reopen it every few bytes.
constexpr int64_t kOutputStep = 32768;

[[noreturn]] void ThrowZlib(int code) {
    throw EZCompressionError(zError(code));
}

// Makes room for at least `room` more bytes after `used` and points the zlib output there.
void OpenOutput(z_stream& z, TMemoryStream& target, int64_t start, int64_t used, int64_t room) {
    // Capped so that the room fits avail_out, which is an unsigned int.
    room = std::min<int64_t>(room, kMaxSlice);
    target.SetSize(start + used + room);
    // Taken after the resize, so that it points into the block as it is now.
    z.next_out = target.Memory() + start + used;
    z.avail_out = static_cast<uInt>(room);
}

}  // namespace

int ListZlibLevel() {
    switch (ListCompressionLevel) {
        case 1:
            return Z_DEFAULT_COMPRESSION;
        case 2:
            return Z_BEST_COMPRESSION;
        default:
            return Z_BEST_SPEED;
    }
}

namespace {
std::atomic<int32_t> gMaxListEntries{kDefaultMaxListEntries};
}  // namespace

// A negative limit becomes 0, which lets only empty lists through CheckListEntryCount.
void SetMaxListEntries(int32_t entries) {
    gMaxListEntries = std::max<int32_t>(entries, 0);
}

int32_t MaxListEntries() {
    return gMaxListEntries;
}

void CheckListEntryCount(int64_t count) {
    // Read once, so that the test and the message use the same limit even if another thread
    // changes it meanwhile.
    const int32_t limit = MaxListEntries();
    if (count > limit) {
        throw NsException("Too many entries in a list: " + std::to_string(count) + " (at most " +
                          std::to_string(limit) + ")");
    }
}

void SetMaxInflatedSize(int64_t bytes) {
    gMaxInflatedSize = std::max<int64_t>(bytes, 0);
}

int64_t MaxInflatedSize() {
    return gMaxInflatedSize;
}

// Writes one complete zlib stream at the target's position and cuts the target off after it,
// leaving the position at the end. With n == 0 the first pass already finishes and yields a valid
// empty stream.
void DeflateInto(const uint8_t* data, size_t n, TMemoryStream& target, int level) {
    z_stream z{};
    int rc = deflateInit(&z, level);
    if (rc != Z_OK) ThrowZlib(rc);
    // Frees zlib's state on every way out, including an error raised while the target grows.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);

    const int64_t start = target.Position();
    int64_t used = 0;
    uLong bound = deflateBound(&z, static_cast<uLong>(std::min(n, kMaxSlice)));
    OpenOutput(z, target, start, used, static_cast<int64_t>(std::min<uLong>(bound, kMaxSlice)));
    size_t fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < n) {
            size_t slice = std::min(n - fed, kMaxSlice);
            z.next_in = const_cast<Bytef*>(data + fed);
            z.avail_in = static_cast<uInt>(slice);
            fed += slice;
        }
        // Once the last slice is handed over, each further call must keep asking for Z_FINISH
        // until zlib reports the stream's end.
        int flush = fed == n ? Z_FINISH : Z_NO_FLUSH;
        uInt before = z.avail_out;
        rc = deflate(&z, flush);
        used += before - z.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only means that no progress was possible; the next pass brings more room or
        // input.
        if (rc < 0 && rc != Z_BUF_ERROR) ThrowZlib(rc);
        if (z.avail_out == 0)
            OpenOutput(z, target, start, used, std::max<int64_t>(kOutputStep, used / 2));
    }
    target.SetSize(start + used);
    target.SetPosition(start + used);
}

// Inflates one zlib stream to the target's position and returns how many input bytes it took, so
// bytes after the end mark are left to the caller. The limit counts only this call's output, not
// what the target held before.
size_t InflateInto(const uint8_t* data, size_t n, TMemoryStream& target, int64_t limit) {
    z_stream z{};
    int rc = inflateInit(&z);
    if (rc != Z_OK) ThrowZlib(rc);
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);

    const int64_t start = target.Position();
    int64_t used = 0;
    // Output grows with what inflate really produces, never beyond the limit (plus one
    // byte to notice that it would go on).
    auto room = [&](int64_t wanted) {
        // With limit 10 and nothing used, 11 bytes are opened: ten bytes of output pass, an
        // eleventh trips the check below.
        return std::max<int64_t>(1, std::min(wanted, limit + 1 - used));
    };
    OpenOutput(z, target, start, used, room(std::max<int64_t>(kOutputStep, int64_t(n) * 4)));
    size_t fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < n) {
            size_t slice = std::min(n - fed, kMaxSlice);
            z.next_in = const_cast<Bytef*>(data + fed);
            z.avail_in = static_cast<uInt>(slice);
            fed += slice;
        }
        uInt before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        used += before - z.avail_out;
        // Tested before the end mark, so a stream that ends just past the limit is refused too.
        if (used > limit) throw EZCompressionError("Inflated data exceeds the size limit");
        if (rc == Z_STREAM_END) break;
        if (rc == Z_NEED_DICT) ThrowZlib(Z_NEED_DICT);  // no dictionary is ever used
        // Input is used up and room is left, so more passes could not help. Empty input ends here
        // as well.
        if (rc == Z_BUF_ERROR && z.avail_out != 0 && z.avail_in == 0 && fed == n)
            ThrowZlib(Z_BUF_ERROR);  // the stream ends before its end mark
        if (rc < 0 && rc != Z_BUF_ERROR) ThrowZlib(rc);
        // Doubles the output: 32768 bytes used open 32768 more, then 65536, until the limit cuts
        // it short.
        if (z.avail_out == 0) OpenOutput(z, target, start, used, room(std::max(kOutputStep, used)));
    }
    target.SetSize(start + used);
    target.SetPosition(start + used);
    // If 100 bytes were fed and 10 remain unread after the end mark, the result is 90.
    return fed - z.avail_in;
}

// Compresses everything from the source's position to its end. A memory stream is read in place;
// other sources are first copied whole, since DeflateInto needs one contiguous block.
void CompressStream(TStream& source, TMemoryStream& target, int level) {
    int64_t left = source.Remaining();
    if (left < 0) left = 0;
    if (auto* mem = AsMemoryStream(&source)) {
        int64_t pos = mem->Position();
        DeflateInto(mem->Memory() + pos, static_cast<size_t>(left), target, level);
        // DeflateInto saw only raw memory, so the source is moved on by hand, and only after
        // success.
        mem->SetPosition(pos + left);
        return;
    }
    TMemoryStream copy;
    copy.SetSize(left);
    source.ReadBuffer(copy.Memory(), left);
    DeflateInto(copy.Memory(), static_cast<size_t>(left), target, level);
}

void DecompressStream(TStream& source, TMemoryStream& target) {
    int64_t left = source.Remaining();
    if (left < 0) left = 0;
    if (auto* mem = AsMemoryStream(&source)) {
        int64_t pos = mem->Position();
        size_t used =
            InflateInto(mem->Memory() + pos, static_cast<size_t>(left), target, MaxInflatedSize());
        // Stops right after the compressed stream, so that data following it can be read next.
        mem->SetPosition(pos + static_cast<int64_t>(used));
        return;
    }
    TMemoryStream copy;
    copy.SetSize(left);
    source.ReadBuffer(copy.Memory(), left);
    // The returned count is not used: ReadBuffer has already taken the rest of the source.
    InflateInto(copy.Memory(), static_cast<size_t>(left), target, MaxInflatedSize());
}

}  // namespace ns
