#include "wire/BlockMap.h"

#include <cstring>

#include "encoding/Coding.h"

namespace ns {
namespace {

enum FieldId : uint32_t {
    kFieldBlockSize = 1,
    kFieldFileSize = 2,
    kFieldSha256 = 3,
    kFieldVersion = 4,
    kFieldBlocks = 5,
};

void Append32(std::string& out, uint32_t value) {
    uint8_t bytes[4];
    EncodeFixed32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void Append64(std::string& out, uint64_t value) {
    uint8_t bytes[8];
    EncodeFixed64(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void AppendField(std::string& out, uint32_t id, std::string_view bytes) {
    Append32(out, id);
    Append32(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes);
}

uint32_t Read32(const char* p) {
    return DecodeFixed32(reinterpret_cast<const uint8_t*>(p));
}

uint64_t Read64(const char* p) {
    return DecodeFixed64(reinterpret_cast<const uint8_t*>(p));
}

}  // namespace

uint32_t TBlockMap::LengthOf(size_t index) const {
    const uint64_t start = static_cast<uint64_t>(index) * BlockSize;
    if (start >= FileSize) return 0;
    const uint64_t left = FileSize - start;
    return static_cast<uint32_t>(left < BlockSize ? left : BlockSize);
}

uint32_t MapBlockSizeFor(uint64_t size) {
    uint32_t block = kMinMapBlock;
    while (block < kMaxMapBlock && size / block > 4096) block <<= 1;
    return block;
}

std::string EncodeBlockMap(const TBlockMap& map) {
    std::string out(kBlockMapTag, sizeof kBlockMapTag);
    std::string field;
    Append32(field, map.BlockSize);
    AppendField(out, kFieldBlockSize, field);
    field.clear();
    Append64(field, map.FileSize);
    AppendField(out, kFieldFileSize, field);
    AppendField(out, kFieldSha256,
                std::string_view(reinterpret_cast<const char*>(map.Sha256.data()), 32));
    AppendField(out, kFieldVersion, map.Version);
    field.clear();
    Append32(field, map.StrongSize);
    Append32(field, static_cast<uint32_t>(map.Blocks.size()));
    for (const TMapBlock& block : map.Blocks) {
        Append32(field, block.Weak);
        field.append(reinterpret_cast<const char*>(block.Strong.data()), map.StrongSize);
    }
    AppendField(out, kFieldBlocks, field);
    return out;
}

namespace {

std::optional<TBlockMap> Decode(std::string_view bytes, bool headerOnly) {
    if (bytes.size() > kLongestBlockMap || bytes.size() < sizeof kBlockMapTag ||
        std::memcmp(bytes.data(), kBlockMapTag, sizeof kBlockMapTag) != 0)
        return std::nullopt;
    TBlockMap map;
    bool haveBlockSize = false, haveFileSize = false, haveSha = false, haveBlocks = false;
    std::string_view blocks;
    size_t at = sizeof kBlockMapTag;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return std::nullopt;
        const uint32_t id = Read32(bytes.data() + at);
        const uint32_t length = Read32(bytes.data() + at + 4);
        at += 8;
        if (headerOnly && id == kFieldBlocks) {
            haveBlocks = true;
            break;
        }
        if (length > bytes.size() - at) return std::nullopt;
        const std::string_view value = bytes.substr(at, length);
        at += length;
        switch (id) {
            case kFieldBlockSize:
                if (length != 4 || haveBlockSize) return std::nullopt;
                map.BlockSize = Read32(value.data());
                haveBlockSize = true;
                break;
            case kFieldFileSize:
                if (length != 8 || haveFileSize) return std::nullopt;
                map.FileSize = Read64(value.data());
                haveFileSize = true;
                break;
            case kFieldSha256:
                if (length != 32 || haveSha) return std::nullopt;
                std::memcpy(map.Sha256.data(), value.data(), 32);
                haveSha = true;
                break;
            case kFieldVersion:
                map.Version.assign(value);
                break;
            case kFieldBlocks:
                if (haveBlocks) return std::nullopt;
                blocks = value;
                haveBlocks = true;
                break;
            default:
                break;  // a later field this reader does not know
        }
    }
    if (!haveBlockSize || !haveFileSize || !haveSha || !haveBlocks) return std::nullopt;
    if (map.BlockSize < kMinMapBlock || map.BlockSize > kMaxMapBlock) return std::nullopt;
    if (headerOnly) return map;
    if (blocks.size() < 8) return std::nullopt;
    map.StrongSize = Read32(blocks.data());
    const uint32_t count = Read32(blocks.data() + 4);
    if (map.StrongSize < 8 || map.StrongSize > 32) return std::nullopt;
    const uint64_t expected = (map.FileSize + map.BlockSize - 1) / map.BlockSize;
    if (count != expected) return std::nullopt;
    const uint64_t entry = 4 + static_cast<uint64_t>(map.StrongSize);
    if (blocks.size() - 8 != static_cast<uint64_t>(count) * entry) return std::nullopt;
    map.Blocks.resize(count);
    const char* p = blocks.data() + 8;
    for (TMapBlock& block : map.Blocks) {
        block.Weak = Read32(p);
        std::memcpy(block.Strong.data(), p + 4, map.StrongSize);
        p += entry;
    }
    return map;
}

}  // namespace

std::optional<TBlockMap> DecodeBlockMap(std::string_view bytes) {
    return Decode(bytes, false);
}

std::optional<TBlockMap> DecodeBlockMapHeader(std::string_view firstBytes) {
    return Decode(firstBytes, true);
}

void RollingChecksum::Reset(const uint8_t* data, size_t size) {
    uint32_t a = 0;
    uint32_t b = 0;
    for (size_t i = 0; i < size; ++i) {
        a += data[i];
        b += static_cast<uint32_t>(size - i) * data[i];
    }
    a_ = static_cast<uint16_t>(a);
    b_ = static_cast<uint16_t>(b);
    size_ = size;
}

uint32_t WeakChecksum(const uint8_t* data, size_t size) {
    RollingChecksum sum;
    sum.Reset(data, size);
    return sum.Value();
}

}  // namespace ns
