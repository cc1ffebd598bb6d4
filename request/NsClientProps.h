#pragma once
// Property groups of the request: connection settings and link options.
#include <cstdint>
#include <string>
#include <vector>

namespace ns {

// Base of the property groups: remembers the component it belongs to (none allowed).
class TNsServerProp {
public:
    explicit TNsServerProp(void* owner) : owner_(owner) {}
    virtual ~TNsServerProp() = default;
    void* GetOwner() const { return owner_; }

private:
    void* owner_;
};

class TnsClientConnectProp : public TNsServerProp {
public:
    explicit TnsClientConnectProp(void* owner) : TNsServerProp(owner) {}

    std::string Host = "localhost";
    uint32_t Port = 8899;
    std::string AppName;
    std::string DatabaseName;
    std::string UserName;
    std::string Password;
    std::vector<std::string> Params;
    std::string Banner;
    std::string Group;

    // The lines of Params, each followed by CR LF.
    std::string ParamsText() const;
    // Copies everything but Banner.
    void Assign(const TnsClientConnectProp& source);
};

enum TnsLinkType : uint8_t { ntMainLink, ntSubLink };

class TnsLinkOption : public TNsServerProp {
public:
    TnsLinkOption() : TNsServerProp(nullptr) {}

    TnsLinkType LinkType = ntMainLink;
    bool UseDB = true;

    void Assign(const TnsLinkOption& source) {
        LinkType = source.LinkType;
        UseDB = source.UseDB;
    }
};

}  // namespace ns
