#include "SoundServer.h"

#include "animation/AudioSystem.h"
#include "output/Microphone.h"
#include "output/ScreenRecordingPanel.h"
#include "support/NamedChild.h"
#include "support/WaitFor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTest>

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
    watchAudioInputs(&receiver, [&](const QList<QAudioDevice>& listed, const QAudioDevice&) {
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

// The microphone list of the recording panel always shows the device a recording would use: the
// one the user chose while it is there, else the default input that the sound thread names; its
// placeholder only when there is none. (Qt 6.4 marks no PulseAudio input as the default, so the
// default it names is the first input.)
TEST(MicrophoneTest, ThePanelShowsTheChosenInputElseTheDefault)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    std::vector<QByteArray> modules;
    const auto unload = [&](const QByteArray& module) {
        server.run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromLatin1(module)});
        std::erase(modules, module);
    };
    const auto unloadAll = qScopeGuard([&] {
        for (const QByteArray& module : std::vector<QByteArray>(modules))
            unload(module);
    });
    const QStringList names{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    for (const QString& name : names) {
        modules.push_back(server.run(QStringLiteral("pactl"),
                                     {QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                                      QStringLiteral("source_name=") + name,
                                      QStringLiteral("description=%1Mic").arg(name)})
                              .trimmed());
        ASSERT_FALSE(modules.back().isEmpty()) << name.toStdString();
    }

    ScreenRecordingPanel panel;
    auto* list = test::namedChild<QComboBox>(panel, "RecordingMicrophoneDevice");
    auto* box = test::namedChild<QCheckBox>(panel, "RecordingMicrophone");
    QObject watcher;
    QStringList told;
    QByteArray toldDefault;
    watchAudioInputs(&watcher, [&](const QList<QAudioDevice>& inputs, const QAudioDevice& standard) {
        told.clear();
        for (const QAudioDevice& input : inputs)
            told.append(QString::fromUtf8(input.id()));
        toldDefault = standard.id();
    });
    // Until the sound thread tells these inputs, as the panel asks at each return to idle.
    const auto listed = [&](const QStringList& ids) {
        return test::waitFor([&] {
            refreshAudioInputs();
            return told == ids && list->count() == ids.size();
        });
    };
    const auto shown = [list] { return list->currentData().value<QAudioDevice>().id(); };

    ASSERT_TRUE(listed(names));
    EXPECT_TRUE(names.contains(QString::fromUtf8(toldDefault))) << toldDefault.constData();
    EXPECT_EQ(shown(), toldDefault) << "the default input";
    EXPECT_EQ(list->currentText(), QString::fromUtf8(toldDefault) + QStringLiteral("Mic"));

    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->isChecked());
    const int chosen = list->currentIndex() == 2 ? 1 : 2;
    list->setCurrentIndex(chosen);
    const QByteArray chosenId = shown();
    told.clear();
    ASSERT_TRUE(listed(names));
    EXPECT_EQ(shown(), chosenId) << "the input the user chose";

    unload(modules[static_cast<std::size_t>(chosen)]);
    QStringList left = names;
    left.removeAt(chosen);
    ASSERT_TRUE(listed(left));
    EXPECT_EQ(shown(), toldDefault) << "the chosen input went: the default";
    EXPECT_TRUE(box->isChecked());

    for (const QByteArray& module : std::vector<QByteArray>(modules))
        unload(module);
    ASSERT_TRUE(listed({}));
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->placeholderText(), QStringLiteral("未检测到麦克风"));
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(box->isEnabled());
}

} // namespace
} // namespace orvane
