#pragma once
// A download of a new version of a file that survives the process: it is written beside the
// target as ".<name>.part", and a small record ".<name>.part.info" says what it is a part of
// (remote name, server version, announced size) and how many of its bytes are on disk for
// sure. A later run for the same remote name and version continues it; anything else starts
// it over. Only a complete, checked download is renamed over the target, in one step.
//
//   record: "remote=NAME\nversion=VERSION\nsize=N\nwritten=N\n"
//
// The record is written only after the bytes it counts have been flushed to disk, so a crash
// or SIGKILL loses at most what came after it. While the download runs, the flush and the
// record are made on a thread of their own (TRecordWriter), so the download does not wait for
// the disk. SIGINT, SIGTERM and SIGHUP remove both files:
// the user asked for the update to stop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/RecordWriter.h"
#include "encoding/Stream.h"
#include "system/RemoveOnSignal.h"

namespace ns {

struct TPartialRecord {
    std::string RemoteName;
    std::string Version;
    int64_t Size = 0;
    int64_t Written = 0;
};

std::string FormatPartialRecord(const TPartialRecord& record);
// nullopt for anything but the exact form FormatPartialRecord writes.
std::optional<TPartialRecord> ParsePartialRecord(const std::string& text);

class TPartialDownload : public TFileStream {
public:
    // Bytes between two records while the download runs.
    static constexpr int64_t kRecordEvery = 1 << 20;

    // Opens the partial file kept for targetPath and keeps its recorded bytes when its record
    // names remoteName and version; otherwise empties it. Raises EStreamError
    // "Cannot create file "<path>". <reason>" when it cannot be opened.
    TPartialDownload(const std::string& targetPath, std::string remoteName, std::string version);
    // Not committed: keeps the file and writes its record when it holds bytes of a known size
    // and was not discarded; otherwise removes both.
    ~TPartialDownload() override;
    TPartialDownload(const TPartialDownload&) = delete;
    TPartialDownload& operator=(const TPartialDownload&) = delete;

    // Bytes carried over from an earlier run, and the size announced then.
    int64_t Kept() const { return kept_; }
    int64_t KeptSize() const { return keptSize_; }
    // Drops the bytes carried over.
    void StartOver();
    // The size the server announced for this download; records are written once it is known.
    void SetAnnouncedSize(int64_t size) { announced_ = size; }
    // Flushes the bytes written so far and records them. Raises EStreamError.
    void Record();
    // Waits for the records the download has asked for so far. Raises EStreamError when one
    // could not be written.
    void FlushRecords();
    // The content must not be continued (it was refused): both files go when this ends.
    void Discard() { discarded_ = true; }
    // Makes the file executable (0755), flushes it and renames it over the target, then
    // removes the record. Raises EStreamError; the target is then left as it was.
    void Commit();

    int64_t Write(const void* buffer, int64_t count) override;

    const std::string& TargetPath() const { return targetPath_; }
    const std::string& RecordPath() const { return recordPath_; }

private:
    TPartialDownload(TFile file, std::string path, std::string targetPath, std::string remoteName,
                     std::string version);
    void RemoveRecord();
    // Hands the record of the bytes written so far to the writer's thread.
    void PostRecord();
    // Ends the writer's thread once its records are written; returns its error text.
    std::string FinishWriter();

    std::string targetPath_;
    std::string recordPath_;
    std::string remoteName_;
    std::string version_;
    int64_t kept_ = 0;
    int64_t keptSize_ = 0;
    int64_t announced_ = 0;
    int64_t written_ = 0;  // the file's length: it only grows at its end
    int64_t recorded_ = 0;
    bool discarded_ = false;
    bool committed_ = false;
    std::unique_ptr<TRemoveOnSignal> removeOnSignal_;
    // Made for each run of records and ended before the file is closed, truncated or
    // renamed, or the record removed: its jobs use both.
    std::unique_ptr<TRecordWriter> writer_;
};

// ".<name>.part" beside targetPath.
std::string PartialPath(const std::string& targetPath);

// Removes the partial file of targetPath and its record, if any: for when the target is
// already at the server's version, so that no kept download can be of use any more.
void RemovePartialDownload(const std::string& targetPath);

}  // namespace ns
