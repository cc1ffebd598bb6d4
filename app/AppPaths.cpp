#include "app/AppPaths.h"

#include "system/File.h"
#include "system/NsErrors.h"
#include "system/Process.h"

namespace ns {

std::string ExecutableFolder() {
    const std::string path = ExecutablePath();
    const size_t separator = path.find_last_of(kPathSeparators);
    if (separator == std::string::npos)
        throw Exception("Cannot find the folder of the running program");
    return path.substr(0, separator + 1);
}

}  // namespace ns
