#include "app/AppPaths.h"

#include <unistd.h>

#include <vector>

#include "encoding/NsErrors.h"

namespace ns {

std::string ExecutableFolder() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) throw Exception("Cannot find the folder of the running program");
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            return path.substr(0, path.rfind('/') + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace ns
