#pragma once
// Replacing a file so that no reader ever sees it half written: the new content goes to a
// file of its own beside the target, under a unique hidden name (".NAME.XXXXXX"), which is
// put in the target's place by one rename once it is complete and on the disk. After a crash
// the target holds either its old content or the whole new one. The one home of this rule for
// the updater's downloads and the server's published files, versions and signatures.
#include <optional>
#include <string>

#include "system/File.h"

namespace ns {

// ".<name>.XXXXXX" in the folder of targetPath: the pattern the temporary names follow.
std::string ReplacementPattern(const std::string& targetPath);

// Who may use the file once it is in place.
enum class ReplacementMode { Readable, Executable };

// The step of a replacement that failed; LastFileError() tells why.
enum class ReplacementStep { Done, Write, Replace };

// Gives file (open, written, named tempPath) its mode, syncs it, closes it and renames it
// over targetPath, whose folder is synced too. On a failure the target is as it was and the
// temporary file is left for the caller to remove.
ReplacementStep CommitReplacement(TFile& file, const std::string& tempPath,
                                  const std::string& targetPath, ReplacementMode mode);

// A replacement as one object: created beside the target, removed when destroyed uncommitted.
class TFileReplacement {
public:
    // nullopt when no temporary file could be created (LastFileError tells why).
    static std::optional<TFileReplacement> Create(const std::string& targetPath);
    ~TFileReplacement();
    TFileReplacement(TFileReplacement&& other) noexcept;
    TFileReplacement& operator=(TFileReplacement&&) = delete;
    TFileReplacement(const TFileReplacement&) = delete;
    TFileReplacement& operator=(const TFileReplacement&) = delete;

    TFile& File() { return file_; }
    const std::string& TempPath() const { return tempPath_; }
    const std::string& TargetPath() const { return targetPath_; }
    ReplacementStep Commit(ReplacementMode mode);

private:
    TFileReplacement(TFile file, std::string tempPath, std::string targetPath);

    TFile file_;
    std::string tempPath_;
    std::string targetPath_;
    bool done_ = false;
};

}  // namespace ns
