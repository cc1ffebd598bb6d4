// Started by the process tests: leaves "<its own path>.ran" holding its own path, written
// under another name first so that the test never reads half of it.
#include <string>

#include "system/File.h"
#include "system/Process.h"

int main() {
    const std::string self = ns::ExecutablePath();
    if (self.empty()) return 1;
    ns::TFile report = ns::TFile::Open(self + ".writing", ns::FileMode::Create);
    const auto size = static_cast<int64_t>(self.size());
    if (report.Write(self.data(), size) != size || !report.Close()) return 1;
    return ns::RenameReplacing(self + ".writing", self + ".ran") ? 0 : 1;
}
