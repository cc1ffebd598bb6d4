#include "app/ReplacementFile.h"

#include <filesystem>

#include "system/File.h"
#include "system/NsErrors.h"
#include "system/ReplaceFile.h"

namespace ns {
namespace {

[[noreturn]] void RaiseFailure(const std::string& what, const std::string& path) {
    throw EStreamError(what + " \"" + path + "\". " + LastFileError());
}

}  // namespace

namespace {

// A unique file from the pattern, open for reading and writing, and the name it got.
std::pair<TFile, std::string> CreateUnique(const std::string& pattern) {
    std::string name = pattern;  // filled in even when no name could be created
    TFile file = TFile::CreateUnique(name);
    if (!file.IsOpen()) RaiseFailure("Cannot create file", pattern);
    return {std::move(file), name};
}

// The updater's paths are UTF-8; a path made from a narrow string would be read in the
// ANSI code page on Windows.
std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

TReplacementFile::TReplacementFile(std::string targetPath)
    // Copied, not moved: the order in which the two arguments are made is not fixed.
    : TReplacementFile(CreateUnique(ReplacementPattern(targetPath)), targetPath) {}

TReplacementFile::TReplacementFile(std::pair<TFile, std::string> created, std::string targetPath)
    : TFileStream(std::move(created.first), std::move(created.second)),
      targetPath_(std::move(targetPath)) {
    removeOnSignal_ = std::make_unique<TRemoveOnSignal>(FileName());
}

TReplacementFile::~TReplacementFile() {
    removeOnSignal_.reset();
    Close();
    if (!committed_) RemoveFile(FileName());
}

void TReplacementFile::Commit() {
    if (committed_) return;
    RaiseUnlessCommitted(
        CommitReplacement(File(), FileName(), targetPath_, ReplacementMode::Executable), FileName(),
        targetPath_);
    committed_ = true;
    removeOnSignal_.reset();
}

void RaiseUnlessCommitted(ReplacementStep step, const std::string& tempPath,
                          const std::string& targetPath) {
    if (step == ReplacementStep::Write) RaiseFailure("Cannot write file", tempPath);
    if (step == ReplacementStep::Replace) RaiseFailure("Cannot replace file", targetPath);
}

int RemoveStaleReplacements(const std::string& targetPath, std::chrono::seconds maxAge) {
    namespace fs = std::filesystem;
    const std::string pattern = ReplacementPattern(targetPath);
    const fs::path folder = PathFromUtf8(pattern).parent_path();
    const std::string prefix = Utf8Of(PathFromUtf8(pattern).filename());  // ".name.XXXXXX"
    const std::string stem = prefix.substr(0, prefix.size() - 6);
    const auto ours = [&stem](const std::string& name) {
        if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
        for (size_t i = stem.size(); i < name.size(); ++i) {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return false;
        }
        return true;
    };
    std::error_code ec;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    int removed = 0;
    for (const fs::directory_entry& entry : entries) {
        std::error_code entryError;
        if (!ours(Utf8Of(entry.path().filename())) || !entry.is_regular_file(entryError) ||
            entry.is_symlink(entryError)) {
            continue;
        }
        const auto written = entry.last_write_time(entryError);
        if (entryError || now - written < maxAge) continue;
        if (fs::remove(entry.path(), entryError)) ++removed;
    }
    return removed;
}

}  // namespace ns
