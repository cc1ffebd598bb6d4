#include "app/PartialDownload.h"

#include <charconv>
#include <cstring>
#include <fstream>

#include "app/ReplacementFile.h"
#include "system/File.h"
#include "system/NsErrors.h"

namespace ns {
namespace {

constexpr size_t kLongestRecord = 4096;

std::string FailureText(const std::string& what, const std::string& path) {
    return what + " \"" + path + "\". " + LastFileError();
}

[[noreturn]] void RaiseFailure(const std::string& what, const std::string& path) {
    throw EStreamError(FailureText(what, path));
}

TFile OpenPartial(const std::string& path) {
    TFile file = TFile::Open(path, FileMode::OpenOrCreate);
    if (!file.IsOpen()) RaiseFailure("Cannot create file", path);
    return file;
}

// Replaces path's content with text and flushes it to disk before returning.
bool WriteFileSynced(const std::string& path, const std::string& text) {
    TFile file = TFile::Open(path, FileMode::Create);
    const auto size = static_cast<int64_t>(text.size());
    return file.IsOpen() && file.Write(text.data(), size) == size && file.Sync() && file.Close();
}

// Refuses a number with anything after it: for "12x" parsing stops at the x, short of the end of
// the text. Overflow is reported through ec.
std::optional<int64_t> ParseCount(std::string_view text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0)
        return std::nullopt;
    return value;
}

std::optional<TPartialRecord> ReadRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is read, so an overlong file reaches the parser as too long
    // instead of passing as a shortened record.
    std::string text(kLongestRecord + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return ParsePartialRecord(text);
}

// A version holding a line break could not be read back from the record.
bool Recordable(const std::string& value) {
    // The explicit length of 3 matters: without it the string would end at the NUL, and that
    // character would not be searched for.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// The parser expects exactly these four lines in this order, each ended by a line feed, so the two
// functions must change together.
std::string FormatPartialRecord(const TPartialRecord& r) {
    return "remote=" + r.RemoteName + "\nversion=" + r.Version +
           "\nsize=" + std::to_string(r.Size) + "\nwritten=" + std::to_string(r.Written) + "\n";
}

std::optional<TPartialRecord> ParsePartialRecord(const std::string& text) {
    if (text.size() > kLongestRecord || text.find('\0') != std::string::npos) return std::nullopt;
    const char* keys[] = {"remote=", "version=", "size=", "written="};
    std::string_view values[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        const std::string_view line(text.data() + at, end - at);
        if (!line.starts_with(keys[i])) return std::nullopt;
        values[i] = line.substr(std::strlen(keys[i]));
        at = end + 1;
    }
    const auto size = ParseCount(values[2]);
    const auto written = ParseCount(values[3]);
    // Parsing must end exactly at the end of the text, so a fifth line or a tail is refused. The
    // views point into text and are copied into the result only here.
    if (at != text.size() || !size || !written || *written > *size) return std::nullopt;
    return TPartialRecord{std::string(values[0]), std::string(values[1]), *size, *written};
}

// Puts a dot before the name and ".part" after it, so "lumox.exe" becomes ".lumox.exe.part". The
// folder stays the target's, so that Commit can rename without moving data between filesystems.
std::string PartialPath(const std::string& targetPath) {
    const size_t slash = targetPath.find_last_of(kPathSeparators);
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    return targetPath.substr(0, nameAt) + "." + targetPath.substr(nameAt) + ".part";
}

void RemovePartialDownload(const std::string& targetPath) {
    RemoveFile(PartialPath(targetPath));
    RemoveFile(PartialPath(targetPath) + ".info");
}

TPartialDownload::TPartialDownload(const std::string& targetPath, std::string remoteName,
                                   std::string version)
    : TPartialDownload(OpenPartial(PartialPath(targetPath)), PartialPath(targetPath), targetPath,
                       std::move(remoteName), std::move(version)) {}

TPartialDownload::TPartialDownload(TFile file, std::string path, std::string targetPath,
                                   std::string remoteName, std::string version)
    : TFileStream(std::move(file), std::move(path)),
      targetPath_(std::move(targetPath)),
      recordPath_(FileName() + ".info"),
      remoteName_(std::move(remoteName)),
      version_(std::move(version)) {
    removeOnSignal_ = std::make_unique<TRemoveOnSignal>(FileName(), recordPath_);
    const std::optional<TPartialRecord> record = ReadRecord(recordPath_);
    // Bytes past the recorded count may never have reached the disk: they are cut off.
    if (record && record->RemoteName == remoteName_ && record->Version == version_ &&
        record->Written > 0 && record->Written <= TFileStream::GetSize()) {
        kept_ = record->Written;
        keptSize_ = record->Size;
    }
    // With a matching record of 5000 bytes, a file of 8000 is cut to 5000 and writing goes on from
    // there. A file shorter than its record, or without a matching one, leaves kept_ at 0 and is
    // emptied.
    TFileStream::SetSize(kept_);
    Seek(kept_, SeekOrigin::Begin);
    written_ = recorded_ = kept_;
    if (kept_ == 0) RemoveRecord();
}

TPartialDownload::~TPartialDownload() {
    FinishWriter();
    bool keep = !committed_ && !discarded_ && announced_ > 0 && written_ > 0 &&
                written_ <= announced_ && Recordable(version_);
    if (keep) {
        try {
            Record();
        } catch (const std::exception&) {
            keep = false;
        }
    }
    removeOnSignal_.reset();
    Close();
    if (!committed_ && !keep) {
        RemoveFile(FileName());
        RemoveRecord();
    }
}

void TPartialDownload::StartOver() {
    FinishWriter();
    TFileStream::SetSize(0);
    Seek(0, SeekOrigin::Begin);
    kept_ = keptSize_ = written_ = recorded_ = 0;
    RemoveRecord();
}

void TPartialDownload::Record() {
    const std::string error = FinishWriter();
    if (!error.empty()) throw EStreamError(error);
    if (announced_ <= 0 || !Recordable(version_)) return;
    if (!File().Sync()) RaiseFailure("Cannot write file", FileName());
    const TPartialRecord record{remoteName_, version_, announced_, written_};
    if (!WriteFileSynced(recordPath_, FormatPartialRecord(record)))
        RaiseFailure("Cannot write file", recordPath_);
    recorded_ = written_;
}

void TPartialDownload::FlushRecords() {
    const std::string error = FinishWriter();
    if (!error.empty()) throw EStreamError(error);
}

std::string TPartialDownload::FinishWriter() {
    if (!writer_) return {};
    std::string error = writer_->Finish();
    writer_.reset();
    return error;
}

void TPartialDownload::PostRecord() {
    if (announced_ <= 0 || !Recordable(version_)) return;
    if (!writer_) writer_ = std::make_unique<TRecordWriter>();
    const TPartialRecord record{remoteName_, version_, announced_, written_};
    // The file and both names stay as they are until FinishWriter has returned.
    const std::string error = writer_->Post([this, record]() -> std::string {
        if (!File().Sync()) return FailureText("Cannot write file", FileName());
        if (!WriteFileSynced(recordPath_, FormatPartialRecord(record)))
            return FailureText("Cannot write file", recordPath_);
        return {};
    });
    if (!error.empty()) throw EStreamError(error);
    recorded_ = written_;
}

int64_t TPartialDownload::Write(const void* buffer, int64_t count) {
    const int64_t done = TFileStream::Write(buffer, count);
    written_ += done;
    // A complete download is committed next, or recorded by the destructor when that fails.
    if (announced_ > 0 && written_ < announced_ && written_ - recorded_ >= kRecordEvery)
        PostRecord();
    return done;
}

void TPartialDownload::Commit() {
    if (committed_) return;
    // A record that could not be written matters no more: the whole file is flushed below
    // and the record removed.
    FinishWriter();
    RaiseUnlessCommitted(
        CommitReplacement(File(), FileName(), targetPath_, ReplacementMode::Executable), FileName(),
        targetPath_);
    committed_ = true;
    removeOnSignal_.reset();
    RemoveRecord();
}

void TPartialDownload::RemoveRecord() {
    RemoveFile(recordPath_);
}

}  // namespace ns
