/*
 * Loads the users file into memory and checks logins against its password hashes. LoadFile reads
 * the text and Parse builds the whole store or raises at the first bad line, so no half-read store
 * gets out. Verify then does one hash verification per call, for known and unknown names alike,
 * using standIn_ for the latter.
 */
#include "server/UserStore.h"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/CommandLine.h"

namespace ns {

namespace {

void InitSodium() {
    // sodium_init returns 1 when the library is already initialised, so repeated calls are
    // harmless; only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

bool TUserStore::ValidUserName(std::string_view user) {
    if (user.empty()) return false;
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative and taken
    // for control characters.
    for (const char c : user)
        if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

TUserStore TUserStore::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TConfigError("cannot read users file \"" + path + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path);
}

TUserStore TUserStore::Parse(std::string_view text, const std::string& source) {
    InitSodium();
    TUserStore store;
    size_t lineNo = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still read: find gives npos, substr takes the rest, and
        // text becomes empty to end the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t colon = line.find(':');
        const std::string where = source + " line " + std::to_string(lineNo);
        if (colon == std::string_view::npos || !ValidUserName(line.substr(0, colon)))
            throw TConfigError(where + ": expected USER:HASH");
        std::string_view hash = line.substr(colon + 1);
        // A hash holds no ':', so a third field can only be the role.
        bool admin = false;
        if (const size_t role = hash.find(':'); role != std::string_view::npos) {
            // A colon with nothing after it is refused too, as the empty role is not "admin".
            if (hash.substr(role + 1) != "admin")
                throw TConfigError(where + ": the only role is \"admin\"");
            admin = true;
            hash = hash.substr(0, role);
        }
        // crypto_pwhash_STRBYTES includes the closing zero byte, so a hash has to be shorter than
        // that.
        if (hash.rfind("$argon2", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES)
            throw TConfigError(where + ": not a password hash (use request-server hash-password)");
        const std::string user(line.substr(0, colon));
        if (!store.users_.emplace(user, std::string(hash)).second)
            throw TConfigError(where + ": user listed twice");
        if (admin) store.admins_.insert(user);
        // The first user's hash also serves for unknown names.
        if (store.standIn_.empty()) store.standIn_ = std::string(hash);
    }
    // With no user at all every login fails, and still takes a verification's time.
    if (store.standIn_.empty()) {
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        store.standIn_ =
            HashPassword(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    }
    return store;
}

bool TUserStore::Verify(std::string_view user, std::string_view password) const {
    const auto it = users_.find(user);
    const std::string& hash = it != users_.end() ? it->second : standIn_;
    // Runs before the name is judged; returning early for an unknown user would show in the
    // answer's time.
    const bool match =
        crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    // The stand-in is a real user's hash: a match proves nothing for an unknown name.
    return match && it != users_.end();
}

bool TUserStore::IsAdmin(std::string_view user) const {
    return admins_.find(user) != admins_.end();
}

std::string TUserStore::HashPassword(std::string_view password) {
    return HashPassword(password, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE);
}

std::string TUserStore::HashPassword(std::string_view password, uint64_t opsLimit,
                                     size_t memLimit) {
    // Needed here as well, since hashing may be asked for without any users file having been
    // parsed.
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    // The result carries its salt and both cost limits, so Verify needs no settings and users may
    // have hashes of different cost.
    if (crypto_pwhash_str(out, password.data(), password.size(), opsLimit, memLimit) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

}  // namespace ns
