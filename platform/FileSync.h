#pragma once
// The few file calls a download that survives its process needs beyond a file stream: open
// without emptying, cut back, flush to disk, make executable, and a small file written whole
// and flushed. Each returns false with errno set when it fails.
#include <string>

namespace ns {

// Opens path for reading and writing, creating it (mode 0600) when missing; -1 on failure.
int OpenKeepingContent(const std::string& path);
bool SyncFile(int fd);
bool MakeExecutable(int fd);
// Replaces path's content with text and flushes it to disk before returning.
bool WriteFileSynced(const std::string& path, const std::string& text);

}  // namespace ns
