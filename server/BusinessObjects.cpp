/*
 * Keeps the table of callable business objects and fills it with three built-in ones: a client
 * version query and a small key/value store in the table Kv. An entry holds either a plain
 * callable or one that gets a database connection, and whoever looks it up must see which of the
 * two is set before calling. The built-ins take their arguments from one parameter list, put
 * results in another and report failure by raising TServiceError.
 */
#include "server/BusinessObjects.h"

#include "server/ServerLog.h"
#include "server/ServiceError.h"

namespace ns {

void TBusinessObjectRegistry::Register(const std::string& name, TBusinessObject object) {
    // The whole entry is replaced, so a name that was a database object before loses that callable
    // too, and never more than one of the two is set.
    objects_[name] = TEntry{std::move(object), nullptr};
}

void TBusinessObjectRegistry::RegisterDatabaseObject(const std::string& name,
                                                     TDatabaseObject object) {
    objects_[name] = TEntry{nullptr, std::move(object)};
}

// The pointer leads into the map itself: registering other names leaves it valid, registering the
// same name again changes what it points to.
const TBusinessObjectRegistry::TEntry* TBusinessObjectRegistry::Find(std::string_view name) const {
    const auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : &it->second;
}

namespace {

// An absent, Null or empty KEY fails alike, so no row can be stored under an empty key.
std::string KeyOf(TnsParams& in) {
    const Variant key = in.ParamValue("KEY", Variant::Null());
    if (key.IsEmptyOrNull()) throw TServiceError(seBusinessObjectFailed, "KEY is missing");
    return key.AsString();
}

}  // namespace

void RegisterBuiltinObjects(TBusinessObjectRegistry& registry, TVersionLookup versions,
                            TBlockMapLookup blockMaps, int32_t maxKvRows, int32_t maxKvRowBytes) {
    registry.Register(
        "Get_ClientVersion", [versions = std::move(versions), blockMaps = std::move(blockMaps)](
                                 TnsParams& in, TnsParams& out) {
            const std::string product = in.ParamValue("USER", Variant("")).AsString();
            const std::optional<std::string> version = versions(product);
            if (!version)
                throw TServiceError(
                    seBusinessObjectFailed,
                    "No client version is known for product \"" + Printable(product) + "\"");
            out.AddParam("SERVER_VERSION", Variant(*version));
            // One more output only where a map exists: an updater that knows nothing of maps
            // reads SERVER_VERSION as before.
            if (blockMaps) {
                if (const std::optional<std::string> map = blockMaps(product, *version))
                    out.AddParam(kServedBlockMapParam, Variant(*map));
            }
        });
    registry.RegisterDatabaseObject(
        "Kv_Put", [maxKvRows, maxKvRowBytes](TBusinessContext& context, TnsParams& in, TnsParams&) {
            const std::string key = KeyOf(in);
            const Variant value = in.ParamValue("VALUE", Variant::Null());
            if (value.IsEmptyOrNull()) {
                // Deleting comes before both limits, so a full table can still be emptied. A key
                // that is not there deletes nothing and still succeeds.
                context.Database.Execute("DELETE FROM \"Kv\" WHERE key = ?", {Variant(key)});
                return;
            }
            // Key and value count together: with a limit of 10, a key of 4 bytes leaves room for a
            // value of 6, and one of 7 is refused.
            const std::string text = value.AsString();
            // The rows are bounded, and so is each: else a packet's worth a row.
            if (key.size() + text.size() > static_cast<size_t>(maxKvRowBytes))
                throw TServiceError(seKvRowTooLarge, "A row of the table Kv holds at most " +
                                                         std::to_string(maxKvRowBytes) +
                                                         " bytes of KEY and VALUE");
            // Any user may add keys: the table is bounded, and an existing key is free.
            if (context.Database.Execute("SELECT 1 FROM \"Kv\" WHERE key = ?", {Variant(key)})
                    .empty() &&
                context.Database.Execute("SELECT count(*) FROM \"Kv\"", {}).at(0).at(0).AsInt64() >=
                    maxKvRows)
                throw TServiceError(
                    seKvFull, "The table Kv holds " + std::to_string(maxKvRows) + " rows already");
            // An existing key passes the row limit above and arrives here as well, so the insert
            // has to turn into an update on conflict.
            context.Database.Execute(
                "INSERT INTO \"Kv\" (key, value) VALUES (?, ?) "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                {Variant(key), Variant(text)});
        });
    registry.RegisterDatabaseObject(
        "Kv_Get", [](TBusinessContext& context, TnsParams& in, TnsParams& out) {
            const auto rows = context.Database.Execute("SELECT value FROM \"Kv\" WHERE key = ?",
                                                       {Variant(KeyOf(in))});
            // VALUE is added in both cases, so a caller can read it without looking at FOUND
            // first.
            out.AddParam("VALUE", rows.empty() ? Variant::Null() : rows[0].at(0));
            out.AddParam("FOUND", Variant(!rows.empty()));
        });
}

}  // namespace ns
