#pragma once
// The business objects a "BOEXEC" request can call, by name.
//
// Two kinds can be registered:
// - TBusinessObject needs nothing of the session. It is called at once on the network
//   thread that handles the request, so it must not block.
// - TDatabaseObject gets a TBusinessContext: the caller's user name and the session's own
//   database connection, so what it does belongs to the session's open transaction, if
//   any. It runs on the database pool, one request of a session at a time, and may block.
//
// Either reads its arguments from in, writes its results to out, and raises TServiceError
// (server/ServiceError.h) to fail with that ERRCODE and MSG; any other exception fails the
// call with ERRCODE 11.
//
// A library loaded with --business-objects registers its objects from
//   extern "C" void ns_register_business_objects(ns::TBusinessObjectRegistry* registry);
// (examples/business-objects shows one).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/NsParams.h"
#include "server/Storage.h"

namespace ns {

struct TServerConfig;

struct TBusinessContext {
    const std::string& UserName;
    TStorageSession& Database;
};

using TBusinessObject = std::function<void(TnsParams& in, TnsParams& out)>;
using TDatabaseObject =
    std::function<void(TBusinessContext& context, TnsParams& in, TnsParams& out)>;

class TBusinessObjectRegistry {
public:
    struct TEntry {
        TBusinessObject Plain;         // set for an object that needs no session
        TDatabaseObject WithDatabase;  // set for one that runs on the database pool
    };

    // Registering a name again replaces the object.
    void Register(const std::string& name, TBusinessObject object);
    void RegisterDatabaseObject(const std::string& name, TDatabaseObject object);
    // Names compare exactly; nullptr for an unknown name.
    const TEntry* Find(std::string_view name) const;

private:
    std::map<std::string, TEntry, std::less<>> objects_;
};

// The name a business-object library exports.
inline constexpr char kRegisterBusinessObjectsSymbol[] = "ns_register_business_objects";
using TRegisterBusinessObjects = void (*)(TBusinessObjectRegistry* registry);

// The client version of a product, looked up when asked so that it may change meanwhile.
using TVersionLookup = std::function<std::optional<std::string>(std::string_view product)>;
// The name of the block map that belongs to the served client of product at version.
using TBlockMapLookup =
    std::function<std::optional<std::string>(std::string_view product, const std::string& version)>;
inline constexpr const char* kServedBlockMapParam = "BLOCK_MAP";

// "Get_ClientVersion": "SERVER_VERSION" for the product named by "USER", and "BLOCK_MAP"
// (the map's remote name) only when blockMaps knows a map for that version.
// "Kv_Put": stores "VALUE" (a string; Null deletes) under "KEY" in the table Kv, which keeps
// at most maxKvRows rows (a new key past it: seKvFull) of at most maxKvRowBytes bytes of key
// and value (seKvRowTooLarge).
// "Kv_Get": "VALUE" stored under "KEY" (Null when there is none) and "FOUND".
void RegisterBuiltinObjects(TBusinessObjectRegistry& registry, TVersionLookup versions,
                            TBlockMapLookup blockMaps = {},
                            int32_t maxKvRows = std::numeric_limits<int32_t>::max(),
                            int32_t maxKvRowBytes = std::numeric_limits<int32_t>::max());

}  // namespace ns
