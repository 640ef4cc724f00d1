// The Debian packages as an administrator gets them: built by cpack from this build, looked at
// with dpkg-deb and lintian, and the server's run from its extracted files with the shipped
// configuration. Nothing is installed on this machine.

#include "support/ProgramRun.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

// Tells whether a tool can be run, looking through the folders of PATH in order and then the two
// system folders. Tests ask this first and skip, or leave out one check, when a tool is missing,
// so a machine without it does not count as a failure.
bool onPath(const std::string& tool)
{
    // getenv gives null for an unset variable, and a string cannot be made from null, hence the
    // fallback list.
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(path, folder, ':'))
        if (!folder.empty() && ::access((fs::path(folder) / tool).c_str(), X_OK) == 0)
            return true;
    // Looked in even when PATH does not name them, as the PATH of an ordinary user often leaves
    // the sbin folders out.
    for (const char* folderName : {"/usr/sbin", "/sbin"})
        if (::access((fs::path(folderName) / tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A file that cannot be opened gives an empty string and no failure here; it shows in the callers'
// checks of the contents.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of "Key=" in a desktop entry or a unit (the first one).
std::string keyValue(const std::string& text, const std::string& key)
{
    // The match only points into text, so the value is copied into a string of its own on return.
    std::smatch match;
    // The key must start its line, so "User" is not found inside "DynamicUser=yes". It goes into
    // the pattern as it stands and so must hold no characters special to a regex. Group 2 is the
    // rest of the line after the equals sign.
    if (std::regex_search(text, match, std::regex("(^|\\n)" + key + "=([^\\n]*)")))
        return match[2];
    // A missing key and a key with an empty value look the same to the caller.
    return {};
}

// Builds both packages once for the whole suite and shares them through static members, since
// googletest makes a new fixture object for each test. SetUpTestSuite fills the members, SetUp
// checks before each test that they can be used, and TearDownTestSuite frees them. Tests may run
// alone or in any order, as each gets its extracted files through extract.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The first missing tool ends the set-up with folder_ and built_ still null. SetUp
        // therefore has to look at skip_ before it touches built_.
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "fakeroot"})
            if (!onPath(tool)) {
                skip_ = std::string(tool) + " is not installed: the packages cannot be built";
                return;
            }
        folder_ = new TempFolder;
        // cpack packs what this build made, into the temporary folder.
        built_ = new ProgramRun(runProgram({"cpack", "-G", "DEB", "--config", ORVANE_BUILD_DIR "/CPackConfig.cmake",
                                            "-B", (folder_->path() / "out").string()},
                                           std::chrono::seconds(1500)));
        for (const auto& entry : fs::directory_iterator(folder_->path() / "out")) {
            const std::string name = entry.path().filename().string();
            // The underscore ends the package name in a .deb file name, so a file like
            // "orvane-server_1.0-1_amd64.deb" does not match "orvane_" below. Whatever else cpack
            // leaves in the folder is passed over.
            if (name.starts_with("orvane-server_") && name.ends_with(".deb"))
                server_ = entry.path();
            else if (name.starts_with("orvane_") && name.ends_with(".deb"))
                desktop_ = entry.path();
        }
    }
    static void TearDownTestSuite()
    {
        // After a skipped set-up both pointers are null, and deleting null does nothing.
        delete built_;
        delete folder_;
    }

    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test's body from running, so the bodies
        // can rely on both packages being there.
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_EQ(built_->code, 0) << built_->out << built_->err;
        // cpack can end with 0 and still have made no file of the expected name; its output then
        // helps to find out why.
        ASSERT_FALSE(server_.empty()) << built_->out;
        ASSERT_FALSE(desktop_.empty()) << built_->out;
    }

    // The package's files in a folder of their own.
    static fs::path extract(const fs::path& package, const std::string& name)
    {
        // The name is also the key for reuse: the first test to ask for "server" unpacks it and
        // later ones get the same folder. So a name must stand for one package only, and tests
        // must leave the files in it as they are.
        const fs::path root = folder_->path() / name;
        if (!fs::exists(root)) {
            // -x only unpacks the files; the package's install scripts do not run.
            const ProgramRun run = runProgram({"dpkg-deb", "-x", package.string(), root.string()});
            // EXPECT, not ASSERT: the fatal form returns without a value and so cannot be used in
            // a function that returns one. The same holds in dpkgDeb.
            EXPECT_EQ(run.code, 0) << run.err;
        }
        return root;
    }

    // Runs dpkg-deb and returns its standard output. A failed run marks the test as failed but
    // still returns what was printed, so the caller goes on.
    static std::string dpkgDeb(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{"dpkg-deb"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ProgramRun run = runProgram(command);
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }

    static inline std::string skip_;
    static inline TempFolder* folder_ = nullptr;
    static inline ProgramRun* built_ = nullptr;
    static inline fs::path server_;
    static inline fs::path desktop_;
};

TEST_F(Package, TheServerPackageHoldsTheServiceItsUnitAndItsConfiguration)
{
    // The listing is in the style of tar, with a link shown as "name -> target". That is how the
    // last entry checks both the link and where it leads.
    const std::string listing = dpkgDeb({"-c", server_.string()});
    for (const char* file : {"./usr/lib/orvane-server/orvane-server", "./usr/lib/orvane-server/orvane-worker",
                             "./usr/lib/orvane-server/tools/ffmpeg/ffmpeg", "./lib/systemd/system/orvane-server.service",
                             "./etc/orvane-server/orvane-server.conf", "./usr/share/doc/orvane-server/copyright",
                             "./usr/share/man/man1/orvane-server.1.gz",
                             "./usr/lib/orvane-server/web/viewer/viewer.js",
                             "./usr/lib/orvane-server/web/viewer/viewer.css",
                             "./usr/bin/orvane-server -> ../lib/orvane-server/orvane-server"})
        EXPECT_TRUE(contains(listing, file)) << file << '\n' << listing;

    EXPECT_EQ(dpkgDeb({"-f", server_.string(), "Package"}), "orvane-server\n");
    // The package's version is the project's with Debian revision 1 added: a project version 2.3.0
    // must give "2.3.0-1". Asked for a single field, dpkg-deb prints the bare value and a newline.
    EXPECT_EQ(dpkgDeb({"-f", server_.string(), "Version"}), std::string(ORVANE_PROJECT_VERSION) + "-1\n");
    EXPECT_TRUE(contains(dpkgDeb({"-f", server_.string(), "Depends"}), "adduser"));
    // dpkg keeps an administrator's changes to the files listed here when it upgrades. The
    // comparison is exact, so a second entry in the list fails too.
    EXPECT_EQ(dpkgDeb({"-I", server_.string(), "conffiles"}), "/etc/orvane-server/orvane-server.conf\n");
    // The optional newline in the pattern lets the adduser command go on in a second line of the
    // script.
    EXPECT_TRUE(std::regex_search(dpkgDeb({"-I", server_.string(), "postinst"}),
                                  std::regex("adduser --system[^\\n]*\\n?[^\\n]*orvane-server")));
    EXPECT_TRUE(contains(dpkgDeb({"-I", server_.string(), "postrm"}), "userdel orvane-server"));

    const std::string unit = readFile(extract(server_, "server") / "lib/systemd/system/orvane-server.service");
    EXPECT_EQ(keyValue(unit, "StateDirectory"), "orvane-server");
    EXPECT_EQ(keyValue(unit, "ProtectSystem"), "strict");
    EXPECT_EQ(keyValue(unit, "NoNewPrivileges"), "true");
    EXPECT_EQ(keyValue(unit, "PrivateTmp"), "true");
    // atoi gives 0 for a missing value or one that is not a number, so these fail as well as a
    // limit of 1024 or less.
    EXPECT_GT(std::atoi(keyValue(unit, "LimitNOFILE").c_str()), 1024);
    EXPECT_EQ(keyValue(unit, "User"), "orvane-server");
    // The service does not reload its configuration.
    EXPECT_EQ(keyValue(unit, "ExecReload"), "");
}

TEST_F(Package, LintianFindsNoErrors)
{
    if (!onPath("lintian"))
        GTEST_SKIP() << "lintian is not installed";
    for (const fs::path& package : {server_, desktop_}) {
        SCOPED_TRACE(package.filename().string());
        // A display limit of 0 makes lintian print each occurrence of a tag instead of cutting the
        // list short.
        const ProgramRun run = runProgram({"lintian", "--tag-display-limit", "0", package.string()});
        std::cout << run.out << run.err;
        // Errors are read from the output, where lintian starts their lines with "E: ". Only the
        // start of a line counts, so the same letters inside a message do not.
        EXPECT_FALSE(std::regex_search(run.out, std::regex("(^|\\n)E: "))) << run.out;
        EXPECT_TRUE(run.code == 0 || run.code == 2) << run.err; // 2: warnings only
    }
}

TEST_F(Package, SystemdAcceptsTheUnit)
{
    if (!onPath("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    const fs::path root = extract(server_, "server");
    const fs::path units = folder_->path() / "units";
    fs::create_directories(units);
    // A unit that cannot fail shows whether the tool works in this container at all.
    std::ofstream(units / "orvane-probe.service") << "[Service]\nType=oneshot\nExecStart=/bin/true\n";
    const ProgramRun probe = runProgram({"systemd-analyze", "verify", "--man=no", (units / "orvane-probe.service").string()});
    // Without the probe, a tool that cannot work here would look like a fault of the shipped unit.
    if (probe.code != 0)
        GTEST_SKIP() << "systemd-analyze verify cannot run in this container: " << probe.err;

    // The unit as shipped, but for its program, which is in the extracted files here. The man page
    // it names is in the package too, not installed: not looked up.
    std::string unit = readFile(root / "lib/systemd/system/orvane-server.service");
    const std::string program = "/usr/bin/orvane-server";
    // Has to stop the test: replace throws when given npos as its position.
    ASSERT_NE(unit.find(program), std::string::npos);
    // Replaces the first occurrence only. The path put in is that of the link in the extracted
    // tree, which is relative and so leads to the program beside it.
    unit.replace(unit.find(program), program.size(), (root / "usr/bin/orvane-server").string());
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before systemd-analyze reads it.
    std::ofstream(units / "orvane-server.service") << unit;
    const ProgramRun run = runProgram({"systemd-analyze", "verify", "--man=no", (units / "orvane-server.service").string()});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // verify can complain about a line of the unit and still end with 0, so its messages are
    // searched for the unit's name too.
    EXPECT_FALSE(contains(run.err, "orvane-server.service:")) << run.err;
}

// The unit's command, from the extracted files with the shipped configuration (its paths moved
// into the test's folder), serves and ends on SIGTERM.
TEST_F(Package, TheExtractedServerServesWithTheShippedConfiguration)
{
    const fs::path root = extract(server_, "server");
    const fs::path program = root / "usr/bin/orvane-server";
    const ProgramRun version = runProgram({program.string(), "--version"});
    EXPECT_EQ(version.out, std::string("orvane-server ") + ORVANE_PROJECT_VERSION + "\n") << version.err;

    std::string config = readFile(root / "etc/orvane-server/orvane-server.conf");
    const fs::path data = folder_->path() / "service-data";
    // Each search text takes in the newlines on both sides, so only a whole line matches, not a
    // commented-out or longer one. The replacement puts both newlines back, so the second setting
    // is still found if it stands right after the first. Port 0 lets the system choose a free
    // port.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\ndata = /var/lib/orvane-server\n", "\ndata = " + data.string() + "\n"},
                                   {"\nlisten = 127.0.0.1:8470\n", "\nlisten = 127.0.0.1:0\n"}}) {
        const std::size_t at = config.find(from);
        // If the shipped defaults change, the test stops here rather than run the server on the
        // machine's real data folder or port.
        ASSERT_NE(at, std::string::npos) << from;
        config.replace(at, from.size(), to);
    }
    const fs::path configFile = folder_->path() / "orvane-server.conf";
    std::ofstream(configFile) << config;
    // The unit's StateDirectory=: systemd makes the folder, empty, before the service starts.
    fs::create_directories(data);

    // ExecStart, with the installed paths replaced by the extracted ones.
    const std::string unit = readFile(root / "lib/systemd/system/orvane-server.service");
    // Splits at white space only and knows nothing of systemd's quoting, so the unit's command
    // must have no quoted arguments.
    std::stringstream words(keyValue(unit, "ExecStart"));
    std::vector<std::string> command;
    for (std::string word; words >> word;)
        command.push_back(word == "/usr/bin/orvane-server" ? program.string()
                          : word == "/etc/orvane-server/orvane-server.conf" ? configFile.string()
                                                                            : word);
    // The lines below use fixed positions: 0 is the program, 1 the subcommand and 3 the
    // configuration file. A change in the shape of ExecStart has to stop the test before they are
    // read.
    ASSERT_EQ(command.size(), 4u) << keyValue(unit, "ExecStart");
    ASSERT_EQ(command[0], program.string());
    ASSERT_EQ(command[3], configFile.string());

    // check-config also finds the worker beside the program the link leads to.
    std::vector<std::string> check = command;
    // Only the subcommand changes, so the check reads the same configuration file that the service
    // is then started with.
    check[1] = "check-config";
    const ProgramRun checked = runProgram(check);
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_EQ(checked.out, "OK: serve would listen at 127.0.0.1:0 on " + data.string() + "\n");

    BackgroundProgram service(command);
    // rfind with position 0 looks at the start of the text only, so this asks whether the line
    // begins with the address. The line carries the port really chosen, which the client needs, as
    // the configuration says 0.
    ASSERT_EQ(service.firstLine().rfind("http://127.0.0.1:", 0), 0u) << service.errorOutput();
    TestHttpClient client(service.firstLine());
    EXPECT_EQ(client.get("/healthz").status, 200);
    EXPECT_EQ(service.terminate(), 0) << service.errorOutput();
    // The database lies in the moved folder, which shows that the server took the data setting
    // from the edited file.
    EXPECT_TRUE(fs::exists(data / "orvane.db"));
}

// dpkg installs and purges the server package as an administrator does, in a copy of this machine's
// file system (an overlay in a mount namespace of its own, so that nothing is installed here):
// nothing is said but dpkg's own lines, the service's user and its data folder are made, and the
// purge takes the user and leaves the stored work.
TEST_F(Package, InstallAndPurgeAreCleanAndLeaveTheStoredWork)
{
    if (::geteuid() != 0 || !onPath("unshare") || !onPath("dpkg"))
        GTEST_SKIP() << "installs in a sandbox of its own, which needs root, unshare and dpkg";
    const fs::path sandbox = folder_->path() / "install";
    fs::create_directories(sandbox);
    // Run by sh -c, so the sandbox folder is $0 and the package $1. The overlay's upper layer is a
    // tmpfs, which takes what dpkg writes to the root file system and goes away with the
    // namespace. The binds bring in proc, dev and sys, which an overlay of / does not carry along.
    // Because of set -e, the 78 from the inner shell ends the whole script with that status, while
    // 77 stands for a failed overlay mount. The "==" lines split the output for the checks below.
    const std::string script = R"sh(
set -e
box="$0"; package="$1"
mount -t tmpfs tmpfs "$box"
mkdir "$box/upper" "$box/work" "$box/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$box/upper,workdir=$box/work" "$box/root" || exit 77
for dir in proc dev sys; do mount --rbind "/$dir" "$box/root/$dir"; done
mkdir -p "$box/root/tmp"
cp "$package" "$box/root/tmp/orvane-server.deb"
in_box() { chroot "$box/root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
in_box sh -c 'if getent passwd orvane-server >/dev/null || dpkg -s orvane-server >/dev/null 2>&1; then exit 78; fi'
echo "== install"
in_box dpkg -i /tmp/orvane-server.deb 2>&1
echo "== installed"
in_box getent passwd orvane-server | cut -d: -f6
in_box stat -c '%U %a' /var/lib/orvane-server
in_box sh -c 'echo kept > /var/lib/orvane-server/work'
echo "== purge"
in_box dpkg --purge orvane-server 2>&1
echo "== purged"
in_box sh -c 'getent passwd orvane-server || echo "no user"; getent group orvane-server || echo "no group"'
in_box cat /var/lib/orvane-server/work
)sh";
    const ProgramRun run =
        runProgram({"unshare", "-m", "sh", "-c", script, sandbox.string(), server_.string()}, std::chrono::seconds(600));
    // 77 and 78 are the script's own statuses for a machine that does not suit the test; any other
    // status but 0 is a failure.
    if (run.code == 77)
        GTEST_SKIP() << "this machine cannot make an overlay of its file system: " << run.out << run.err;
    if (run.code == 78)
        GTEST_SKIP() << "the server package or its user is installed on this machine already";
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::cout << run.out;
    // Cuts out the text between two heading lines. With "== install\nSetting up x\n==
    // installed\n", begin is 0 and end is 24; the heading has 10 characters and a newline, so 13
    // characters are taken from position 11, which is the line between. The newline in each search
    // keeps "== install" from matching "== installed".
    const auto section = [&](const std::string& from, const std::string& to) {
        const std::size_t begin = run.out.find(from + "\n");
        const std::size_t end = run.out.find(to + "\n");
        EXPECT_NE(begin, std::string::npos) << run.out;
        EXPECT_NE(end, std::string::npos) << run.out;
        // A missing heading has already failed the test; the empty string only keeps npos out of
        // the arithmetic.
        return begin == std::string::npos || end == std::string::npos
            ? std::string()
            : run.out.substr(begin + from.size() + 1, end - begin - from.size() - 1);
    };
    // dpkg's own lines (and systemd's link of the enabled unit) and nothing else: no warning of
    // adduser, deluser or the scripts.
    const std::regex dpkgLine(R"(^(\(Reading database .*|Selecting previously unselected package .*|Preparing to unpack .*|)"
                              R"(Unpacking .*|Setting up .*|Processing triggers for .*|Removing .*|Purging configuration files .*|)"
                              R"(Created symlink .*|Removed .*)$)");
    // The script sends dpkg's error output into its standard output, so warnings land in these two
    // sections, among the lines they belong to. The pattern must match a whole line, and an empty
    // line fails too.
    for (const std::string& part : {section("== install", "== installed"), section("== purge", "== purged")}) {
        std::stringstream lines(part);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_match(line, dpkgLine)) << "an unexpected line: " << line << "\n" << run.out;
    }
    // The home folder from the user's passwd entry, then the owner and mode of the data folder: no
    // one but the service's user has access.
    EXPECT_TRUE(contains(run.out, "== installed\n/var/lib/orvane-server\norvane-server 700\n")) << run.out;
    // "kept" is what the script wrote into the data folder between the install and the purge.
    EXPECT_TRUE(contains(run.out, "== purged\nno user\nno group\nkept\n")) << run.out;
    // dpkg's messages went to standard output, so anything here comes from the script's other
    // commands.
    EXPECT_EQ(run.err, "");
}

TEST_F(Package, TheDesktopPackageDeclaresTheProgramAndItsProjectTypes)
{
    const std::string listing = dpkgDeb({"-c", desktop_.string()});
    for (const char* file : {"./usr/lib/orvane/orvane", "./usr/lib/orvane/tools/ffmpeg/ffmpeg",
                             "./usr/bin/orvane -> ../lib/orvane/orvane", "./usr/share/applications/orvane.desktop",
                             "./usr/share/icons/hicolor/scalable/apps/orvane.svg", "./usr/share/mime/packages/orvane.xml",
                             "./usr/share/doc/orvane/copyright"})
        EXPECT_TRUE(contains(listing, file)) << file << '\n' << listing;
    EXPECT_EQ(dpkgDeb({"-f", desktop_.string(), "Package"}), "orvane\n");

    const fs::path root = extract(desktop_, "desktop");
    const fs::path entry = root / "usr/share/applications/orvane.desktop";
    const std::string desktop = readFile(entry);
    // %f stands for a single file, the one the desktop opens the program with.
    EXPECT_EQ(keyValue(desktop, "Exec"), "orvane %f");
    EXPECT_EQ(keyValue(desktop, "Icon"), "orvane");
    EXPECT_FALSE(keyValue(desktop, "Categories").empty());
    if (onPath("desktop-file-validate")) {
        const ProgramRun run = runProgram({"desktop-file-validate", entry.string()});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "") << run.out;
    } else {
        std::cout << "desktop-file-validate is not installed (desktop-file-utils): the entry is not validated\n";
    }

    // The program from the package starts and passes its self-check, on an X server of its own
    // and with a home of its own.
    if (onPath("xvfb-run")) {
        // Keeps the program from reading or changing the settings of whoever runs the tests.
        const fs::path home = folder_->path() / "desktop-home";
        fs::create_directories(home);
        // env sets the variables for this one run. xvfb-run -a looks for a free display number, -s
        // takes the X server's options as one argument, and xcb makes Qt use that X server.
        const ProgramRun run = runProgram({"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                           "XDG_DATA_HOME=" + (home / "data").string(),
                                           "XDG_CACHE_HOME=" + (home / "cache").string(), "QT_QPA_PLATFORM=xcb",
                                           "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                           (root / "usr/bin/orvane").string(), "--smoke-test"});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        // Both outputs are searched, so it does not matter which one the program reports to.
        EXPECT_TRUE(contains(run.out + run.err, "self-check of the user interface and timeline: PASS")) << run.out << run.err;
    } else {
        std::cout << "xvfb-run is not installed: the packaged program is not started\n";
    }

    // The entry claims exactly the types the MIME file declares.
    const std::string mime = readFile(root / "usr/share/mime/packages/orvane.xml");
    // Sets, so that neither the order nor a repeated type matters in the comparison.
    std::set<std::string> declared;
    const std::regex type("<mime-type type=\"([^\"]+)\"");
    // A default-made iterator marks the end. The iterator refers to both mime and type, so they
    // must outlive the loop.
    for (auto it = std::sregex_iterator(mime.begin(), mime.end(), type); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    std::set<std::string> claimed;
    // The list is separated by semicolons and usually ends with one: "a;b;" gives a and b. Empty
    // items, as in "a;;b", are left out.
    std::stringstream types(keyValue(desktop, "MimeType"));
    for (std::string item; std::getline(types, item, ';');)
        if (!item.empty())
            claimed.insert(item);
    EXPECT_EQ(claimed, declared);

    // Every project file the open command offers, but plain .json, which is not the program's own.
    if (!onPath("update-mime-database"))
        GTEST_SKIP() << "update-mime-database is not installed (shared-mime-info): the types are not compiled";
    // A database of the test's own, since the tool compiles the folder it is given from the
    // packages folder inside it. The machine's own types stay untouched.
    const fs::path database = folder_->path() / "mime";
    fs::create_directories(database / "packages");
    fs::copy_file(root / "usr/share/mime/packages/orvane.xml", database / "packages/orvane.xml",
                  fs::copy_options::overwrite_existing);
    const ProgramRun compiled = runProgram({"update-mime-database", database.string()});
    ASSERT_EQ(compiled.code, 0) << compiled.err;
    // It reports a file it cannot read, and goes on.
    EXPECT_FALSE(contains(compiled.out + compiled.err, "orvane.xml")) << compiled.out << compiled.err;
    // Lines of globs2 have the form weight:type:pattern, so the texts below match with any weight.
    // The type in front matters: "*.vd" alone would also be found in the line for "*.vdx".
    const std::string globs = readFile(database / "globs2");
    for (const char* glob : {"application/x-orvane-project:*.vdx", "application/x-orvane-legacy-project:*.vd",
                             "application/x-orvane-json-project:*.orvane", "application/x-orvane-json-project:*.zki"})
        EXPECT_TRUE(contains(globs, glob)) << glob << '\n' << globs;
    // The magic file holds the rules that know a type by its content. It is binary, and the search
    // goes on past zero bytes, as both texts are std::string.
    EXPECT_TRUE(contains(readFile(database / "magic"), "OVFVDX"));
}

} // namespace
} // namespace orvane::server::test
