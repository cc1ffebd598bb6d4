/*
 * Decodes one packet payload, checks the session's login and rights, routes the request by its
 * TYPE word and writes the reply. Parse deals with pings and undecodable input; a decoded list
 * goes through Answer to HandleList, where Judge turns exceptions into failure replies by way of
 * Fail. Database work is either run in place or handed back in a TDeferred, to be finished by
 * AnswerDeferred. What a reload can change sits in an immutable snapshot behind settingsLock_,
 * paired with a generation number that tells a session when it must be reviewed.
 */
#include "server/RequestDispatcher.h"

#include <sodium.h>

#include <chrono>
#include <new>

#include <sys/stat.h>

#include "encoding/Coding.h"
#include "encoding/ListFormat.h"
#include "encoding/NsParams.h"
#include "encoding/Zlib.h"
#include "server/BlockMapFile.h"
#include "server/CommandLine.h"
#include "server/PongPolicy.h"
#include "server/ServiceError.h"
#include "server/SessionReview.h"
#include "server/TestCommands.h"
#include "system/Cleanup.h"
#include "wire/PacketTypes.h"

namespace ns {

namespace {

// The payload's first bytes: its type word, a whole ping and a saved list's flags. One byte
// more than a ping, so that a longer payload cannot pass for one.
constexpr int64_t kHeadSize = packet_format::kPingPayloadSize + 1;
// ListIsCompressed looks for the compress flag inside these first bytes, so the peeked head must
// reach past the flag's offset.
static_assert(kHeadSize > list_format::kCompressFlagOffset);

// HandleList calls this outside Judge, so an ID that is missing or of the wrong kind must become 0
// here instead of escaping as an exception.
int32_t ReadId(TmList& request) {
    try {
        return request.GetInteger("ID");
    } catch (const Exception&) {
        return 0;
    }
}

// An unreadable TYPE becomes an empty string, which matches no handler: a logged-in session then
// gets the unsupported type refusal, others the one for not being logged in.
std::string ReadType(TmList& request) {
    try {
        return request.GetString("TYPE");
    } catch (const Exception&) {
        return {};
    }
}

// The password leaves memory as soon as it has been checked.
void WipePassword(TmList& request) {
    // FoundIndex() refers to the entry that this Find has just located, so no other lookup may
    // come between them. The text is zeroed in place: the entry stays in the list at its old
    // length, filled with zero bytes.
    if (!request.Find("PASSWORD")) return;
    std::string& text = request.Items(request.FoundIndex()).Text;
    sodium_memzero(text.data(), text.size());
}

// A link's refusals beyond this many a minute are only counted, so that one client cannot
// flood the log.
constexpr int32_t kLoggedRefusalsPerMinute = 10;

// Compares with the file's size now, not the size when it was opened, so a file that has grown
// since does not count as read to the end. An empty file counts at position 0; a failing fstat
// gives false.
bool ReadToTheEnd(const TOpenFile& file) {
    struct stat st {};
    return ::fstat(file.Fd.Get(), &st) == 0 && file.Position >= st.st_size;
}

// randombytes_uniform yields 0 to 0x7FFFFFFE, so adding 1 gives 1 to 0x7FFFFFFF: positive, not
// zero, and within int32_t.
int32_t NewLoginHash() {
    return static_cast<int32_t>(randombytes_uniform(0x7FFFFFFF)) + 1;
}

}  // namespace

// services_ receives the address of fileBudget_ and a reference to the log, which works because
// members are built in declaration order and fileBudget_ is declared earlier. Keep that order in
// the header.
TRequestDispatcher::TRequestDispatcher(const TServerConfig& config, const TUserStore* users,
                                       TServerLog& log, int64_t maxOpenFiles)
    : config_(config),
      fileBudget_(maxOpenFiles),
      log_(log),
      metrics_(ProgramVersion()),
      services_(config, &fileBudget_, &log) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and several dispatchers can live in one process.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    metrics_.SetInstance(config_.Instance);
    // The caller keeps its store alive; a reload brings stores the dispatcher owns.
    std::shared_ptr<const TUserStore> borrowed(users, [](const TUserStore*) {});
    // A null users pointer must stay a null shared_ptr, since Login and NeedsPasswordCheck take
    // "no store" to mean that no password is asked for.
    settings_ = std::make_shared<const TServedSettings>(config_, users ? borrowed : nullptr,
                                                        VersionsFileFor(config_));
    // Both callbacks call Settings() each time they run instead of keeping a snapshot, so versions
    // and the served folder follow a reload without registering the objects again. They capture
    // this and so must not outlive the dispatcher.
    RegisterBuiltinObjects(
        objects_,
        [this](std::string_view product) -> std::optional<std::string> {
            // Read without a lock, which is why SetDatabaseVersions has to be called before
            // requests start. A product the database does not know falls through to the snapshot's
            // own lookup.
            if (databaseVersions_)
                if (auto version = databaseVersions_(product)) return version;
            return Settings()->FindVersion(product);
        },
        // The product's client is served as "<PRODUCT>.EXE", as the updater asks for it.
        [this](std::string_view product, const std::string& version) {
            return OfferedBlockMap(Settings()->Folder, std::string(product) + ".EXE", version);
        },
        config_.MaxKvRows, config_.MaxKvRowBytes);
}

// A null result means that no versions file is configured. Each call makes a new object, so a
// reload starts with a fresh one.
std::shared_ptr<TVersionsFile> TRequestDispatcher::VersionsFileFor(const TServerConfig& config) {
    const std::string path = config.EffectiveVersionsFile();
    if (path.empty()) return nullptr;
    return std::make_shared<TVersionsFile>(path, log_);
}

// The lock covers only the copy of the pointer. The caller's copy keeps its snapshot alive and
// unchanged even if a reload replaces settings_ in the meantime.
std::shared_ptr<const TServedSettings> TRequestDispatcher::Settings() const {
    MutexLock guard(settingsLock_);
    return settings_;
}

void TRequestDispatcher::Reload(const TServerConfig& config,
                                std::shared_ptr<const TUserStore> users) {
    // Built before the lock is taken, so requests do not wait for it, and if building throws, the
    // old settings and generation remain in place.
    auto fresh =
        std::make_shared<const TServedSettings>(config, std::move(users), VersionsFileFor(config));
    std::function<void()> listener;
    {
        MutexLock guard(settingsLock_);
        settings_ = std::move(fresh);
        // Raised in the same locked section as the swap, so whoever reads both under the lock gets
        // a number that belongs to that snapshot.
        ++settingsGeneration_;
        listener = reloadListener_;
    }
    // Called on a copy after the lock is released: the listener may itself need Settings() or
    // ApplySettings, which take settingsLock_.
    if (listener) listener();
}

void TRequestDispatcher::OnReload(std::function<void()> listener) {
    MutexLock guard(settingsLock_);
    reloadListener_ = std::move(listener);
}

std::string TRequestDispatcher::ApplySettings(TServerSession& session) {
    // The cheap test for the common case. The number may change right after it is read, so the
    // snapshot and its generation are fetched again together under the lock below.
    if (!session.LoggedIn || session.SettingsGeneration == settingsGeneration_.load()) return {};
    std::shared_ptr<const TServedSettings> settings;
    uint64_t generation = 0;
    {
        MutexLock guard(settingsLock_);
        settings = settings_;
        generation = settingsGeneration_.load();
    }
    // Stored before the review, so each reload is reviewed once. A session at generation 1 after a
    // reload to 2 is reviewed here, and later calls return empty until 3; the caller must
    // therefore act on a returned reason the first time.
    session.SettingsGeneration = generation;
    return ReviewSession(*settings, session, log_);
}

void TRequestDispatcher::SessionClosed(TServerSession& session) {
    // The access lines need each file's position and descriptor, so they are written before
    // CloseAll. A file still open here is "aborted" if unread data remains, whereas one closed by
    // FLE_CLOSE is "partial".
    session.Files.ForEach([&](const TOpenFile& file) {
        LogAccess(session, file, ReadToTheEnd(file) ? "complete" : "aborted");
    });
    session.Files.CloseAll();
    services_.SessionClosed(session);
    FlushRefusalSummary(session);
}

TDispatchOutcome TRequestDispatcher::HandlePayload(TServerSession& session, TStream& payload,
                                                   TMemoryStream& reply) {
    TParsedPayload parsed = Parse(session, payload, reply);
    if (!parsed.Request) return parsed.Outcome;
    // Neither a TDeferred nor a TFilePart is passed, so database work runs on the calling thread
    // and the reply is complete on return.
    return Answer(session, *parsed.Request, parsed.Compressed, reply);
}

TParsedPayload TRequestDispatcher::Parse(TServerSession& session, TStream& payload,
                                         TMemoryStream& reply, std::unique_ptr<TmList> recycled) {
    TParsedPayload parsed;
    TDispatchOutcome& outcome = parsed.Outcome;
    const int64_t size = payload.GetSize();
    uint8_t head[kHeadSize] = {};
    payload.SetPosition(0);
    // Only a peek to find the type. The position goes back to 0 afterwards, because the list
    // loader needs the payload from its start.
    const int64_t headSize = payload.Read(head, std::min<int64_t>(size, kHeadSize));
    payload.SetPosition(0);
    int32_t type = 0;
    if (!ReadPacketType(head, headSize, type)) {
        outcome.CloseLink = true;
        return parsed;
    }
    switch (type) {
        case ptControl:
            if (IsPingPacket(head, headSize)) {
                const TPongAnswer answer =
                    DecidePong(config_, session, std::chrono::steady_clock::now());
                // A pong that is withheld leaves the outcome at its defaults: no reply, and the
                // link stays open.
                if (!answer.Answer) return parsed;
                const std::vector<uint8_t> pong = BuildPongPayload(kServerProtocolVersion);
                reply.WriteBuffer(pong.data(), static_cast<int64_t>(pong.size()));
                metrics_.Request("PING", std::chrono::nanoseconds(0));
                metrics_.BytesSent(static_cast<int64_t>(pong.size()));
                outcome.HasReply = true;
                outcome.PongDelayMs = answer.DelayMs;
            }
            return parsed;  // other control texts mean nothing to us
        case ptCustomStream:
            return parsed;  // application bytes without a receiver here
        case ptMessageList:
            break;
        default:
            outcome.CloseLink = true;
            return parsed;
    }

    // Answer in kind: a client that compresses gets compressed replies (above the threshold).
    parsed.Compressed = ListIsCompressed(head, headSize);
    auto request = recycled ? std::move(recycled) : std::make_unique<TmList>();
    const char* refusal = nullptr;
    if (!session.LoggedIn && !FitsBeforeLogin(payload, parsed.Compressed)) {
        refusal = "Request too large before login";
    } else {
        bool loaded = false;
        try {
            loaded = request->LoadFromStream(payload);
        } catch (const std::exception&) {
            loaded = false;
        }
        if (!loaded) refusal = "Invalid message list";
    }
    if (!refusal) {
        parsed.Request = std::move(request);
        return parsed;
    }
    // This request does not reach HandleList, so it is counted on the session here. A bad list
    // costs the client a failure reply but not its link, unlike an unknown packet type.
    ++session.Requests;
    TmList answer;
    Fail(session, {}, seBadRequest, refusal, answer);
    answer.SetInteger("ID", 0);
    answer.Compress = parsed.Compressed;
    answer.SaveToStream(reply);
    outcome.HasReply = true;
    return parsed;
}

TDispatchOutcome TRequestDispatcher::Answer(TServerSession& session, TmList& request,
                                            bool compressed, TMemoryStream& reply,
                                            const bool* passwordAccepted, TDeferred* deferred,
                                            TmList* scratch, TFilePart* filePart) {
    // Cleared first, and again on each path that leaves no block in its file, so a caller reusing
    // one TFilePart does not send a range left over from an earlier reply.
    if (filePart) *filePart = TFilePart{};
    TmList local;
    TmList& answer = scratch ? *scratch : local;
    // The reply stream may already hold data, so the bytes sent are counted as the growth from
    // here.
    const int64_t before = reply.GetSize();
    // A plain file block is read straight into the reply; a compressed one is deflated from
    // its own copy.
    TFileBlockFrame block(reply, filePart);
    const bool inPlace = !compressed && TFileService::IsBlockRead(request);
    const TDispatchOutcome outcome = HandleList(session, request, answer, passwordAccepted,
                                                deferred, inPlace ? &block : nullptr);
    if (outcome.Deferred) {
        if (filePart) *filePart = TFilePart{};
        return outcome;
    }
    // Being a block read is not enough: the request may have failed, or the block may not have
    // gone into the frame. In those cases the answer is saved as an ordinary list.
    if (inPlace && block.Holds(answer)) {
        block.Finish(answer);
    } else {
        if (filePart) *filePart = TFilePart{};
        answer.Compress = compressed;
        answer.SaveToStream(reply);
    }
    metrics_.BytesSent(reply.GetSize() - before);
    return outcome;
}

// False means refuse as too large. A malformed payload gets true, so that the loader refuses it
// with its own message. The stream is put back to position 0 because Parse loads from it next.
bool TRequestDispatcher::FitsBeforeLogin(TStream& payload, bool compressed) const {
    const int64_t limit = config_.PreLoginLimit;
    const int64_t size = payload.GetSize();
    if (size > limit) return false;
    if (!compressed) return true;
    // Inflate the body once with the small limit: a few KiB of deflated zeros would
    // otherwise become megabytes of entries.
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    payload.SetPosition(0);
    const int64_t got = payload.Read(bytes.data(), size);
    payload.SetPosition(0);
    if (got != size || size < list_format::kHeaderSize) return true;  // the loader refuses it
    const int32_t bodySize = DecodeFixedInt32(bytes.data() + list_format::kBodyLengthOffset);
    // The body length is the sender's claim, so it is compared with the bytes that arrived before
    // it is used as a read length. A header claiming 5000 bytes in a 200-byte payload returns here
    // without inflating.
    if (bodySize < 0 || bodySize > size - list_format::kHeaderSize) return true;
    TMemoryStream inflated;
    try {
        InflateInto(bytes.data() + list_format::kHeaderSize, static_cast<size_t>(bodySize),
                    inflated, limit);
    } catch (const EZCompressionError&) {
        // Over the limit, or not zlib at all: the loader's own check then gives the
        // general answer, at the cost of one more bounded inflate.
        return inflated.GetSize() <= limit;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return inflated.GetSize() <= limit;
}

// The order of the handlers matters: std::bad_alloc derives from std::exception and must be caught
// before it. Service errors keep their own code and text, while an unexpected exception's text
// goes to the log and the client sees only a fixed message.
template <class Body>
void TRequestDispatcher::Judge(TServerSession& session, const std::string& type, TmList& reply,
                               const Body& body) {
    try {
        body();
    } catch (const TServiceError& e) {
        Fail(session, type, e.Code, e.what(), reply);
    } catch (const Exception& e) {
        Fail(session, type, seBadRequest, std::string("Invalid request: ") + e.what(), reply);
    } catch (const std::bad_alloc&) {
        Fail(session, type, seInternalError, "Out of memory", reply);
    } catch (const std::exception& e) {
        log_.Event(TLogLevel::Info,
                   session.PeerName + " internal error: " + Printable(e.what(), 200),
                   "internal error",
                   {{"remote", session.PeerName},
                    {"user", LoggedUser(session.UserName)},
                    {"type", Printable(type, 20)},
                    {"error", Printable(e.what(), 200)}});
        Fail(session, type, seInternalError, "Internal server error", reply);
    }
}

TDispatchOutcome TRequestDispatcher::HandleList(TServerSession& session, TmList& request,
                                                TmList& reply, const bool* passwordAccepted,
                                                TDeferred* deferred, TFileBlockFrame* block) {
    const auto started = std::chrono::steady_clock::now();
    TDispatchOutcome outcome;
    outcome.HasReply = true;
    ++session.Requests;
    const int32_t id = ReadId(request);
    const std::string type = ReadType(request);
    reply.Clear();
    reply.SetInteger("ID", id);
    // Runs on every way out, so failed requests are counted and timed too. It refers to type and
    // started, which are declared earlier and so outlive it.
    Cleanup count([&] { metrics_.Request(type, std::chrono::steady_clock::now() - started); });
    TDatabaseWork work;
    std::shared_ptr<const TPgStatement> statement;
    bool succeeded = false;
    // A return inside this lambda ends only the judged body; the clean-up after Judge still runs.
    // Whatever is raised inside, also by work run in place, becomes the failure reply.
    Judge(session, type, reply, [&] {
        if (type != "LOGIN" && session.LoggedIn) services_.ReportRollbackPastLimit(session);
        if (type == "LOGIN") {
            Login(session, request, reply, outcome, passwordAccepted);
        } else if (!session.LoggedIn) {
            // Tested before the type is looked at, so a client that has not logged in cannot find
            // out which types exist.
            throw TServiceError(seNotLoggedIn, "Not logged in");
        } else if (session.Restricted && !AllowedWhenRestricted(type, request)) {
            throw TServiceError(seNotAllowed, "Not allowed for an anonymous login");
        } else if (type == "BOEXEC") {
            ExecuteBusinessObject(session, request, reply, work);
        } else if (type == "#FILESERV") {
            // The temporary shared_ptr from Settings() lives until the end of this statement, so
            // the folder stays valid for the whole command even if a reload comes in between.
            HandleFileCommand(session, *Settings(), request, reply, block);
        } else if (TServices::Handles(type)) {
            services_.Handle(session, type, request, reply, work, &statement);
        } else if (HandleTestCommand(config_, session, request, reply,
                                     std::chrono::steady_clock::now(), outcome.ReplyDelayMs)) {
        } else {
            throw TServiceError(seUnsupportedType, "Unsupported message type: " + Printable(type));
        }
        // Only handlers that need the database fill work. With a TDeferred, all that
        // AnswerDeferred needs later is moved into it, and RESULT is left unset until the work has
        // run.
        if (work && deferred) {
            deferred->ServicesPool = services_.RunsOnServicesPool(type);
            deferred->Work = std::move(work);
            deferred->Statement = std::move(statement);
            deferred->Type = type;
            deferred->Id = id;
            deferred->Started = started;
            outcome.Deferred = true;
            return;
        }
        if (work) work(reply);
        reply.SetBoolean("RESULT", true);
        succeeded = true;
    });
    // A failure reply holds no block; the list encoder writes its frame.
    if (block && !succeeded) block->Abandon();
    // AnswerDeferred counts the request instead, measured from the same start, so its time
    // includes the wait and the database work.
    if (outcome.Deferred) count.Cancel();
    // Done after Judge, because Login may still have to verify the password, and on refused logins
    // as well.
    if (type == "LOGIN") WipePassword(request);
    return outcome;
}

TDispatchOutcome TRequestDispatcher::AnswerDeferred(TServerSession& session,
                                                    const TDeferred& deferred, TmList& answer,
                                                    std::exception_ptr error, bool compressed,
                                                    TMemoryStream& reply) {
    Judge(session, deferred.Type, answer, [&] {
        // Rethrowing inside Judge maps a failure from another thread to the same codes and texts
        // as work that ran in place.
        if (error) std::rethrow_exception(error);
        answer.SetBoolean("RESULT", true);
    });
    // The list the work filled need not be the one HandleList put the ID into, so the ID is set
    // again from the deferred request.
    answer.SetInteger("ID", deferred.Id);
    metrics_.Request(deferred.Type, std::chrono::steady_clock::now() - deferred.Started);
    answer.Compress = compressed;
    const int64_t before = reply.GetSize();
    answer.SaveToStream(reply);
    metrics_.BytesSent(reply.GetSize() - before);
    TDispatchOutcome outcome;
    outcome.HasReply = true;
    return outcome;
}

bool TRequestDispatcher::AllowedWhenRestricted(const std::string& type, TmList& request) {
    if (type == "#FILESERV") return true;  // read-only whatever is asked
    return type == "BOEXEC" && request.GetString("BONAME") == "Get_ClientVersion";
}

void TRequestDispatcher::HandleFileCommand(TServerSession& session, const TServedSettings& settings,
                                           TmList& request, TmList& reply, TFileBlockFrame* block) {
    const std::string command = request.GetString("COMMAND");
    // Logged before the service handles the command, while the session still has the file with its
    // position and byte count.
    if (command == "FLE_CLOSE") {
        const TOpenFile& file = session.Files.Find(request.GetString("FLE_ALIAS"));
        LogAccess(session, file, ReadToTheEnd(file) ? "complete" : "partial");
    }
    TFileService(settings.Folder, config_.BlockLimit).Handle(session.Files, request, reply, block);
    // Reached only when the service did not raise, so refused reads add nothing to the byte count.
    if (command == "FLE_NEXT") metrics_.FileBytes(reply.GetInteger("FLE_PSIZE"));
}

// The time runs from the opening of the file, so it includes the client's pauses between blocks.
// The steady clock keeps it unaffected by changes to the system time.
void TRequestDispatcher::LogAccess(TServerSession& session, const TOpenFile& file,
                                   const char* result) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - file.Opened)
                        .count();
    log_.Access(session.UserName, session.PeerName, file.Name, file.BytesRead, ms, result);
}

// An anonymous login needs no password check: Login admits or refuses it by the setting.
bool TRequestDispatcher::IsAnonymousLogin(TmList& request) {
    try {
        // An absent PASSWORD counts as empty, but an absent USERNAME raises and gives false. An
        // empty name with password "x" is not anonymous and goes through the normal check.
        return request.GetString("USERNAME").empty() && request.GetString("PASSWORD", "").empty();
    } catch (const Exception&) {
        return false;
    }
}

bool TRequestDispatcher::NeedsPasswordCheck(TmList& request) const {
    const auto settings = Settings();
    if (!settings->Users || ReadType(request) != "LOGIN") return false;
    return !(settings->Config.AnonymousUpdates && IsAnonymousLogin(request));
}

bool TRequestDispatcher::CheckPassword(TmList& request) const {
    bool accepted = false;
    try {
        const auto users = Settings()->Users;
        std::string password = request.GetString("PASSWORD");
        // With no user store the verdict is false. That does no harm if a reload has just removed
        // the store, because Login looks at the verdict only when it has users.
        accepted = users && users->Verify(request.GetString("USERNAME"), password);
        sodium_memzero(password.data(), password.size());
    } catch (const Exception&) {
        accepted = false;  // entries of the wrong kind: Login refuses them itself
    }
    // From here on the request holds only zero bytes as its password, so the verdict must be
    // passed on to Answer; verifying the same request again would fail.
    WipePassword(request);
    return accepted;
}

void TRequestDispatcher::Login(TServerSession& session, TmList& request, TmList& reply,
                               TDispatchOutcome& outcome, const bool* passwordAccepted) {
    // Checked on every login, before anything of the session changes: the limit on what
    // comes before a login does not cover a second login on the same link, and a lock's
    // owner keeps this text for as long as it holds locks.
    const std::string lockId = request.GetString("LOCKID", "");
    if (lockId.size() > static_cast<size_t>(config_.MaxLockIdLength))
        throw TServiceError(seLoginFailed, "LOCKID longer than " +
                                               std::to_string(config_.MaxLockIdLength) + " bytes");
    const std::string user = request.GetString("USERNAME");
    if (user.size() > TUserStore::kMaxUserNameLength)
        throw TServiceError(
            seLoginFailed,
            "USERNAME longer than " + std::to_string(TUserStore::kMaxUserNameLength) + " bytes");
    // A second login on a link first gives up the rights of the first, so if it is then refused
    // the link is logged out. The length refusals above come earlier and leave the existing login
    // as it was.
    session.LoggedIn = false;
    session.Restricted = false;
    session.Admin = false;
    session.UserName = user;  // the log names who tried, also when refused
    std::shared_ptr<const TServedSettings> settings;
    uint64_t generation = 0;
    {
        MutexLock guard(settingsLock_);
        settings = settings_;
        // Read together with the snapshot. If a reload lands while the password is being verified,
        // the session keeps the older number and ApplySettings reviews it against the new users.
        generation = settingsGeneration_;
    }
    const TUserStore* users = settings->Users.get();
    const bool anonymous = users && settings->Config.AnonymousUpdates && IsAnonymousLogin(request);
    // Stays true when no users are configured: anyone may then log in, whatever verdict was
    // passed.
    bool accepted = true;
    if (anonymous) {
        accepted = true;
    } else if (users && passwordAccepted) {
        // Checked against the users before a reload that may have removed the user since.
        accepted = *passwordAccepted && users->Has(user);
    } else if (users) {
        std::string password = request.GetString("PASSWORD");
        accepted = users->Verify(user, password);
        sodium_memzero(password.data(), password.size());
    }
    metrics_.Login(accepted);
    if (!accepted) {
        // Set before the throw: outcome belongs to HandleList, so the delay survives the exception
        // and reaches the caller with the failure reply.
        outcome.ReplyDelayMs = config_.LoginFailDelayMs;
        // Same text whatever was wrong, so the reply does not tell which users exist.
        throw TServiceError(seLoginFailed, "Login failed");
    }
    session.LoggedIn = true;
    session.Restricted = anonymous;
    session.UserName = user;
    session.Admin = users && users->IsAdmin(user);
    session.LoginHash = NewLoginHash();
    session.SettingsGeneration = generation;
    session.LockId = lockId;
    reply.SetString("BANNER", config_.Banner);
    reply.SetString("DATEFORMAT", config_.DateFormat);
    reply.SetString("LOCALADDR", session.PeerAddress);
    reply.SetInteger("HASH", session.LoginHash);
    if (request.Find("DATA")) {
        // The login data is accepted as sent and handed back.
        TnsParams data;
        data.LoadFromList("DATA", request);
        data.SaveToList("DATA", reply);
    }
}

void TRequestDispatcher::ExecuteBusinessObject(TServerSession& session, TmList& request,
                                               TmList& reply, TDatabaseWork& work) {
    const std::string name = request.GetString("BONAME");
    const TBusinessObjectRegistry::TEntry* object = objects_.Find(name);
    if (!object)
        throw TServiceError(seUnknownBusinessObject, "Unknown business object: " + Printable(name));
    // Objects without a database answer at once and leave work empty, so HandleList completes the
    // reply directly.
    if (object->Plain) {
        TnsParams in;
        TnsParams out;
        in.LoadFromList("PARAMS", request);
        object->Plain(in, out);
        out.SaveToList("BORESULT", reply);
        return;
    }
    // The request stays with the caller until the answer is written.
    work = [this, &request, object, database = TServices::DatabaseOf(session),
            user = session.UserName](TmList& answer) {
        TnsParams in;
        TnsParams out;
        in.LoadFromList("PARAMS", request);
        TBusinessContext context{user, services_.Connect(*database)};
        TServices::AsOneUnit(context.Database, [&] {
            try {
                object->WithDatabase(context, in, out);
            } catch (const TServiceError&) {
                // Keeps the code the object chose. Any other standard exception becomes
                // seBusinessObjectFailed with its text, which the client sees; left to Judge, it
                // could end as a bare internal error.
                throw;
            } catch (const std::exception& e) {
                throw TServiceError(seBusinessObjectFailed, e.what());
            }
        });
        // Written only after the unit has returned without raising, so a failed object leaves no
        // result in the answer.
        out.SaveToList("BORESULT", answer);
    };
}

void TRequestDispatcher::Fail(TServerSession& session, const std::string& type, int32_t code,
                              const std::string& message, TmList& reply) {
    // Taken before Clear, which also throws away any entries a handler wrote before it failed. An
    // empty reply, as in Parse, gets ID 0.
    const int32_t id = reply.Count() > 0 ? ReadId(reply) : 0;
    reply.Clear();
    reply.SetInteger("ID", id);
    reply.SetBoolean("RESULT", false);
    reply.SetInteger("ERRCODE", code);
    reply.SetString("MSG", message);
    if (code == seNo) return;  // an answer, not a refusal
    ++session.Failures;
    metrics_.Error();
    // The budget limits only the log line; the session's failure count and the metrics have
    // already gone up.
    if (!ShouldLogRefusal(session)) return;
    const std::string shownType = type.empty() ? std::string("?") : Printable(type, 20);
    log_.Event(TLogLevel::Info,
               session.PeerName + " user=" + Printable(session.UserName, 40) +
                   (session.LoggedIn ? " " : " (not logged in) ") + shownType +
                   " failed: " + std::to_string(code) + " " + Printable(message, 200),
               "request refused",
               {{"remote", session.PeerName},
                {"user", LoggedUser(session.UserName)},
                TLogField::Flag("logged_in", session.LoggedIn),
                {"type", shownType},
                {"errcode", static_cast<int64_t>(code)},
                {"error", Printable(message, 200)}});
}

// The window is fixed from its first refusal, not sliding. With 25 refusals in 20 seconds, 10 are
// logged and 15 counted; the next one, a minute or more after the window began, writes the summary
// of 15, opens a new window and is logged itself.
bool TRequestDispatcher::ShouldLogRefusal(TServerSession& session) {
    const auto now = std::chrono::steady_clock::now();
    if (session.RefusalsLogged == 0 || now - session.RefusalWindow >= std::chrono::minutes(1)) {
        FlushRefusalSummary(session);
        session.RefusalWindow = now;
        session.RefusalsLogged = 0;
    }
    if (session.RefusalsLogged < kLoggedRefusalsPerMinute) {
        ++session.RefusalsLogged;
        return true;
    }
    ++session.RefusalsSuppressed;
    return false;
}

void TRequestDispatcher::FlushRefusalSummary(TServerSession& session) {
    if (session.RefusalsSuppressed == 0) return;
    log_.Event(TLogLevel::Info,
               std::to_string(session.RefusalsSuppressed) + " more refusals from " +
                   session.PeerName + " suppressed",
               "refusals suppressed",
               {{"remote", session.PeerName},
                {"user", LoggedUser(session.UserName)},
                {"count", static_cast<int64_t>(session.RefusalsSuppressed)}});
    // Reset so that the next call, at a new window or when the session closes, reports only
    // refusals not yet summed up.
    session.RefusalsSuppressed = 0;
}

}  // namespace ns
