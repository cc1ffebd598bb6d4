#pragma once
// A publisher's machine in a folder: a release key made with the server's own keygen, and
// the signature the server's sign command writes for a client at a version.
#include <string>

#include "server/ReleaseSignature.h"
#include "tests/support/TestFiles.h"

namespace ns::test {

class TReleasePublisher {
    TTempDir dir_;  // first: the key is made in it

public:
    TReleasePublisher() : PublicKey(CreateReleaseKey(dir_.File("release.key"))) {}

    // The text of the signature file for content published as lumox.exe at version.
    std::string Sign(const std::string& content, const std::string& version) {
        const std::string client = dir_.File("lumox.exe");
        WriteFile(client, content);
        return ReadFile(WriteReleaseSignature(dir_.File("release.key"), version, client));
    }

    const std::string PublicKey;
};

}  // namespace ns::test
