/*
 * Carries out an update over one request object and one socket engine: connect, ask for the
 * version, then download. The version query also stores the name of an offered block map, and the
 * download reads that name later, so the delta route is open only after a query that returned one.
 * A download first tries to rebuild the client from old blocks, then falls back to a resumable
 * whole download. Both routes write to a separate file, check it, and only then commit it over the
 * local path. Each remote file is read through its own short-lived file client on the shared
 * connection.
 */
#include "app/RequestExchange.h"

#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include "app/DeltaDownload.h"
#include "app/DeltaPlan.h"
#include "app/MainForm.h"
#include "app/PartialDownload.h"
#include "app/ReleaseCheck.h"
#include "app/ReplacementFile.h"
#include "encoding/NsParams.h"
#include "fileclient/CheckedDownload.h"
#include "fileclient/FileClient.h"
#include "system/File.h"
#include "system/NsErrors.h"
#include "wire/BlockMap.h"

namespace ns {
namespace {

// Splits at line feeds and drops one carriage return before each, so "a\r\nb\n" gives "a" and "b".
// Blank lines in the middle stay as empty entries; a final line break adds none, and empty text
// gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A memory stream that refuses to grow past its limit.
class TBoundedBuffer : public TMemoryStream {
public:
    TBoundedBuffer(int64_t limit, std::string what) : limit_(limit), what_(std::move(what)) {}
    int64_t Write(const void* buffer, int64_t count) override {
        // Compared by subtraction so that a huge count cannot overflow a sum. With a limit of 10
        // and the position at 8, 2 bytes pass and 3 raise before any of them is stored.
        if (count > limit_ - Position())
            throw EUpdateRejected(what_ + " is longer than " + std::to_string(limit_) + " bytes");
        return TMemoryStream::Write(buffer, count);
    }

private:
    int64_t limit_;
    std::string what_;
};

std::string BytesText(uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Positions the remote file after the kept bytes when it is still the file they came from
// (same announced size); false when the download must start over.
bool ContinueKept(TCustomFileClient& client, const TPartialDownload& local) {
    // The file client's positions are 32-bit, so a longer kept part would change its value in the
    // cast below.
    if (local.Kept() > std::numeric_limits<int32_t>::max()) return false;
    const int32_t kept = static_cast<int32_t>(local.Kept());
    if (client.GetSize() != local.KeptSize()) return false;
    client.SetPosition(kept);
    // Read back because a seek that ended elsewhere would append bytes from the wrong offset.
    return client.Position() == kept;
}

TRequestOptions OptionsOf(const TExchangeSettings& s) {
    TRequestOptions options;
    if (s.BlockOnRequest) options.Include(doBlockOnRequest);
    if (s.ResetPingOnResponse) options.Include(doResetPingOnResponse);
    if (s.Compress) options.Include(doCompress);
    return options;
}

}  // namespace

// The request gets only a pointer to the engine, so the caller must keep the engine alive as long
// as the request uses it.
void ConfigureRequest(TRequest& request, TClientEngine& engine, const TExchangeSettings& s) {
    request.SetClientEngine(&engine);
    TnsClientConnectProp& connect = request.ConnectProp();
    connect.Host = s.Host;
    connect.Port = s.Port;
    connect.UserName = s.UserName;
    connect.Password = s.Password;
    connect.AppName = s.AppName;
    connect.DatabaseName = s.DatabaseName;
    connect.Group = s.Group;
    connect.Params = Lines(s.Params);
    request.SetTimeOut(s.TimeOut);
    request.SetOptions(OptionsOf(s));
    request.SetWaitCursor(static_cast<TCursor>(s.WaitCursor));
    // Refused rather than ignored, because the thread model set next is tmSingleSession whatever
    // the settings ask for.
    if (!s.SingleSessionModel)
        throw Exception("The update exchange runs its requests in a single session only");
    request.SetThreadModel(tmSingleSession);
    request.SetThreadCount(s.ThreadCount);
    request.SetPingInterval(s.PingInterval);
    request.SetBulkPacketSize(s.BulkPacketSize);
    request.SetMinCompressSize(s.MinCompressSize);
    TnsLinkOption link;
    link.LinkType = s.MainLink ? ntMainLink : ntSubLink;
    link.UseDB = s.UseDB;
    request.SetLinkOption(link);
    TServerLock& lock = request.ServerLock();
    lock.LockID.clear();
    lock.Timeout = s.ServerLockTimeout;
    lock.Interval = s.ServerLockInterval;
    lock.AutoRepeat = s.ServerLockAutoRepeat;
}

// The default address and port only fill the settings; ConnectToServer overwrites both before it
// connects.
TRequestExchange::TRequestExchange()
    : ClientSocketEngine1(std::make_unique<TClientSocketEngine>()),
      Request1(std::make_unique<TRequest>()) {
    ConfigureRequest(*Request1, *ClientSocketEngine1,
                     UpdateExchangeSettings(kDefaultServerAddress, kDefaultServerPort));
}

TRequestExchange::~TRequestExchange() = default;

void TRequestExchange::ConnectToServer(const std::string& address, uint16_t port) {
    Request1->ConnectProp().Host = address;
    Request1->ConnectProp().Port = port;
    Request1->SetConnected(true);
}

std::string TRequestExchange::GetServerVersion() {
    TnsParams input;
    TnsParams output;
    input.AddParam(kProductParam, Variant(std::string(kProductTag)));
    // A failed call leaves output empty, which reads as no version.
    Request1->ExecuteBO(kClientVersionObject, &input, &output);
    // Replaced on every query, so a reply without a block map also withdraws one offered earlier.
    offeredMap_ = output.ParamValue(kBlockMapParam, Variant(std::string())).AsString();
    return output.ParamValue(kServerVersionParam, Variant(std::string())).AsString();
}

// Returning false sends the caller on to the whole download. Failing to create or commit the
// replacement file is not caught here, so that ends the update instead of falling back.
bool TRequestExchange::DownloadDelta(const std::string& localPath, const TClientRelease& release,
                                     const std::string& publicKey) {
    // The map: read whole, bounded, and decoded with its counts checked before use.
    TBoundedBuffer mapBytes(static_cast<int64_t>(kLongestBlockMap), "the block map");
    std::optional<TBlockMap> map;
    try {
        std::unique_ptr<TFileClient> client = Request1->CreateFileClient();
        client->Open(offeredMap_, kRemoteClientMode);
        DownloadChecked(*client, mapBytes);
        client->Close();
        map = DecodeBlockMap(std::string_view(reinterpret_cast<const char*>(mapBytes.Memory()),
                                              static_cast<size_t>(mapBytes.GetSize())));
    } catch (const Exception& e) {
        Note(std::string("block map unreadable, downloading the whole client: ") + e.what());
        return false;
    }
    // The version ties the map to the announced release, so a map of another release is never
    // built from. The size limit matches the file client's 32-bit sizes: 2147483647 bytes pass,
    // one more does not.
    if (!map || map->Version != release.Version ||
        map->FileSize > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        Note("block map unusable, downloading the whole client");
        return false;
    }

    // Every return before Commit leaves this file uncommitted, and its destructor then removes it.
    TReplacementFile local(localPath);
    TDeltaPlan plan;
    try {
        // Closed before the commit: a file open on Windows cannot be renamed over.
        TFileStream old(localPath, fmOpenRead | fmShareDenyNone);
        plan = PlanDelta(*map, old);
        std::unique_ptr<TFileClient> client = Request1->CreateFileClient();
        client->Open(kRemoteClientName, kRemoteClientMode);
        if (!BuildFromPlan(*map, plan, old, *client, local)) {
            Note("the rebuilt client does not match its block map, downloading the whole client");
            return false;
        }
        client->Close();
    } catch (const Exception& e) {
        // The whole download tries again on the same link, and reports its own failure.
        Note(std::string("delta update failed, downloading the whole client: ") + e.what());
        return false;
    }
    if (!publicKey.empty()) {
        // Read outside the try: without a readable signature the whole download would fail as
        // well, so the error ends the update. Only a signature that does not match falls back.
        const std::string signature = ReadSignatureFile();
        try {
            CheckReleaseSignature(publicKey, signature, kRemoteClientName, release.Version, local);
        } catch (const EUpdateRejected& e) {
            Note(std::string(e.what()) + "; downloading the whole client");
            return false;
        }
    }
    local.Commit();
    // Set only after the commit, so a delta attempt that failed leaves the cleared report with
    // Used false.
    lastDelta_ = {true, plan.Reused, plan.Fetched, static_cast<uint64_t>(mapBytes.GetSize())};
    Note("delta update: reused " + BytesText(plan.Reused) + " of the old client, read " +
         BytesText(plan.Fetched) + " of the new one and " +
         BytesText(static_cast<uint64_t>(mapBytes.GetSize())) + " of its block map");
    return true;
}

void TRequestExchange::DownloadClient(const std::string& localPath, const TClientRelease& release,
                                      const TDownloadProgressEvent& progress) {
    // A key that cannot be used fails the update before anything is downloaded.
    const std::string publicKey =
        release.UpdateKey.empty() ? std::string() : DecodeUpdateKey(release.UpdateKey);
    lastDelta_ = {};
    if (release.DeltaUpdates && !offeredMap_.empty() && FileExists(localPath)) {
        if (DownloadDelta(localPath, release, publicKey)) {
            // A cut whole download of this version is of no use any more.
            RemovePartialDownload(localPath);
            // A delta reports progress once, at its end: 900 bytes reused and 100 fetched arrive
            // as Kept 900, Received 100, Total 1000.
            const auto reused = static_cast<int64_t>(lastDelta_.Reused);
            const auto fetched = static_cast<int64_t>(lastDelta_.Fetched);
            if (progress) progress({reused, fetched, reused + fetched});
            return;
        }
    }
    TPartialDownload local(localPath, kRemoteClientName, release.Version);
    {
        std::unique_ptr<TFileClient> client = Request1->CreateFileClient();
        client->Open(kRemoteClientName, kRemoteClientMode);
        if (local.Kept() > 0) {
            // KeptSize has just been found equal to the server's size, so it can be recorded
            // before any byte arrives.
            if (ContinueKept(*client, local))
                local.SetAnnouncedSize(local.KeptSize());
            else
                local.StartOver();
        }
        // The size is known once the copy has begun; from then on the partial file can be
        // recorded.
        const int64_t kept = local.Kept();
        // The kept count is captured by value and stays the fixed starting point while the partial
        // file grows. The other two captures are references into this call.
        client->OnProgress = [&local, &progress, kept](TCustomFileClient& sender, int32_t current,
                                                       int32_t) {
            local.SetAnnouncedSize(sender.LastReadSize());
            if (progress) progress({kept, current, sender.LastReadSize()});
        };
        // The cast loses nothing: ContinueKept turns down a kept part beyond 32 bits, and the file
        // is then started over.
        ResumeChecked(*client, local, static_cast<int32_t>(local.Kept()));
        // Repeated after the copy so that the size is recorded even if the callback never ran.
        local.SetAnnouncedSize(client->LastReadSize());
        client->OnProgress = nullptr;
        client->Close();
    }
    if (!publicKey.empty()) {
        // A download that fails its check must not be continued by the next run either.
        try {
            const std::string signature = ReadSignatureFile();
            CheckReleaseSignature(publicKey, signature, kRemoteClientName, release.Version, local);
        } catch (...) {
            // Reached on any failure, an unreadable signature included; the original exception
            // then goes on to the caller.
            local.Discard();
            throw;
        }
    }
    local.Commit();
}

std::string TRequestExchange::ReadSignatureFile() {
    TBoundedBuffer buffer(kLongestSignatureFile, "the signature file");
    try {
        std::unique_ptr<TFileClient> client = Request1->CreateFileClient();
        client->Open(kRemoteSignatureName, kRemoteClientMode);
        DownloadChecked(*client, buffer);
        client->Close();
    } catch (const EUpdateRejected&) {
        // Passed on unchanged, so a file over the limit keeps its own message instead of being
        // reported as unreadable.
        throw;
    } catch (const Exception& e) {
        throw EUpdateRejected(std::string("the signature ") + kRemoteSignatureName +
                              " cannot be read\r\n" + e.what());
    }
    // An empty file gives empty text without touching the buffer's memory; judging it is left to
    // CheckReleaseSignature.
    if (buffer.GetSize() == 0) return {};
    return std::string(reinterpret_cast<const char*>(buffer.Memory()),
                       static_cast<size_t>(buffer.GetSize()));
}

// Goes straight to the whole file: it uses neither the block map nor a signature, and lastDelta_
// keeps the report of an earlier download.
void TRequestExchange::DownloadClient(const std::string& localPath) {
    // Created before the server is asked for anything, as the installed file would be.
    TReplacementFile local(localPath);
    {
        std::unique_ptr<TFileClient> client = Request1->CreateFileClient();
        client->Open(kRemoteClientName, kRemoteClientMode);
        DownloadChecked(*client, local);
        // Closed here rather than by the destructor, so that a failing close is reported.
        client->Close();
    }
    local.Commit();
}

}  // namespace ns
