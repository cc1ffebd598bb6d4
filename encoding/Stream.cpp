/*
 * Moves bytes and fixed-width integers through streams held in memory or in a file. The base class
 * builds its helpers on the virtual Read, Write and Seek: ReadBuffer and WriteBuffer turn a short
 * transfer into EStreamError, and the integer helpers and CopyFrom rely on them. The memory stream
 * keeps one malloc-style block with size, capacity and position, while the file stream forwards to
 * its TFile and turns failures into exceptions.
 */
#include "encoding/Stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "encoding/Coding.h"
#include "system/NsErrors.h"

namespace ns {

// Measures by seeking to the end and then back, so the caller's position is unchanged afterwards.
int64_t TStream::GetSize() {
    int64_t pos = Seek(0, SeekOrigin::Current);
    int64_t size = Seek(0, SeekOrigin::End);
    Seek(pos, SeekOrigin::Begin);
    return size;
}

void TStream::SetSize(int64_t) {
    throw EStreamError("Stream size can not be changed");
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    // One Read call must deliver everything. A short read raises, but the bytes it did get are
    // already consumed. A count of 0 does not call Read at all.
    if (count < 0 || (count != 0 && Read(buffer, count) != count))
        throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count < 0 || (count != 0 && Write(buffer, count) != count))
        throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count < 0) throw EStreamError("Stream read error");
    // Zero means the whole source from its start; a positive count copies from the source's
    // current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    constexpr int64_t kChunk = 61440;
    if (auto* mem = dynamic_cast<TMemoryStream*>(&source)) {
        // Straight from the source's memory, no bounce buffer.
        int64_t pos = mem->Position();
        // Checked before writing, so a memory source that is too short leaves the target
        // untouched. The chunked path below may have written some chunks before it fails.
        if (count > mem->GetSize() - pos) throw EStreamError("Stream read error");
        WriteBuffer(mem->Memory() + pos, count);
        mem->SetPosition(pos + count);
        return count;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(std::min(count, kChunk)) + 1]);
    int64_t left = count;
    while (left > 0) {
        // 150000 bytes go as 61440, 61440 and 27120.
        int64_t n = std::min(left, kChunk);
        source.ReadBuffer(buf.get(), n);
        WriteBuffer(buf.get(), n);
        left -= n;
    }
    return count;
}

void TStream::WriteInt32(int32_t v) {
    WriteUInt32(static_cast<uint32_t>(v));
}

void TStream::WriteUInt32(uint32_t v) {
    uint8_t b[4];
    EncodeFixed32(b, v);
    WriteBuffer(b, 4);
}

void TStream::WriteByte(uint8_t v) {
    WriteBuffer(&v, 1);
}

int32_t TStream::ReadInt32() {
    return static_cast<int32_t>(ReadUInt32());
}

uint32_t TStream::ReadUInt32() {
    uint8_t b[4];
    ReadBuffer(b, 4);
    return DecodeFixed32(b);
}

uint8_t TStream::ReadByte() {
    uint8_t b;
    ReadBuffer(&b, 1);
    return b;
}

// ---- TMemoryStream ----

TMemoryStream::~TMemoryStream() {
    std::free(data_);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    // The position may lie beyond the end, which would make the count below negative. With size 10
    // and position 8, a request for 5 returns 2.
    if (count <= 0 || position_ >= size_) return 0;
    int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t end = position_ + count;
    // Has to come before any copying, since growing can move data_.
    if (end > capacity_) Grow(end);
    // A write after a seek beyond the end must not leave stale heap bytes in the gap.
    if (position_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(position_ - size_));
    std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    if (end > size_) size_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = origin == SeekOrigin::Begin     ? 0
                   : origin == SeekOrigin::Current ? position_
                                                   : size_;
    int64_t target = base + offset;
    // Clamped at the start only. A position past the end is allowed and allocates nothing until
    // the next Write.
    if (target < 0) target = 0;
    position_ = target;
    return position_;
}

// Shrinking keeps the block and pulls the position back to the new end. Bytes added by growing are
// not initialised, so the caller has to fill them.
void TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    if (newSize > capacity_) Grow(newSize);
    size_ = newSize;
    if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = position_ = 0;
}

void TMemoryStream::Reserve(int64_t n) {
    if (n > capacity_) Grow(n);
}

void TMemoryStream::Grow(int64_t needed) {
    if (needed <= capacity_) return;
    // Growing by at least half keeps repeated small writes from reallocating each time. From
    // capacity 4096, a need of 4097 gives 6144, rounded up to 8192; from an empty stream, a need
    // of 100 gives 128.
    int64_t cap = std::max<int64_t>(needed, capacity_ + capacity_ / 2);
    // Whole pages for large streams; a small one (a pushed message waiting in a work queue,
    // thousands at a time) would otherwise hold, and first touch, a page of its own.
    const int64_t step = cap < 4096 ? 64 : 4096;
    cap = (cap + step - 1) & ~(step - 1);
    void* p = std::realloc(data_, static_cast<size_t>(cap));
    // On failure realloc leaves the old block alone, and data_ still points to it, so the stream
    // keeps its contents.
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = cap;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& path, uint16_t mode) : path_(path) {
    // fmCreate is compared as a whole value, before the access bits are masked out below.
    if (mode == fmCreate) {
        file_ = TFile::Open(path, FileMode::Create);
        if (!file_.IsOpen())
            throw EStreamError("Cannot create file \"" + path + "\". " + LastFileError());
        return;
    }
    // Only the low two bits choose the access; a value that is neither write nor read-write opens
    // for reading.
    const FileMode access = (mode & 0x3) == fmOpenWrite       ? FileMode::Write
                            : (mode & 0x3) == fmOpenReadWrite ? FileMode::ReadWrite
                                                              : FileMode::Read;
    file_ = TFile::Open(path, access);
    if (!file_.IsOpen())
        throw EStreamError("Cannot open file \"" + path + "\". " + LastFileError());
}

TFileStream::TFileStream(TFile file, std::string path)
    : path_(std::move(path)), file_(std::move(file)) {}

TFileStream::~TFileStream() = default;

int64_t TFileStream::Read(void* buffer, int64_t count) {
    return file_.Read(buffer, count);
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    return file_.Write(buffer, count);
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
    const FileOrigin from = origin == SeekOrigin::Begin     ? FileOrigin::Begin
                            : origin == SeekOrigin::Current ? FileOrigin::Current
                                                            : FileOrigin::End;
    const int64_t position = file_.Seek(offset, from);
    if (position < 0) throw EStreamError("Seek failed: " + LastFileError());
    return position;
}

int64_t TFileStream::GetSize() {
    const int64_t size = file_.Size();
    if (size < 0) throw EStreamError("Stat failed: " + LastFileError());
    return size;
}

void TFileStream::SetSize(int64_t newSize) {
    if (!file_.Truncate(newSize)) throw EStreamError("Cannot set file size: " + LastFileError());
}

}  // namespace ns
