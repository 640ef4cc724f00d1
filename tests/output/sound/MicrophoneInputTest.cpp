#include "SoundServer.h"

#include "output/Microphone.h"

#include <QAudioSource>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

TEST(MicrophoneTest, APlaybackMonitorIsNoMicrophone)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // The server has a sink and its monitor only.
    EXPECT_TRUE(recordingMicrophones().isEmpty());
}

TEST(MicrophoneTest, RecordsAnInputDeviceThroughQtAudio)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // An input device that hears what sink "t" plays.
    const QByteArray module = server.run(QStringLiteral("pactl"),
                                         {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                          QStringLiteral("master=t.monitor"), QStringLiteral("source_name=mic")})
                                  .trimmed();
    ASSERT_FALSE(module.isEmpty());
    const auto unload = qScopeGuard([&] {
        server.run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromLatin1(module)});
    });

    QAudioDevice microphone;
    const QDeadlineTimer listed(5000);
    while (microphone.isNull() && !listed.hasExpired()) {
        for (const QAudioDevice& device : recordingMicrophones())
            if (device.id() == "mic")
                microphone = device;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_FALSE(microphone.isNull()) << "the input device was not listed";

    const QAudioFormat preferred = microphone.preferredFormat();
    ASSERT_TRUE(isUsableMicrophoneFormat(preferred));
    QAudioSource source(microphone, preferred);
    QIODevice* input = source.start();
    ASSERT_NE(input, nullptr);

    auto player = server.playTone(440.0, 0.5, 0.6);
    std::vector<float> heard;
    QByteArray pending;
    while (player->state() != QProcess::NotRunning || pending.isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        player->waitForFinished(10);
        pending += input->readAll();
        if (pending.size() > 4 * 48000 * 8)
            break;
    }
    QDeadlineTimer tail(300);
    while (!tail.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pending += input->readAll();
    }
    source.stop();
    heard = microphoneSamples(preferred, pending);

    const int channels = preferred.channelCount();
    const std::vector<float> sounding = test::soundingPart(heard, channels, 0.1f);
    const auto window = static_cast<std::size_t>(preferred.sampleRate() * 3 / 10);
    ASSERT_GE(sounding.size(), static_cast<std::size_t>(channels) * (window + 2400)) << "the tone was not heard";
    const test::ToneMeasure tone = test::measureTone(
        std::span<const float>(sounding.data() + channels * 2400, static_cast<std::size_t>(channels) * window),
        channels, 0, preferred.sampleRate());
    EXPECT_NEAR(tone.frequency, 440.0, 15.0);
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.05);
}

} // namespace
} // namespace orvane
