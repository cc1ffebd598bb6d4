#pragma once
// A new version of a file, written beside it under a unique hidden name and put in its place
// by one rename once it is complete. Until then the file it replaces stays exactly as it was;
// a replacement that is never committed is removed again, also when SIGINT, SIGTERM or SIGHUP
// ends the process.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "encoding/Stream.h"
#include "system/RemoveOnSignal.h"
#include "system/ReplaceFile.h"

namespace ns {

class TReplacementFile : public TFileStream {
public:
    // Creates ".<name>.XXXXXX" in the target's folder. Raises EStreamError
    // "Cannot create file "<path>". <reason>" when it cannot be created.
    explicit TReplacementFile(std::string targetPath);
    ~TReplacementFile() override;
    TReplacementFile(const TReplacementFile&) = delete;
    TReplacementFile& operator=(const TReplacementFile&) = delete;

    // Makes the file executable (0755), flushes it to disk and renames it over the target.
    // Raises EStreamError when any step fails; the target is then left as it was.
    void Commit();

    const std::string& TargetPath() const { return targetPath_; }
    // The unique name actually created.
    const std::string& TempPath() const { return FileName(); }

private:
    TReplacementFile(std::pair<TFile, std::string> created, std::string targetPath);

    std::string targetPath_;
    bool committed_ = false;
    std::unique_ptr<TRemoveOnSignal> removeOnSignal_;
};

// Raises EStreamError "Cannot write file "<temp>". <reason>" or "Cannot replace file
// "<target>". <reason>" unless step is Done.
void RaiseUnlessCommitted(ReplacementStep step, const std::string& tempPath,
                          const std::string& targetPath);

// Removes replacements of targetPath left behind by a process that could not clean up (a
// crash, SIGKILL, a power cut) once they are older than maxAge; younger ones may belong to
// an updater still running. Only names of the pattern's exact form are touched; errors are
// ignored. Returns how many were removed.
int RemoveStaleReplacements(const std::string& targetPath, std::chrono::seconds maxAge);

}  // namespace ns
