/*
 * Carries out the server program's command line: runServerCommand picks a command by its first
 * word, runs it and turns exceptions into messages and exit codes. Serving reads and checks its
 * options into a ServeSetup first, and the configuration check stops at that point, so both refuse
 * the same settings. Serving then blocks the signals, locks the data folder, opens the store,
 * starts the HTTP server and its background helpers, and waits for a signal. That order matters,
 * because threads inherit the signal mask and helpers refer to objects declared before them. The
 * administration and backup commands open the same store through openStore, do one job and return.
 */
#include "app/Commands.h"

#include "app/ConfigCheck.h"
#include "app/MemoryUpkeep.h"
#include "app/Options.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/accounts/Authentication.h"
#include "contract/assets/Derivations.h"
#include "contract/catalog/Catalog.h"
#include "contract/interop/InteropSweeper.h"
#include "contract/teams/Organisation.h"
#include "front/AccessLog.h"
#include "front/HttpServer.h"
#include "front/MetricsListener.h"
#include "front/ServerTls.h"
#include "store/Metrics.h"
#include "store/PostgresDatabase.h"
#include "store/ServiceLog.h"
#include "store/Store.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace orvane::server {

namespace fs = std::filesystem;

namespace {

// The ranges quoted here are kept by hand beside the parsePositive calls that enforce them, for
// example 100 to 600000 for --statement-timeout-ms in readServeOptions. A changed limit has to be
// changed in both places. The defaults quoted here are not set in this text either.
constexpr const char* kUsage = R"(usage:
  orvane-server serve --data DIR [STORE] [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
                      [--public-url URL] [--behind-proxy ADDR[,ADDR...]] [--worker PATH]
                      [--password-cost 10..20] [--channel-silence-ms MS] [--derivation-lease-ms MS]
                      [--metrics-listen HOST:PORT] [--log-format text|json] [--threads N] [--config FILE]
                      [--statement-timeout-ms MS] [--access-token-lifetime-ms MS]
                      [--init] [--allow-expired] [--proxy-protocol]
  orvane-server check-config [--config FILE] [serve's options]
  orvane-server admin --data DIR [STORE] create-user NAME [--admin] [--email E]   (password on stdin)
  orvane-server admin --data DIR [STORE] approve NAME | reject NAME
  orvane-server admin --data DIR [STORE] reset-password NAME                      (password on stdin)
  orvane-server admin --data DIR [STORE] set-role NAME ROLE
  orvane-server admin --data DIR [STORE] list-users
  orvane-server admin --data DIR [STORE] import FILE
  orvane-server admin --data DIR [STORE] check | reindex
  orvane-server backup --data DIR [STORE] --to DIR
  orvane-server --version
STORE is the embedded database in DIR by default, or
  --database postgresql://USER@HOST/NAME [--files DIR]
a PostgreSQL database, with the stored files in --files (default DIR/files; every instance on
one database must share it) and this instance's own work in --data.
HOST is an IP address or localhost; off loopback, serve needs TLS or --behind-proxy.
--config FILE reads "key = value" lines, one per option of serve without its "--" ("NAME =
true" for a switch), and "#" comment lines; options on the command line win over the file.
check-config validates what serve would (options, listen address, certificates, data folder)
without serving, and says OK or what is wrong.
--metrics-listen serves /metrics (Prometheus text format, plain HTTP) on an address of its own,
off by default; ":PORT" is on 127.0.0.1.
--log-format json writes the log as one JSON object per line (default: text).
--threads N serves on N event loops, a thread each (default: one per core).
--statement-timeout-ms MS is the deadline of every statement serve runs on the database (100 to
600000, default 5000); a request whose statement passes it answers 503 busy.
--access-token-lifetime-ms MS is how long a sign-in's access token holds before the program
renews it with its refresh token (1000 to 86400000, default 900000: 15 minutes).
admin check runs the full check of the store (every page, every index against its table), which
serve also runs in the background after it starts (/readyz answers 503 until it passed);
admin reindex makes the embedded store's indexes anew from their tables.
--behind-proxy takes addresses and ranges (10.0.0.0/8), separated by commas; no entry may be empty.
serve makes a missing DIR only with --init. --allow-expired serves an expired or not yet valid
certificate with a warning (for tests) instead of refusing to start.
)";

// Takes the whole text as one decimal number. Despite the name, zero passes when `low` is 0, as it
// is for ports. `what` opens the error message, so callers pass the option's name.
int parsePositive(const std::string& text, const std::string& what, int low, int high)
{
    // from_chars skips no blanks and takes no plus sign. It stops quietly at the first character
    // that is not a digit, hence the comparison of `end`: "80x" reads as 80 but is refused because
    // the x is left over. Empty text and a number too large for an int come back as an error, and
    // "-5" is read and then fails the lower bound.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError(what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

bool isLoopback(const std::string& host)
{
    return host == "127.0.0.1" || host == "::1" || host.starts_with("127.");
}

// Host names are not resolved (the listener binds an address), but localhost is loopback.
bool isLocalhost(std::string host)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold. The second name below is the fully qualified form with its closing
    // dot.
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host == "localhost" || host == "localhost.";
}

// "HOST:PORT", "[v6]:PORT" or ":PORT" (on loopback).
std::pair<std::string, std::uint16_t> parseListen(const std::string& text, const std::string& option = "--listen")
{
    std::string host;
    std::string port;
    if (text.starts_with("[")) {
        // With "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the port starts at index 6, "8443". "[::1]" alone is refused, as
        // nothing follows the bracket.
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError(option + " wants HOST:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            throw UsageError(option + " wants HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || isLocalhost(host))
        host = "127.0.0.1";
    // The range check comes before the cast, so the 16-bit port loses nothing: 65536 is refused
    // rather than wrapped to 0.
    return {host, static_cast<std::uint16_t>(parsePositive(port, "the port of " + option, 0, 65535))};
}

// "a, b,c": the items without the blanks around them, empty ones too ("a,,b", "a,").
std::vector<std::string> splitList(const std::string& text)
{
    // "a, b,c" gives "a" from index 0, "b" from index 2 once its blank is trimmed, and "c" as the
    // rest. After "a," the start equals the length, which substr allows, so a last empty item is
    // added. Even empty text yields one item, so the result is never an empty list;
    // readServeOptions relies on seeing the empty items to refuse them.
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.emplace_back(trimBlanks(std::string_view(text).substr(start, comma == std::string::npos ? comma : comma - start)));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// One process serves a data folder: a second would keep presence and channels apart.
class DataFolderLock {
public:
    // Throws when the folder cannot be written or another process holds the lock, so an object
    // that exists means the lock is held. The lock belongs to the open descriptor and not to the
    // file's presence: a serve.lock left behind by a killed process does not block the next start.
    explicit DataFolderLock(const fs::path& folder)
    {
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            throw std::runtime_error(folderProblem(folder, errno));
        const fs::path file = folder / "serve.lock";
        // O_CLOEXEC keeps the descriptor out of programs this process executes. One that inherited
        // it would keep the folder locked after the server itself has ended.
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw std::runtime_error(folderProblem(folder, errno));
        // LOCK_NB makes a second server fail at once instead of waiting for the first to end.
        // EWOULDBLOCK is the one error that means somebody else holds the lock; others are
        // reported as the system words them.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK)
                throw std::runtime_error("another orvane-server serves " + folder.string());
            throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(error));
        }
    }
    ~DataFolderLock()
    {
        // Closing the descriptor releases the lock. The file stays in the folder for the next
        // start.
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
};

// A missing data folder is made only on request: a mistyped or unmounted path would otherwise
// be served as a new, empty store.
void prepareDataFolder(const fs::path& data, bool init)
{
    std::error_code error;
    if (fs::exists(data, error)) {
        if (!fs::is_directory(data, error))
            throw std::runtime_error(data.string() + " is not a folder");
        // A folder that is already there is accepted with or without --init, so the switch may
        // stay in a service's command line across restarts.
        return;
    }
    if (!init)
        throw std::runtime_error(data.string()
                                 + " does not exist: check the path (and that its disk is mounted), or pass --init to "
                                   "make a new, empty store there");
    fs::create_directories(data, error);
    if (error)
        throw std::runtime_error("cannot make " + data.string() + ": " + error.message());
}

// Every program holds its event channel open, so an instance needs a descriptor per program, far
// more than the usual soft limit of 1024 (past it an accept fails with EMFILE until one closes).
// The soft limit goes up to the hard one, which the administrator sets.
void raiseOpenFilesLimit()
{
    rlimit files{};
    // This is done as far as it goes: if either call fails, serve carries on with the limit it
    // has.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The password from stdin: without echo on a terminal, the first line otherwise.
std::string readPassword()
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        // The prompt goes to stderr, which leaves stdout to the command's own result.
        std::fprintf(stderr, "password: ");
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        // `saved` stays untouched so that the terminal can be put back exactly as it was. Only the
        // echo bit is cleared in the copy, so line editing still works while the password is
        // typed.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    // A line piped from a file with CRLF endings keeps its carriage return after getline. Left in,
    // it would become part of the password and later sign-ins would fail.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // This counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
    // The terminal's echo is already back on when this throws.
    if (password.size() < 8)
        throw UsageError("the password needs at least 8 characters");
    return password;
}

AccountRecord requireAccount(SqlConnection& connection, const std::string& name)
{
    // Turns a missing account into an error that ends the command with exit code 1, so callers can
    // use the record without testing it.
    std::optional<AccountRecord> account = findAccount(connection, name);
    if (!account)
        throw std::runtime_error("no user named " + name);
    return *account;
}

// The store the options name: the embedded one in --data, or a PostgreSQL database.
void checkStoreOptions(const Options& options)
{
    if (const std::optional<std::string> database = options.value("database")) {
        if (!isPostgresAddress(*database))
            throw UsageError("--database wants a postgresql://… address");
    } else if (options.value("files")) {
        throw UsageError("--files goes with --database; the embedded store keeps its files in --data");
    }
}

// Opens the store for serve, admin and backup alike. `mayCreate` matters for the embedded store
// alone: without it, a folder that has no orvane.db is an error, so that a mistyped --data is not
// answered with a new, empty store.
std::unique_ptr<Store> openStore(const Options& options, bool mayCreate)
{
    const fs::path data = fs::absolute(options.required("data"));
    // readServeOptions has made this check already, but admin and backup reach it here for the
    // first time.
    checkStoreOptions(options);
    // Without --files the stored files go into the "files" folder under --data. Instances on
    // several hosts that share a database therefore have to name a common folder themselves.
    if (const std::optional<std::string> database = options.value("database"))
        return Store::openPostgres(*database, data, fs::absolute(options.value("files").value_or((data / "files").string())));
    if (!mayCreate && !fs::exists(data / "orvane.db"))
        throw std::runtime_error("no data in " + data.string() + " (create a user first)");
    return Store::openEmbedded(data);
}

// Shared by serve and admin, so that a password hashed by "admin create-user" uses the same cost
// option as the service. Options that are not given leave ServiceConfig's own defaults in place.
ServiceConfig configFrom(const Options& options)
{
    ServiceConfig config;
    if (const std::optional<std::string> url = options.value("public-url"))
        config.publicUrl = *url;
    // The static web files are installed beside the program.
    std::error_code error;
    // The link is read rather than argv[0], which may be relative or just a name found through
    // PATH. If it cannot be read, the web folder keeps its default and nothing is thrown.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error)
        config.webFolder = self.parent_path() / "web";
    if (const std::optional<std::string> cost = options.value("password-cost"))
        config.passwordCostLog2 = parsePositive(*cost, "--password-cost", 10, 20);
    if (const std::optional<std::string> lifetime = options.value("access-token-lifetime-ms"))
        config.accessTokenLifetime =
            std::chrono::milliseconds(parsePositive(*lifetime, "--access-token-lifetime-ms", 1000, 86'400'000));
    return config;
}

// Everything `serve` is told, read and checked from its options before anything touches the data
// folder or the store: check-config and serve refuse the same options with the same words.
struct ServeSetup {
    fs::path data;
    bool init = false;
    // Set when --database is given. checkServeSetup is told so by check-config.
    bool externalStore = false;
    ListenOptions listen;
    FrontLimits limits;
    ServiceConfig service;
    // An empty worker path stands for the default one; serve then looks at
    // DerivationRunner::defaultWorker().
    DerivationSettings derivation;
    // Without a value serve starts no metrics listener.
    std::optional<std::pair<std::string, std::uint16_t>> metricsAddress;
    std::string certificateProblem; // a certificate outside its dates, served with --allow-expired
};

// Throws UsageError for a wrong option, which ends with exit code 2, and runtime_error for a
// certificate or key that cannot be used, which ends with 1. Apart from the log format it changes
// nothing outside the returned object, which lets check-config call it beside a running service.
ServeSetup readServeOptions(const Options& options)
{
    ServeSetup setup;
    if (!options.words().empty())
        throw UsageError("serve takes no words: " + options.words().front());
    // The format is settled before the other options are checked, because runServerCommand asks
    // for it when it reports a failure. A bad certificate found further down is then already
    // written as JSON if that was asked for.
    if (const std::optional<std::string> format = options.value("log-format")) {
        if (*format != "text" && *format != "json")
            throw UsageError("--log-format is text or json");
        setLogFormat(*format == "json" ? LogFormat::Json : LogFormat::Text);
    }
    // Workers run in folders of their own: every path they are given must not depend on ours.
    setup.data = fs::absolute(options.required("data"));
    setup.init = options.flag("init");
    checkStoreOptions(options);
    setup.externalStore = options.value("database").has_value();
    ListenOptions& listen = setup.listen;
    if (const std::optional<std::string> address = options.value("listen"))
        std::tie(listen.host, listen.port) = parseListen(*address);
    // This also runs without --listen, on the default host that ListenOptions brings.
    checkListenAddress(listen.host, "--listen");
    if (const std::optional<std::string> certificate = options.value("tls-cert"))
        listen.tlsCertificate = *certificate;
    if (const std::optional<std::string> key = options.value("tls-key"))
        listen.tlsKey = *key;
    if (listen.tlsCertificate.has_value() != listen.tlsKey.has_value())
        throw UsageError(listen.tlsCertificate ? "--tls-cert goes with --tls-key: TLS needs both"
                                               : "--tls-key goes with --tls-cert: TLS needs both");
    if (const std::optional<std::string> proxies = options.value("behind-proxy")) {
        listen.trustedProxies = splitList(*proxies);
        const auto empty = [](const std::string& item) { return item.empty(); };
        if (std::all_of(listen.trustedProxies.begin(), listen.trustedProxies.end(), empty))
            throw UsageError("--behind-proxy wants the proxies' addresses or ranges, separated by commas");
        // A stray comma is a typing slip, or an address that went missing: said, not guessed at.
        if (std::any_of(listen.trustedProxies.begin(), listen.trustedProxies.end(), empty))
            throw UsageError("--behind-proxy: \"" + *proxies
                             + "\" has an empty entry (two commas in a row, or one at an end)");
        // The parsed ranges are dropped here. Parsing serves to find a bad entry early, and the
        // listener receives the texts.
        for (const std::string& proxy : listen.trustedProxies) {
            std::string problem;
            if (!parseProxyRange(proxy, &problem))
                throw UsageError("--behind-proxy: " + problem);
        }
    }
    listen.proxyProtocol = options.flag("proxy-protocol");
    if (listen.proxyProtocol && listen.trustedProxies.empty())
        throw UsageError("--proxy-protocol needs --behind-proxy with the proxies' addresses");
    const bool tls = listen.tlsCertificate.has_value();
    if (!isLoopback(listen.host) && !tls && listen.trustedProxies.empty())
        throw UsageError("--listen on " + listen.host
                         + " needs TLS (--tls-cert and --tls-key) or --behind-proxy with the proxy's address");
    if (tls) {
        // Loaded as serve loads them: a key with a passphrase is refused, nothing asks for one.
        try {
            // This context is thrown away at the end of the block. It exists so that an unusable
            // certificate or key is found before the data folder is touched.
            boost::asio::ssl::context scratch(boost::asio::ssl::context::tls_server);
            configureServerTls(scratch, *listen.tlsCertificate, *listen.tlsKey);
        } catch (const std::runtime_error& error) {
            // The option to blame is picked from the wording of the error: a text containing "the
            // key " is put down to --tls-key and the rest to --tls-cert. Rewording the messages of
            // configureServerTls can change which option is named.
            const std::string what = error.what();
            throw std::runtime_error((what.find("the key ") != std::string::npos ? "--tls-key: " : "--tls-cert: ") + what);
        }
        // An empty text means the certificate is within its dates. With --allow-expired the
        // problem is kept in the setup, and serve logs it as a warning once the store is open.
        setup.certificateProblem = certificateDateProblem(*listen.tlsCertificate);
        if (!setup.certificateProblem.empty() && !options.flag("allow-expired"))
            throw std::runtime_error("--tls-cert: " + setup.certificateProblem
                                     + " (--allow-expired serves it anyway, for tests)");
    }
    if (const std::optional<std::string> silence = options.value("channel-silence-ms"))
        setup.limits.channelSilence =
            std::chrono::milliseconds(parsePositive(*silence, "--channel-silence-ms", 200, 600'000));
    if (const std::optional<std::string> threads = options.value("threads"))
        setup.limits.ioThreads = parsePositive(*threads, "--threads", 1, 1024);
    if (const std::optional<std::string> timeout = options.value("statement-timeout-ms"))
        setup.limits.statementDeadline =
            std::chrono::milliseconds(parsePositive(*timeout, "--statement-timeout-ms", 100, 600'000));
    // configFrom copies the public address without looking at it; its scheme is checked just
    // below, before the setup is returned.
    setup.service = configFrom(options);
    if (const std::optional<std::string> url = options.value("public-url"))
        if (!url->starts_with("https://") && !url->starts_with("http://"))
            throw UsageError("--public-url wants an address starting with https:// (or http://)");
    // Derived files (previews, thumbnails, packages) are made by worker processes in the background.
    if (const std::optional<std::string> worker = options.value("worker"))
        setup.derivation.worker = fs::absolute(*worker);
    // The runner writes its messages through the same log as the rest of the service.
    setup.derivation.log = logEvent;
    if (const std::optional<std::string> lease = options.value("derivation-lease-ms"))
        setup.derivation.lease =
            std::chrono::milliseconds(parsePositive(*lease, "--derivation-lease-ms", 300, 3'600'000));
    if (const std::optional<std::string> address = options.value("metrics-listen")) {
        setup.metricsAddress = parseListen(*address, "--metrics-listen");
        checkListenAddress(setup.metricsAddress->first, "--metrics-listen");
    }
    return setup;
}

// Up to `most` lines of the integrity check's findings, on one line.
std::string findingsLine(const std::string& findings, int most = 5)
{
    std::stringstream lines(findings);
    std::string line;
    std::string joined;
    int count = 0;
    int left = 0;
    while (std::getline(lines, line)) {
        // With 7 findings and `most` at 5, the counter passes 0 to 4 into the joined text, the
        // other two lines raise `left` to 2, and the result ends in " (and 2 more)".
        if (count++ < most)
            joined += (joined.empty() ? "" : "; ") + line;
        else
            ++left;
    }
    if (left > 0)
        joined += " (and " + std::to_string(left) + " more)";
    return joined;
}

// The full check of the store on a thread of its own, stopped early when the service stops.
class BackgroundCheck {
public:
    BackgroundCheck() = default;
    BackgroundCheck(const BackgroundCheck&) = delete;
    BackgroundCheck& operator=(const BackgroundCheck&) = delete;
    // The flag is set before the join, so a check still running can end early instead of holding
    // up the shutdown. The join is required because destroying a joinable std::thread ends the
    // program. When start was not called there is no thread, and the test skips the join.
    ~BackgroundCheck()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // Call this once, after the store has been marked as not ready. The thread keeps a reference
    // to `store`, which must therefore outlive this object, and a copy of `data`, which need not.
    void start(Store& store, const fs::path& data)
    {
        logEvent("checking every page and index of the store in the background; /readyz answers 503 until it passes");
        thread_ = std::thread([this, &store, data] {
            const auto started = std::chrono::steady_clock::now();
            std::string found;
            try {
                // The check gets the address of the stop flag so that it can look at it while it
                // works. An exception is taken as a finding, so a check that could not finish does
                // not make the store ready.
                found = store.checkIntegrity(&stop_);
            } catch (const std::exception& error) {
                found = error.what();
            }
            // A check that was cut short proves nothing either way, so its result is dropped and
            // the store keeps the problem it had.
            if (stop_)
                return;
            if (found == "ok") {
                // An empty problem replaces the "is running" text that serve set, and the store
                // counts as ready from here on.
                store.setIntegrityProblem({});
                const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                char took[32];
                std::snprintf(took, sizeof took, "%.1f", seconds);
                logEvent(std::string("the full check of the store passed in ") + took + " s");
                return;
            }
            // The damage is recorded as a store error of the Corrupt kind and then replaces the
            // "is running" text as the store's problem. The process keeps running, so that an
            // operator can read the reason.
            recordStoreError(storeErrorKindName(StoreError::Kind::Corrupt));
            const std::string findings = findingsLine(found);
            store.setIntegrityProblem("the store is damaged: " + findings);
            logError("THE STORE IS DAMAGED: the full check of " + (data / "orvane.db").string() + " found: " + findings
                     + ". This instance stays out of the balance (/readyz answers 503) until it is mended: stop the "
                       "service, then run \"orvane-server admin --data "
                     + data.string()
                     + " reindex\" when the check names indexes only, or else put back the latest backup; \"admin "
                       "check\" checks again (README: A damaged store)");
        });
    }

private:
    // Atomic because the destroying thread writes it while the checking thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `serve`, or with `checkOnly` (check-config) everything it checks before it serves.
int serve(const std::vector<std::string>& arguments, bool checkOnly)
{
    // The first list holds the options that take a value, the second the switches. A new option of
    // serve belongs here, in readServeOptions and in the usage text; check-config shares this
    // list, so it accepts the same ones.
    const Options options(arguments,
                          {"data", "listen", "tls-cert", "tls-key", "public-url", "behind-proxy", "password-cost",
                           "channel-silence-ms", "worker", "database", "files", "derivation-lease-ms",
                           "config",
                           "metrics-listen",
                           "threads", "statement-timeout-ms", "access-token-lifetime-ms",
                           "log-format"},
                          {"init", "allow-expired", "proxy-protocol"});
    ServeSetup setup = readServeOptions(options);
    const fs::path& data = setup.data;
    // Copied rather than referred to, because the derivation settings are moved into the runner
    // further down.
    const fs::path worker =
        setup.derivation.worker.empty() ? DerivationRunner::defaultWorker() : setup.derivation.worker;
    if (checkOnly) {
        // What serve would find of the host, looked at without changing anything.
        if (!setup.init)
            prepareDataFolder(data, false); // makes nothing without --init, refuses a missing folder
        // This path ends before the folder is locked and the store opened. With --init a missing
        // folder is not refused above, since serve would make it.
        checkServeSetup(data, setup.externalStore, worker);
        std::printf("OK: serve would listen at %s:%u on %s\n", setup.listen.host.c_str(), unsigned{setup.listen.port},
                    data.string().c_str());
        return 0;
    }
    const ListenOptions& listen = setup.listen;
    const FrontLimits& limits = setup.limits;
    const ServiceConfig& service = setup.service;
    DerivationSettings& derivation = setup.derivation;
    const std::optional<std::pair<std::string, std::uint16_t>>& metricsAddress = setup.metricsAddress;
    const std::string& certificateProblem = setup.certificateProblem;

    // The signals are taken by this thread alone: every thread started below inherits the mask.
    sigset_t signals;
    // Blocking has to come before the first thread starts, or a signal could be delivered to a
    // thread that does not expect it and end the process without the orderly stop. A SIGTERM that
    // arrives while the store is opening stays pending until sigwait below takes it.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    configureAllocator(limits.ioThreads);

    raiseOpenFilesLimit();
    // The folder must exist before its lock file can be made, and the lock must be held before the
    // store is opened, so that a second server is turned away without touching the data. Being
    // declared before the store, the lock is released after the store has closed.
    prepareDataFolder(data, setup.init);
    const DataFolderLock lock(data);
    std::error_code workerError;
    // A missing worker is worth a warning but does not stop the service, as the rest works without
    // it.
    if (!fs::is_regular_file(worker, workerError) || ::access(worker.c_str(), X_OK) != 0)
        logWarning("the worker " + worker.string()
                   + " is missing or not executable (--worker): previews and packages stay queued until it is there");
    const std::unique_ptr<Store> store = openStore(options, true);
    if (store->madeNew())
        logEvent("made a new, empty store in "
                 + (options.value("database") ? redactedAddress(*options.value("database")) : data.string()));
    if (!certificateProblem.empty())
        logEvent("warning: " + certificateProblem);
    // Other instances on the database may be writing uploads into a shared files folder.
    store->files().clearTemporaries(options.value("database") ? std::chrono::hours(1) : std::chrono::hours(0));
    Services services(*store, service);
    // The shift by 20 turns bytes into MiB: 67108864 bytes are shown as 64.
    logEvent("password hashes: " + std::to_string(services.passwordHashing.width()) + " at once, "
             + std::to_string(passwordHashBytes(service.passwordCostLog2) >> 20) + " MiB each");
    // Opening checked the pages of the embedded store, which is quick however large it is; the full
    // check (every index against its table) runs in the background, and the store is not ready
    // until it passed.
    const bool fullCheck = store->dialect() == SqlDialect::Sqlite;
    // The problem is set before the server starts, so there is no moment in which /readyz could
    // report a store that has not been checked. A PostgreSQL store skips both this and the check.
    if (fullCheck)
        store->setIntegrityProblem("the full check of the store is running");
    HttpServer server(services, listen, limits);
    server.start();
    // Declared after the store and the server, so its destructor stops and joins the checking
    // thread while both still exist. That holds as well when something below throws.
    BackgroundCheck integrity;
    if (fullCheck)
        integrity.start(*store, data);
    // Declared after what they read, so that they end first.
    std::shared_ptr<void> watching;
    std::unique_ptr<MetricsListener> metrics;
    if (metricsAddress) {
        watching = watchService(services, server);
        metrics = std::make_unique<MetricsListener>(metricsAddress->first, metricsAddress->second);
        metrics->start();
    }
    const InteropSweeper interopSweeper(services);
    // The callback refers to the local `store` pointer, which outlives this object because it is
    // declared earlier.
    const MemoryUpkeep memoryUpkeep([&store] { store->releaseIdleMemory(); }, requestsRecorded);
    // The address goes to stdout as a line of its own, where a program that started the server can
    // read it. The flush is needed because stdout is fully buffered when it is a pipe, and the
    // line would otherwise stay in the buffer.
    std::printf("%s\n", server.baseAddress().c_str());
    std::fflush(stdout);
    logEvent("serving " + (options.value("database") ? redactedAddress(*options.value("database")) : data.string()) + " at "
             + server.baseAddress());
    if (metrics)
        logEvent("metrics at " + metrics->address());
    // The settings are moved out here, so `derivation` must not be read after this line.
    DerivationRunner derivations(services, std::move(derivation));
    derivations.start();

    // Files nobody names any more go, at start and every hour.
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopping = false;
    // Collects once right away and then after each hour of waiting. The mutex is let go during the
    // collection, so a shutdown can set `stopping` meanwhile. The predicate is tested before the
    // first wait, so a stop asked for during a collection ends the loop at once. A failed
    // collection is logged and tried again an hour later; an exception that left the thread would
    // end the whole process.
    std::thread collector([&] {
        std::unique_lock guard(stopMutex);
        do {
            guard.unlock();
            try {
                const int removed = store->collectGarbage(std::chrono::hours(1));
                if (removed > 0)
                    logEvent("removed " + std::to_string(removed) + " stored files nothing names");
            } catch (const std::exception& error) {
                logWarning(std::string("file collection failed: ") + error.what());
            }
            guard.lock();
        } while (!stopped.wait_for(guard, std::chrono::hours(1), [&] { return stopping; }));
    });

    int signal = 0;
    // The main thread sleeps here for as long as the service runs. It takes a signal that was
    // blocked above, so no signal handler is involved and ordinary code may follow.
    sigwait(&signals, &signal);
    logEvent(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Derivations are stopped first, then the server gets up to 10 seconds to drain, all while the
    // store and the services still exist.
    derivations.stop();
    server.drain(std::chrono::seconds(10));
    {
        // The flag is set under the mutex the collector waits with. Set without it, the change
        // could fall between the collector's test and its sleep, and the notification would be
        // lost for up to an hour.
        std::lock_guard guard(stopMutex);
        stopping = true;
    }
    stopped.notify_all();
    // The join waits for a collection that is under way. The thread refers to the store, the mutex
    // and the flag, so it has to end before these locals do.
    collector.join();
    // The remaining helpers end as their objects are destroyed on return, in the reverse order of
    // declaration: the runner and the sweeper before the integrity check, then the server, the
    // services, the store and last the folder lock.
    logEvent("stopped");
    return 0;
}

int admin(const std::vector<std::string>& arguments)
{
    const Options options(arguments, {"data", "email", "password-cost", "database", "files"}, {"admin"});
    const std::vector<std::string>& words = options.words();
    if (words.empty())
        throw UsageError("admin needs a command");
    const std::string& command = words[0];
    // The count includes the command word itself, and the message takes it off again: wordCount(3)
    // for set-role says "takes 2 argument(s)". Each branch calls this before it reads words[1] or
    // words[2].
    const auto wordCount = [&](std::size_t count) {
        if (words.size() != count)
            throw UsageError("admin " + command + " takes " + std::to_string(count - 1) + " argument(s)");
    };
    // Creating a user and importing are the two commands that may start a new embedded store. The
    // others refuse a folder without one.
    const std::unique_ptr<Store> store = openStore(options, command == "create-user" || command == "import");
    Services services(*store, configFrom(options));
    Store::Lease lease = store->connection();

    if (command == "create-user") {
        wordCount(2);
        const std::string name(trimBlanks(words[1]));
        if (const std::string problem = usernameProblem(name); !problem.empty())
            throw UsageError("the name is refused: " + problem);
        // The password is read and hashed before the transaction begins, so the database is not
        // kept in an open transaction while somebody types or while the slow hash is computed.
        const std::string hash = hashPassword(readPassword(), services.config.passwordCostLog2);
        SqlTransaction transaction(*lease);
        // Both lookups are made in the transaction that inserts the account. When one of them
        // throws, the commit below is not reached.
        if (findAccount(*lease, name))
            throw std::runtime_error("a user named " + name + " exists");
        const std::string email = options.value("email").value_or("");
        if (!email.empty() && findAccount(*lease, email))
            throw std::runtime_error("the e-mail address " + email + " is taken");
        // An account made here is approved from the start. --admin sets both the role and the
        // separate administrator flag, which set-role also keeps in step.
        const std::int64_t id = createAccount(
            *lease, NewAccount{name, email, hash, options.flag("admin") ? "super_administrator" : "member",
                               options.flag("admin"), "approved", ""});
        transaction.commit();
        std::printf("created user %s (id %lld)\n", name.c_str(), static_cast<long long>(id));
    } else if (command == "approve" || command == "reject") {
        wordCount(2);
        const AccountRecord account = requireAccount(*lease, words[1]);
        lease->exec("UPDATE users SET approval = ? WHERE id = ?",
                    {std::string(command == "approve" ? "approved" : "rejected"), account.id});
        // Rejecting also revokes the user, as a password reset does; approving leaves sign-ins
        // alone.
        if (command == "reject")
            revokeUser(*lease, account.id);
        std::printf("%s %s\n", command == "approve" ? "approved" : "rejected", account.username.c_str());
    } else if (command == "reset-password") {
        wordCount(2);
        // The account is looked up before the password is asked for, so a mistyped name fails
        // without a prompt.
        const AccountRecord account = requireAccount(*lease, words[1]);
        const std::string hash = hashPassword(readPassword(), services.config.passwordCostLog2);
        // The new hash and the revocation are committed together, so the password does not change
        // while the old sign-ins remain.
        SqlTransaction transaction(*lease);
        lease->exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, account.id});
        revokeUser(*lease, account.id);
        transaction.commit();
        std::printf("reset the password of %s; its sign-ins are revoked\n", account.username.c_str());
    } else if (command == "set-role") {
        wordCount(3);
        const AccountRecord account = requireAccount(*lease, words[1]);
        const std::string& role = words[2];
        if (!isRoleKey(role))
            throw UsageError("a role is one of super_administrator, administrator, moderator, member, guest");
        // The role and is_admin are written in one statement, so they cannot drift apart: a role
        // that isAdministratorRole accepts stores 1, another stores 0.
        lease->exec("UPDATE users SET role = ?, is_admin = ? WHERE id = ?",
                    {role, std::int64_t{isAdministratorRole(role) ? 1 : 0}, account.id});
        std::printf("%s is now %s\n", account.username.c_str(), role.c_str());
    } else if (command == "list-users") {
        wordCount(1);
        // One user per line, with tabs between the columns. An inactive account gets an additional
        // last column, and an active one ends after its approval.
        for (const SqlRow& row :
             lease->query("SELECT id, username, email, role, approval, is_active FROM users ORDER BY id"))
            std::printf("%lld\t%s\t%s\t%s\t%s%s\n", static_cast<long long>(row.integer(0)), row.text(1).c_str(),
                        row.text(2).c_str(), row.text(3).c_str(), row.text(4).c_str(),
                        row.integer(5) ? "" : "\tinactive");
    } else if (command == "check") {
        // The full check, while the service runs or not: it reads one snapshot.
        wordCount(1);
        // No stop flag is passed, so the check runs to its end, unlike the one serve runs in the
        // background.
        const std::string found = store->checkIntegrity();
        if (found != "ok") {
            std::printf("%s\n", found.c_str());
            // Flushed before the throw, because the error goes to stderr and refers to the
            // findings "above"; buffered output could otherwise come out after it.
            std::fflush(stdout);
            throw std::runtime_error("the store is damaged (the check's findings are above): stop the service, then "
                                     "run \"admin reindex\" when they name indexes only, or else put back the latest "
                                     "backup");
        }
        std::printf("ok: every page and every index of the store is sound\n");
    } else if (command == "reindex") {
        // Indexes made anew from their tables: mends a damaged index, not a damaged table.
        wordCount(1);
        if (store->dialect() != SqlDialect::Sqlite)
            throw std::runtime_error("PostgreSQL keeps its own indexes: use its REINDEX DATABASE if it needs one");
        lease->script("REINDEX");
        // The check is repeated because REINDEX rebuilds indexes from the tables and cannot tell
        // whether the tables themselves are sound. Success is reported after this second look.
        const std::string found = store->checkIntegrity();
        if (found != "ok") {
            std::printf("%s\n", found.c_str());
            std::fflush(stdout);
            throw std::runtime_error("the indexes were made anew, but the store is still damaged (above): put back the "
                                     "latest backup");
        }
        std::printf("made every index anew; the full check passes\n");
    } else if (command == "import") {
        wordCount(2);
        std::ifstream in(words[1], std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + words[1]);
        // The parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a string.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        boost::system::error_code error;
        // With an error code, parse reports bad JSON there instead of throwing, and the next check
        // can name the file. An array or a bare number is valid JSON but is refused too, since
        // as_object needs an object.
        json::value catalog = json::parse(text, error);
        if (error || !catalog.is_object())
            throw std::runtime_error(words[1] + " is not a JSON object");
        // The folder of the import file is passed along with the catalog: "in/catalog.json" gives
        // "in". A file named without a folder gives an empty path.
        for (const std::string& line : importCatalog(services, catalog.as_object(), fs::path(words[1]).parent_path()))
            std::printf("%s\n", line.c_str());
    } else {
        throw UsageError("unknown admin command " + command);
    }
    return 0;
}

int backup(const std::vector<std::string>& arguments)
{
    const Options options(arguments, {"data", "to", "database", "files"}, {});
    const fs::path data = options.required("data");
    const fs::path target = options.required("to");
    // A folder without an embedded store is an error here. Creating one would report a successful
    // backup of nothing.
    const std::unique_ptr<Store> store = openStore(options, false);
    store->backupTo(target);
    std::printf("backed up %s to %s\n", data.string().c_str(), target.string().c_str());
    return 0;
}

} // namespace

// Returns the exit code: 0 for success, 2 for a command line or configuration that is wrong, and 1
// when the command itself failed. Exceptions derived from std::exception do not leave it.
int runServerCommand(const std::vector<std::string>& arguments)
{
    // The data folder, the database and backups hold password hashes and messages: the
    // service's user alone reads what it makes.
    ::umask(077);
    try {
        // "serve --help" asks for the usage as "--help" does.
        if (arguments.empty() || arguments[0] == "help"
            || std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
            // Asked for, the usage is a result and goes to stdout with code 0. With no arguments
            // at all it is an error, on stderr with code 2. The empty case is tested first above
            // because arguments[0] would not exist.
            std::fputs(kUsage, arguments.empty() ? stderr : stdout);
            return arguments.empty() ? 2 : 0;
        }
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        if (arguments[0] == "serve")
            return serve(rest, false);
        if (arguments[0] == "check-config")
            return serve(rest, true);
        if (arguments[0] == "admin")
            return admin(rest);
        if (arguments[0] == "backup")
            return backup(rest);
        throw UsageError("unknown command " + arguments[0]);
    } catch (const UsageError& error) {
        // A fault in the configuration file names its line; the usage text would not help.
        const std::string message = withConfigOrigin(error.what());
        // The second test catches options that are refused after the file was read:
        // withConfigOrigin changes the message when it adds where the value came from. The
        // comparison is by content, as one side is a std::string.
        const bool fromFile = dynamic_cast<const ConfigFileError*>(&error) != nullptr || message != error.what();
        std::fprintf(stderr, "orvane-server: %s\n%s", message.c_str(), fromFile ? "" : kUsage);
        return 2;
    } catch (const std::exception& error) {
        // Failures other than usage errors end here, among them a locked folder, a damaged store
        // and an unknown user. They follow the log format, so a service that logs JSON also writes
        // its last error as JSON.
        const std::string message = withConfigOrigin(error.what());
        if (logFormat() == LogFormat::Json)
            writeLog(LogRecord{LogLevel::Error, message, {}}, {});
        else
            std::fprintf(stderr, "orvane-server: %s\n", message.c_str());
        return 1;
    }
}

} // namespace orvane::server
