// The server as administrators run it, through the real program: its options read once for
// check-config and serve, the full check of the store after the start, refusals that say what is
// wrong (a folder's mode, a full disk, a files folder that cannot be written), names that look
// alike, and what the metrics count.

#include "AssetFixture.h"

#include "contract/accounts/Accounts.h"
#include "store/Metrics.h"
#include "support/ProgramRun.h"
#include "support/TestChannel.h"
#include "support/TestMetrics.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ProgramRun server(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), serverProgram().string());
    return runProgram(arguments);
}

// Waits (generously) until `text()` holds `part`.
bool waitForText(const std::function<std::string()>& text, const std::string& part)
{
    return waitUntil([&] { return contains(text(), part); });
}

// An account made with the admin command, as an administrator makes it.
void createUser(const fs::path& data, const std::string& name, const std::string& password,
                const std::string& email = {})
{
    std::vector<std::string> arguments{"admin", "--data", data.string()};
    for (std::string& argument : storeArguments(data))
        arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), {"create-user", name, "--password-cost", "10"});
    if (!email.empty())
        arguments.insert(arguments.end(), {"--email", email});
    const auto [code, output] = runServerCommand(arguments, password + "\n");
    ASSERT_EQ(code, 0) << name << ": " << output;
}

std::string newBoard(const fs::path& data)
{
    const std::string id = newUuid();
    openTestConnection(data)->exec(
        "INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, '作品', 1, 1, ?)", {id, nowMs()});
    return id;
}

// --- One reading of serve's options (check-config and serve agree) -------------------------------

TEST(Administration, CheckConfigAndServeTakeAndRefuseTheSameProxies)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    const fs::path config = folder.path() / "orvane-server.conf";
    // Ranges and blanks after commas are taken by both.
    for (const std::string accepted : {"10.0.0.0/8", "127.0.0.1, 10.0.0.2", "127.0.0.1 ,fd00::/8, 192.168.0.0/16"}) {
        SCOPED_TRACE(accepted);
        writeFile(config, "password-cost = 10\nbehind-proxy = " + accepted + "\n");
        const ProgramRun check = server({"check-config", "--config", config.string(), "--data", data.string(), "--init"});
        EXPECT_EQ(check.code, 0) << check.err;
        EXPECT_EQ(check.out.rfind("OK: ", 0), 0u) << check.out;
        ServerProcess served(folder.path() / "served", {"--config", config.string()});
        EXPECT_EQ(TestHttpClient(served.baseAddress()).get("/healthz").status, 200);
    }
    // What one refuses, the other refuses in the same words, naming the file's line, before the data
    // folder is touched.
    for (const auto& [refused, said] :
         {std::pair<std::string, std::string>{"not-an-ip", "\"not-an-ip\" is not an IP address"},
          {"10.0.0.0/33", "no prefix length from 0 to 32"},
          {"127.0.0.1, example.test", "\"example.test\" is not an IP address"},
          {" , ", "wants the proxies' addresses"},
          {"10.0.0.2,,10.1.0.1", "has an empty entry"},
          {"127.0.0.1,", "has an empty entry"},
          {",127.0.0.1", "has an empty entry"}}) {
        SCOPED_TRACE(refused);
        writeFile(config, "password-cost = 10\n\nbehind-proxy = " + refused + "\n");
        for (const char* command : {"check-config", "serve"}) {
            SCOPED_TRACE(command);
            const ProgramRun run = server({command, "--config", config.string(), "--data", data.string(), "--init"});
            EXPECT_EQ(run.code, 2);
            EXPECT_TRUE(contains(run.err, config.string() + ":3: --behind-proxy")) << run.err;
            EXPECT_TRUE(contains(run.err, said)) << run.err;
            EXPECT_FALSE(contains(run.err, "made a new")) << run.err;
            EXPECT_EQ(run.out, "");
        }
        EXPECT_FALSE(fs::exists(data));
    }
}

// A range of proxies is trusted as its addresses are: the client's address comes from the
// forwarded line on their connections (where each account last signed in from records it).
TEST(Administration, AProxyRangeIsTrustedLikeItsAddresses)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse");
    ServerProcess served(data, {"--behind-proxy", "127.0.0.0/8, 10.0.0.0/8"});
    TestHttpClient client(served.baseAddress());
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v1/auth/login/";
    call.body = json::serialize(json::object{{"identifier", "alice"}, {"password", "correct horse"}});
    call.headers = {{"X-Forwarded-For", "203.0.113.9"}};
    const HttpAnswer signedIn = client.send(call);
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    const std::vector<SqlRow> addresses = openTestConnection(data)->query("SELECT address FROM sign_in_addresses");
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses.front().text(0), "203.0.113.9");
}

// An access token holds as long as serve is told, and its refresh token renews it: a team that
// wants sign-ins checked more often than every 15 minutes sets a shorter time.
TEST(Administration, AnAccessTokenLastsTheTimeServeIsToldAndItsRefreshTokenRenewsIt)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse");
    ServerProcess served(data, {"--access-token-lifetime-ms", "1500"});
    TestHttpClient client(served.baseAddress());
    HttpAnswer signedIn;
    const auto before = std::chrono::steady_clock::now();
    const std::string token = signIn(client, "alice", "correct horse", &signedIn);
    ASSERT_FALSE(token.empty()) << signedIn.body;
    const auto issued = std::chrono::steady_clock::now(); // the token was made between the two
    const std::string refresh(signedIn.object().at("refresh_token").as_string());
    const HttpAnswer early = client.get("/api/v1/auth/me/", token);
    // Answered within its time, counted from before the sign-in was sent.
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(1500)) {
        EXPECT_EQ(early.status, 200) << early.body;
    }
    std::this_thread::sleep_until(issued + std::chrono::milliseconds(1500 + 100));
    EXPECT_EQ(client.get("/api/v1/auth/me/", token).status, 401);
    const HttpAnswer renewed = client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", refresh}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(client.get("/api/v1/auth/me/", std::string(renewed.object().at("access_token").as_string())).status, 200);
}

// A key protected by a passphrase: both refuse it, saying so, and neither asks for the
// passphrase on the terminal (here a pseudo-terminal, as an administrator's session has).
TEST(Administration, AnEncryptedKeyIsRefusedWithoutAPrompt)
{
    if (findProgram("script").empty() || findProgram("openssl").empty())
        GTEST_SKIP() << "script (bsdutils) and openssl are needed";
    TempFolder folder;
    const fs::path key = folder.path() / "server.key";
    const fs::path certificate = folder.path() / "server.pem";
    ASSERT_EQ(runProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
                          "-pass", "pass:a secret", "-out", key.string()})
                  .code,
              0);
    ASSERT_EQ(runProgram({"openssl", "req", "-x509", "-key", key.string(), "-passin", "pass:a secret", "-subj",
                          "/CN=localhost", "-days", "2", "-out", certificate.string()})
                  .code,
              0);
    for (const char* command : {"check-config", "serve"}) {
        SCOPED_TRACE(command);
        const std::string line = serverProgram().string() + " " + command + " --data " + (folder.path() / "data").string()
            + " --init --listen 127.0.0.1:0 --tls-cert " + certificate.string() + " --tls-key " + key.string();
        // stdin is /dev/null: a prompt would read an empty passphrase and fail rather than hang.
        const ProgramRun run = runProgram({"script", "-qec", line, "/dev/null"}, std::chrono::seconds(120));
        const std::string said = run.out + run.err;
        EXPECT_NE(run.code, 0) << said;
        EXPECT_FALSE(contains(said, "pass phrase")) << said;
        EXPECT_TRUE(contains(said, "--tls-key")) << said;
        EXPECT_TRUE(contains(said, "is protected by a passphrase")) << said;
        EXPECT_FALSE(contains(said, "made a new")) << said;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "data"));
}

// --- The full check of the store -------------------------------------------------------------

// Changes the last byte of `text` where it stands in the page of the embedded store's index
// `index` (the table keeps it), as a flipped bit on the disk would: the pages stay well formed.
void damageIndex(const fs::path& database, const std::string& index, const std::string& text)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto number = [&](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        const std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        return value;
    };
    const std::int64_t pageSize = number("PRAGMA page_size");
    const std::int64_t root = number("SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'");
    sqlite3_close(db);
    ASSERT_GT(root, 0);
    ASSERT_FALSE(fs::exists(fs::path(database.string() + "-wal")) && fs::file_size(database.string() + "-wal") > 0);
    std::string bytes = readFile(database);
    const std::size_t page = static_cast<std::size_t>((root - 1) * pageSize);
    const std::size_t at = bytes.substr(page, static_cast<std::size_t>(pageSize)).find(text);
    ASSERT_NE(at, std::string::npos) << text << " is not in the page of " << index;
    bytes[page + at + text.size() - 1] = static_cast<char>(bytes[page + at + text.size() - 1] + 1);
    writeFile(database, bytes);
}

TEST(Administration, ADamagedIndexIsFoundAfterTheStartAndMendedByReindex)
{
    if (postgresRun())
        GTEST_SKIP() << "the embedded store's file: PostgreSQL checks its own pages";
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    for (int i = 1; i <= 5; ++i)
        createUser(data, "user" + std::to_string(i), "password " + std::to_string(i), "u" + std::to_string(i) + "@example.test");
    damageIndex(data / "orvane.db", "users_email", "u5@example.test");
    {
        // The quick check at the start does not compare indexes with their tables.
        const std::unique_ptr<SqlConnection> connection = openTestConnection(data);
        EXPECT_EQ(connection->query("PRAGMA quick_check").front().text(0), "ok");
    }

    {
        ServerProcess served(data);
        TestHttpClient client(served.baseAddress());
        EXPECT_EQ(client.get("/healthz").status, 200);
        ASSERT_TRUE(waitForText([&] { return served.errorOutput(); }, "error: THE STORE IS DAMAGED: ")) << served.errorOutput();
        const std::string log = served.errorOutput();
        EXPECT_TRUE(contains(log, "missing from index users_email")) << log;
        EXPECT_TRUE(contains(log, "admin --data " + data.string() + " reindex")) << log;
        const HttpAnswer ready = client.get("/readyz");
        EXPECT_EQ(ready.status, 503);
        EXPECT_EQ(ready.code(), "not_ready");
        EXPECT_EQ(client.get("/healthz").status, 200);
        // The check an administrator runs says the same, while the service runs.
        const auto [code, output] = runServerCommand({"admin", "--data", data.string(), "check"});
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(contains(output, "missing from index users_email")) << output;
    }

    const auto [mended, said] = runServerCommand({"admin", "--data", data.string(), "reindex"});
    EXPECT_EQ(mended, 0) << said;
    const auto [checked, result] = runServerCommand({"admin", "--data", data.string(), "check"});
    EXPECT_EQ(checked, 0) << result;
    EXPECT_EQ(result.rfind("ok", 0), 0u) << result;
    ServerProcess again(data);
    TestHttpClient client(again.baseAddress());
    EXPECT_TRUE(waitUntil([&] { return client.get("/readyz").status == 200; })) << again.errorOutput();
    EXPECT_TRUE(contains(again.errorOutput(), "the full check of the store passed")) << again.errorOutput();
    EXPECT_FALSE(signIn(client, "u5@example.test", "password 5").empty());
}

// --- Folders the service's own user may not write in (the service as another user) ---------------

struct Nobody {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The unprivileged user the service runs as here; nothing where the test cannot change users.
std::optional<Nobody> nobody()
{
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser"))
        return std::nullopt;
    const passwd* entry = ::getpwnam("nobody");
    if (!entry)
        return std::nullopt;
    return Nobody{entry->pw_uid, entry->pw_gid};
}

void giveTo(const fs::path& root, const Nobody& user)
{
    ASSERT_EQ(::chown(root.c_str(), user.uid, user.gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
}

std::vector<std::string> asNobody(std::vector<std::string> command)
{
    command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    return command;
}

TEST(Administration, AFolderOfItsOwnUserWithoutWritingIsBlamedOnItsMode)
{
    const std::optional<Nobody> user = nobody();
    if (!user)
        GTEST_SKIP() << "runs the server as another user, which needs root and runuser (as CI has)";
    if (postgresRun())
        GTEST_SKIP() << "the data folder's own refusal: the embedded run covers it";
    TempFolder folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse");
    giveTo(data, *user);
    fs::permissions(data, fs::perms(0500));
    for (const char* command : {"serve", "check-config"}) {
        SCOPED_TRACE(command);
        const ProgramRun run = runProgram(asNobody({serverProgram().string(), command, "--data", data.string()}));
        EXPECT_NE(run.code, 0);
        EXPECT_TRUE(contains(run.err, data.string() + " belongs to this user")) << run.err;
        EXPECT_TRUE(contains(run.err, "its mode 0500 does not let its owner write in it")) << run.err;
        EXPECT_TRUE(contains(run.err, "chmod 700 " + data.string())) << run.err;
        EXPECT_FALSE(contains(run.err, "which belongs to")) << run.err;
    }
}

// A folder of the stored files turns read-only under a running service: the one kept files land
// in, or the temporary one an upload's bytes go to first. Readiness says so at once, uploads are
// refused as the store not being writable (503, a code of its own) and counted as store errors,
// and both are taken again once it is mended.
TEST(Administration, AnUploadWhileTheFilesFolderCannotBeWrittenSaysSo)
{
    const std::optional<Nobody> user = nobody();
    if (!user)
        GTEST_SKIP() << "runs the server as another user, which needs root and runuser (as CI has)";
    if (postgresRun())
        GTEST_SKIP() << "runs the embedded store as another user; the files folder is the same on PostgreSQL";
    TempFolder folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse");
    const std::string board = newBoard(data);
    giveTo(data, *user);
    BackgroundProgram served(asNobody({serverProgram().string(), "serve", "--data", data.string(), "--password-cost", "10",
                                       "--metrics-listen", ":0"}));
    ASSERT_EQ(served.firstLine().rfind("http://127.0.0.1:", 0), 0u) << served.errorOutput();
    TestHttpClient client(served.firstLine());
    const std::string token = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(waitUntil([&] { return client.get("/readyz").status == 200; }));
    std::smatch match;
    const std::string started = served.errorOutput();
    ASSERT_TRUE(std::regex_search(started, match, std::regex("metrics at (http://[0-9.:]+)"))) << started;
    const std::string metrics = match[1];
    const std::string notWritable = series("orvane_store_errors_total", {{"kind", "not_writable"}});

    struct Case {
        const char* what;
        std::vector<fs::path> folders;
        std::string bytes; // each case its own, so that no folder of a kept file exists for it yet
    };
    const std::vector<Case> cases{
        {"the folder kept files land in", {data / "files"}, "the bytes of a picture"},
        {"the temporary folder", {data / "files" / "tmp"}, "the bytes of another picture"},
        {"both", {data / "files", data / "files" / "tmp"}, "the bytes of a third picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double errorsBefore = scrape(metrics).valueOr0(notWritable);
        for (const fs::path& broken : c.folders)
            fs::permissions(broken, fs::perms(0500));
        const HttpAnswer ready = client.get("/readyz");
        EXPECT_EQ(ready.status, 503) << ready.body;
        EXPECT_EQ(ready.code(), "not_ready") << ready.body;
        const HttpAnswer refused = uploadWork(client, token, "a.png", c.bytes, UploadFields().board(board));
        EXPECT_EQ(refused.status, 503) << refused.body;
        EXPECT_EQ(refused.code(), "store_not_writable") << refused.body;
        EXPECT_TRUE(contains(refused.object().at("detail").as_string().c_str(), "无法写入")) << refused.body;
        EXPECT_EQ(client.get("/readyz").status, 503);
        EXPECT_EQ(client.get("/healthz").status, 200);
        EXPECT_GE(scrape(metrics).valueOr0(notWritable), errorsBefore + 1) << served.errorOutput();

        for (const fs::path& broken : c.folders)
            fs::permissions(broken, fs::perms(0700));
        EXPECT_EQ(client.get("/readyz").status, 200);
        const HttpAnswer taken = uploadWork(client, token, "a.png", c.bytes, UploadFields().board(board));
        EXPECT_EQ(taken.status, 201) << taken.body;
    }
    // The readiness checks left nothing behind in the folder kept files go in.
    for (const auto& entry : fs::directory_iterator(data / "files"))
        EXPECT_TRUE(entry.path().filename() == "tmp" || entry.path().filename().string().size() == 2) << entry.path();
}

// A backup to a disk that fills says that the disk is full (the dump tool says "Input/output
// error"), and leaves nothing behind.
TEST(Administration, ABackupToAFullDiskSaysTheDiskIsFull)
{
    if (::geteuid() != 0 || findProgram("unshare").empty())
        GTEST_SKIP() << "a small disk of its own (a tmpfs in a mount namespace) needs root and unshare";
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse");
    // Something to copy that fills the small disk either way.
    {
        const std::unique_ptr<Store> store = openTestStore(data);
        std::string bytes(256 << 10, 'x');
        for (int i = 0; i < 4; ++i) {
            bytes[0] = static_cast<char>('a' + i);
            store->keepBytes(bytes);
        }
        Store::Lease lease = store->connection();
        for (int i = 0; i < 200; ++i)
            lease->exec("INSERT INTO sign_in_failures (throttle_key, failures, blocked_until, updated_at) VALUES (?, 1, 0, 0)",
                        {"padding-" + std::to_string(i) + std::string(400, 'p')});
    }
    const fs::path disk = folder.path() / "small-disk";
    fs::create_directories(disk);
    // A disk the database's copy does not fit, and one it fits where the files then do not.
    const std::uintmax_t database = fs::exists(data / "orvane.db") ? fs::file_size(data / "orvane.db") : 0;
    for (const std::uintmax_t kib : {std::uintmax_t{16}, database / 1024 + 256}) {
        SCOPED_TRACE(kib);
        std::vector<std::string> command{"unshare", "-m", "sh", "-c",
                                         "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs \"$0\" && exec \"$@\"",
                                         disk.string(), serverProgram().string(), "backup", "--data", data.string()};
        for (std::string& argument : storeArguments(data))
            command.push_back(std::move(argument));
        command.insert(command.end(), {"--to", (disk / "copy").string()});
        const ProgramRun run = runProgram(command);
        EXPECT_EQ(run.code, 1) << run.err;
        // One text whatever filled it (the database's copy, a file's, the dump tool), naming the disk.
        EXPECT_TRUE(contains(run.err, "orvane-server: the disk of " + disk.string() + "/copy is full")) << run.err;
        // (The dump tool's own line above it is its own.)
        const std::string ours = run.err.substr(run.err.find("orvane-server: "));
        EXPECT_FALSE(contains(ours, "No space left") || contains(ours, "database or disk is full")) << run.err;
    }
}

// --- Names that look alike, and characters that hide -----------------------------------------

const std::string kZeroWidthSpace = "\u200B";
const std::string kRightToLeftOverride = "\u202E";

HttpAnswer registration(TestHttpClient& client, const std::string& name, const std::string& email)
{
    return client.post("/api/v1/auth/register/", json::object{{"username", name}, {"email", email},
                                                              {"password", "long enough"}, {"accept_management", true}});
}

TEST(Administration, LookAlikeNamesAreOneAccountAndHiddenCharactersAreRefused)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createUser(data, "bob", "password of bob", "bob@example.test");
    const std::string board = newBoard(data);
    ServerProcess served(data);
    TestHttpClient client(served.baseAddress());
    int mails = 0;
    const auto mail = [&] { return "someone" + std::to_string(++mails) + "@example.test"; };
    // Full width, capitals of full width, a compatibility form: the same name.
    for (const std::string name : {"Ｂｏｂ", "ＢＯＢ", "ⓑⓞⓑ", "BOB"}) {
        const HttpAnswer taken = registration(client, name, mail());
        EXPECT_EQ(taken.status, 400) << name;
        EXPECT_EQ(taken.code(), "username_taken") << name << ": " << taken.body;
    }
    // Invisible and control characters are refused, whatever they hide.
    for (const std::string& name : std::vector<std::string>{"bob" + kZeroWidthSpace, "bo" + kRightToLeftOverride + "b",
                                                           "bo\u00A0b", "\u2066bob\u2069", "bob\uFEFF", "b\u00ADob",
                                                           "bob\u3164", "bo\u200Db"}) {
        const HttpAnswer refused = registration(client, name, mail());
        EXPECT_EQ(refused.status, 400) << name;
        EXPECT_EQ(refused.code(), "invalid_username") << name << ": " << refused.body;
    }
    // Letters of every script stay welcome.
    EXPECT_EQ(registration(client, "李小龙", mail()).status, 201);
    EXPECT_EQ(registration(client, "Zoë", mail()).status, 201);
    EXPECT_EQ(registration(client, "ZOË", mail()).code(), "username_taken");
    // The account signs in by any form of its name.
    const std::string token = signIn(client, "Ｂｏｂ", "password of bob");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(client.get("/api/v1/auth/me/", token).object().at("username").as_string(), "bob");
    // An administrator's own command refuses the same.
    const auto [code, output] = runServerCommand({"admin", "--data", data.string(), "create-user", "ＢＯＢ",
                                                  "--password-cost", "10"}, "long enough\n");
    EXPECT_NE(code, 0) << output;

    // Display names, titles and group names: no characters that hide or turn the text around.
    const std::string trick = "holiday" + kRightToLeftOverride + "gnp.exe";
    HttpAnswer answer = client.patch("/api/v1/auth/me/", json::object{{"display_name", trick}}, token);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.code(), "invalid_display_name") << answer.body;
    answer = client.patch("/api/v1/auth/me/", json::object{{"display_name", "bob" + kZeroWidthSpace}}, token);
    EXPECT_EQ(answer.code(), "invalid_display_name") << answer.body;
    // Emoji keep their joiners and variation selectors; a joiner anywhere else only hides.
    for (const auto& [name, taken] : std::vector<std::pair<std::string, bool>>{
             {"Bob 👩‍💻 ❤️", true},
             {"👩🏽‍💻 🏳️‍🌈 👨‍👩‍👧", true}, // after a skin tone or a variation selector, and in a row
             {"a\u200Db", false},
             {"Bob\u200D", false},
             {"\u200DBob", false},
             {"👩\u200Db", false},
             {"b\u200D💻", false},
             {"👩\u200D\u200D💻", false}}) {
        answer = client.patch("/api/v1/auth/me/", json::object{{"display_name", name}}, token);
        EXPECT_EQ(answer.status, taken ? 200 : 400) << name << ": " << answer.body;
        if (!taken) {
            EXPECT_EQ(answer.code(), "invalid_display_name") << name << ": " << answer.body;
        }
    }
    answer = uploadWork(client, token, "a.png", "picture bytes", UploadFields().board(board).titled(trick));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.code(), "invalid_title") << answer.body;
    // A file name is a label: what hides in it goes, and it never becomes a title that lies.
    answer = uploadWork(client, token, "holiday" + kRightToLeftOverride + "xdv.png", "picture bytes",
                        UploadFields().board(board));
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.object().at("title").as_string(), "holidayxdv.png") << answer.body;
    const std::string asset(answer.object().at("id").as_string());
    answer = client.patch("/api/v1/assets/" + asset + "/", json::object{{"title", trick}}, token);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.code(), "invalid_title") << answer.body;
    answer = client.patch("/api/v1/assets/" + asset + "/", json::object{{"title", "假期 🏖️"}}, token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    answer = client.patch("/api/v1/assets/" + asset + "/", json::object{{"title", "假\u200D期"}}, token);
    EXPECT_EQ(answer.code(), "invalid_title") << answer.body;
    // A board's name in a catalogue an administrator imports, likewise.
    const fs::path catalogue = folder.path() / "catalogue.json";
    writeFile(catalogue, json::serialize(json::object{{"resource_categories", json::array{json::object{{"name", "作品" + kRightToLeftOverride + "exe"}}}}}));
    const auto [imported, said] = runServerCommand({"admin", "--data", data.string(), "import", catalogue.string()});
    EXPECT_NE(imported, 0) << said;
}

// Accounts made before names were folded: look-alikes that exist keep signing in as themselves,
// none is merged or renamed, and no new look-alike of any of them can be registered.
TEST(Administration, AccountsMadeBeforeNamesWereFoldedKeepTheirSignIns)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    {
        // As an earlier version stored them: keys in lower case of ASCII only, not yet looked at.
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        for (const auto& [name, key, password] :
             {std::tuple<std::string, std::string, std::string>{"Ｂｏｂ", "Ｂｏｂ", "password of wide bob"},
              {"bob", "bob", "password of bob"},
              {"bob" + kZeroWidthSpace, "bob" + kZeroWidthSpace, "password of hidden bob"},
              {"ａｌｉｃｅ", "ａｌｉｃｅ", "password of alice"}})
            lease->exec("INSERT INTO users (username, username_key, email, password_hash, role, is_admin, approval, "
                        "is_active, invitation_code, created_at, key_form) VALUES (?, ?, '', ?, 'member', 0, "
                        "'approved', 1, '', ?, 0)",
                        {name, key, hashPassword(password, 10), nowMs()});
    }
    ServerProcess served(data);
    TestHttpClient client(served.baseAddress());
    const auto nameOf = [&](const std::string& typed, const std::string& password) -> std::string {
        HttpAnswer answer;
        if (signIn(client, typed, password, &answer).empty())
            return "(refused: " + answer.body + ")";
        return std::string(answer.object().at("user").as_object().at("username").as_string());
    };
    EXPECT_EQ(nameOf("Ｂｏｂ", "password of wide bob"), "Ｂｏｂ");
    EXPECT_EQ(nameOf("bob", "password of bob"), "bob");
    EXPECT_EQ(nameOf("BOB", "password of bob"), "bob");
    EXPECT_EQ(nameOf("bob" + kZeroWidthSpace, "password of hidden bob"), "bob" + kZeroWidthSpace);
    EXPECT_EQ(nameOf("ａｌｉｃｅ", "password of alice"), "ａｌｉｃｅ");
    EXPECT_EQ(nameOf("Alice", "password of alice"), "ａｌｉｃｅ");
    for (const std::string name : {"ＢＯＢ", "Bob", "ALICE", "ａｌｉｃｅ"}) {
        const HttpAnswer taken = registration(client, name, "new-" + std::to_string(name.size()) + "@example.test");
        EXPECT_EQ(taken.code(), "username_taken") << name << ": " << taken.body;
    }
    // The list an administrator reads still holds each of them, as they were made.
    served.signal(SIGTERM);
    ASSERT_EQ(served.waitForExit(), 0);
    std::vector<std::string> list{"admin", "--data", data.string()};
    for (std::string& argument : storeArguments(data))
        list.push_back(std::move(argument));
    list.push_back("list-users");
    const auto [code, output] = runServerCommand(list);
    ASSERT_EQ(code, 0);
    for (const std::string& name :
         std::vector<std::string>{"\tＢｏｂ\t", "\tbob\t", "\tbob" + kZeroWidthSpace + "\t", "\tａｌｉｃｅ\t"})
        EXPECT_TRUE(contains(output, name)) << output;
}

// --- Refusals that say what is wrong ---------------------------------------------------------

TEST(Administration, RefusalsNameWhatIsMissingOrTaken)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse", "alice@example.test");
    const std::string board = newBoard(data);
    ServerProcess served(data);
    TestHttpClient client(served.baseAddress());

    const HttpAnswer mailTaken = registration(client, "carol", "Alice@Example.test");
    EXPECT_EQ(mailTaken.status, 400);
    EXPECT_EQ(mailTaken.code(), "email_taken") << mailTaken.body;
    EXPECT_EQ(registration(client, "alice", "carol@example.test").code(), "username_taken");

    const std::string token = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(token.empty());
    // An upload without its sha256 field, as a client that forgot it sends it.
    const HttpAnswer missing = client.postForm("/api/v1/assets/",
                                               {{"title", "a picture", std::nullopt},
                                                {"category_id", board, std::nullopt},
                                                {"metadata", "{}", std::nullopt},
                                                {"file", "picture bytes", std::string("a.png")}},
                                               token, {{"Idempotency-Key", newUuid()}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.code(), "sha256_missing") << missing.body;
    const HttpAnswer differs =
        uploadWork(client, token, "a.png", "picture bytes", UploadFields().board(board).digest(std::string(64, '0')));
    EXPECT_EQ(differs.code(), "sha256_mismatch") << differs.body;
}

// --- Metrics ------------------------------------------------------------------------------------

// The largest number of seconds a shipped proxy configuration waits for an answer.
double longestProxyWait()
{
    double longest = 0;
    const std::regex wait(R"((proxy_read_timeout|timeout server)\s+([0-9]+)s)");
    for (const char* file : {"/nginx/orvane-server.conf", "/haproxy/orvane-server.cfg"}) {
        const std::string text = readFile(std::string(ORVANE_DEPLOY_DIR) + file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), wait); it != std::sregex_iterator(); ++it)
            longest = std::max(longest, std::stod((*it)[2]));
    }
    return longest;
}

TEST(Administration, MetricsCountSlowRequestsChannelUpgradesAndStoreErrors)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createUser(data, "alice", "correct horse");
    ServerProcess served(data, {"--metrics-listen", ":0"});
    const std::string metrics = metricsBase(served);
    const std::string durations = "orvane_http_request_duration_seconds_bucket";
    const std::string signInRoute = "/api/v1/auth/login/";

    // Buckets reach the longest wait of the shipped proxies: nothing they let through reads as less.
    const double longest = longestProxyWait();
    ASSERT_GE(longest, 300);
    Exposition read = scrape(metrics);
    // Every kind of store error is listed from the start.
    for (const char* kind : {"busy", "full", "not_writable", "corrupt", "other"})
        EXPECT_EQ(read.value(series("orvane_store_errors_total", {{"kind", kind}})), 0) << kind;

    // A sign-in whose body takes over half a minute to arrive (a slow link): it lasts as long.
    {
        asio::io_context io;
        asio::ip::tcp::socket socket = connectTo(io, served.baseAddress());
        const std::string body = json::serialize(json::object{{"identifier", "alice"}, {"password", "correct horse"}});
        const std::string head = "POST " + signInRoute + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        // A byte, then the rest 31 s later: well within the 60 s a body may stall.
        asio::write(socket, asio::buffer(body.data(), 1));
        std::this_thread::sleep_for(std::chrono::seconds(31));
        asio::write(socket, asio::buffer(body.data() + 1, body.size() - 1));
        std::string answer;
        boost::system::error_code error;
        asio::read(socket, asio::dynamic_buffer(answer), error);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    // A channel: counted as the upgrade it is, once open.
    TestHttpClient client(served.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(token.empty());
    const std::string endpoint = registerEndpoint(client, token);
    ASSERT_FALSE(endpoint.empty());
    const std::string channelRoute = "/ws/v1/interop/";
    {
        TestChannel channel(served.baseAddress(), channelTarget(channelTicket(client, token, endpoint)));
        ASSERT_TRUE(waitUntil([&] { return channel.frameCount() > 0 || channel.isClosed(); }));
        EXPECT_FALSE(channel.isClosed());
    }

    const std::string upgrades = series("orvane_http_requests_total", {{"method", "GET"}, {"route", channelRoute}, {"status", "101"}});
    ASSERT_TRUE(waitUntil([&] { return scrape(metrics).valueOr0(upgrades) == 1; })) << served.errorOutput();
    read = scrape(metrics);
    const auto bucket = [&](const std::string& bound) {
        return read.valueOr0(series(durations, {{"le", bound}, {"method", "POST"}, {"route", signInRoute}}));
    };
    // The slow sign-in and the quick one: one within a second or so, the other past 30 s.
    EXPECT_EQ(bucket("30"), 1);
    EXPECT_EQ(bucket("60"), 2);
    EXPECT_EQ(bucket("300"), 2);
    EXPECT_EQ(bucket("+Inf"), 2);
    EXPECT_TRUE(read.value(series(durations, {{"le", formatMetricValue(longest)}, {"method", "POST"}, {"route", signInRoute}})))
        << "no bucket at " << longest << " s";
    EXPECT_EQ(read.valueOr0(series(durations, {{"le", "+Inf"}, {"method", "GET"}, {"route", channelRoute}})), 1);
}

} // namespace
} // namespace orvane::server::test
