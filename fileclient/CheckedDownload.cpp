/*
 * Runs a file client's copy through a stream wrapper that counts the bytes and stops a copy
 * outgrowing its announced size. Once the copy ends, the kept and received bytes together must
 * equal that size.
 */
#include "fileclient/CheckedDownload.h"

#include <string>

#include "system/NsErrors.h"

namespace ns {
namespace {

// Passes writes on while their total stays within the size the client read for its copy;
// that size is known before the first block arrives.
class TAnnouncedSizeGuard : public TStream {
public:
    // Holds references only, so target and client must outlive the guard.
    TAnnouncedSizeGuard(TStream& target, const TCustomFileClient& client, int32_t kept)
        : target_(target), client_(client), kept_(kept) {}

    int64_t Read(void* buffer, int64_t count) override { return target_.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override {
        // Asked at each write because ReadToStream sets the size after the guard is built. With
        // 100 announced, 40 kept and 50 written, a block of 10 passes and one of 11 is refused.
        const int64_t announced = client_.LastReadSize();
        if (count > announced - kept_ - written_) {
            throw Exception("File Service Error\r\nThe server sent more than the " +
                            std::to_string(announced) + " bytes it announced");
        }
        const int64_t done = target_.Write(buffer, count);
        written_ += done;
        return done;
    }
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
        return target_.Seek(offset, origin);
    }
    int64_t GetSize() override { return target_.GetSize(); }
    void SetSize(int64_t newSize) override { target_.SetSize(newSize); }

private:
    TStream& target_;
    const TCustomFileClient& client_;
    const int64_t kept_;
    int64_t written_ = 0;
};

}  // namespace

int32_t DownloadChecked(TCustomFileClient& client, TStream& stream) {
    return ResumeChecked(client, stream, 0);
}

int32_t ResumeChecked(TCustomFileClient& client, TStream& stream, int32_t kept) {
    TAnnouncedSizeGuard guard(stream, client, kept);
    const int32_t received = client.ReadToStream(guard, kept > 0);
    // Added in 64 bits so that the sum cannot wrap. A copy ended early through Cancelled also
    // raises here if bytes are missing.
    const int64_t total = int64_t{kept} + received;
    const int32_t announced = client.LastReadSize();
    if (total != announced) {
        throw Exception("File Service Error\r\nIncomplete download: received " +
                        std::to_string(total) + " of " + std::to_string(announced) + " bytes");
    }
    return received;
}

}  // namespace ns
