#pragma once
// Replacing a file so that no reader ever sees it half written: the new bytes go to a
// temporary file in the same folder, which is synced and then renamed over the old name.
// A reader that opened the old file keeps reading the old bytes through its descriptor.
#include <functional>
#include <string>

namespace ns {

// fill writes the new content to the descriptor it is given. The file gets mode 0644.
// Raises std::runtime_error naming the step that failed; the temporary file is removed.
void ReplaceFileAtomically(const std::string& path, const std::function<void(int fd)>& fill);
// Writes size bytes to fd, resuming after short writes. Raises std::runtime_error.
void WriteAll(int fd, const void* data, size_t size);

}  // namespace ns
