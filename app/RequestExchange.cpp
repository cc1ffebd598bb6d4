#include "app/RequestExchange.h"

#include <sstream>

#include "app/MainForm.h"
#include "app/ReplacementFile.h"
#include "encoding/NsErrors.h"
#include "encoding/NsParams.h"
#include "fileclient/CheckedDownload.h"
#include "fileclient/FileClient.h"

namespace ns {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TRequestOptions OptionsOf(const TExchangeSettings& s) {
    TRequestOptions options;
    if (s.BlockOnRequest) options.Include(doBlockOnRequest);
    if (s.ResetPingOnResponse) options.Include(doResetPingOnResponse);
    if (s.Compress) options.Include(doCompress);
    return options;
}

}  // namespace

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
    return output.ParamValue(kServerVersionParam, Variant(std::string())).AsString();
}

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
