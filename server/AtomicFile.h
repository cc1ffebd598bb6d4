#pragma once
// Replacing a file so that no reader ever sees it half written (system/ReplaceFile.h), with
// the new content written by a callback on a descriptor, and the server's lock files. A
// reader that opened the old file keeps reading the old bytes through its descriptor.
#include <functional>
#include <string>

#include "server/UniqueFd.h"

namespace ns {

// fill writes the new content to the descriptor it is given. The file gets mode 0644.
// Raises std::runtime_error naming the step that failed; the temporary file is removed.
void ReplaceFileAtomically(const std::string& path, const std::function<void(int fd)>& fill);
// Waits for and holds an exclusive lock on the hidden lock file beside path (".NAME.lock",
// created when missing), so that read-modify-write cycles of path by several processes run
// one after another. Released when the returned descriptor closes, also when the process
// dies. Raises std::runtime_error.
UniqueFd LockBeside(const std::string& path);
// Writes size bytes to fd, resuming after short writes. Raises std::runtime_error.
void WriteAll(int fd, const void* data, size_t size);

}  // namespace ns
