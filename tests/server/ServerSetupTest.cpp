// What an administrator runs: `serve --config FILE`, `check-config`, `--version` and the usage,
// through the real orvane-server.

#include "app/Options.h"
#include "support/ProgramRun.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

// The list is taken by value, so putting the program's path in front of it leaves the caller's
// vector alone. The tests read the exit code, standard output and standard error from the
// ProgramRun that comes back.
ProgramRun server(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), serverProgram().string());
    return runProgram(arguments);
}

// The stream is a temporary, closed at the end of the statement, so a program started next reads
// the whole text. Opening truncates, which lets a loop reuse one path for case after case. Binary
// mode keeps each newline as written.
void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServerSetup, VersionIsTheProjectVersion)
{
    const ProgramRun run = server({"--version"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, std::string("orvane-server ") + ORVANE_PROJECT_VERSION + "\n");
}

TEST(ServerSetup, TheUsageNamesEveryOptionOfServeAndEveryCommand)
{
    // Only the first element spells out its type, and the loop deduces the list's type from it.
    // The third request mixes --help with another option, which must still give the usage and exit
    // code 0.
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{"--help"}, {"serve", "--help"}, {"check-config", "--data", "d", "--help"}}) {
        const ProgramRun run = server(asked);
        // A failed request ends the test here, as there would be no usage worth searching. The
        // checks below use EXPECT, so one run reports each option that is missing.
        ASSERT_EQ(run.code, 0) << asked.front() << ": " << run.err;
        for (const char* option : {"--data", "--listen", "--tls-cert", "--tls-key", "--public-url", "--behind-proxy",
                                   "--worker", "--password-cost", "--channel-silence-ms", "--derivation-lease-ms",
                                   "--database", "--files", "--config", "--statement-timeout-ms", "--access-token-lifetime-ms",
                                   "check-config",
                                   "--version"})
            EXPECT_TRUE(contains(run.out, option)) << option;
        // Said what it is, not only named.
        EXPECT_TRUE(contains(run.out, "--statement-timeout-ms MS is the deadline")) << run.out;
    }
}

// localhost is loopback: no TLS needed, and the service binds 127.0.0.1.
TEST(ServerSetup, ServeOnLocalhostListensOnLoopback)
{
    TempFolder folder;
    // Port 0 lets the system pick a free port, so tests can run side by side. The real port is
    // known only from baseAddress().
    ServerProcess process(folder.path() / "data", {"--listen", "localhost:0"});
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test:
    // 0 when the address starts that way, npos otherwise.
    EXPECT_EQ(process.baseAddress().rfind("http://127.0.0.1:", 0), 0u) << process.baseAddress();
    TestHttpClient client(process.baseAddress());
    EXPECT_EQ(client.get("/healthz").status, 200);
    // The capitals show that the host name is matched whatever its case, and the output must give
    // the address it stands for. The folder "other" does not exist, hence --init.
    const ProgramRun check
        = server({"check-config", "--data", (folder.path() / "other").string(), "--init", "--listen", "LOCALHOST:8470"});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_TRUE(contains(check.out, "127.0.0.1:8470")) << check.out;
}

// Every option is a key; comments, blank lines and a "#" inside a value; the command line wins.
TEST(ServerSetup, ServeReadsTheFileAndTheCommandLineWins)
{
    TempFolder folder;
    const fs::path config = folder.path() / "orvane-server.conf";
    // The spacing differs on purpose: an indented key, one with no spaces round the equals sign,
    // an indented comment. The folder from-file is named only here, so its presence or absence
    // later tells which source of "data" was used.
    writeFile(config, "# the service\n\n  data = " + (folder.path() / "from-file").string()
                          + "\nlisten=localhost:0\n   # indented comment\npublic-url = https://orvane.example.test/#top\n"
                            "channel-silence-ms = 500\npassword-cost = 10\n");
    // Serving: --data of the command line, the rest from the file.
    {
        // The inner block ends this object's life before the folders are looked at and the same
        // data folder is checked again below.
        ServerProcess process(folder.path() / "data", {"--config", config.string()});
        EXPECT_EQ(process.baseAddress().rfind("http://127.0.0.1:", 0), 0u) << process.baseAddress();
        TestHttpClient client(process.baseAddress());
        EXPECT_EQ(client.get("/healthz").status, 200);
    }
    // Both halves matter: the command line's folder was used, and the file's folder was not made
    // beside it.
    EXPECT_TRUE(fs::exists(folder.path() / "data" / "orvane.db"));
    EXPECT_FALSE(fs::exists(folder.path() / "from-file"));

    // With no --data argument the file's value counts, and --init is needed because that folder
    // was never made. Nothing is bound, so the port is reported as configured, 0, and not as a
    // chosen one.
    ProgramRun check = server({"check-config", "--config", config.string(), "--init"});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.out, "OK: serve would listen at 127.0.0.1:0 on " + (folder.path() / "from-file").string() + "\n");
    // No --init this time: the data folder exists because the serve run above made it, so this
    // check depends on that order.
    check = server({"check-config", "--config", config.string(), "--listen", "127.0.0.1:9", "--data",
                    (folder.path() / "data").string()});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.out, "OK: serve would listen at 127.0.0.1:9 on " + (folder.path() / "data").string() + "\n");
    // A check changes nothing: the folder serve would make is still not there.
    EXPECT_FALSE(fs::exists(folder.path() / "from-file"));
}

// A fault in the file names the file and the line, for serve and check-config alike.
TEST(ServerSetup, AFaultInTheFileNamesItsLine)
{
    TempFolder folder;
    const std::string data = "data = " + (folder.path() / "data").string() + "\n";
    const struct {
        const char* what;
        std::string text;
        // Counted from 1, with blank and comment lines included. For "no equals sign" the text is
        // an empty line, the data line, then the fault: 3. For a key set twice it is the second
        // setting's line, while the message points back to the first.
        int line;
        const char* said;
    } cases[] = {
        {"unknown key", data + "# a comment\ncolour = blue\n", 3, "unknown key colour"},
        {"a file naming a file", data + "config = /etc/other.conf\n", 2, "unknown key config"},
        {"no equals sign", "\n" + data + "listen 127.0.0.1:8470\n", 3, "expected key = value"},
        {"a number that is not", data + "password-cost = nine\n", 2, "--password-cost must be a number"},
        {"a number out of range", "channel-silence-ms = 5\n" + data, 1, "--channel-silence-ms must be a number"},
        {"a deadline out of range", data + "statement-timeout-ms = 50\n", 2, "--statement-timeout-ms must be a number"},
        {"a token lifetime out of range", data + "access-token-lifetime-ms = 999\n", 2,
         "--access-token-lifetime-ms must be a number from 1000 to 86400000"},
        {"a bad address", data + "listen = nowhere\n", 2, "--listen wants HOST:PORT"},
        {"a bad port", data + "listen = 127.0.0.1:99999\n", 2, "the port of --listen"},
        {"off loopback without TLS", data + "listen = 0.0.0.0:8470\n", 2, "needs TLS"},
        {"an empty value", data + "public-url =\n", 2, "public-url needs a value"},
        {"a key twice", data + "listen = 127.0.0.1:1\nlisten = 127.0.0.1:2\n", 3, "set twice (first on line 2)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const fs::path config = folder.path() / "bad.conf";
        writeFile(config, each.text);
        for (const char* command : {"serve", "check-config"}) {
            SCOPED_TRACE(command);
            // serve goes through the same helper as check-config because here it must give up and
            // exit, not stay up.
            const ProgramRun run = server({command, "--config", config.string()});
            EXPECT_NE(run.code, 0);
            EXPECT_TRUE(contains(run.err, config.string() + ":" + std::to_string(each.line) + ": ")) << run.err;
            EXPECT_TRUE(contains(run.err, each.said)) << run.err;
            // A fault in the file must not bury its message under the usage text.
            EXPECT_FALSE(contains(run.err, "usage:")) << run.err;
        }
    }
    // Every text above names this folder, so its absence shows that serve, too, stopped before
    // making anything.
    EXPECT_FALSE(fs::exists(folder.path() / "data"));
    // A file that cannot be read has no line to name, so the message carries the path alone.
    const ProgramRun missing = server({"check-config", "--config", (folder.path() / "none.conf").string()});
    EXPECT_NE(missing.code, 0);
    EXPECT_TRUE(contains(missing.err, "cannot read the configuration file " + (folder.path() / "none.conf").string()))
        << missing.err;
}

// A switch is "name = true" in the file; "false" leaves it off, anything else names the line. The
// file takes whatever options the command has, so an option added to a command needs nothing more.
TEST(ServerSetup, TheFileTakesSwitchesAndEveryOptionOfTheCommand)
{
    TempFolder folder;
    const fs::path config = folder.path() / "switches.conf";
    // Builds Options in this process, without starting the server, from a freshly written file.
    // The two lists declare which names take a value and which are switches; new-option is
    // accepted merely because it is listed here.
    const auto read = [&](const std::string& text, const std::vector<std::string>& arguments = {}) {
        writeFile(config, text);
        std::vector<std::string> all{"--config", config.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return Options(all, {"config", "data", "new-option"}, {"init", "allow-expired"});
    };
    const Options options = read("init = true\nallow-expired = false\nnew-option = 7\n");
    EXPECT_TRUE(options.flag("init"));
    EXPECT_FALSE(options.flag("allow-expired"));
    EXPECT_EQ(options.value("new-option"), "7");
    EXPECT_TRUE(read("init = false\n", {"--init"}).flag("init")); // the command line wins
    try {
        read("data = /srv\ninit = yes\n");
        ADD_FAILURE() << "a switch took \"yes\"";
    } catch (const ConfigFileError& error) {
        EXPECT_TRUE(contains(error.what(), config.string() + ":2: init is true or false")) << error.what();
    }
}

// A certificate and key of their own (openssl's command line), made in `folder`.
bool makeCertificate(const fs::path& folder, const std::string& name)
{
    // -x509 makes the certificate self-signed, so no authority is needed, and -nodes leaves the
    // key without a passphrase, so nothing has to prompt for one. The results are name.key and
    // name.pem.
    const ProgramRun run = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes", "-subj", "/CN=localhost", "-days", "2", "-keyout",
                                       (folder / (name + ".key")).string(), "-out", (folder / (name + ".pem")).string()});
    return run.code == 0;
}

// check-config looks at what serve needs of the host, and at nothing else.
TEST(ServerSetup, CheckConfigFindsWhatServeWouldMeet)
{
    TempFolder folder;
    const fs::path& base = folder.path();
    // Two pairs are made so that the key of "two" can be offered with the certificate of "one".
    if (!makeCertificate(base, "one") || !makeCertificate(base, "two"))
        GTEST_SKIP() << "openssl cannot make a test certificate here";
    writeFile(base / "a-file", "x");
    fs::create_directories(base / "existing");
    const std::string data = (base / "data").string();
    const std::string one = (base / "one.pem").string();
    const std::string oneKey = (base / "one.key").string();
    const struct {
        const char* what;
        std::vector<std::string> options;
        const char* said; // empty: OK
        // True unless a row says otherwise, so rows may name a folder that does not exist yet.
        // Only the row about the missing folder turns it off.
        bool init = true;
    } cases[] = {
        {"a folder to make", {"--data", data}, ""},
        {"a missing folder without --init", {"--data", data}, "does not exist", false},
        {"a folder there", {"--data", (base / "existing").string()}, ""},
        {"TLS off loopback", {"--data", data, "--listen", "0.0.0.0:8470", "--tls-cert", one, "--tls-key", oneKey}, ""},
        {"the data folder a file", {"--data", (base / "a-file").string()}, "is not a folder"},
        {"below a file", {"--data", (base / "a-file" / "data").string()}, "cannot be created"},
        {"no certificate file", {"--data", data, "--tls-cert", (base / "none.pem").string(), "--tls-key", oneKey},
         "cannot read the certificate"},
        {"a key alone", {"--data", data, "--tls-key", oneKey}, "needs both"},
        {"a key of another certificate", {"--data", data, "--tls-cert", one, "--tls-key", (base / "two.key").string()},
         "cannot use the key"},
        {"a host name", {"--data", data, "--listen", "example.test:443", "--behind-proxy", "127.0.0.1"},
         "an IP address or localhost"},
        {"no worker", {"--data", data, "--worker", (base / "none").string()}, "worker"},
        {"files without a database", {"--data", data, "--files", (base / "files").string()}, "--files goes with --database"},
        {"a database that is no address", {"--data", data, "--database", "mysql://db/orvane"}, "--database wants"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // The first row, for example, becomes: check-config --data DATA --init.
        std::vector<std::string> arguments{"check-config"};
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        if (each.init)
            arguments.push_back("--init");
        const ProgramRun run = server(arguments);
        if (std::string(each.said).empty()) {
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.out.rfind("OK: ", 0), 0u) << run.out;
        } else {
            EXPECT_NE(run.code, 0);
            EXPECT_TRUE(contains(run.err, each.said)) << run.err;
            // A failed check leaves standard output empty; the reason goes to standard error
            // alone.
            EXPECT_EQ(run.out, "");
        }
    }
    // Several rows pass with --init on this path, yet none may create it. The second row relies on
    // that as well: it expects the folder to be missing just after the first row has accepted it.
    EXPECT_FALSE(fs::exists(data));
}

// The README's recipe for a team's certificate authority and a server certificate, run as it
// stands (with the loopback address for the example's): the server serves with what it made, and
// a client that trusts the authority alone verifies the server by name and by address.
TEST(ServerSetup, TheReadmesCertificateRecipeMakesWhatServeAndTheProgramsTake)
{
    // "command -v" is a shell builtin, hence the sh. It prints where openssl is, or nothing when
    // there is none.
    if (!runProgram({"sh", "-c", "command -v openssl"}).out.size())
        GTEST_SKIP() << "openssl is not installed";
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string recipe;
    // Walks the README's shell blocks. The opening fence with its newline is 6 characters, so the
    // block's text starts at + 6 and runs to the next fence. There is no break: if several blocks
    // match, the last is kept.
    for (std::size_t at = readme.find("```sh\n"); at != std::string::npos; at = readme.find("```sh\n", at + 1)) {
        const std::size_t end = readme.find("```", at + 6);
        const std::string block = readme.substr(at + 6, end - at - 6);
        if (contains(block, "openssl req -x509"))
            recipe = block;
    }
    ASSERT_FALSE(recipe.empty()) << "no certificate recipe in README.md";
    // The certificate must hold the address the server really listens on, or the check by address
    // below would fail. Searching again from the start ends, because the replacement does not
    // contain the text sought.
    for (std::size_t at = recipe.find("192.0.2.10"); at != std::string::npos; at = recipe.find("192.0.2.10"))
        recipe.replace(at, 10, "127.0.0.1");
    TempFolder folder;
    writeFile(folder.path() / "recipe.sh", recipe);
    // The folder arrives as $0, so its path needs no quoting inside the script. With -e the first
    // failing command of the recipe ends the shell with an error code.
    const ProgramRun made = runProgram({"sh", "-ec", "cd \"$0\" && . ./recipe.sh", folder.path().string()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_TRUE(contains(made.out, "server.pem: OK")) << made.out;

    const std::string certificate = (folder.path() / "server.pem").string();
    const std::string key = (folder.path() / "server.key").string();
    const ProgramRun check = server({"check-config", "--data", (folder.path() / "data").string(), "--init", "--listen",
                                     "0.0.0.0:8443", "--tls-cert", certificate, "--tls-key", key});
    EXPECT_EQ(check.code, 0) << check.err;
    ServerProcess served(folder.path() / "data", {"--tls-cert", certificate, "--tls-key", key});
    ASSERT_EQ(served.baseAddress().rfind("https://127.0.0.1:", 0), 0u) << served.baseAddress();
    const std::string address = served.baseAddress().substr(std::string("https://").size());
    // -verify_return_error turns a failed verification into a failed run; otherwise s_client
    // reports it and carries on. The connection goes to the numeric address, so the names need not
    // resolve and are only compared with the certificate.
    const auto client = [&](std::vector<std::string> checks) {
        std::vector<std::string> command{"openssl", "s_client", "-connect", address, "-servername", "orvane.example.lan",
                                         "-verify_return_error"};
        command.insert(command.end(), checks.begin(), checks.end());
        return runProgram(command, std::chrono::seconds(60));
    };
    const std::string authority = (folder.path() / "ca.pem").string();
    for (const std::vector<std::string>& checks :
         {std::vector<std::string>{"-CAfile", authority, "-verify_hostname", "orvane.example.lan"},
          std::vector<std::string>{"-CAfile", authority, "-verify_ip", "127.0.0.1"}}) {
        const ProgramRun run = client(checks);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Verify return code: 0 (ok)")) << run.out << run.err;
    }
    // Without the authority, or for a name the certificate does not hold, the same client refuses.
    EXPECT_NE(client({"-verify_hostname", "orvane.example.lan"}).code, 0);
    // The authority is given here, so the name is the only thing left to refuse; the run before it
    // had the right name but no authority.
    EXPECT_NE(client({"-CAfile", authority, "-verify_hostname", "elsewhere.example.lan"}).code, 0);
}

} // namespace
} // namespace orvane::server::test
