/*
 * Turns the program's arguments, and an INI file named among them, into a TCommandLine that holds
 * the action to run and a filled TServerConfig. One static table of settings drives the flag scan,
 * the usage text and the INI file's [server] section, so a setting is declared in one place
 * together with the check of its value. ParseCommandLine first scans the arguments into pairs,
 * then applies INI files, then the flags, which is why flags win. Values that cannot be used are
 * raised as TConfigError, and product versions from both sources pass the same check before they
 * are stored.
 */
#include "server/CommandLine.h"

#include <SimpleIni.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "server/DatabaseUri.h"
#include "server/ReleaseCommands.h"
#include "server/UserStore.h"
#include "system/ArgumentScan.h"

#ifndef NS_PROJECT_VERSION
#error "NS_PROJECT_VERSION comes from the project's version in CMake"
#endif

namespace ns {

namespace {

// Takes a decimal number that fills the whole text: from_chars skips no leading blanks and accepts
// no plus sign, so " 80" and "+80" are refused. Both bounds are inclusive, and name goes into the
// message as the caller gives it, dashes included.
int64_t ParseInteger(const std::string& name, const std::string& text, int64_t low, int64_t high) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars succeeds on a prefix: "80x" gives 80 with ptr at the x, and only the comparison
    // with end refuses it. A number too large for int64_t sets ec and leaves value at 0, which
    // would pass a range starting at 0 if ec were not tested.
    if (ec != std::errc() || ptr != end || text.empty() || value < low || value > high)
        throw TConfigError(name + ": expected a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", got \"" + text + "\"");
    return value;
}

// Builds the Apply function of a setting that takes one of a few words. The words are compared
// exactly, so "Info" is refused where "info" is a choice.
std::function<void(TServerConfig&, const std::string&)> ChoiceSetting(
    const char* name, std::string TServerConfig::*field, std::vector<std::string> choices) {
    // The captures are copies, since the function outlives this call in the settings table. For
    // name only the pointer is copied, so it has to be a string literal or live as long.
    return [=](TServerConfig& c, const std::string& v) {
        if (std::find(choices.begin(), choices.end(), v) == choices.end()) {
            std::string list;
            for (const auto& choice : choices) list += (list.empty() ? "" : ", ") + choice;
            throw TConfigError(std::string("--") + name + ": expected one of " + list + ", got \"" +
                               v + "\"");
        }
        c.*field = v;
    };
}

}  // namespace

// Updaters record the version in an INI file, which gives a value back without
// surrounding blanks or quotes, cut to 2047 characters, and cannot hold a line break or
// NUL: a version it changes would look new at every start and be downloaded again.
void CheckRecordableVersion(const std::string& product, const std::string& version) {
    constexpr size_t kLongestRecordable = 2047;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* problem = nullptr;
    // The length 3 is needed: without it the string would end at the NUL and NUL would not be
    // searched for. The tests form one chain, so the first problem found is the one reported. An
    // empty version passes, and front() and back() are reached only for a version that has
    // characters. A lone quote character passes too, because the size test keeps it from being
    // taken for both ends of a pair.
    if (version.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        problem = "holds a line break or NUL";
    else if (!version.empty() && (blank(version.front()) || blank(version.back())))
        problem = "starts or ends with a blank";
    else if (version.size() >= 2 && (version.front() == '"' || version.front() == '\'') &&
             version.back() == version.front())
        problem = "is wrapped in quotes";
    else if (version.size() > kLongestRecordable)
        problem = "is longer than 2047 bytes";
    if (problem)
        throw TConfigError("version of " + product + " " + problem +
                           ": clients could not record it as it is");
}

namespace {

// The way into the configuration for versions from flags and from the INI file alike. The check
// comes before the store, so a refused version leaves config as it was. The default source suits
// AddVersion; LoadConfigFile passes the file and line instead.
void SetCheckedVersion(TServerConfig& config, const std::string& product,
                       const std::string& version, const std::string& source = "--version") {
    CheckRecordableVersion(product, version);
    config.SetVersion(product, version, source);
}

void AddVersion(TServerConfig& config, const std::string& text) {
    // The split is at the first '=', so "APP=1=2" means product APP with version "1=2". A text
    // that starts with '=' has no product and is refused, while "APP=" gives an empty version,
    // which the check lets through. Blanks around the '=' are not removed here.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw TConfigError("--version: expected PRODUCT=VERSION, got \"" + text + "\"");
    SetCheckedVersion(config, text.substr(0, eq), text.substr(eq + 1));
}

// One row of the table in Settings(). Rows are aggregates filled by position, so a new field
// belongs at the end with a default, or the existing rows would shift.
struct TSetting {
    const char* Name;  // flag without "--", and the key in the INI file's [server] section
    // Placeholder for the value in the usage text; it is not printed for a switch.
    const char* Arg;
    const char* Help;
    // Converts the text and writes it to the configuration, raising TConfigError where it refuses
    // a value. Flags and INI keys both go through it, so a range holds whichever way the value
    // comes.
    std::function<void(TServerConfig&, const std::string&)> Apply;
    bool IsPath = false;    // relative INI values are taken from the INI file's folder
    bool IsSwitch = false;  // a flag without a value means 1; the INI key takes 0 or 1
};

// Builds the Apply function of a numeric setting. The bounds are int64_t whatever the field's type
// is, so one parser serves every integer width; low and high must themselves fit into T.
template <typename T>
std::function<void(TServerConfig&, const std::string&)> IntSetting(const char* name,
                                                                   T TServerConfig::*field,
                                                                   int64_t low, int64_t high) {
    return [=](TServerConfig& c, const std::string& v) {
        // The range is tested on the 64-bit value before the cast. Casting first could wrap a
        // large number into the permitted range.
        c.*field = static_cast<T>(ParseInteger(std::string("--") + name, v, low, high));
    };
}

// Adding a row here is enough for a setting to be accepted as a flag and as an INI key, to show up
// in the usage text in this order, and to be refused as a product name in [versions].
const std::vector<TSetting>& Settings() {
    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    // Built once, at the first call, and not changed afterwards, so the pointers FindSetting
    // returns stay valid. In a row, a trailing "true" marks a path and a trailing "false, true"
    // marks a switch. The bounds written int64_t(1) << 40 widen the 1 first, because shifting a
    // 32-bit int by 40 is undefined.
    static const std::vector<TSetting> settings = {
        {"bind", "ADDR", "address to listen on (default 127.0.0.1)",
         [](TServerConfig& c, const std::string& v) { c.BindAddress = v; }},
        {"port", "N", "TCP port (default 8000; 0 picks a free one)",
         IntSetting("port", &TServerConfig::Port, 0, 65535)},
        {"root", "DIR", "the served folder (no files are served without it)",
         [](TServerConfig& c, const std::string& v) { c.Root = v; }, true},
        {"users", "FILE", "users file (lines USER:HASH); without it anyone may log in",
         [](TServerConfig& c, const std::string& v) { c.UsersFile = v; }, true},
        {"max-packet-size", "N", "largest packet accepted, bytes (default 2097152)",
         IntSetting("max-packet-size", &TServerConfig::MaxPacketSize, 1024, kInt32Max)},
        {"max-inflated-size", "N", "largest inflated list body, bytes (default 4194304)",
         IntSetting("max-inflated-size", &TServerConfig::MaxInflatedSize, 1024, kInt32Max)},
        {"prelogin-limit", "N", "largest packet and inflated body before a login (default 16384)",
         IntSetting("prelogin-limit", &TServerConfig::PreLoginLimit, 1024, kInt32Max)},
        {"max-aliases", "N", "open files per connection (default 16)",
         IntSetting("max-aliases", &TServerConfig::MaxAliases, 1, 100000)},
        {"max-open-files", "N",
         "descriptors for open files and database connections of all links "
         "(default 0: from RLIMIT_NOFILE)",
         IntSetting("max-open-files", &TServerConfig::MaxOpenFiles, 0, kInt32Max)},
        {"max-connections", "N", "links at once (default 256)",
         IntSetting("max-connections", &TServerConfig::MaxConnections, 1, 1000000)},
        {"idle-timeout", "SEC", "close links silent this long (default 300)",
         IntSetting("idle-timeout", &TServerConfig::IdleTimeoutSec, 1, 86400 * 7)},
        {"kept-block-frames", "BYTES",
         "heap all links keep for their next file block (default 64 MiB; 0 none)",
         IntSetting("kept-block-frames", &TServerConfig::KeptBlockFrames, 0, 1 << 30)},
        {"push-queue-limit", "BYTES",
         "cut a session holding this much output when a push comes (default 8 MiB)",
         IntSetting("push-queue-limit", &TServerConfig::PushQueueLimit, 4096, 1 << 30)},
        {"relay-timeout", "SEC", "fail a question not answered this long (default 30)",
         IntSetting("relay-timeout", &TServerConfig::RelayTimeoutSec, 1, 3600)},
        {"push-stall-timeout", "SEC",
         "cut a session over the push queue limit that took no output this long (default 10)",
         IntSetting("push-stall-timeout", &TServerConfig::PushStallTimeoutSec, 1, 3600)},
        {"max-questions-per-user", "N", "open questions one user may ask at once (default 100)",
         IntSetting("max-questions-per-user", &TServerConfig::MaxQuestionsPerUser, 1, 1000000)},
        {"max-questions", "N", "open questions of all users (default 10000)",
         IntSetting("max-questions", &TServerConfig::MaxQuestions, 1, 10000000)},
        {"max-addressees", "N", "users named in one client message (default 256)",
         IntSetting("max-addressees", &TServerConfig::MaxAddressees, 1, 1000000)},
        {"broadcast-rate", "BYTES",
         "bytes per second a user's messages may cost their receivers, 0 unlimited "
         "(default 4 MiB)",
         IntSetting("broadcast-rate", &TServerConfig::BroadcastRate, 0, int64_t(1) << 40)},
        {"packet-timeout", "SEC", "close links whose packet takes longer to arrive (default 30)",
         IntSetting("packet-timeout", &TServerConfig::PacketTimeoutSec, 1, 86400)},
        {"block-limit", "N", "most bytes one file read returns (default 1048576, at least 8192)",
         IntSetting("block-limit", &TServerConfig::BlockLimit, 8192, 256 << 20)},
        {"threads", "N", "worker threads (default: one per core)",
         IntSetting("threads", &TServerConfig::Threads, 0, 256)},
        {"login-threads", "N", "threads that check passwords (default 2)",
         IntSetting("login-threads", &TServerConfig::LoginThreads, 1, 64)},
        {"heavy-threads", "N",
         "threads that handle large or compressed requests, off the network threads "
         "(default 2)",
         IntSetting("heavy-threads", &TServerConfig::HeavyThreads, 1, 64)},
        {"logins-per-address", "N", "password checks at once from one address (default 4)",
         IntSetting("logins-per-address", &TServerConfig::LoginsPerAddress, 1, 10000)},
        {"login-fail-delay", "MS", "pause before answering a refused login (default 200)",
         IntSetting("login-fail-delay", &TServerConfig::LoginFailDelayMs, 0, 60000)},
        {"database", "PATH|URI",
         "SQLite database of the services (default request-server.db; :memory: for tests), "
         "or a postgresql:// URI shared by a cluster",
         [](TServerConfig& c, const std::string& v) { c.DatabasePath = v; }, true},
        {"instance", "NAME", "this instance's name in logs and the cluster (default HOST:PORT)",
         [](TServerConfig& c, const std::string& v) {
             // The length is counted in bytes, so a name in a multibyte encoding reaches the limit
             // with fewer characters. An empty value is refused rather than taken as a request for
             // the default.
             if (v.empty() || v.size() > 200)
                 throw TConfigError("--instance: expected a name of 1 to 200 bytes");
             c.InstanceName = v;
         }},
        {"db-connections", "N",
         "PostgreSQL connections for sessions' requests and transactions (default 16)",
         IntSetting("db-connections", &TServerConfig::DbConnections, 1, 10000)},
        {"instance-lease", "MS",
         "PostgreSQL: an instance that has not renewed its lease this long is taken for dead "
         "and its session locks freed (default 10000)",
         IntSetting("instance-lease", &TServerConfig::InstanceLeaseMs, 500, 3600000)},
        {"db-threads", "N", "threads that run database work (default 4)",
         IntSetting("db-threads", &TServerConfig::DbThreads, 1, 256)},
        {"db-busy-timeout", "MS",
         "how long a request is tried again while another session holds the database "
         "(default 5000)",
         IntSetting("db-busy-timeout", &TServerConfig::DbBusyTimeoutMs, 0, 600000)},
        {"transaction-timeout", "SEC",
         "roll back a transaction open this long; its next request learns it (default 30)",
         IntSetting("transaction-timeout", &TServerConfig::TransactionTimeoutSec, 1, 86400)},
        {"db-idle-timeout", "SEC",
         "close a session's database connection unused this long (default 60)",
         IntSetting("db-idle-timeout", &TServerConfig::DbIdleTimeoutSec, 1, 86400)},
        {"max-lock-name", "N", "longest lock name, bytes (default 256)",
         IntSetting("max-lock-name", &TServerConfig::MaxLockNameLength, 1, 65536)},
        {"max-locks-per-owner", "N", "locks one owner may hold (default 1000)",
         IntSetting("max-locks-per-owner", &TServerConfig::MaxLocksPerOwner, 1, 10000000)},
        {"max-lock-time", "MS", "longest LOCKTIME accepted (default 604800000, 7 days)",
         IntSetting("max-lock-time", &TServerConfig::MaxLockTimeMs, 1, kInt32Max)},
        {"id-block", "N", "unique numbers reserved at a time (default 1000)",
         IntSetting("id-block", &TServerConfig::IdBlockSize, 1, int64_t(1) << 40)},
        {"max-counters", "N",
         "unique-number counters kept, in memory and in the database (default 10000)",
         IntSetting("max-counters", &TServerConfig::MaxCounters, 1, 10000000)},
        {"max-lockid", "N", "longest LOCKID a login may send, bytes (default 256)",
         IntSetting("max-lockid", &TServerConfig::MaxLockIdLength, 1, 65536)},
        {"max-locks", "N", "locks of all owners (default 100000)",
         IntSetting("max-locks", &TServerConfig::MaxLocks, 1, 100000000)},
        {"max-lock-owners", "N", "distinct owners holding locks (default 10000)",
         IntSetting("max-lock-owners", &TServerConfig::MaxLockOwners, 1, 10000000)},
        {"max-kv-rows", "N", "rows the demo table Kv keeps (default 100000)",
         IntSetting("max-kv-rows", &TServerConfig::MaxKvRows, 1, kInt32Max)},
        {"max-kv-row-bytes", "N", "bytes of one Kv row's KEY and VALUE (default 65536)",
         IntSetting("max-kv-row-bytes", &TServerConfig::MaxKvRowBytes, 1, 1 << 30)},
        {"max-counters-per-user", "N", "unique-number counters one user may make (default 1000)",
         IntSetting("max-counters-per-user", &TServerConfig::MaxCountersPerUser, 1, 10000000)},
        {"business-objects", "LIB",
         "load business objects from this library (repeatable; docs/server.md)",
         [](TServerConfig& c, const std::string& v) { c.BusinessObjectLibraries.push_back(v); },
         true},
        {"banner", "TEXT", "BANNER sent with every login reply",
         [](TServerConfig& c, const std::string& v) { c.Banner = v; }},
        {"date-format", "TEXT", "DATEFORMAT sent with every login reply (default yyyy-mm-dd)",
         [](TServerConfig& c, const std::string& v) { c.DateFormat = v; }},
        {"anonymous-logins", "refuse|updates",
         "with --users: 'updates' lets empty credentials ask versions and read files only",
         [](TServerConfig& c, const std::string& v) {
             if (v != "refuse" && v != "updates")
                 throw TConfigError("--anonymous-logins: expected refuse or updates, got \"" + v +
                                    "\"");
             // Assigned both ways, not just set to true, so that a flag saying "refuse" can undo
             // "updates" from the INI file.
             c.AnonymousUpdates = v == "updates";
         }},
        {"versions-file", "FILE", "versions kept by 'publish' (default: versions.ini in --root)",
         [](TServerConfig& c, const std::string& v) { c.VersionsFile = v; }, true},
        {"log-level", "LEVEL", "debug, info (default), warning or error",
         ChoiceSetting("log-level", &TServerConfig::LogLevel,
                       {"debug", "info", "warning", "error"})},
        {"log-format", "FORMAT", "text (default) or json: one JSON object a line",
         ChoiceSetting("log-format", &TServerConfig::LogFormat, {"text", "json"})},
        {"log-file", "FILE", "append the log here instead of stderr; reopened on SIGUSR1",
         [](TServerConfig& c, const std::string& v) { c.LogFile = v; }, true},
        {"metrics", "ADDR:PORT", "serve Prometheus metrics over HTTP at /metrics",
         [](TServerConfig& c, const std::string& v) { c.MetricsAddress = v; }},
        {"metrics-max-connections", "N",
         "metrics connections at once; more are closed at once (default 8)",
         IntSetting("metrics-max-connections", &TServerConfig::MetricsMaxConnections, 1, 64)},
        {"tcp-keepalive", "SEC",
         "TCP keep-alive probes after this much silence, 0 off (default 60)",
         IntSetting("tcp-keepalive", &TServerConfig::TcpKeepAliveSec, 0, 86400)},
        {"pong-delay", "MS", "answer pings this much later (testing; default 0)",
         IntSetting("pong-delay", &TServerConfig::PongDelayMs, 0, 3600000)},
        {"no-pong", "", "never answer pings (testing)",
         IntSetting("no-pong", &TServerConfig::NoPong, 0, 1), false, true},
        {"test-commands", "", "accept the test-only CLIENTMSG commands (docs/server.md)",
         IntSetting("test-commands", &TServerConfig::TestCommands, 0, 1), false, true},
    };
    return settings;
}

// Looks for an exact match, case included, and gives null for an unknown name. The pointer is into
// the static table, so the caller must not free it. LoadConfigFile relies on the null to refuse
// unknown keys.
const TSetting* FindSetting(const std::string& name) {
    for (const auto& s : Settings())
        if (name == s.Name) return &s;
    return nullptr;
}

// Tells whether a key found in [versions] is really a setting. The name is taken by value because
// it is lowered in place, which lets "PORT" and "Port" match the table's lower-case "port". Only
// ASCII letters are changed, so the result does not depend on the locale.
bool IsSettingName(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // "config" is tested by itself because it is a flag without a row in the table.
    return FindSetting(name) || name == "config";
}

// Removes blanks, tabs and carriage returns from both ends. The carriage return matters for files
// with CRLF line ends, where std::getline leaves it on the line.
std::string Trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    // Text with nothing but blanks has no first character to keep; going on would call substr with
    // npos and throw.
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    // Both positions are inclusive, hence the + 1: for "  ab " begin is 2 and end is 3, which
    // gives a length of 2.
    return std::string(text.substr(begin, end - begin + 1));
}

// The line number of each key of an INI file, by section and key (both upper case, as
// the reader compares them); the first line wins for a key given twice.
std::map<std::string, std::map<std::string, int>> KeyLines(const std::string& path) {
    // Reads the file again as plain text, just so that messages can name a line. A file that
    // cannot be opened yields an empty map, because the first getline fails, and the caller then
    // leaves the line number out.
    std::map<std::string, std::map<std::string, int>> lines;
    std::ifstream in(path);
    std::string section, line;
    // The count is raised in the loop header, so lines skipped with continue are counted too and
    // the numbers match those of an editor, starting at 1.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            // For "[versions]" the bracket is at 9, so 8 characters from position 1 are taken.
            // Without a closing bracket, npos - 1 is a huge length that substr cuts to the rest of
            // the line. The section goes through ProductKey like the keys do, and lookups have to
            // use the same form.
            section = ProductKey(Trimmed(text.substr(1, text.find(']') - 1)));
            continue;
        }
        const size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        // emplace leaves an entry that is already there untouched, which is what makes the first
        // line win; operator[] with an assignment would keep the last one. Keys above the first
        // section header are filed under an empty section name.
        lines[section].emplace(ProductKey(Trimmed(text.substr(0, eq))), number);
    }
    return lines;
}

}  // namespace

// The option list is generated from Settings(), so it cannot drift from what the parser accepts
// there. The commands and the flags that have no row in the table are written by hand and must be
// kept in step with ParseCommandLine.
std::string UsageText() {
    std::string text =
        "Usage: request-server [OPTION]...\n"
        "  or:  request-server hash-password USER\n"
        "  or:  request-server publish --root DIR --name NAME --from FILE --version P=V\n"
        "         [--secret KEYFILE | --signature FILE | --unsigned]\n" +
        ReleaseCommandsUsage() +
        "Serves logins, business-object calls and files to clients of the request engine.\n"
        "\n"
        "Commands:\n"
        "  hash-password USER          read the password from stdin, print a users-file line\n"
        "  publish                     replace a served file safely, with its signature or\n"
        "                              none, and record its version\n"
        "  keygen                      write a new release key, print its public key\n"
        "  sign                        write PATH.sig, the signature of PATH served as NAME\n"
        "                              in that version\n"
        "  pubkey                      print the public key of a release key again\n"
        "\n"
        "Options:\n";
    auto line = [&text](const std::string& flag, const std::string& help) {
        std::string head = "  " + flag;
        // Help texts start at column 30, or one blank after a flag that is too long for that. "
        // --port N" has 10 characters and is padded to 30; "  --anonymous-logins refuse|updates"
        // has 35 and grows to 36.
        head.resize(std::max<size_t>(head.size() + 1, 30), ' ');
        text += head + help + "\n";
    };
    for (const auto& s : Settings())
        line(std::string("--") + s.Name + (s.IsSwitch ? "" : std::string(" ") + s.Arg), s.Help);
    line("--version PRODUCT=VERSION", "client version for a product tag (repeatable)");
    line("--config FILE", "INI file: [server] keys named like the options and");
    // An empty flag is padded to the same column, so this text continues the help of the line
    // above.
    line("", "[versions] PRODUCT=VERSION; the command line wins");
    line("--check-config", "check the settings and files, then exit 0, or 2 with the reason");
    line("--version", "(alone) print the program's version");
    line("-h, --help", "this text");
    return text;
}

const char* ProgramVersion() {
    return NS_PROJECT_VERSION;
}

std::string ProgramVersionText() {
    return std::string("request-server ") + NS_PROJECT_VERSION + "\n";
}

// Values are written to config as they are read, so an exception halfway leaves the earlier keys
// applied. The [server] section is handled before [versions], whatever their order in the file.
void LoadConfigFile(const std::string& path, TServerConfig& config) {
    CSimpleIniA ini;
    ini.SetUnicode(false);
    if (ini.LoadFile(path.c_str()) < 0)
        throw TConfigError("cannot read config file \"" + path + "\"");
    // For a bare file name such as "server.ini" the folder is empty, and joining it with a
    // relative value leaves that value unchanged, relative to the working directory.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();

    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& section : sections) {
        // An unknown section costs only a warning, while an unknown key in [server] below stops
        // the program.
        const std::string name = section.pItem;
        if (name != "server" && name != "versions")
            config.Warnings.push_back("config file \"" + path + "\": unknown section [" + name +
                                      "] skipped");
    }

    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("server", keys);
    for (const auto& key : keys) {
        const TSetting* setting = FindSetting(key.pItem);
        if (!setting)
            throw TConfigError("config file \"" + path + "\": unknown key \"" + key.pItem +
                               "\" in [server]");
        std::string value = ini.GetValue("server", key.pItem, "");
        // With the file at /etc/ns/server.ini, "root = files" becomes /etc/ns/files. A PostgreSQL
        // URI is left out because the database setting is marked as a path and the URI would count
        // as a relative one. An empty value stays empty, since joining it would turn "not set"
        // into the folder itself.
        if (setting->IsPath && !value.empty() && !IsPostgresUri(value) &&
            std::filesystem::path(value).is_relative())
            value = (folder / value).string();
        setting->Apply(config, value);
    }
    // The list is used again, and emptying it makes sure that no [server] key is taken for a
    // product when the file has no [versions] section.
    keys.clear();
    ini.GetAllKeys("versions", keys);
    // Returning here saves the second reading of the file, which serves only the messages about
    // versions.
    if (keys.empty()) return;
    const auto lines = KeyLines(path);
    const auto versionLines = lines.find("VERSIONS");
    // Gives 0 when the line is not known, which is free to use as a mark because KeyLines counts
    // from 1. The key goes through ProductKey to match the form in which KeyLines stores it.
    auto lineOf = [&](const std::string& key) {
        if (versionLines == lines.end()) return 0;
        const auto it = versionLines->second.find(ProductKey(key));
        return it == versionLines->second.end() ? 0 : it->second;
    };
    for (const auto& key : keys) {
        const int line = lineOf(key.pItem);
        const std::string where =
            "config file \"" + path + "\"" + (line > 0 ? " line " + std::to_string(line) : "");
        // A setting appended below [versions] lands in it: told to clients as a version, it
        // would neither take effect nor look wrong.
        if (IsSettingName(key.pItem))
            throw TConfigError(where + ": \"" + std::string(key.pItem) +
                               "\" is a server setting but stands in [versions], where clients "
                               "would be told it as a client version; move it into [server]");
        // The same text that opens the error messages is handed on as the version's source, so a
        // report of the sources can point to the line in the file.
        SetCheckedVersion(config, key.pItem, ini.GetValue("versions", key.pItem, ""), where);
    }
}

// A command word counts only as the first argument; anywhere later it is a stray argument and is
// refused. Both commands return before the option scan, so server flags and INI files play no part
// in them.
TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    TCommandLine result;
    if (!args.empty() && args[0] == "hash-password") {
        if (args.size() != 2) throw TConfigError("usage: request-server hash-password USER");
        result.Action = TCommandLine::caHashPassword;
        result.HashUser = args[1];
        // A longer name could never log in.
        if (result.HashUser.size() > TUserStore::kMaxUserNameLength)
            throw TConfigError("hash-password: the user name is longer than " +
                               std::to_string(TUserStore::kMaxUserNameLength) + " bytes");
        return result;
    }
    if (!args.empty() && args[0] == "publish") {
        result.Action = TCommandLine::caPublish;
        // The command word itself is dropped; the range is valid because args is known not to be
        // empty here.
        result.Publish = ParsePublishArgs(std::vector<std::string>(args.begin() + 1, args.end()));
        return result;
    }

    // Read into pairs first, so that the INI file can be applied before the flags whatever
    // their order.
    std::vector<TOptionForm> accepted = {{"help", 'h', TValueRule::None},
                                         {"check-config", 0, TValueRule::None},
                                         {"config", 0, TValueRule::Required},
                                         // a product's version when a value follows, else ours
                                         {"version", 0, TValueRule::UnlessOption}};
    // A switch gets a rule of its own because it may stand without a value, while the other
    // settings need one. The names come from the table, so the scan accepts exactly the settings
    // that FindSetting can find later.
    for (const auto& s : Settings())
        accepted.push_back(
            {s.Name, 0, s.IsSwitch ? TValueRule::AttachedOnly : TValueRule::Required});
    std::vector<TScannedArgument> scanned;
    try {
        scanned = ScanArguments(args, accepted);
    } catch (const TUsageError& e) {
        // Turned into this file's own error type, so callers can tell an unreadable command line
        // from a bad value, or catch both as TConfigError.
        throw TCommandLineError(e.what());
    }
    std::vector<std::pair<std::string, std::string>> flags;
    // A pass of its own, ahead of any value being applied, so that --help is answered even next to
    // a bad number or a config file that cannot be read. A stray argument standing before --help
    // is still reported first.
    for (const auto& arg : scanned) {
        if (arg.Option.empty()) throw TCommandLineError("unexpected argument '" + arg.Value + "'");
        if (arg.Option == "help") {
            result.Action = TCommandLine::caHelp;
            return result;
        }
    }
    for (const auto& arg : scanned) {
        if (arg.Option == "check-config") {
            // Does not return: the remaining flags and the INI file must still be applied, since
            // they are what is to be checked.
            result.Action = TCommandLine::caCheckConfig;
        } else if (arg.Option == "version" && !arg.HasValue) {
            // Only --version without a value comes here, and it wins over --check-config wherever
            // it stands. With a value the flag is stored below as a product's version.
            result.Action = TCommandLine::caVersion;
            return result;
        } else {
            // A switch given without a value is stored as "1", so its Apply function parses it
            // like any other number.
            flags.emplace_back(arg.Option, arg.HasValue ? arg.Value : "1");
        }
    }
    // Several --config flags are applied in the order given, a later file replacing single values
    // set by an earlier one.
    for (const auto& [name, value] : flags)
        if (name == "config") LoadConfigFile(value, result.Config);
    // Flags run in the order given, so the last one wins for a plain value, but business-objects
    // appends and adds to the libraries the INI file named. The result of FindSetting is used
    // without a null test: names without a table row are dealt with before that branch, and a new
    // flag outside the table needs the same treatment.
    for (const auto& [name, value] : flags) {
        if (name == "config") continue;
        if (name == "version")
            AddVersion(result.Config, value);
        else
            FindSetting(name)->Apply(result.Config, value);
    }
    return result;
}

}  // namespace ns
