/*
 * Writes new content to a temporary file beside the target and renames it into place. Create()
 * opens that file, the caller fills it, and Commit() runs the closing steps in order, stopping at
 * the first failure. Until a commit succeeds the object owns the temporary file, and its
 * destructor removes it.
 */
#include "system/ReplaceFile.h"

#include <utility>

namespace ns {

std::string ReplacementPattern(const std::string& targetPath) {
    // The separator stays with the folder, so the rename happens within one folder: "bin/app"
    // gives "bin/.app.XXXXXX", and plain "app" gives ".app.XXXXXX".
    const size_t slash = targetPath.find_last_of(kPathSeparators);
    const std::string folder = slash == std::string::npos ? "" : targetPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    return folder + "." + name + ".XXXXXX";
}

ReplacementStep CommitReplacement(TFile& file, const std::string& tempPath,
                                  const std::string& targetPath, ReplacementMode mode) {
    // The mode is set under the temporary name, so the target's name never points at a file still
    // waiting for it.
    const bool moded =
        mode == ReplacementMode::Executable ? file.MakeExecutable() : file.MakeReadable();
    // The whole content reaches the disk before the name points at it.
    if (!moded || !file.Sync() || !file.Close()) return ReplacementStep::Write;
    if (!RenameReplacing(tempPath, targetPath)) return ReplacementStep::Replace;
    return ReplacementStep::Done;
}

std::optional<TFileReplacement> TFileReplacement::Create(const std::string& targetPath) {
    std::string name = ReplacementPattern(targetPath);
    TFile file = TFile::CreateUnique(name);
    if (!file.IsOpen()) return std::nullopt;
    return TFileReplacement(std::move(file), std::move(name), targetPath);
}

TFileReplacement::TFileReplacement(TFile file, std::string tempPath, std::string targetPath)
    : file_(std::move(file)), tempPath_(std::move(tempPath)), targetPath_(std::move(targetPath)) {}

TFileReplacement::TFileReplacement(TFileReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      tempPath_(std::move(other.tempPath_)),
      targetPath_(std::move(other.targetPath_)),
      done_(other.done_) {
    // Keeps the moved-from object's destructor from removing the file that now belongs to this
    // one.
    other.done_ = true;
}

TFileReplacement::~TFileReplacement() {
    if (done_) return;
    file_.Close();
    RemoveFile(tempPath_);
}

ReplacementStep TFileReplacement::Commit(ReplacementMode mode) {
    const ReplacementStep step = CommitReplacement(file_, tempPath_, targetPath_, mode);
    if (step == ReplacementStep::Done) done_ = true;
    return step;
}

}  // namespace ns
