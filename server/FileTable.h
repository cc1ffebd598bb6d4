#pragma once
// The files one connection has open, by alias. Aliases are random and belong to their
// connection; the table is bounded and closes everything with the connection. All tables
// of a server draw on one TFileBudget, so that links together cannot use up the process's
// descriptors.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "server/UniqueFd.h"

namespace ns {

// Descriptors of all links: their open files and their database connections. Safe from any
// thread.
class TFileBudget {
public:
    // limit <= 0: no limit.
    explicit TFileBudget(int64_t limit = 0) : limit_(limit) {}
    // Takes count units, or none when they do not all fit.
    bool TryTake(int64_t count = 1);
    void Give(int64_t count = 1) { inUse_.fetch_sub(count); }
    int64_t InUse() const { return inUse_.load(); }
    int64_t Limit() const { return limit_; }

private:
    const int64_t limit_;
    std::atomic<int64_t> inUse_{0};
};

// Units of a budget (one per descriptor), given back when destroyed.
class TFileTicket {
public:
    TFileTicket() = default;
    explicit TFileTicket(TFileBudget* budget, int64_t count = 1) : budget_(budget), count_(count) {}
    ~TFileTicket() {
        if (budget_) budget_->Give(count_);
    }
    TFileTicket(TFileTicket&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), count_(other.count_) {}
    TFileTicket& operator=(TFileTicket&& other) noexcept {
        if (this != &other) {
            if (budget_) budget_->Give(count_);
            budget_ = std::exchange(other.budget_, nullptr);
            count_ = other.count_;
        }
        return *this;
    }

private:
    TFileBudget* budget_ = nullptr;
    int64_t count_ = 0;
};

struct TOpenFile {
    UniqueFd Fd;
    int32_t Position = 0;
    TFileTicket Ticket;
    // For the access line: the name asked for, when it was opened, the bytes read.
    std::string Name;
    std::chrono::steady_clock::time_point Opened = std::chrono::steady_clock::now();
    int64_t BytesRead = 0;
};

class TFileTable {
public:
    // budget: shared by all tables of a server; nullptr for none.
    explicit TFileTable(int32_t maxAliases, TFileBudget* budget = nullptr)
        : maxAliases_(maxAliases), budget_(budget) {}

    // Room for one more file, taken before it is opened; raises TServiceError
    // (seTooManyOpenFiles) when this table or the server is full.
    TFileTicket Reserve() const;
    // Returns the new alias; raises TServiceError when the table is full.
    std::string Add(UniqueFd fd, TFileTicket ticket = {}, std::string name = {});
    // Raises TServiceError for an alias this table does not hold.
    TOpenFile& Find(std::string_view alias);
    void Close(std::string_view alias);
    void CloseAll() { files_.clear(); }
    template <typename F>
    void ForEach(F&& visit) const {
        for (const auto& [alias, file] : files_) visit(file);
    }
    size_t Count() const { return files_.size(); }

private:
    int32_t maxAliases_;
    TFileBudget* budget_;
    std::map<std::string, TOpenFile, std::less<>> files_;
};

}  // namespace ns
