#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace orvane::test {

// A private PulseAudio daemon with one null sink "t" (the default sink, so its monitor is the
// default monitor) on a socket in a temporary folder: the one the CTest fixture started
// (tests/support/sound-server.sh), or one of this process that dies with it.
// An idle null sink renders in two-second steps, so a new client would wait up to two seconds
// for its first sound; a low-latency listener keeps it running as a busy sound card runs.
class SoundServer {
public:
    // Starts a daemon of this process. Without `keepSinkRunning` no listener keeps its sink at work:
    // it renders in long steps while idle, as the sink of a server nothing else plays to or records
    // from, and a new stream is heard late.
    explicit SoundServer(bool keepSinkRunning = true);
    // The fixture's daemon, when the fixture runs one.
    static std::unique_ptr<SoundServer> fromFixture();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool isRunning() const { return failure_.isEmpty(); }
    // Why the daemon could not start; tests skip with it.
    QString failure() const { return failure_; }
    // "unix:<folder>/s", for PULSE_SERVER or a client's server argument.
    QByteArray address() const { return address_; }
    // Ends a daemon of this process now, as a crashed or removed sound server would end.
    void kill();
    // Ends a daemon of this process as a user stopping the sound service would (SIGTERM), and
    // waits for it to go.
    void stop();
    // Starts a daemon of this process that was killed again, on the same socket, as a sound server
    // that is started anew.
    void restart();
    // The ways a server stays connected and sends nothing.
    struct Silence {
        const char* what;
        bool stopDaemon; // SIGSTOP; else its sink is suspended
    };
    static constexpr Silence kSilences[] = {{"the sink suspended", false}, {"the daemon stopped", true}};
    // Silences the daemon, the fixture's too; resume() lets a stopped one go on (SIGCONT). A
    // fixture's daemon is let go on also when this process dies while it is stopped.
    void silence(const Silence& how);
    void resume();

    // Runs a PulseAudio tool (pactl, paplay) against this server; returns its standard output.
    QByteArray run(const QString& tool, const QStringList& arguments, int timeoutMs = 60'000) const;
    // Whether sink "t" sounds now, as the listener that keeps it running hears it (never without one).
    bool sinkSounds() const;
    // Starts playing a sine into sink "t"; wait for the returned process to know it ended.
    std::unique_ptr<QProcess> playTone(double frequency, double amplitude, double seconds) const;

private:
    SoundServer(QByteArray address, qint64 fixturePid);
    void start(const QString& program);
    QProcessEnvironment clientEnvironment() const;
    qint64 daemonPid() const;

    QTemporaryDir folder_;
    QByteArray address_;
    qint64 fixturePid_ = 0; // the fixture's daemon; 0 for a daemon of this process
    bool fixtureWatched_ = false;
    QProcess daemon_;
    QProcess listener_;
    bool keepSinkRunning_ = true;
    QString failure_;
};

// The fixture's daemon, or else one started on first use and stopped when the tests end; with
// PULSE_SERVER set for every client in the process.
SoundServer& sharedSoundServer();

// Ends the test program with a message when it is still alive after `seconds`, so that a hang
// fails with its cause instead of running into the test runner's time-out. Disarmed when it goes.
class HangGuard {
public:
    HangGuard(const char* what, int seconds);
    ~HangGuard();
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::thread thread_;
};

// Frequency by the periods between zero crossings, blind to a pause or jump, and root-mean-square
// level of one channel of interleaved samples.
struct ToneMeasure {
    double frequency = 0.0;
    double level = 0.0;
};
ToneMeasure measureTone(std::span<const float> interleaved, int channels, int channel, int sampleRate);

// The interleaved samples from the first frame whose first channel passes threshold on, or empty.
std::vector<float> soundingPart(std::span<const float> interleaved, int channels, float threshold);

} // namespace orvane::test
