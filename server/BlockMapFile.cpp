/*
 * Describes a file by checksums of its blocks, stores that map beside the file and later decides
 * whether the stored map still fits. WriteBlockMap reads the whole file into memory, builds and
 * encodes the map, then replaces the old one atomically. OfferedBlockMap reads only the start of
 * the map and compares it with the served file, so it hashes nothing.
 */
#include "server/BlockMapFile.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "server/AtomicFile.h"
#include "server/ServiceError.h"

namespace ns {
namespace {

std::array<uint8_t, 32> Sha256Of(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return digest;
}

}  // namespace

TBlockMap BuildBlockMap(std::string_view content, const std::string& version, uint32_t blockSize) {
    TBlockMap map;
    map.BlockSize = blockSize;
    map.FileSize = content.size();
    map.Sha256 = Sha256Of(content);
    map.Version = version;
    map.StrongSize = kMapStrongSize;
    // The last block may be shorter: 10000 bytes at a blockSize of 4096 give blocks of 4096, 4096
    // and 1808. Empty content gives no blocks. blockSize must not be 0, or the loop would never
    // advance.
    for (size_t at = 0; at < content.size(); at += blockSize) {
        const std::string_view block = content.substr(at, blockSize);
        TMapBlock entry;
        entry.Weak = WeakChecksum(reinterpret_cast<const uint8_t*>(block.data()), block.size());
        entry.Strong = Sha256Of(block);
        map.Blocks.push_back(entry);
    }
    return map;
}

std::string WriteBlockMap(const std::string& filePath, const std::string& version) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    std::ifstream in(filePath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read \"" + filePath + "\": " + std::strerror(errno));
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read \"" + filePath + "\"");
    const std::string bytes =
        EncodeBlockMap(BuildBlockMap(content, version, MapBlockSizeFor(content.size())));
    const std::string mapPath = filePath + kBlockMapSuffix;
    ReplaceFileAtomically(mapPath, [&bytes](int fd) { WriteAll(fd, bytes.data(), bytes.size()); });
    return mapPath;
}

std::optional<std::string> OfferedBlockMap(const TServedFolder& folder, std::string_view fileName,
                                           std::string_view version) {
    const std::string mapName = std::string(fileName) + kBlockMapSuffix;
    try {
        const UniqueFd file = folder.Open(fileName);
        const UniqueFd map = folder.Open(mapName);
        struct stat st {};
        // The size comes from the open descriptor, so it belongs to the file opened above even if
        // its path is replaced meanwhile.
        if (::fstat(file.Get(), &st) != 0) return std::nullopt;
        char head[kBlockMapHeaderBytes];
        ssize_t got;
        do {
            got = ::pread(map.Get(), head, sizeof head, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return std::nullopt;
        // Only the bytes actually read are passed on, as a short map file may fill less than head.
        const std::optional<TBlockMap> header =
            DecodeBlockMapHeader(std::string_view(head, static_cast<size_t>(got)));
        // A map left from another version or file size is not offered: one made for 10000 bytes is
        // dropped once the file has 10001.
        if (!header || header->Version != version ||
            header->FileSize != static_cast<uint64_t>(st.st_size))
            return std::nullopt;
        return mapName;
    } catch (const TServiceError&) {
        // A TServiceError, such as one raised by Open, means no map is offered; other exceptions
        // pass on.
        return std::nullopt;
    }
}

}  // namespace ns
