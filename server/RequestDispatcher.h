#pragma once
// The protocol: one received payload in, at most one reply payload out, per-link state in
// a TServerSession. Knows nothing of sockets, so the socket server and the in-process link
// share it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"
#include "server/BusinessObjects.h"
#include "server/FileBlockSend.h"
#include "server/FileService.h"
#include "server/Metrics.h"
#include "server/ServedFolder.h"
#include "server/ServedSettings.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/ServerSession.h"
#include "server/Services.h"
#include "server/UserStore.h"
#include "system/Mutex.h"

namespace ns {

// The version word of our pong.
inline constexpr int32_t kServerProtocolVersion = 1;

struct TDispatchOutcome {
    bool HasReply = false;
    // The payload cannot be understood at all: the link is to be closed.
    bool CloseLink = false;
    // Answer only after this pause (refused logins).
    int32_t ReplyDelayMs = 0;
    // Send this pong later; the link goes on meanwhile (--pong-delay).
    int32_t PongDelayMs = 0;
    // The answer waits for database work (TDeferred); nothing was written yet.
    bool Deferred = false;
};

// A request whose answer needs database work, which the caller runs off its network
// thread: Work fills the answer list, then AnswerDeferred judges and writes the reply.
struct TDeferred {
    TDatabaseWork Work;
    // Runs on the services' pool (TServices::RunsOnServicesPool), not the session's.
    bool ServicesPool = false;
    // Work as one statement, which a network thread with a link to the database sends
    // itself instead (server/PgLockLink.h); null for other work.
    std::shared_ptr<const TPgStatement> Statement;
    std::string Type;
    int32_t Id = 0;
    std::chrono::steady_clock::time_point Started;
};

// A payload taken apart by TRequestDispatcher::Parse.
struct TParsedPayload {
    TDispatchOutcome Outcome;  // final unless Request is set
    // A decoded list still to be answered with Answer; null when the reply is written.
    std::unique_ptr<TmList> Request;
    bool Compressed = false;  // answer in kind
};

class TRequestDispatcher {
public:
    // users: nullptr lets anyone log in. log and users must outlive the dispatcher.
    // maxOpenFiles: open files of all sessions; 0 for no limit.
    TRequestDispatcher(const TServerConfig& config, const TUserStore* users, TServerLog& log,
                       int64_t maxOpenFiles = 0);

    // payload: one packet's payload from position 0. The reply payload (a saved list or a
    // pong) is appended to reply at its position.
    TDispatchOutcome HandlePayload(TServerSession& session, TStream& payload, TMemoryStream& reply);
    // HandlePayload in two steps, so that a caller can check a login's password elsewhere
    // in between: Parse answers what needs no list (pings, undecodable and oversized
    // requests) into reply; a decoded request is answered by Answer.
    // recycled: a list to decode into (it keeps its spare entries), or null for a new one.
    TParsedPayload Parse(TServerSession& session, TStream& payload, TMemoryStream& reply,
                         std::unique_ptr<TmList> recycled = nullptr);
    // passwordAccepted: the verdict of CheckPassword on this request, or nullptr to check
    // here.
    // deferred: when given, database work is left in it (the outcome says Deferred and
    // nothing is written) instead of being run here; request must then live until
    // AnswerDeferred.
    // scratch: a list to build the answer in before it is saved, or null for a new one.
    // filePart: when given, a large plain file block may be left in its file: the reply
    // then has a hole that filePart describes, to be sent (SendWithFilePart) or filled
    // (FillFilePart) before anything else uses the session's files.
    TDispatchOutcome Answer(TServerSession& session, TmList& request, bool compressed,
                            TMemoryStream& reply, const bool* passwordAccepted = nullptr,
                            TDeferred* deferred = nullptr, TmList* scratch = nullptr,
                            TFilePart* filePart = nullptr);
    // One decoded request; reply receives "ID", "RESULT" and the type's entries, or on failure
    // "ERRCODE" and "MSG".
    // block: where a file block may be read straight into the reply's frame (see
    // TFileService::Handle); it is abandoned when the request fails.
    TDispatchOutcome HandleList(TServerSession& session, TmList& request, TmList& reply,
                                const bool* passwordAccepted = nullptr,
                                TDeferred* deferred = nullptr, TFileBlockFrame* block = nullptr);
    // After deferred.Work ran on answer (error: what it raised, or null), the reply.
    TDispatchOutcome AnswerDeferred(TServerSession& session, const TDeferred& deferred,
                                    TmList& answer, std::exception_ptr error, bool compressed,
                                    TMemoryStream& reply);

    // Every failure reply is made here: reply keeps its "ID" and receives "RESULT" false,
    // "ERRCODE" code and "MSG" message; a refusal (any code but seNo) is counted on the
    // session and in the metrics, and logged within the link's refusal budget. Call it on
    // the session's own thread.
    void Fail(TServerSession& session, const std::string& type, int32_t code,
              const std::string& message, TmList& reply);
    // A login whose password is to be checked (users are configured).
    bool NeedsPasswordCheck(TmList& request) const;
    // The costly check, safe from any thread; wipes the password in request.
    bool CheckPassword(TmList& request) const;
    // Logs how many refusals of the link were left out of the log, if any.
    void FlushRefusalSummary(TServerSession& session);
    TFileBudget& FileBudget() { return fileBudget_; }
    // Writes the access lines of the files the link still had open; called as it closes.
    void SessionClosed(TServerSession& session);

    // Applies what a reload may change (versions, users, served folder, anonymous logins)
    // to the requests that start from now on; links, open files and limits stay.
    void Reload(const TServerConfig& config, std::shared_ptr<const TUserStore> users);
    std::shared_ptr<const TServedSettings> Settings() const;
    // Versions that win over the versions file and the configuration: the releases a
    // shared database records (server/DatabaseReleases.h). Set before the server starts.
    void SetDatabaseVersions(std::function<std::optional<std::string>(std::string_view)> find) {
        databaseVersions_ = std::move(find);
    }
    // Brings a logged-in session up to the settings of the last reload, once per reload:
    // the reason it must close, or empty. Call it on the session's own thread.
    std::string ApplySettings(TServerSession& session);
    // Called after each reload, from the reloading thread (the server reviews its links).
    void OnReload(std::function<void()> listener);
    TServerMetrics& Metrics() { return metrics_; }

    // Further objects are registered before the first request is handled.
    TBusinessObjectRegistry& BusinessObjects() { return objects_; }
    TServices& Services() { return services_; }
    const TServerConfig& Config() const { return config_; }

private:
    void Login(TServerSession& session, TmList& request, TmList& reply, TDispatchOutcome& outcome,
               const bool* passwordAccepted);
    // Before a login a request must be small, also once inflated; false when it is not.
    bool FitsBeforeLogin(TStream& payload, bool compressed) const;
    bool ShouldLogRefusal(TServerSession& session);
    void ExecuteBusinessObject(TServerSession& session, TmList& request, TmList& reply,
                               TDatabaseWork& work);
    // Runs body; a failure it raises becomes the refusal in reply.
    template <class Body>
    void Judge(TServerSession& session, const std::string& type, TmList& reply, const Body& body);
    void HandleFileCommand(TServerSession& session, const TServedSettings& settings,
                           TmList& request, TmList& reply, TFileBlockFrame* block);
    // What an anonymous login may do: ask versions and read files.
    static bool AllowedWhenRestricted(const std::string& type, TmList& request);
    static bool IsAnonymousLogin(TmList& request);
    void LogAccess(TServerSession& session, const TOpenFile& file, const char* result);
    std::shared_ptr<TVersionsFile> VersionsFileFor(const TServerConfig& config);

    TServerConfig config_;
    TFileBudget fileBudget_;
    TServerLog& log_;
    TServerMetrics metrics_;
    TBusinessObjectRegistry objects_;
    TServices services_;
    std::function<std::optional<std::string>(std::string_view)> databaseVersions_;
    mutable Mutex settingsLock_;  // a leaf
    std::shared_ptr<const TServedSettings> settings_ NS_GUARDED_BY(settingsLock_);
    // Counts reloads; written under settingsLock_ with settings_, read without it so that
    // a request of a session that is up to date takes no lock for it.
    std::atomic<uint64_t> settingsGeneration_{1};
    std::function<void()> reloadListener_ NS_GUARDED_BY(settingsLock_);
};

}  // namespace ns
