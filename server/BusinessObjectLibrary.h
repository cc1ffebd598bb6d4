#pragma once
// Business objects from a shared library (--business-objects).
#include <string>

#include "server/BusinessObjects.h"

namespace ns {

// Loads path and lets it register its objects; the library stays loaded. Raises
// TConfigError when it cannot be loaded or lacks the entry point.
void LoadBusinessObjectLibrary(const std::string& path, TBusinessObjectRegistry& registry);

}  // namespace ns
