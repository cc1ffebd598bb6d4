#pragma once
// The small stream abstraction that every layer shares: an abstract byte stream with a
// position and a size, a growable memory stream and a file stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "encoding/Object.h"
#include "system/File.h"

namespace ns {

enum class SeekOrigin { Begin, Current, End };

class TStream : public TObject {
public:
    // Reads up to count bytes at the position; returns the number read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes count bytes at the position; returns the number written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
    virtual int64_t GetSize();
    virtual void SetSize(int64_t newSize);

    int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t pos) { Seek(pos, SeekOrigin::Begin); }
    int64_t Remaining() { return GetSize() - Position(); }

    // Exactly count bytes or EStreamError("Stream read error").
    void ReadBuffer(void* buffer, int64_t count);
    // Exactly count bytes or EStreamError("Stream write error").
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes from source's position; count 0 copies the whole source from
    // its position 0. Returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);

    // Little-endian helpers.
    void WriteInt32(int32_t v);
    void WriteUInt32(uint32_t v);
    void WriteByte(uint8_t v);
    int32_t ReadInt32();
    uint32_t ReadUInt32();
    uint8_t ReadByte();
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetSize() override { return size_; }
    // Grows or shrinks the content; new bytes are not initialised. The position is
    // pulled back to the size when it lies beyond.
    void SetSize(int64_t newSize) override;

    // Size 0 and memory freed.
    void Clear();
    // Room for at least n bytes without changing the size.
    void Reserve(int64_t n);
    uint8_t* Memory() { return data_; }
    const uint8_t* Memory() const { return data_; }

private:
    void Grow(int64_t needed);
    uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
    int64_t position_ = 0;
};

// File open modes, numbered as the callers pass them on (65535 creates).
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFFFF,
};

class TFileStream : public TStream {
public:
    // fmCreate creates or empties the file; failure raises
    // EStreamError("Cannot create file \"<path>\". <reason>") or, when opening,
    // EStreamError("Cannot open file \"<path>\". <reason>").
    TFileStream(const std::string& path, uint16_t mode);
    // Takes a file that is already open on path.
    TFileStream(TFile file, std::string path);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetSize() override;
    void SetSize(int64_t newSize) override;

    const std::string& FileName() const { return path_; }
    // For what a stream does not offer (Sync, MakeExecutable).
    TFile& File() { return file_; }
    const TFile& File() const { return file_; }
    // Closes the file now, so that an error of the close itself can be reported: returns
    // false when it fails, with the reason for LastFileError() (and errno on POSIX
    // systems). The stream is unusable afterwards.
    bool Close() { return file_.Close(); }

private:
    std::string path_;
    TFile file_;
};

}  // namespace ns
