#pragma once

#include "output/sound/SoundServer.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstring>
#include <vector>

namespace orvane::test {

// Records what sink "t" of a server plays, as interleaved stereo floats at 48 kHz. A recorder
// asks the sink for a latency too; 0 leaves it to the server's default, as a recorder started by
// hand does.
class SinkRecorder {
public:
    static constexpr int kRate = 48000;

    explicit SinkRecorder(const SoundServer& server, int latencyMs = 20)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(server.address()));
        process_.setProcessEnvironment(environment);
        QStringList arguments{QStringLiteral("--device=t.monitor"), QStringLiteral("--format=float32le"),
                              QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"), QStringLiteral("--raw")};
        if (latencyMs > 0)
            arguments << QStringLiteral("--latency-msec=%1").arg(latencyMs);
        process_.start(QStringLiteral("parec"), arguments);
        process_.waitForStarted();
    }
    ~SinkRecorder()
    {
        process_.kill();
        process_.waitForFinished();
    }
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    // Everything heard so far.
    const std::vector<float>& heard()
    {
        bytes_ += process_.readAllStandardOutput();
        samples_.resize(static_cast<std::size_t>(bytes_.size()) / sizeof(float));
        std::memcpy(samples_.data(), bytes_.constData(), samples_.size() * sizeof(float));
        return samples_;
    }
    void forget()
    {
        heard();
        bytes_.clear();
        samples_.clear();
    }

private:
    QProcess process_;
    QByteArray bytes_;
    std::vector<float> samples_;
};

} // namespace orvane::test
