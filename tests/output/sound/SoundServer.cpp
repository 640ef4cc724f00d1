/*
 * Provides the tests with a PulseAudio daemon, plays tones into it and measures the samples that
 * come back. `sharedSoundServer()` adopts the fixture's daemon if that is alive and otherwise
 * starts one, then points the process at it through PULSE_SERVER. Starting waits for the daemon's
 * socket and, unless told otherwise, for the first bytes of a listener on the sink's monitor; a
 * failure is kept as text for the tests to skip with. Tools and players run as child processes
 * whose environment names the same server. Signals silence, continue or end the daemon, and a
 * daemon of the fixture is never ended from here.
 */
#include "SoundServer.h"

#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace orvane::test {
namespace {

constexpr int kToneRate = 48000;

// Builds a 16-bit stereo PCM file in memory, with the same sine on both channels. 0.6 s gives
// 28800 frames of 4 bytes, so 115200 bytes after a header of 44.
QByteArray waveFile(double frequency, double amplitude, double seconds)
{
    const auto frames = static_cast<quint32>(seconds * kToneRate);
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default, while RIFF numbers are little-endian.
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 dataBytes = frames * 4;
    out.writeRawData("RIFF", 4);
    // The RIFF size leaves out its own 8-byte head: 4 bytes "WAVE", 24 for the format chunk and 8
    // for the data chunk's head make 36.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(2) << quint32(kToneRate) << quint32(kToneRate * 4)
        << quint16(4) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (quint32 i = 0; i < frames; ++i) {
        const double value = amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / kToneRate);
        // The amplitude must not exceed 1, or the value leaves the 16-bit range; 0.5 peaks at
        // 16384.
        const auto sample = static_cast<qint16>(std::lround(value * 32767.0));
        out << sample << sample;
    }
    return data;
}

// Stops the shared daemon after the last test, while the application object still exists.
class SharedServerEnvironment : public ::testing::Environment {
public:
    void TearDown() override { server.reset(); }
    std::unique_ptr<SoundServer> server;
};

// Registered before main, as GoogleTest asks; the daemon itself starts only when a test wants it.
auto* const sharedEnvironment = static_cast<SharedServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment));

} // namespace

// Adopts a daemon without starting a process. `daemon_` stays not running, so `kill()`, `stop()`
// and the destructor leave the fixture's daemon alone.
SoundServer::SoundServer(QByteArray address, qint64 fixturePid) : address_(std::move(address)), fixturePid_(fixturePid)
{
}

std::unique_ptr<SoundServer> SoundServer::fromFixture()
{
    // The fixture writes its folder here; a stale entry of a cut-short run names a dead daemon.
    QFile state(QStringLiteral(ORVANE_TEST_SOUND_STATE));
    if (!state.open(QIODevice::ReadOnly))
        return nullptr;
    const QString folder = QString::fromLocal8Bit(state.readAll()).trimmed();
    QFile pidFile(folder + QStringLiteral("/daemon.pid"));
    // The empty folder is ruled out first, so "/daemon.pid" in the root is not opened.
    if (folder.isEmpty() || !pidFile.open(QIODevice::ReadOnly))
        return nullptr;
    bool numeric = false;
    const auto pid = static_cast<pid_t>(pidFile.readAll().trimmed().toInt(&numeric));
    // Signal 0 delivers nothing and just tells whether the process can be signalled. Zero and
    // negative ids are excluded before, as they would address process groups.
    if (!numeric || pid <= 0 || ::kill(pid, 0) != 0 || !QFileInfo::exists(folder + QStringLiteral("/s")))
        return nullptr;
    // The constructor is private, which `std::make_unique` could not call.
    return std::unique_ptr<SoundServer>(new SoundServer("unix:" + folder.toLocal8Bit() + "/s", pid));
}

SoundServer::SoundServer(bool keepSinkRunning) : keepSinkRunning_(keepSinkRunning)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
        failure_ = QStringLiteral("pulseaudio is not installed");
        return;
    }
    address_ = "unix:" + folder_.path().toUtf8() + "/s";
    start(program);
}

void SoundServer::restart()
{
    kill();
    // A killed daemon leaves its socket file behind, and `start()` takes that file as the sign
    // that the daemon listens; the old one would end the wait too early.
    QFile::remove(folder_.filePath(QStringLiteral("s")));
    failure_.clear();
    start(QStandardPaths::findExecutable(QStringLiteral("pulseaudio")));
}

void SoundServer::start(const QString& program)
{
    const QString folder = folder_.path();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "HOME"})
        environment.insert(QString::fromLatin1(name), folder);
    // The variable may already name another server, since `sharedSoundServer()` sets it for the
    // whole process.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    daemon_.setProcessEnvironment(environment);
    daemon_.setWorkingDirectory(folder);
    daemon_.setStandardOutputFile(folder + QStringLiteral("/log"));
    daemon_.setStandardErrorFile(folder + QStringLiteral("/log"));
    // A test that crashes must not leave a daemon behind.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // `-n` skips the default script, so the sink and the socket come from the modules named here.
    // Without `--daemonize=no` the daemon would leave this QProcess, and its process id and
    // `kill()` would miss it.
    daemon_.start(program, {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                            QStringLiteral("--load=module-null-sink sink_name=t"),
                            QStringLiteral("--load=module-native-protocol-unix socket=%1/s auth-anonymous=1")
                                .arg(folder)});
    if (!daemon_.waitForStarted(kTestHangGuardMs)) {
        failure_ = QStringLiteral("pulseaudio did not start");
        return;
    }
    const QDeadlineTimer deadline(kTestHangGuardMs);
    while (!QFileInfo::exists(folder + QStringLiteral("/s"))) {
        // A daemon that has exited will not create the socket, so its end stops the wait at once
        // rather than at the deadline.
        if (deadline.hasExpired() || daemon_.state() != QProcess::Running) {
            QFile log(folder + QStringLiteral("/log"));
            log.open(QIODevice::ReadOnly);
            failure_ = QStringLiteral("pulseaudio did not listen: ") + QString::fromUtf8(log.readAll());
            kill();
            return;
        }
        QThread::msleep(20);
    }
    if (!keepSinkRunning_)
        return;

    const QString heard = folder + QStringLiteral("/listener");
    listener_.setProcessEnvironment(clientEnvironment());
    listener_.setStandardOutputFile(heard);
    // Linux sends this signal when the thread that started the child ends, so a server belongs on
    // a thread that outlives it.
    listener_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    listener_.start(QStringLiteral("parec"),
                    {QStringLiteral("--device=t.monitor"), QStringLiteral("--latency-msec=10"),
                     QStringLiteral("--format=u8"), QStringLiteral("--rate=8000"),
                     QStringLiteral("--channels=1"), QStringLiteral("--raw")});
    const QDeadlineTimer listening(kTestHangGuardMs);
    // The first bytes prove that the sink renders. A new QFileInfo is made each time because one
    // object caches the size.
    while (QFileInfo(heard).size() == 0) {
        if (listening.hasExpired() || listener_.state() == QProcess::NotRunning) {
            failure_ = QStringLiteral("the null sink did not run");
            kill();
            return;
        }
        QThread::msleep(20);
    }
}

QProcessEnvironment SoundServer::clientEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(address()));
    return environment;
}

SoundServer::~SoundServer()
{
    kill();
}

void SoundServer::kill()
{
    // The listener goes before the daemon it is connected to. Processes not running are skipped,
    // so a repeated call does nothing.
    for (QProcess* process : {&listener_, &daemon_}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->kill();
        process->waitForFinished(kTestHangGuardMs);
    }
}

void SoundServer::stop()
{
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(kTestHangGuardMs))
            ADD_FAILURE() << "the sound server did not stop";
    }
    // Ends the listener, and also a daemon that did not heed SIGTERM in time.
    kill();
}

qint64 SoundServer::daemonPid() const
{
    // Zero means that there is no daemon to signal; callers must test for it, since `::kill` with
    // 0 reaches this process's own group.
    if (fixturePid_ > 0)
        return fixturePid_;
    return daemon_.state() == QProcess::Running ? daemon_.processId() : 0;
}

void SoundServer::silence(const Silence& how)
{
    if (!how.stopDaemon) {
        // Lasts beyond `resume()`, which sends SIGCONT and does not wake a suspended sink.
        run(QStringLiteral("pactl"), {QStringLiteral("suspend-sink"), QStringLiteral("t"), QStringLiteral("1")});
        return;
    }
    const qint64 pid = daemonPid();
    if (pid <= 0)
        return;
    // The fixture's daemon outlives this process: should the test crash while the daemon is
    // stopped, a watcher lets it go on, so the suites after it still have a server.
    if (fixturePid_ > 0 && !fixtureWatched_) {
        // Started before the daemon is stopped, so no moment is left uncovered, and once per
        // server. It polls every 0.2 s until this process is gone.
        fixtureWatched_ = QProcess::startDetached(
            QStringLiteral("sh"), {QStringLiteral("-c"),
                                   QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 0.2; done; kill -CONT %2")
                                       .arg(QCoreApplication::applicationPid())
                                       .arg(pid)});
        if (!fixtureWatched_)
            ADD_FAILURE() << "cannot watch the fixture's sound server";
    }
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
}

void SoundServer::resume()
{
    if (const qint64 pid = daemonPid(); pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGCONT);
}

QByteArray SoundServer::run(const QString& tool, const QStringList& arguments, int timeoutMs) const
{
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(tool, arguments);
    // False also when the tool could not be started. The exit code is not looked at, so callers
    // judge success by the output.
    if (!process.waitForFinished(timeoutMs))
        ADD_FAILURE() << tool.toStdString() << " did not finish";
    return process.readAllStandardOutput();
}

bool SoundServer::sinkSounds() const
{
    // The last tenth of a second the listener wrote: unsigned 8-bit samples at 8 kHz, 128 silent.
    QFile heard(folder_.filePath(QStringLiteral("listener")));
    if (!keepSinkRunning_ || !heard.open(QIODevice::ReadOnly) || heard.size() < 800 || !heard.seek(heard.size() - 800))
        return false;
    const QByteArray samples = heard.read(800);
    // The cast matters where char is signed: 200 would read as -56. A deviation of more than 16
    // from 128 counts, so 150 sounds and 140 does not.
    return std::any_of(samples.begin(), samples.end(),
                       [](char sample) { return std::abs(static_cast<unsigned char>(sample) - 128) > 16; });
}

std::unique_ptr<QProcess> SoundServer::playTone(double frequency, double amplitude, double seconds) const
{
    const QString path = folder_.filePath(QStringLiteral("tone.wav"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(waveFile(frequency, amplitude, seconds)) < 0)
        ADD_FAILURE() << "cannot write the tone";
    // Closing flushes the file before the player opens it. Each call rewrites the same file, so
    // one tone should end before the next begins.
    file.close();
    auto player = std::make_unique<QProcess>();
    player->setProcessEnvironment(clientEnvironment());
    player->start(QStringLiteral("paplay"), {QStringLiteral("--device=t"), path});
    return player;
}

SoundServer& sharedSoundServer()
{
    SharedServerEnvironment* environment = sharedEnvironment;
    // A server that failed to start is kept as well, so later tests skip with its reason instead
    // of trying again.
    if (!environment->server) {
        environment->server = SoundServer::fromFixture();
        if (!environment->server)
            environment->server = std::make_unique<SoundServer>();
        qputenv("PULSE_SERVER", environment->server->address());
    }
    return *environment->server;
}

HangGuard::HangGuard(const char* what, int seconds)
    : thread_([this, what, seconds] {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so a guard that is disarmed before its thread
        // gets here is not missed.
        if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return disarmed_; })) {
            std::fprintf(stderr, "Hung: %s did not end within %d s\n", what, seconds);
            std::fflush(stderr);
            std::abort();
        }
    })
{
}

HangGuard::~HangGuard()
{
    {
        // Setting the flag under the mutex keeps it from slipping in between the thread's test and
        // its wait, where the notification would be lost.
        std::lock_guard lock(mutex_);
        disarmed_ = true;
    }
    done_.notify_one();
    thread_.join();
}

ToneMeasure measureTone(std::span<const float> interleaved, int channels, int channel, int sampleRate)
{
    const auto step = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / step;
    ToneMeasure measure;
    if (frames < 2)
        return measure;
    const auto sample = [&](std::size_t i) {
        return static_cast<double>(interleaved[i * step + static_cast<std::size_t>(channel)]);
    };
    double energy = 0.0;
    std::vector<double> rises; // rising zero crossings, placed between samples
    for (std::size_t i = 0; i < frames; ++i) {
        energy += sample(i) * sample(i);
        // Places the crossing on the straight line between both samples: -0.1 at 10 and 0.3 at 11
        // give 10.25.
        if (i > 0 && sample(i - 1) < 0.0 && sample(i) >= 0.0)
            rises.push_back(static_cast<double>(i - 1) + sample(i - 1) / (sample(i - 1) - sample(i)));
    }
    measure.level = std::sqrt(energy / static_cast<double>(frames));
    // Fewer than three crossings make fewer than two periods; the frequency then stays 0 while the
    // level is valid.
    if (rises.size() < 3)
        return measure;
    // A pause or a jump in the sound makes one odd period; the median period ignores it.
    std::vector<double> periods;
    for (std::size_t i = 1; i < rises.size(); ++i)
        periods.push_back(rises[i] - rises[i - 1]);
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0.0;
    int count = 0;
    for (double period : periods) {
        // At 440 Hz and 48 kHz the median is about 109.1 samples, so periods from 98.2 to 120.0
        // are averaged. The median itself always passes, so `count` is not zero.
        if (std::fabs(period - median) <= 0.1 * median) {
            sum += period;
            ++count;
        }
    }
    measure.frequency = sampleRate / (sum / count);
    return measure;
}

std::vector<float> soundingPart(std::span<const float> interleaved, int channels, float threshold)
{
    const auto step = static_cast<std::size_t>(channels);
    // Moves by whole frames, so the result starts with the first channel. Stereo {0, 0, 0.2, 0.1}
    // with threshold 0.1 gives {0.2, 0.1}. `channels` must be positive for the loop to advance.
    for (std::size_t i = 0; i < interleaved.size(); i += step) {
        if (std::fabs(interleaved[i]) > threshold)
            return {interleaved.begin() + static_cast<std::ptrdiff_t>(i), interleaved.end()};
    }
    return {};
}

} // namespace orvane::test
