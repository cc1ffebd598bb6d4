#pragma once
// The updater's main form: it shows the status window and runs the update flow once,
// from the message it posts to itself when it is first shown.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Application.h"
#include "app/UpdateExchange.h"
#include "app/UpdaterView.h"

namespace ns {

inline constexpr unsigned WM_STARTUPDATE = 40631;
inline constexpr const char* kDefaultServerAddress = "127.0.0.1";
inline constexpr const char* kConfigSection = "Application";
inline constexpr const char* kServerIpKey = "Server Ip";
inline constexpr const char* kVersionKey = "Version";
inline constexpr const char* kServerPortKey = "Server Port";
inline constexpr const char* kUpdateKeyKey = "Update Key";
inline constexpr const char* kDeltaUpdatesKey = "Delta Updates";

struct TUpdaterParts {
    TApplication& Application;
    TUpdaterView& View;
    TUpdateExchange& Exchange;
    TClientWindowCloser& Closer;
    TProgramLauncher& Launcher;
    std::string AppFolder;  // with its trailing separator
    std::function<void(std::function<void()>)> PostToMain;
    std::function<void(int milliseconds)> Sleep;
};

class TfmMain {
public:
    explicit TfmMain(TUpdaterParts parts);
    TfmMain(const TfmMain&) = delete;
    TfmMain& operator=(const TfmMain&) = delete;

    void FormCreate();
    void FormShow();
    // Handles one posted window message; an error that escapes goes to the
    // application's default handling.
    void Dispatch(unsigned message);
    // Runs the whole update flow.
    void Button1Click();

    std::string ServerAddress;
    std::string LocalVersion;
    std::string ServerVersion;
    uint16_t ServerPort = kDefaultServerPort;
    // The publisher's public key ("Update Key", read only); empty: updates are not signed.
    std::string UpdateKey;
    // "Delta Updates" (read only): "0" turns off the reuse of the old client's blocks.
    bool DeltaUpdates = true;

private:
    void WMStartUpdate();
    void ReadConfigAndConnect();
    void CloseRunningClient();
    void SaveVersion();
    void ShowStatus(const char* text);
    std::string ConfigPath() const;

    TUpdaterParts parts_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // guards posted messages
};

// "Server Port": empty gives the default; anything but a port number raises.
uint16_t ParseServerPort(const std::string& text, const std::string& configPath);

}  // namespace ns
