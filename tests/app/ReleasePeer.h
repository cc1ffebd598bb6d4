#pragma once
// A scripted update server for the signed and resumed downloads: it announces a version,
// serves several named files over "#FILESERV" (each open with its own alias and position),
// records where each FLE_NEXT of the client began, and can cut the link or hold a block.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/MessageList.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/VersionReply.h"

namespace ns::test {

class TReleaseServeScript {
public:
    explicit TReleaseServeScript(std::string version) : version_(std::move(version)) {}

    // Served files by name as the client asks for them (exact match).
    void SetFile(const std::string& name, std::string content) {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[name] = std::move(content);
    }
    void SetVersion(std::string version) {
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = std::move(version);
    }
    // The next FLE_NEXT of the client file that would begin at or after offset closes the
    // link instead of being answered; once only.
    void CutClientAt(int64_t offset) {
        std::lock_guard<std::mutex> lock(mutex_);
        cutAt_ = offset;
    }
    // Called before a block of the client file is answered, with the offset it begins at.
    void SetBeforeClientBlock(std::function<void(int64_t offset)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeClientBlock_ = std::move(hook);
    }

    // Offsets at which the client's FLE_NEXT for the client file began, in order; cleared
    // with ForgetBlocks.
    std::vector<int64_t> ClientBlocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }
    void ForgetBlocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.clear();
    }

    void operator()(TPeerLink& link, TmList& message) {
        const std::string type = message.GetString("TYPE", "");
        if (type == "BOEXEC") {
            std::string version;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                version = version_;
            }
            ReplyVersion(link, message, Variant(version));
            return;
        }
        if (type != "#FILESERV") return ReplyOk(link, message);
        const std::string command = message.GetString("COMMAND", "");
        std::unique_lock<std::mutex> lock(mutex_);
        if (command == "FLE_OPEN") {
            const auto file = files_.find(message.GetString("FLE_NAME", ""));
            if (file == files_.end()) {
                lock.unlock();
                return ReplyRefused(link, message, 22, "File not found");
            }
            const std::string alias = "A" + std::to_string(++opens_);
            open_[alias] = {file->first, 0};
            auto reply = MakeReply(message, true);
            reply->SetString("FLE_ALIAS", alias);
            lock.unlock();
            return link.SendList(*reply);
        }
        const auto found = open_.find(message.GetString("FLE_ALIAS", ""));
        if (found == open_.end()) {
            lock.unlock();
            return ReplyRefused(link, message, 25, "Unknown alias");
        }
        TOpenFile& open = found->second;
        const std::string& content = files_[open.Name];
        const auto size = static_cast<int64_t>(content.size());
        auto reply = MakeReply(message, true);
        if (command == "FLE_SIZE") {
            reply->SetInteger("FLE_SIZE", static_cast<int32_t>(size));
        } else if (command == "FLE_POS") {
            const int32_t data = message.GetInteger("DATA", -1);
            if (data >= 0) open.Position = std::min<int64_t>(data, size);
            reply->SetInteger("DATA", static_cast<int32_t>(open.Position));
        } else if (command == "FLE_NEXT") {
            const int64_t at = open.Position;
            if (open.Name == kClientName) {
                blocks_.push_back(at);
                if (cutAt_ >= 0 && at >= cutAt_) {
                    cutAt_ = -1;
                    lock.unlock();
                    return link.Close();
                }
                if (beforeClientBlock_) {
                    auto before = beforeClientBlock_;
                    lock.unlock();
                    before(at);
                    lock.lock();
                }
            }
            const int64_t want = std::max<int32_t>(0, message.GetInteger("FLE_PSIZE", 0));
            const int64_t n = std::min(want, size - at);
            TMemoryStream data;
            if (n > 0) data.WriteBuffer(content.data() + at, n);
            open.Position = at + n;
            reply->SetInteger("FLE_POS", static_cast<int32_t>(open.Position));
            reply->SetInteger("FLE_PSIZE", static_cast<int32_t>(n));
            reply->SetStream("DATA", data);
        } else if (command == "FLE_CLOSE") {
            open_.erase(found);
        }
        lock.unlock();
        link.SendList(*reply);
    }

    TPeerHandler Handler() {
        return [this](TPeerLink& link, TmList& message) { (*this)(link, message); };
    }

    static constexpr const char* kClientName = "LUMOX.EXE";

private:
    struct TOpenFile {
        std::string Name;
        int64_t Position = 0;
    };

    std::mutex mutex_;
    std::string version_;
    std::map<std::string, std::string> files_;
    std::map<std::string, TOpenFile> open_;
    std::vector<int64_t> blocks_;
    std::function<void(int64_t)> beforeClientBlock_;
    int64_t cutAt_ = -1;
    int opens_ = 0;
};

}  // namespace ns::test
