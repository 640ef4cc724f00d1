#include "SoundServer.h"

#include "animation/AudioSystem.h"
#include "output/Microphone.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace orvane {
namespace {

// The input devices as a window learns them from the sound thread, once `enough` holds of them.
QList<QAudioDevice> listedInputs(const std::function<bool(const QList<QAudioDevice>&)>& enough)
{
    QObject receiver;
    QList<QAudioDevice> inputs;
    bool answered = false;
    watchAudioInputs(&receiver, [&](const QList<QAudioDevice>& listed) {
        inputs = listed;
        answered = true;
    });
    test::waitFor([&] {
        refreshAudioInputs();
        return answered && enough(inputs);
    });
    EXPECT_TRUE(answered) << "the sound thread did not list the inputs";
    return inputs;
}

TEST(MicrophoneTest, APlaybackMonitorIsNoMicrophone)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // The server has a sink and its monitor only.
    EXPECT_TRUE(listedInputs([](const QList<QAudioDevice>&) { return true; }).isEmpty());
}

TEST(MicrophoneTest, RecordsAnInputDeviceOnTheSoundThread)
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

    const auto isMicrophone = [](const QAudioDevice& device) { return device.id() == "mic"; };
    const QList<QAudioDevice> inputs = listedInputs(
        [&](const QList<QAudioDevice>& listed) { return std::any_of(listed.begin(), listed.end(), isMicrophone); });
    const auto found = std::find_if(inputs.begin(), inputs.end(), isMicrophone);
    ASSERT_NE(found, inputs.end()) << "the input device was not listed";
    const QAudioDevice microphone = *found;

    const QAudioFormat preferred = microphone.preferredFormat();
    ASSERT_TRUE(isUsableMicrophoneFormat(preferred));
    QObject owner;
    std::vector<float> heard;
    bool failed = false;
    auto capture = std::make_unique<MicrophoneCapture>(
        microphone, preferred, &owner,
        [&heard](const std::vector<float>& samples) { heard.insert(heard.end(), samples.begin(), samples.end()); },
        [&failed](bool) { failed = true; });

    auto player = server.playTone(440.0, 0.5, 0.6);
    const QDeadlineTimer deadline(30'000);
    while ((player->state() != QProcess::NotRunning || heard.empty()) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        player->waitForFinished(10);
        if (failed || heard.size() > std::size_t{4} * 48000 * 2)
            break;
    }
    QDeadlineTimer tail(300);
    while (!tail.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    capture.reset();
    ASSERT_FALSE(failed) << "the microphone did not open";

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
