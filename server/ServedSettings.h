#pragma once
// What a reload may change while links stay up: versions, users and the served folder. The
// dispatcher holds one immutable snapshot and swaps it whole, so a request sees either the
// old settings or the new ones.
#include <memory>
#include <string>

#include "server/ServedFolder.h"
#include "server/ServerConfig.h"
#include "server/UserStore.h"
#include "server/VersionsFile.h"

namespace ns {

struct TServedSettings {
    TServedSettings(const TServerConfig& config, std::shared_ptr<const TUserStore> users,
                    std::shared_ptr<TVersionsFile> versionsFile)
        : Config(config),
          Users(std::move(users)),
          Folder(config.Root),
          VersionsFile(std::move(versionsFile)) {}

    TServerConfig Config;                     // its Versions, Root and AnonymousUpdates
    std::shared_ptr<const TUserStore> Users;  // null: anyone may log in
    TServedFolder Folder;
    std::shared_ptr<TVersionsFile> VersionsFile;  // null: none

    // The file's version wins over the configured one: it is what the last publish wrote.
    std::optional<std::string> FindVersion(std::string_view product) const {
        if (VersionsFile)
            if (auto version = VersionsFile->Find(product)) return version;
        if (const std::string* version = Config.FindVersion(product)) return *version;
        return std::nullopt;
    }
};

}  // namespace ns
