/*
 * Opens a shared library of business objects and hands the registry to its one exported function,
 * which fills it.
 */
#include "server/BusinessObjectLibrary.h"

#include <dlfcn.h>

#include "server/CommandLine.h"

namespace ns {

void LoadBusinessObjectLibrary(const std::string& path, TBusinessObjectRegistry& registry) {
    // A path without a slash would be looked up in the system's library folders.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw TConfigError("--business-objects: cannot load \"" + path + "\": " + ::dlerror());
    auto* entry = reinterpret_cast<TRegisterBusinessObjects>(
        ::dlsym(library, kRegisterBusinessObjectsSymbol));
    if (!entry) {
        ::dlclose(library);
        throw TConfigError("--business-objects: \"" + path + "\" does not export " +
                           kRegisterBusinessObjectsSymbol);
    }
    // The handle is dropped without dlclose because the functions just registered live in the
    // library's code: unloading it would leave the registry calling freed memory.
    entry(&registry);
}

}  // namespace ns
