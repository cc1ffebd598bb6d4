/*
 * Replaces the view, the exchange, the window closer and the program launcher with objects that
 * touch no window, network or process. Calls append tagged strings, such as "start:" and the path,
 * to a log the test owns, which must outlive the fakes. Public fields choose results and failures
 * beforehand or hold what the flow passed in. A changed caption and a close request with no window
 * open leave no entry.
 */
#pragma once
// Fakes for everything around the update flow. They all write to one event log, so a
// test sees the order in which the flow used them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/IniFile.h"
#include "app/UpdateExchange.h"
#include "app/UpdaterView.h"
#include "system/NsErrors.h"
#include "tests/support/TestFiles.h"

namespace ns::test {

using TEventLog = std::vector<std::string>;

class TFakeView : public TUpdaterView {
public:
    explicit TFakeView(TEventLog& log) : log_(log) {}
    void SetCaption(const std::string& caption) override { Caption = caption; }
    void SetStatusText(const std::string& text) override {
        StatusText = text;
        log_.push_back("status:" + text);
    }
    void ProcessMessages() override { log_.push_back("process"); }
    void ShowErrorBox(const std::string& caption, const std::string& text) override {
        log_.push_back("error:" + caption + "|" + text);
    }
    bool StaysOpenAfterError() const override { return StaysOpen; }

    std::string Caption;
    std::string StatusText;
    bool StaysOpen = true;

private:
    TEventLog& log_;
};

class TFakeExchange : public TUpdateExchange {
public:
    TFakeExchange(TEventLog& log, std::string configPath)
        : log_(log), configPath_(std::move(configPath)) {}

    void ConnectToServer(const std::string& address, uint16_t port) override {
        log_.push_back("connect:" + address + ":" + std::to_string(port));
        // Taken before the throw, so the configuration at a failed connect can be checked too;
        // nullopt tells a missing file from an empty one.
        ConfigAtConnect =
            FileExists(configPath_) ? std::optional(ReadFile(configPath_)) : std::nullopt;
        if (!ConnectError.empty()) throw NsException(ConnectError);
    }
    std::string GetServerVersion() override {
        log_.push_back("version");
        return ServerVersion;
    }
    void DownloadClient(const std::string& localPath, const TClientRelease& release,
                        const TDownloadProgressEvent&) override {
        log_.push_back("download:" + localPath);
        Release = release;
        // Written before the error is thrown, so a failing download still leaves "new client" at
        // localPath. OnDownload runs in between, with the file already there.
        WriteFile(localPath, "new client");
        if (OnDownload) OnDownload();
        if (!DownloadError.empty()) throw Exception(DownloadError);
    }

    std::string ServerVersion;
    std::string ConnectError;
    std::string DownloadError;
    std::function<void()> OnDownload;
    std::optional<std::string> ConfigAtConnect;
    TClientRelease Release;  // of the last download

private:
    TEventLog& log_;
    std::string configPath_;
};

class TFakeCloser : public TClientWindowCloser {
public:
    explicit TFakeCloser(TEventLog& log) : log_(log) {}
    // A close does not clear ClientWindowOpen: further requests succeed and are logged until the
    // test resets it.
    bool AskWindowToClose(const std::string& title) override {
        if (!ClientWindowOpen) return false;
        log_.push_back("close:" + title);
        return true;
    }
    bool ClientWindowOpen = false;

private:
    TEventLog& log_;
};

class TFakeLauncher : public TProgramLauncher {
public:
    explicit TFakeLauncher(TEventLog& log) : log_(log) {}
    // Logged even when Starts is false, so a "start:" entry proves the attempt, not its success.
    bool Start(const std::string& path) override {
        log_.push_back("start:" + path);
        return Starts;
    }
    bool Starts = true;

private:
    TEventLog& log_;
};

}  // namespace ns::test
