#include "server/BusinessObjects.h"

#include "server/ServerLog.h"
#include "server/ServiceError.h"

namespace ns {

void TBusinessObjectRegistry::Register(const std::string& name, TBusinessObject object) {
    objects_[name] = std::move(object);
}

const TBusinessObject* TBusinessObjectRegistry::Find(std::string_view name) const {
    const auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : &it->second;
}

void RegisterBuiltinObjects(TBusinessObjectRegistry& registry, TVersionLookup versions) {
    registry.Register(
        "Get_ClientVersion", [versions = std::move(versions)](TnsParams& in, TnsParams& out) {
            const std::string product = in.ParamValue("USER", Variant("")).AsString();
            const std::optional<std::string> version = versions(product);
            if (!version)
                throw TServiceError(
                    seBusinessObjectFailed,
                    "No client version is known for product \"" + Printable(product) + "\"");
            out.AddParam("SERVER_VERSION", Variant(*version));
        });
}

}  // namespace ns
