#include "app/MainForm.h"

#include <exception>

#include "app/AppPaths.h"
#include "app/IniFile.h"
#include "app/PartialDownload.h"
#include "app/UpdaterTexts.h"
#include "system/NsErrors.h"

namespace ns {

TfmMain::TfmMain(TUpdaterParts parts) : parts_(std::move(parts)) {}

void TfmMain::FormCreate() {
    parts_.Application.Title = kApplicationTitle;
    parts_.View.SetCaption(parts_.Application.Title);
    parts_.View.SetStatusText(kTextPleaseWait);
}

void TfmMain::FormShow() {
    // Posted rather than run here, so the window is painted before the flow starts.
    std::weak_ptr<int> alive = alive_;
    // The weak pointer expires with the form, so a callback that runs after the form is gone does
    // nothing instead of using a dangling this.
    parts_.PostToMain([this, alive] {
        if (alive.lock()) Dispatch(WM_STARTUPDATE);
    });
}

// Exceptions end here instead of unwinding through the message loop; the second handler takes
// thrown objects that do not derive from std::exception.
void TfmMain::Dispatch(unsigned message) {
    try {
        if (message == WM_STARTUPDATE) WMStartUpdate();
    } catch (const std::exception& e) {
        parts_.Application.HandleException(e.what());
    } catch (...) {
        parts_.Application.HandleException("Unknown error");
    }
}

void TfmMain::WMStartUpdate() {
    Button1Click();
}

void TfmMain::Button1Click() {
    ReadConfigAndConnect();
    const std::string clientPath = parts_.AppFolder + kClientFileName;
    ServerVersion = parts_.Exchange.GetServerVersion();
    ShowStatus(kTextCheckingVersion);
    // Compared in the form the configuration file gives back: a version it would trim,
    // unquote or cut would otherwise differ from the recorded one at every start. One it
    // cannot record at all is refused before the client is touched.
    const bool storable = TIniFile::CanStore(ServerVersion);
    if (!storable || TIniFile::StoredForm(ServerVersion) != LocalVersion) {
        if (!storable) {
            throw Exception("The server's client version cannot be recorded in " +
                            std::string(kConfigFileName) + ": it holds a line break or NUL");
        }
        ShowStatus(kTextDownloading);
        CloseRunningClient();
        parts_.View.BeginDownload();
        parts_.Exchange.DownloadClient(clientPath, {ServerVersion, UpdateKey, DeltaUpdates},
                                       [this](const TDownloadProgress& progress) {
                                           parts_.View.ShowDownloadProgress(progress);
                                       });
        parts_.View.EndDownload();
        SaveVersion();
    } else {
        // A download kept from an earlier run is of another version than the one now due.
        RemovePartialDownload(clientPath);
    }
    CloseRunningClient();
    ShowStatus(kTextStarting);
    parts_.Launcher.Start(clientPath);
    parts_.Application.Terminate();
}

void TfmMain::ReadConfigAndConnect() {
    const std::string path = ConfigPath();
    TIniFile ini(path);
    ServerAddress = ini.ReadString(kConfigSection, kServerIpKey, "");
    LocalVersion = ini.ReadString(kConfigSection, kVersionKey, "");
    ServerPort = ParseServerPort(ini.ReadString(kConfigSection, kServerPortKey, ""), path);
    UpdateKey = ini.ReadString(kConfigSection, kUpdateKeyKey, "");
    DeltaUpdates = ini.ReadString(kConfigSection, kDeltaUpdatesKey, "") != "0";
    if (!FileExists(path) || ServerAddress.empty()) {
        if (ServerAddress.empty()) ServerAddress = kDefaultServerAddress;
        ini.WriteString(kConfigSection, kServerIpKey, ServerAddress);
        ini.WriteString(kConfigSection, kVersionKey, LocalVersion);
    }
    ShowStatus(kTextConnecting);
    parts_.Exchange.ConnectToServer(ServerAddress, ServerPort);
}

void TfmMain::CloseRunningClient() {
    if (!parts_.Closer.AskWindowToClose(kClientWindowTitle)) return;
    parts_.View.ProcessMessages();
    parts_.Sleep(100);
}

void TfmMain::SaveVersion() {
    TIniFile(ConfigPath()).WriteString(kConfigSection, kVersionKey, ServerVersion);
}

void TfmMain::ShowStatus(const char* text) {
    parts_.View.SetStatusText(text);
    parts_.View.ProcessMessages();
}

std::string TfmMain::ConfigPath() const {
    return parts_.AppFolder + kConfigFileName;
}

uint16_t ParseServerPort(const std::string& text, const std::string& configPath) {
    if (text.empty()) return kDefaultServerPort;
    unsigned long port = 0;
    // Five characters at most keep the sum within 99999, so it cannot overflow before the range
    // check. "8080" builds up as 8, 80, 808, 8080; "70000" fails the upper bound, "000080" the
    // length, and "0" the zero test.
    bool digitsOnly = text.size() <= 5;
    for (char c : text) {
        if (c < '0' || c > '9') digitsOnly = false;
        if (digitsOnly) port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digitsOnly || port == 0 || port > 65535) {
        throw Exception("Invalid \"" + std::string(kServerPortKey) + "\" in " + configPath + ": " +
                        text);
    }
    return static_cast<uint16_t>(port);
}

}  // namespace ns
