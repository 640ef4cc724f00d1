/*
 * Exercises DerivationRunner from queued row to stored result, mostly with small shell scripts in
 * place of the worker program. A test writes a script, queues bytes through Harness or straight
 * into a store, starts the runner and polls the database until the job leaves "queued" and
 * "processing". It then compares the state, the derived_files rows, the kept bytes and the log
 * with what the script did. Scripts report back through pid files and marker files, so process
 * deaths and claims can be watched from outside. Tests of killed services run ServerProcess
 * instead, because a SIGKILL has to hit a separate process.
 */
#include "AssetFixture.h"

#include "contract/assets/Derivations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names a limit of one second, so a test that expects this text has to set timeLimit to 1s.
const std::string kTimedOut = "处理超过 1 秒时限，未能生成预览。";
// The general reason recorded when the worker crashes, exits non-zero or prints a manifest that is
// refused. What the worker wrote to stderr shows up in the log, not here.
const std::string kWorkerFailed = "处理程序异常退出，未能生成预览。";

// Waits, generously, for a condition that must come true.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 120s)
{
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once and a result that
    // comes true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A file that cannot be opened reads as an empty string. Callers depend on this when they wait for
// a pid file to appear or check that a worker never ran.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when no live process has this id (an unreaped zombie counts as gone).
bool processGone(const std::string& pidText)
{
    const std::string stat = readText("/proc/" + pidText + "/stat");
    // The command name stands in parentheses and may contain ")" itself, so the last one is
    // searched for. In "123 (sleep) Z 1" the state letter sits two characters after it. The npos
    // test has to come before the compare, which would otherwise use a meaningless offset.
    const std::size_t close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// A stand-in for the worker: a shell script that sees the same arguments. `body` runs after the
// arguments are read into $out, $opts, $name, $kind and $input.
fs::path fakeWorker(const fs::path& folder, const std::string& name, const std::string& body)
{
    const fs::path path = folder / name;
    // The first argument is dropped and the rest are read as option and value pairs; options not
    // listed in the case are skipped. The stream is a temporary, so the script is flushed and
    // closed when this statement ends, before anything can run it.
    std::ofstream(path) << "#!/bin/sh\nshift\nwhile [ $# -gt 1 ]; do case \"$1\" in --output) out=\"$2\";; "
                           "--options) opts=\"$2\";; --name) name=\"$2\";; --kind) kind=\"$2\";; --input) "
                           "input=\"$2\";; esac; shift 2; done\n"
                        << body << "\n";
    // The script is started as a program through its "#!" line, so it needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The size and digest in the metadata are deliberately false: a test checks that the runner
// replaces them with values taken from the files it kept, while lamp_count passes through
// unchanged.
const std::string kReadyManifest =
    R"({"status":"ready","detail":"","files":[{"role":"thumbnail","file":"thumbnail.png","content_type":"image/png"},)"
    R"({"role":"package","file":"package.zip","content_type":"application/zip"}],)"
    R"("metadata":{"package_byte_size":1,"package_sha256":"not what it made","lamp_count":3}})";

// Ties a server, its store and one runner together for a test. The runner is built but not
// started, so a test can queue work or alter rows first and call start() when the scene is set.
struct Harness {
    // On a store of the test's own when given (another instance on a database), else a fresh one.
    explicit Harness(const fs::path& worker, DerivationSettings settings = {}, std::unique_ptr<Store> store = {})
        : owned(store ? std::make_unique<TestServer>(std::move(store)) : std::make_unique<TestServer>()), server(*owned)
    {
        // The script and the poll interval replace whatever the caller's settings held; other
        // fields, such as timeLimit, lease or memoryBytes, are passed on as given.
        settings.worker = worker;
        // Short, so that tests finish quickly. The test that counts looks for work assumes this
        // same 50 ms.
        settings.poll = 50ms;
        // The runner may call this from its own threads while a test reads the text, hence the
        // lock here and in logText().
        settings.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log += line + "\n";
        };
        // Built in the constructor's body, after all members exist, because the log callback
        // reaches log and logMutex through this.
        runner = std::make_unique<DerivationRunner>(server.services(), std::move(settings));
    }
    // Stops the runner before any member goes. log and logMutex are declared after runner and so
    // are destroyed before it, yet the callback still uses them.
    ~Harness() { runner->stop(); }

    // A stored file and work queued for it; the subject's id.
    std::string queue(const std::string& bytes, const std::string& name, const std::string& kind,
                      json::object options = {}, const std::string& subjectKind = "version")
    {
        // The bytes are stored before the row that names their digest, so a runner already polling
        // cannot pick up a job without its input.
        const std::string digest = server.store().keepBytes(bytes);
        // Ids run "subject-1", "subject-2" and so on for each Harness. Two harnesses on one
        // database would both start at "subject-1", so only one of them should queue.
        const std::string subject = "subject-" + std::to_string(++subjects);
        Store::Lease lease = server.store().connection();
        queueDerivation(*lease, DerivationRequest{subjectKind, subject, digest, name, kind, std::move(options)});
        return subject;
    }
    // Empty when the subject has no job. The connection is held only for this one read, so polling
    // through here does not keep one from the runner.
    std::optional<DerivationState> state(const std::string& subject, const std::string& subjectKind = "version")
    {
        Store::Lease lease = server.store().connection();
        return derivationState(*lease, subjectKind, subject);
    }
    // Waits until the work is done one way or the other; its final state.
    DerivationState finished(const std::string& subject, const std::string& subjectKind = "version")
    {
        // A missing row counts as unfinished. If the wait runs out, the test is marked failed but
        // goes on with the last state seen, or a default one if there was none.
        std::optional<DerivationState> now;
        EXPECT_TRUE(waitUntil([&] {
            now = state(subject, subjectKind);
            return now && now->status != "queued" && now->status != "processing";
        })) << "the work never finished";
        return now.value_or(DerivationState{});
    }
    // Sorting by role gives tests fixed positions: "package" comes before "thumbnail". The
    // subject's kind is not part of the filter.
    std::vector<SqlRow> files(const std::string& subject)
    {
        Store::Lease lease = server.store().connection();
        return lease->query("SELECT role, sha256, byte_size, content_type FROM derived_files WHERE subject_id = ? "
                            "ORDER BY role",
                            {subject});
    }
    std::string logText()
    {
        // Returns a copy made under the lock, so the caller can search it while the runner keeps
        // logging.
        std::lock_guard lock(logMutex);
        return log;
    }

    TempFolder folder;
    std::unique_ptr<TestServer> owned;
    TestServer& server;
    // Declared after the server, so it is destroyed first and does not outlive the services it was
    // given.
    std::unique_ptr<DerivationRunner> runner;
    std::mutex logMutex;
    std::string log;
    int subjects = 0;
};

TEST(DerivationRunner, KeepsWhatTheWorkerMadeAndWritesItsRowsAndState)
{
    TempFolder scripts;
    // Besides its two files, the script records the kind, name and options it was given, separated
    // by "|", in a file outside its output folder, where the runner's cleanup does not reach.
    const fs::path worker = fakeWorker(scripts.path(), "worker.sh",
                                       "printf thumb > \"$out/thumbnail.png\"\nprintf zipbytes > \"$out/package.zip\"\n"
                                       "printf '%s|%s|%s' \"$kind\" \"$name\" \"$opts\" > \""
                                           + (scripts.path() / "seen").string() + "\"\necho '" + kReadyManifest + "'");
    Harness harness(worker);
    harness.runner->start();
    // The client's metadata reaches the worker only as far as the kind reads it.
    const std::string subject = harness.queue(
        "controller bytes", "C:\\shows\\Show 1.BIN", "controller",
        {{"controller_model", "NX-W1"}, {"fps", 30}, {"frames_url", "/elsewhere/"}, {"version_id", "x"}});
    const DerivationState state = harness.finished(subject);
    EXPECT_EQ(state.status, "ready") << harness.logText();
    const std::string seen = readText(scripts.path() / "seen");
    // The last "|" splits the plain fields from the options. The client's name "C:\shows\Show
    // 1.BIN" arrives as "upload.bin": folder and stem are gone, and the extension is kept in lower
    // case.
    EXPECT_EQ(seen.substr(0, seen.rfind('|') + 1), "controller|upload.bin|");
    // Of the four options queued, only controller_model survives for this kind. "seconds" was not
    // in the request; the runner adds it. Comparing parsed values keeps key order and spacing out
    // of the test.
    EXPECT_EQ(json::parse(seen.substr(seen.rfind('|') + 1)),
              (json::object{{"seconds", 300.0}, {"controller_model", "NX-W1"}}));

    const std::vector<SqlRow> files = harness.files(subject);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].text(0), "package");
    EXPECT_EQ(files[0].text(1), sha256Hex("zipbytes"));
    // "zipbytes" is 8 bytes long, while the manifest claimed 1.
    EXPECT_EQ(files[0].integer(2), 8);
    EXPECT_EQ(files[0].text(3), "application/zip");
    EXPECT_EQ(files[1].text(0), "thumbnail");
    EXPECT_EQ(files[1].text(1), sha256Hex("thumb"));
    EXPECT_EQ(files[1].text(3), "image/png");
    // Kept files are looked up by digest, so this shows that the bytes themselves were stored and
    // not just a row about them.
    EXPECT_EQ(readText(*harness.server.store().files().find(sha256Hex("thumb"))), "thumb");
    // The package's size and digest are those of the file kept, whatever the worker said.
    EXPECT_EQ(state.metadata.at("package_byte_size").as_int64(), 8);
    EXPECT_EQ(state.metadata.at("package_sha256").as_string(), sha256Hex("zipbytes"));
    EXPECT_EQ(state.metadata.at("lamp_count").as_int64(), 3);
    Store::Lease lease = harness.server.store().connection();
    const std::optional<DerivedFile> package = derivedFile(*lease, "version", subject, "package");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->size, 8);
    // Nothing of the work's private folder is left.
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(harness.server.dataFolder() / "data" / "derive"); }));
}

// An idle runner looks for work at every poll for as long as the service runs: its looks must not
// leave the store keeping more with each one.
TEST(DerivationRunner, LookingForWorkAgainAndAgainLeavesTheStoreKeepingNoMore)
{
    TempFolder scripts;
    DerivationSettings settings;
    settings.workers = 1; // one connection at a time, so the pool holds one for it
    Harness harness(fakeWorker(scripts.path(), "worker.sh", "echo '" + kReadyManifest + "'"), settings);
    Store& store = harness.server.store();
    // Lets the runner poll for about the given number of intervals and then stops it, so the
    // statement count is read while it is idle. It is called twice, which also needs start() to
    // work again after stop().
    const auto looks = [&harness](int count) {
        harness.runner->start();
        std::this_thread::sleep_for(count * 50ms);
        harness.runner->stop();
    };
    // Warms up: these first looks prepare the statements that later ones should reuse. The 40
    // looks that follow would make any growth per look plain.
    looks(5);
    const std::size_t kept = store.preparedStatements();
    // Without this, a runner that never looked for work would pass by comparing zero with zero.
    ASSERT_GT(kept, 0u);
    looks(40);
    EXPECT_EQ(store.preparedStatements(), kept);
}

TEST(DerivationRunner, AProjectOfAVersionLearnsWhereItsFramePagesAreServed)
{
    TempFolder scripts;
    // The script only records its options. Its manifest lists no files, which is still a valid
    // "ready".
    const fs::path worker = fakeWorker(scripts.path(), "worker.sh",
                                       "printf '%s' \"$opts\" > \"" + (scripts.path() / "seen").string()
                                           + "\"\necho '{\"status\":\"ready\",\"files\":[],\"metadata\":{}}'");
    Harness harness(worker);
    // A project uploaded to a board, as the program sends it.
    harness.server.addUser(TestUser("alice", "password alice"));
    const std::string board = newUuid();
    harness.server.store().connection()->exec(
        "INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, 'Projects', 1, 1, 0)", {board});
    TestHttpClient client(harness.server.baseAddress());
    const HttpAnswer uploaded = uploadWork(client, signIn(client, "alice", "password alice"), "show.vdx", "vdx",
                                           UploadFields().board(board).meta(R"({"fps": 24})"));
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const std::string asset(uploaded.object().at("id").as_string());
    const std::string version(uploaded.object().at("current_version").at("id").as_string());
    // Started after the upload, so the job was queued by the server's own upload path and simply
    // waited for a runner.
    harness.runner->start();
    EXPECT_EQ(harness.finished(version).status, "ready");
    const json::value seen = json::parse(readText(scripts.path() / "seen"));
    // frames_url is built from the asset's id and version_id from the version's, so swapping the
    // two would be caught. fps does get through here, unlike for a controller file.
    EXPECT_EQ(seen, (json::object{{"seconds", 300.0},
                                  {"fps", 24},
                                  {"version_id", version},
                                  {"frames_url", "/api/v1/assets/" + asset + "/frames/"}}));
}

TEST(DerivationRunner, AProjectsPreviewIsKeptInBothItsFormsThePagesAndItsOwn)
{
    // The preview and its frame pages as the program reads them, and the public page's packed form.
    const struct {
        const char* role;
        const char* file;
        const char* type;
    } made[] = {{"preview", "preview.json", "application/json"},
                {"frames/0/0", "frames-0-0.json", "application/json"},
                {"frames/127/100000", "frames-127-100000.json", "application/json"},
                {"packed/layout", "packed-layout.bin", "application/octet-stream"},
                {"packed/frames/0/0", "packed-0-0.bin", "application/octet-stream"},
                {"packed/frames/127/100000", "packed-127-100000.bin", "application/octet-stream"}};
    // The script and the manifest are built from the same table, so a role added there is written,
    // listed and checked without further changes.
    std::string script;
    json::array listed;
    for (const auto& file : made) {
        // Each file's content is its own role, so the digest check below also catches two files
        // being swapped. Roles contain slashes, while the file names are flat. The role serves as
        // printf's format string, so it must not contain "%".
        script += "printf '" + std::string(file.role) + "' > \"$out/" + file.file + "\"\n";
        listed.push_back(json::object{{"role", file.role}, {"file", file.file}, {"content_type", file.type}});
    }
    TempFolder scripts;
    // This manifest has neither "detail" nor "metadata", and the work must still become ready.
    Harness harness(fakeWorker(scripts.path(), "worker.sh",
                               script + "echo '" + json::serialize(json::object{{"status", "ready"}, {"files", listed}}) + "'"));
    harness.runner->start();
    const std::string subject = harness.queue("input", "show.vdx", "project");
    ASSERT_EQ(harness.finished(subject).status, "ready") << harness.logText();
    Store::Lease lease = harness.server.store().connection();
    for (const auto& file : made) {
        const std::optional<DerivedFile> kept = derivedFile(*lease, "version", subject, file.role);
        ASSERT_TRUE(kept) << file.role;
        EXPECT_EQ(kept->sha256, sha256Hex(file.role));
        EXPECT_EQ(kept->contentType, file.type);
    }
}

// Runs one bad or unsuccessful worker after another, each against a fresh server. In the refused
// cases just one thing is wrong where possible: for an unknown role or type, for example, the
// named file does exist, so its absence cannot be the cause.
TEST(DerivationRunner, AManifestThatDoesNotHoldKeepsNothingAndFailsTheWork)
{
    struct Case {
        const char* what;
        std::string script;
        std::string status;
        std::string detail;
    };
    // A template with three "%s" marks, filled from left to right by the function below.
    const std::string file = R"({"status":"ready","files":[{"role":"%s","file":"%s","content_type":"%s"}]})";
    const auto ready = [&](const std::string& role, const std::string& name, const std::string& type) {
        // Each pass replaces the first mark still left, so the order role, name, type must match
        // the template. A value that itself contained "%s" would be filled by the next one.
        std::string text = file;
        for (const std::string& value : {role, name, type})
            text.replace(text.find("%s"), 2, value);
        return "echo '" + text + "'";
    };
    // Longer than the 600 characters a recorded reason may have, so the expected detail is the
    // first 600 of these 3000.
    const std::string longDetail(3000, 'x');
    const Case cases[] = {
        {"a file outside its folder", "printf x > \"$out/../escape\"\n" + ready("thumbnail", "../escape", "image/png"),
         "failed", kWorkerFailed},
        {"a link to another file", "ln -s /etc/hostname \"$out/t.png\"\n" + ready("thumbnail", "t.png", "image/png"),
         "failed", kWorkerFailed},
        {"a file it did not write", ready("thumbnail", "t.png", "image/png"), "failed", kWorkerFailed},
        {"a role nobody serves", "printf x > \"$out/t\"\n" + ready("script", "t", "image/png"), "failed", kWorkerFailed},
        {"a packed file nobody serves", "printf x > \"$out/t\"\n" + ready("packed/preview", "t", "application/octet-stream"),
         "failed", kWorkerFailed},
        {"a type nobody serves", "printf x > \"$out/t\"\n" + ready("thumbnail", "t", "text/html"), "failed",
         kWorkerFailed},
        {"no JSON", "echo 'all done'", "failed", kWorkerFailed},
        {"a status nobody reads", R"(echo '{"status":"great"}')", "failed", kWorkerFailed},
        {"exit code 3 after a manifest", R"(echo '{"status":"ready"}'; exit 3)", "failed", kWorkerFailed},
        {"the worker's own reason", R"(echo '{"status":"failed","detail":"工程文件无法读取：索引损坏。"}')", "failed",
         "工程文件无法读取：索引损坏。"},
        {"a reason too long", R"(echo '{"status":"failed","detail":")" + longDetail + R"("}')", "failed",
         std::string(600, 'x')},
        {"a kind it does not derive", R"(echo '{"status":"unsupported","detail":"可下载原件。"}')", "unsupported",
         "可下载原件。"},
    };
    TempFolder scripts;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The numbered name gives each case its own script. The Harness ends with each pass, which
        // stops its runner before the next begins.
        Harness harness(fakeWorker(scripts.path(), "worker" + std::to_string(++n) + ".sh", c.script));
        harness.runner->start();
        const std::string subject = harness.queue("input", "photo.png", "image");
        const DerivationState state = harness.finished(subject);
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(state.detail, c.detail);
        // Holds for "unsupported" as well as "failed": no outcome in this table leaves a derived
        // file behind.
        EXPECT_TRUE(harness.files(subject).empty());
        // The first case writes beside its output folder; after the work, nothing of that name may
        // lie in the folder that holds the jobs.
        EXPECT_FALSE(fs::exists(harness.server.dataFolder() / "data" / "derive" / "escape"));
    }
}

TEST(DerivationRunner, AWorkerThatCrashesOrHangsFailsWithinItsBoundAndTheServiceStaysUp)
{
    TempFolder scripts;
    // Shared by both hanging cases, which append to it, so the end of the test can check every
    // recorded process.
    const fs::path pidFile = scripts.path() / "pids";
    struct Case {
        const char* what;
        std::string script;
        std::string detail;
        std::vector<std::string> logged;
    };
    // The crashing script sends itself SIGSEGV, logged as signal 11. In the first hang, exec keeps
    // the shell's pid, so the recorded number is that of the sleep. In the second, $! is the
    // background child and wait keeps the shell alive, so the whole group of processes must be
    // ended, not just the shell.
    const Case cases[] = {
        {"a crash", "echo 'what the worker said' >&2\nkill -SEGV $$", kWorkerFailed,
         {"signal 11", "what the worker said"}},
        {"a hang", "echo $$ >> \"" + pidFile.string() + "\"\nexec sleep 600", kTimedOut, {"timed out"}},
        // A process the worker started goes with it.
        {"a hang in a child", "sleep 600 &\necho $! >> \"" + pidFile.string() + "\"\nwait", kTimedOut,
         {"timed out"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DerivationSettings settings;
        // Must stay at one second, because kTimedOut spells that number out.
        settings.timeLimit = 1s;
        Harness harness(fakeWorker(scripts.path(), "worker" + std::to_string(++n) + ".sh", c.script), settings);
        harness.runner->start();
        const std::string subject = harness.queue("input", "clip.mp4", "video");
        const DerivationState state = harness.finished(subject);
        EXPECT_EQ(state.status, "failed");
        EXPECT_EQ(state.detail, c.detail) << "the worker's own words stay in the log";
        for (const std::string& logged : c.logged)
            EXPECT_NE(harness.logText().find(logged), std::string::npos) << harness.logText();
        // Asks after each case, so a service brought down by its worker is noticed at the case
        // that did it.
        TestHttpClient client(harness.server.baseAddress());
        EXPECT_EQ(client.get("/healthz").status, 200);
    }
    std::istringstream pids(readText(pidFile));
    std::string pid;
    int seen = 0;
    while (pids >> pid) {
        ++seen;
        EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << "process " << pid << " outlived its work";
    }
    // Both hanging scripts must have recorded a pid; otherwise the loop above could pass without
    // checking anything.
    EXPECT_EQ(seen, 2);
}

TEST(DerivationRunner, TheWorkerGetsItsLimitsAndNoDescriptorOfTheService)
{
    // A descriptor the service holds open without close-on-exec.
    const int leak = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which the worker has open in any case, so finding
    // one of those would prove nothing.
    ASSERT_GE(leak, 3);
    TempFolder scripts;
    // The script reports what it sees of itself through "detail". It says "failed" because that
    // status carries its reason unchanged into the job's state, where the test can read it.
    const fs::path worker = fakeWorker(
        scripts.path(), "worker.sh",
        "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\nleak=no\n[ -e /proc/$$/fd/" + std::to_string(leak)
            + " ] && leak=yes\necho \"{\\\"status\\\":\\\"failed\\\",\\\"detail\\\":\\\"as=$(ulimit -v) core=$(ulimit -c) "
              "leak=$leak cwd=$(pwd)\\\"}\"");
    DerivationSettings settings;
    // 768 shifted left by 20 is 805306368 bytes. The shell's "ulimit -v" counts in KiB, so the
    // worker should report 805306368 / 1024 = 786432.
    settings.memoryBytes = std::uint64_t{768} << 20;
    Harness harness(worker, settings);
    harness.runner->start();
    const std::string subject = harness.queue("input", "photo.png", "image");
    const DerivationState state = harness.finished(subject);
    ::close(leak);
    // The space at the end of the searched text keeps a longer number that starts with the same
    // digits from matching.
    EXPECT_NE(state.detail.find("as=786432 "), std::string::npos) << state.detail;
    EXPECT_NE(state.detail.find("core=0 "), std::string::npos) << state.detail;
    EXPECT_NE(state.detail.find("leak=no "), std::string::npos) << state.detail;
    // The worker's current folder is a job folder of its own under "derive"; only the "job-"
    // prefix is fixed.
    EXPECT_NE(state.detail.find("cwd=" + (harness.server.dataFolder() / "data" / "derive").string() + "/job-"),
              std::string::npos)
        << state.detail;
}

TEST(DerivationRunner, StoppingTheServiceQueuesRunningWorkAgainUncounted)
{
    TempFolder scripts;
    const fs::path pidFile = scripts.path() / "pid";
    Harness harness(fakeWorker(scripts.path(), "worker.sh", "echo $$ > \"" + pidFile.string() + "\"\nexec sleep 600"));
    harness.runner->start();
    const std::string subject = harness.queue("input", "clip.mp4", "video");
    // The pid file proves that the worker is running, so stop() interrupts real work and not a job
    // still waiting in the queue.
    ASSERT_TRUE(waitUntil([&] { return !readText(pidFile).empty(); }));
    harness.runner->stop();
    // Cut at the newline that echo adds, since processGone builds a /proc path from the text.
    const std::string pid = readText(pidFile).substr(0, readText(pidFile).find('\n'));
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
    EXPECT_EQ(harness.state(subject)->status, "queued");
    Store::Lease lease = harness.server.store().connection();
    // Zero means the interrupted run was taken off the count again, so repeated orderly stops do
    // not use up a job's three tries.
    EXPECT_EQ(lease->queryOne("SELECT attempts FROM derivation_jobs WHERE subject_id = ?", {subject})->integer(0), 0);
}

TEST(DerivationRunner, WorkLeftRunningIsQueuedAgainAtStartUntilItWasCutShortThreeTimes)
{
    TempFolder scripts;
    Harness harness(fakeWorker(scripts.path(), "worker.sh", R"(echo '{"status":"ready"}')"));
    const std::string once = harness.queue("a", "a.png", "image");
    const std::string thrice = harness.queue("b", "b.png", "image");
    {
        // The rows are made to look as a service that died would leave them. The runner has not
        // started yet, so nothing else changes them meanwhile.
        Store::Lease lease = harness.server.store().connection();
        lease->exec("UPDATE derivation_jobs SET status = 'processing', attempts = 1 WHERE subject_id = ?", {once});
        lease->exec("UPDATE derivation_jobs SET status = 'processing', attempts = 3 WHERE subject_id = ?", {thrice});
    }
    harness.runner->start();
    EXPECT_EQ(harness.finished(once).status, "ready");
    const DerivationState failed = harness.finished(thrice);
    // With three runs already counted, the job is failed rather than run again, although this
    // worker would have succeeded; the job with one counted run gets its second.
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.detail, "多次处理均未完成，已停止重试。");
}

// The service prints its address, then starts its derived-file work: a database that stops at
// that moment (restarted, say) delays the work and ends nothing; once it answers again, work left
// running by the last stop and work queued meanwhile are done.
TEST(DerivationRunner, ADatabaseAwayAsTheWorkStartsDelaysItAndEndsNothing)
{
    if (!postgresRun())
        GTEST_SKIP() << "needs a database that can be stopped: runs in the PostgreSQL pass of this suite";
    PostgresCluster cluster; // of its own: this test stops it
    TempFolder folder;
    TempFolder scripts;
    Harness harness(fakeWorker(scripts.path(), "worker.sh", R"(echo '{"status":"ready"}')"), {},
                    Store::openPostgres(cluster.address(), folder.path() / "data", folder.path() / "files"));
    const std::string cut = harness.queue("a", "a.png", "image");
    {
        Store::Lease lease = harness.server.store().connection();
        lease->exec("UPDATE derivation_jobs SET status = 'processing', attempts = 1 WHERE subject_id = ?", {cut});
    }
    // Paused before start(), so that the runner's very first use of the database fails.
    cluster.pause();
    EXPECT_NO_THROW(harness.runner->start());
    // Read with no waiting, so start() must have met the missing database and logged it by the
    // time it returns.
    EXPECT_NE(harness.logText().find("derived-file work waits for the database"), std::string::npos) << harness.logText();
    cluster.resume();
    EXPECT_EQ(harness.finished(cut).status, "ready") << harness.logText();
    // Work queued after the outage shows that the runner went back to normal polling and did not
    // merely recover the old job.
    EXPECT_EQ(harness.finished(harness.queue("b", "b.png", "image")).status, "ready") << harness.logText();
}

TEST(DerivationRunner, AJobLeftRunningByAKilledServerIsDoneAtItsNextStart)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    const fs::path pidFile = folder.path() / "pid";
    const fs::path hanging = fakeWorker(folder.path(), "hang.sh", "echo $$ > \"" + pidFile.string() + "\"\nexec sleep 600");
    const fs::path working = fakeWorker(folder.path(), "work.sh",
                                        "printf thumb > \"$out/t.png\"\necho "
                                        "'{\"status\":\"ready\",\"files\":[{\"role\":\"thumbnail\",\"file\":\"t.png\","
                                        "\"content_type\":\"image/png\"}]}'");
    // Opens a store of its own for each look, because the jobs are handled by a separate server
    // process that the test can only observe through the data.
    const auto status = [&] {
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        return lease->queryOne("SELECT status, attempts FROM derivation_jobs WHERE subject_id = 'v1'");
    };
    {
        const std::unique_ptr<Store> store = openTestStore(data);
        const std::string digest = store->keepBytes("picture");
        Store::Lease lease = store->connection();
        queueDerivation(*lease, DerivationRequest{"version", "v1", digest, "photo.png", "image", {}});
    }
    {
        // A claim of 1000 ms lets the dead server's claim lapse soon enough for the second server
        // to take the job within the test.
        ServerProcess server(data, {"--worker", hanging.string(), "--derivation-lease-ms", "1000"});
        ASSERT_TRUE(waitUntil([&] { return !readText(pidFile).empty(); })) << server.errorOutput();
        // SIGKILL cannot be handled, so the server gets no chance to end its worker or queue the
        // job again.
        server.signal(SIGKILL);
        server.waitForExit();
    }
    const std::string pid = readText(pidFile).substr(0, readText(pidFile).find('\n'));
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << "the worker outlived its killed service";
    // An orderly stop would have put the row back to "queued"; here it stays as the dead server
    // left it.
    EXPECT_EQ(status()->text(0), "processing");

    // On a shared database the next start waits for the dead claim to lapse.
    ServerProcess server(data, {"--worker", working.string(), "--derivation-lease-ms", "1000"});
    ASSERT_TRUE(waitUntil([&] { return status()->text(0) == "ready"; })) << server.errorOutput();
    // One run was cut short by the kill and one finished, unlike an orderly stop, whose run is
    // taken off the count.
    EXPECT_EQ(status()->integer(1), 2) << "the cut-short run counts";
    const std::unique_ptr<Store> store = openTestStore(data);
    Store::Lease lease = store->connection();
    EXPECT_EQ(derivedFile(*lease, "version", "v1", "thumbnail")->sha256, sha256Hex("thumb"));
}

// Several instances on one database: a claim holds while its instance renews it, so an instance
// that starts leaves work running elsewhere alone; once the claimant dies its claim lapses and
// another instance takes the work.
TEST(DerivationRunner, AnotherInstanceLeavesClaimedWorkAloneUntilTheClaimLapses)
{
    if (!postgresRun())
        GTEST_SKIP() << kNeedsSharedDatabase;
    TempFolder folder;
    const fs::path data = folder.path() / "a";
    const fs::path go = folder.path() / "go";
    const fs::path slowPid = folder.path() / "slow-pid";
    const fs::path hangPid = folder.path() / "hang-pid";
    const fs::path runsOfB = folder.path() / "runs-of-b";
    // The single quotes are part of the text, so it can follow "echo" in a script as one argument.
    const std::string manifest =
        "'{\"status\":\"ready\",\"files\":[{\"role\":\"thumbnail\",\"file\":\"t.png\",\"content_type\":\"image/png\"}]}'";
    // A's worker runs until told to finish; B's counts its runs.
    const fs::path slow = fakeWorker(folder.path(), "slow.sh",
                                     "echo $$ > \"" + slowPid.string() + "\"\nwhile [ ! -e \"" + go.string()
                                         + "\" ]; do sleep 0.05; done\nprintf a > \"$out/t.png\"\necho " + manifest);
    // Adds a line for each run, so an empty file means that B never started a worker.
    const fs::path counting = fakeWorker(folder.path(), "counting.sh",
                                         "echo \"$input\" >> \"" + runsOfB.string() + "\"\nprintf b > \"$out/t.png\"\necho "
                                             + manifest);
    const fs::path hanging = fakeWorker(folder.path(), "hang.sh", "echo $$ > \"" + hangPid.string() + "\"\nexec sleep 600");
    DerivationSettings quick;
    // Short enough that several claims would lapse during the two seconds below if A did not
    // renew: 2000 ms is more than three times 600 ms.
    quick.lease = 600ms;
    // Two runners with separate stores over one database. Rows are shared, so a's store can be
    // used to look at work done by either.
    Harness a(slow, quick, openTestStore(data));
    Harness b(counting, quick, openInstanceStore(data, folder.path() / "b"));
    const auto row = [&](const std::string& subject) {
        Store::Lease lease = a.server.store().connection();
        return *lease->queryOne("SELECT attempts, started_at, lease_until FROM derivation_jobs WHERE subject_id = ?", {subject});
    };
    // Empty when there is no thumbnail. A's script writes "a" and B's writes "b", so the digest
    // tells whose result was kept.
    const auto thumbnail = [&](const std::string& subject) {
        Store::Lease lease = a.server.store().connection();
        const std::optional<DerivedFile> file = derivedFile(*lease, "version", subject, "thumbnail");
        return file ? file->sha256 : std::string();
    };

    a.runner->start();
    const std::string first = a.queue("picture", "photo.png", "image");
    // B may start only once A's worker is running; otherwise B could claim the job first.
    ASSERT_TRUE(waitUntil([&] { return !readText(slowPid).empty(); })) << a.logText();
    b.runner->start();
    // Several claim lengths pass while B starts and polls; A renews its claim all the while.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(a.state(first)->status, "processing");
    EXPECT_EQ(readText(runsOfB), "") << b.logText();
    // Creating this file ends the loop in A's script, so A finishes only after B had ample time to
    // interfere.
    std::ofstream(go) << "go\n";
    EXPECT_EQ(a.finished(first).status, "ready") << a.logText();
    EXPECT_EQ(row(first).integer(0), 1) << "nobody cut A's run short";
    EXPECT_EQ(thumbnail(first), sha256Hex("a")) << "A's result landed";

    // An instance killed with its work running: B takes the work once the claim lapsed.
    a.runner->stop();
    b.runner->stop();
    const std::string second = a.queue("drawing", "drawing.png", "image");
    std::int64_t claimedUntil = 0;
    {
        ServerProcess killed(folder.path() / "c", {"--worker", hanging.string(), "--derivation-lease-ms", "1000"}, data);
        ASSERT_TRUE(waitUntil([&] { return !readText(hangPid).empty(); })) << killed.errorOutput();
        // B starts while the third instance is alive and has about 300 ms to poll a job it must
        // not take.
        b.runner->start();
        std::this_thread::sleep_for(300ms);
        // Read before the kill, so this is the earliest moment the claim could lapse; a renewal
        // just afterwards only moves it later. That makes it a sound lower bound for the start
        // time of B's run.
        claimedUntil = row(second).integer(2);
        killed.signal(SIGKILL);
        killed.waitForExit();
    }
    EXPECT_EQ(b.finished(second).status, "ready") << b.logText();
    EXPECT_EQ(row(second).integer(0), 2) << "the run cut short by the kill counts";
    EXPECT_GE(row(second).integer(1), claimedUntil) << "B took the work before the claim lapsed";
    EXPECT_EQ(thumbnail(second), sha256Hex("b"));
}

// An instance that could not renew its claim in time (it looked dead) finds the work taken over:
// it stops its worker rather than finish work whose result would be thrown away, and leaves the
// row to the instance that took it.
TEST(DerivationRunner, WorkTakenOverElsewhereStopsItsWorkerHere)
{
    TempFolder scripts;
    const fs::path pidFile = scripts.path() / "pid";
    DerivationSettings quick;
    quick.lease = 600ms;
    Harness harness(fakeWorker(scripts.path(), "worker.sh", "echo $$ > \"" + pidFile.string() + "\"\nexec sleep 600"), quick);
    harness.runner->start();
    const std::string subject = harness.queue("input", "clip.mp4", "video");
    ASSERT_TRUE(waitUntil([&] { return !readText(pidFile).empty(); }));
    const std::string pid = readText(pidFile).substr(0, readText(pidFile).find('\n'));
    {
        // Another instance's claim, as its runner writes one.
        Store::Lease lease = harness.server.store().connection();
        // Raises attempts from 1 to 2 and changes started_at, so the row no longer matches the
        // claim this runner made. The new claim runs for 600000 ms, ten minutes, far longer than
        // waitUntil's two, so it cannot lapse and be taken back during the test.
        lease->exec("UPDATE derivation_jobs SET started_at = started_at + 1, attempts = attempts + 1, lease_until = ? "
                    "WHERE subject_id = ?",
                    {nowMs() + 600'000, subject});
    }
    // Checked while the runner is still running, so the worker's end comes from the lost claim and
    // not from stop().
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << harness.logText();
    EXPECT_NE(harness.logText().find("taken over"), std::string::npos) << harness.logText();
    Store::Lease lease = harness.server.store().connection();
    const SqlRow row = *lease->queryOne("SELECT status, attempts FROM derivation_jobs WHERE subject_id = ?", {subject});
    // Still "processing" with 2 attempts: the runner that lost the work neither failed it nor
    // queued it again.
    EXPECT_EQ(row.text(0), "processing");
    EXPECT_EQ(row.integer(1), 2);
}

// An administrator may name the data folder (and the worker) relative to where they start the
// service; the worker runs in a folder of its own and must still find its input.
TEST(DerivationRunner, ADataFolderNamedRelativelyStillFeedsTheWorker)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    // Copies its input to its output and exits with 1 if the input path does not resolve from the
    // job's own folder, so a relative path passed through as it stands would fail the work.
    const fs::path working = fakeWorker(folder.path(), "work.sh",
                                        "cat \"$input\" > \"$out/t.png\" || exit 1\necho "
                                        "'{\"status\":\"ready\",\"files\":[{\"role\":\"thumbnail\",\"file\":\"t.png\","
                                        "\"content_type\":\"image/png\"}]}'");
    {
        const std::unique_ptr<Store> store = openTestStore(data);
        const std::string digest = store->keepBytes("picture");
        Store::Lease lease = store->connection();
        queueDerivation(*lease, DerivationRequest{"version", "v1", digest, "photo.png", "image", {}});
    }
    const auto status = [&] {
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        return lease->queryOne("SELECT status FROM derivation_jobs WHERE subject_id = 'v1'")->text(0);
    };
    // Started from the folder that holds both, as "serve --data data --worker ./work.sh".
    const fs::path here = fs::current_path();
    fs::current_path(folder.path());
    // Declared outside the try block so that the server outlives it, while construction happens
    // inside, where a failure can still restore the folder.
    std::optional<ServerProcess> started;
    try {
        started.emplace("data", std::vector<std::string>{"--worker", "./" + working.filename().string()});
    } catch (...) {
        fs::current_path(here);
        throw;
    }
    // Restored once the server has started. The child keeps the folder it was started in, and
    // status() uses the absolute path.
    fs::current_path(here);
    ServerProcess& server = *started;
    ASSERT_TRUE(waitUntil([&] { return status() != "queued" && status() != "processing"; })) << server.errorOutput();
    EXPECT_EQ(status(), "ready") << server.errorOutput();
    const std::unique_ptr<Store> store = openTestStore(data);
    Store::Lease lease = store->connection();
    const std::optional<DerivedFile> thumbnail = derivedFile(*lease, "version", "v1", "thumbnail");
    ASSERT_TRUE(thumbnail);
    // The worker copied the input, so the thumbnail's digest must be that of the queued bytes.
    EXPECT_EQ(thumbnail->sha256, sha256Hex("picture"));
}

TEST(DerivationRunner, TheRealWorkerPackagesAControllerFile)
{
    // A protocol file of the layout without a marker: frame count and frame size up front.
    std::string protocol(512, '\x07');
    protocol[0] = 0;
    protocol[1] = 0;
    protocol[2] = 0;
    // Bytes 0 to 3 hold the frame count with the highest byte first: 0, 0, 0, 2 gives 2.
    protocol[3] = 2; // two frames
    protocol[4] = 0;
    protocol[5] = 6; // of six bytes
    // Two frames of six bytes make 12, exactly the length of this text, so header and content
    // agree.
    protocol += "abcdefghijkl";
    Harness harness(ORVANE_WORKER_PROGRAM);
    harness.runner->start();
    const std::string subject = harness.queue(protocol, "show.bin", "controller", {{"controller_model", "NX-W1"}});
    const DerivationState state = harness.finished(subject);
    ASSERT_EQ(state.status, "ready") << state.detail << harness.logText();
    Store::Lease lease = harness.server.store().connection();
    const std::optional<DerivedFile> package = derivedFile(*lease, "version", subject, "package");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->contentType, "application/zip");
    // Compared with the stored file's own record, since the archive's exact bytes are not known in
    // advance.
    EXPECT_EQ(state.metadata.at("package_sha256").as_string(), package->sha256);
    EXPECT_EQ(state.metadata.at("package_byte_size").as_int64(), package->size);
    EXPECT_EQ(state.metadata.at("frame_count").as_int64(), 2);
    const std::string zip = readText(*harness.server.store().files().find(package->sha256));
    // The signature of a local file header, with which a ZIP archive that has entries normally
    // begins.
    EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
    // ZIP stores entry names uncompressed, so the name can be found in the raw bytes without
    // unpacking. Its folder is the controller model given in the options.
    EXPECT_NE(zip.find("NX-W1/0.bin"), std::string::npos);
}

} // namespace
} // namespace orvane::server::test
