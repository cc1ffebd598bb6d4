#pragma once
// Who may log in: a users file of "USER:HASH" lines, HASH being a salted password hash
// (Argon2id in libsodium's string form), or "USER:HASH:admin" for a user who may send
// server messages. Passwords are never kept.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace ns {

class TUserStore {
public:
    // The longest user name a login may carry, checked on every login: the session, the hub
    // and the log keep it for as long as the link lasts.
    static constexpr size_t kMaxUserNameLength = 256;

    // Raises TConfigError when the file cannot be read or a line is malformed. Blank lines
    // and lines starting with '#' are skipped.
    static TUserStore LoadFile(const std::string& path);
    // From text in the file's format (tests); source names it in error texts.
    static TUserStore Parse(std::string_view text, const std::string& source);

    // Constant-time check: an unknown user is verified against a stand-in hash so that the
    // answer takes as long as for a known one.
    bool Verify(std::string_view user, std::string_view password) const;
    size_t Count() const { return users_.size(); }
    bool IsAdmin(std::string_view user) const;
    bool Has(std::string_view user) const { return users_.find(user) != users_.end(); }

    // A users-file line's hash part. The default cost suits interactive logins.
    static std::string HashPassword(std::string_view password);
    static std::string HashPassword(std::string_view password, uint64_t opsLimit, size_t memLimit);
    // Name rules of the file: not empty, no ':' and no control characters.
    static bool ValidUserName(std::string_view user);

private:
    TUserStore() = default;
    std::map<std::string, std::string, std::less<>> users_;
    std::set<std::string, std::less<>> admins_;
    std::string standIn_;
};

}  // namespace ns
