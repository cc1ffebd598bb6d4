#pragma once
// The business objects a "BOEXEC" request can call, by name.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/NsParams.h"

namespace ns {

struct TServerConfig;

// Reads its arguments from in, writes its results to out; raises TServiceError to fail.
using TBusinessObject = std::function<void(TnsParams& in, TnsParams& out)>;

class TBusinessObjectRegistry {
public:
    void Register(const std::string& name, TBusinessObject object);
    // Names compare exactly; nullptr for an unknown name.
    const TBusinessObject* Find(std::string_view name) const;

private:
    std::map<std::string, TBusinessObject, std::less<>> objects_;
};

// The client version of a product, looked up when asked so that it may change meanwhile.
using TVersionLookup = std::function<std::optional<std::string>(std::string_view product)>;

// "Get_ClientVersion": "SERVER_VERSION" for the product named by "USER".
void RegisterBuiltinObjects(TBusinessObjectRegistry& registry, TVersionLookup versions);

}  // namespace ns
