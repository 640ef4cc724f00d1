/*
 * Runs microphone capture and the recording panel against a real PulseAudio daemon, whose input
 * devices the tests create and remove with pactl modules. The tests use the daemon from
 * `sharedSoundServer()` and skip when it could not start. Device lists arrive asynchronously, so
 * each change on the server is followed by a polling wait before its effects are checked. What a
 * test loads is unloaded again by a scope guard, also when an assertion returns early, because an
 * input left on the shared daemon would show up in the other tests.
 */
#include "SoundServer.h"

#include "output/Microphone.h"
#include "output/ScreenRecordingPanel.h"
#include "sound/SoundDevices.h"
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
#include <mutex>
#include <vector>

namespace orvane {
namespace {

// The input devices as a window learns them from the sound connection, once `enough` holds of
// them (or the wait gave up).
QList<SoundDevice> listedInputs(const std::function<bool(const QList<SoundDevice>&)>& enough)
{
    // Exists until the function returns, so through all the polling of the static `audioInputs()`
    // below.
    const SoundDevices devices;
    QList<SoundDevice> inputs;
    test::waitFor([&] {
        // Overwritten at each poll: after a wait that gave up, the caller gets the last list seen,
        // which need not satisfy `enough`, and has to check it again.
        inputs = SoundDevices::audioInputs();
        return enough(inputs);
    });
    return inputs;
}

TEST(MicrophoneTest, APlaybackMonitorIsNoMicrophone)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // The server has a sink and its monitor only; the sink is listed once the server answered.
    ASSERT_TRUE(test::waitFor([] { return !SoundDevices::audioOutputs().isEmpty(); }))
        << "the sound connection listed nothing";
    // An empty list would also be seen before the server answered, so this proves something just
    // because the sink was waited for first.
    EXPECT_TRUE(SoundDevices::audioInputs().isEmpty());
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
    // pactl prints the index of the module it loaded, which the unloading below needs; no output
    // means that the load failed.
    ASSERT_FALSE(module.isEmpty());
    // Declared before the capture, so on an early return the capture is destroyed first and the
    // input device goes after it.
    const auto unload = qScopeGuard([&] {
        server.run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromLatin1(module)});
    });

    const auto isMicrophone = [](const SoundDevice& device) { return device.id == "mic"; };
    const QList<SoundDevice> inputs = listedInputs(
        [&](const QList<SoundDevice>& listed) { return std::any_of(listed.begin(), listed.end(), isMicrophone); });
    const auto found = std::find_if(inputs.begin(), inputs.end(), isMicrophone);
    ASSERT_NE(found, inputs.end()) << "the input device was not listed";
    const SoundDevice microphone = *found;

    const SoundFormat preferred = microphone.preferredFormat;
    ASSERT_TRUE(isUsableMicrophoneFormat(preferred));
    // The owner, the mutex and the buffer are declared before `capture` and so outlive it,
    // whichever way the test ends.
    QObject owner;
    std::mutex heardMutex; // filled on the sound thread
    std::vector<float> heard;
    const auto heardSize = [&] {
        const std::lock_guard lock(heardMutex);
        return heard.size();
    };
    bool failed = false;
    auto capture = std::make_unique<MicrophoneCapture>(
        microphone, preferred, &owner,
        [&](std::span<const float> samples, int, int) {
            const std::lock_guard lock(heardMutex);
            heard.insert(heard.end(), samples.begin(), samples.end());
        },
        [&failed](bool) { failed = true; });

    auto player = server.playTone(440.0, 0.5, 0.6);
    const QDeadlineTimer deadline(30'000);
    // The player's end alone is not enough: the loop also waits until the capture has delivered
    // something. Events are processed meanwhile, as this test has no running event loop.
    while ((player->state() != QProcess::NotRunning || heardSize() == 0) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        player->waitForFinished(10);
        // Bounds the buffer at 384000 values, which is four seconds of stereo at 48 kHz.
        if (failed || heardSize() > std::size_t{4} * 48000 * 2)
            break;
    }
    // Sound can still be on its way through the server when the player has ended; 300 ms more let
    // it arrive.
    QDeadlineTimer tail(300);
    while (!tail.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The capture ends here, before `heard` is read below without its mutex.
    capture.reset();
    ASSERT_FALSE(failed) << "the microphone did not open";

    const int channels = preferred.channelCount();
    // Drops the silence before the tone. The threshold is a fifth of the tone's peak of 0.5.
    const std::vector<float> sounding = test::soundingPart(heard, channels, 0.1f);
    // Three tenths of a second in frames, 14400 at 48 kHz. With the 2400 frames skipped below that
    // is 0.35 s, well within the 0.6 s played.
    const auto window = static_cast<std::size_t>(preferred.sampleRate() * 3 / 10);
    ASSERT_GE(sounding.size(), static_cast<std::size_t>(channels) * (window + 2400)) << "the tone was not heard";
    // Skips the first 2400 frames, 50 ms at 48 kHz, where the tone sets in. The offset is a
    // multiple of `channels`, so channel 0 stays first in each frame.
    const test::ToneMeasure tone = test::measureTone(
        std::span<const float>(sounding.data() + channels * 2400, static_cast<std::size_t>(channels) * window),
        channels, 0, preferred.sampleRate());
    EXPECT_NEAR(tone.frequency, 440.0, 15.0);
    // The root mean square of a sine is its peak divided by the square root of two: 0.5 gives
    // about 0.354, so roughly 0.304 to 0.404 passes.
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.05);
}

// The microphone list of the recording panel names the server's inputs live and always shows
// the device a recording would use: first the server's default input, and once the user picked
// an input of their own, that one, which stays chosen while it is away instead of giving way to
// another input.
TEST(MicrophoneTest, ThePanelShowsTheDefaultInputUntilTheUserChoosesOne)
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
        // Walks over a copy, since `unload` erases from `modules`.
        for (const QByteArray& module : std::vector<QByteArray>(modules))
            unload(module);
    });
    const QStringList names{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    for (const QString& name : names) {
        // Pushed in the order of `names`, so an index into one fits the other; the chosen input's
        // module is found that way later.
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
    // Until the sound connection lists these inputs, which it does by itself at each change.
    QByteArray toldDefault;
    // Waits until the sound connection and the panel's list both hold exactly these ids in this
    // order. `toldDefault` is left with the default input of the last poll.
    const auto listed = [&](const QStringList& ids) {
        return test::waitFor([&] {
            const SoundDeviceList devices = SoundDevices::current();
            QStringList told;
            for (const SoundDevice& input : devices.inputs)
                told.append(QString::fromUtf8(input.id));
            toldDefault = devices.defaultInput.id;
            QStringList shown;
            for (int index = 0; index < list->count(); ++index) {
                // An entry without an id stands for a chosen input that is away, and is not
                // counted as listed.
                if (const QByteArray id = list->itemData(index).value<SoundDevice>().id; !id.isEmpty())
                    shown.append(QString::fromUtf8(id));
            }
            return told == ids && shown == ids;
        });
    };
    const auto shown = [list] { return list->currentData().value<SoundDevice>().id; };

    ASSERT_TRUE(listed(names));
    // Which of the three becomes the default is the server's choice, so the test reads it; a
    // monitor such as "t.monitor" would fail here.
    EXPECT_TRUE(names.contains(QString::fromUtf8(toldDefault))) << toldDefault.constData();
    EXPECT_EQ(list->count(), names.size()) << "the list names more than the inputs";
    EXPECT_EQ(shown(), toldDefault) << "the default input";
    EXPECT_EQ(list->currentText(), QString::fromUtf8(toldDefault) + QStringLiteral("Mic"));

    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->isChecked());
    // Picks an input other than the default: "second" when the default is "third", otherwise
    // "third".
    const QString chosenName = names[names.indexOf(QString::fromUtf8(toldDefault)) == 2 ? 1 : 2];
    // Picked as a click into the list's popup does.
    const int picked = list->findText(chosenName + QStringLiteral("Mic"));
    list->setCurrentIndex(picked);
    // `setCurrentIndex()` does not emit `activated`, Qt's signal for a choice made by the user, so
    // it is emitted by hand.
    Q_EMIT list->activated(picked);
    const QByteArray chosenId = shown();
    // Also catches a name that was not found: index -1 selects nothing and leaves the id empty.
    ASSERT_EQ(chosenId, chosenName.toUtf8());
    // Another input arrives and goes: the list follows it and keeps the choice.
    modules.push_back(server.run(QStringLiteral("pactl"),
                                 {QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                                  QStringLiteral("source_name=fourth"), QStringLiteral("description=fourthMic")})
                          .trimmed());
    ASSERT_TRUE(listed(names + QStringList{QStringLiteral("fourth")}));
    EXPECT_EQ(shown(), chosenId) << "the input the user chose";
    unload(modules.back());
    ASSERT_TRUE(listed(names));
    EXPECT_EQ(shown(), chosenId) << "the input the user chose";

    // The chosen input goes: it stays the choice, and records nothing, rather than another input.
    unload(modules[static_cast<std::size_t>(names.indexOf(chosenName))]);
    QStringList left = names;
    left.removeAll(chosenName);
    ASSERT_TRUE(listed(left));
    EXPECT_EQ(list->currentText(), chosenName + QStringLiteral("Mic（不可用）"));
    EXPECT_TRUE(shown().isEmpty()) << "another input took the chosen one's place";
    EXPECT_TRUE(box->isChecked());

    for (const QByteArray& module : std::vector<QByteArray>(modules))
        unload(module);
    // Holds although the absent choice keeps its entry, because `listed` passes over entries with
    // an empty id.
    ASSERT_TRUE(listed({}));
    EXPECT_EQ(list->currentText(), chosenName + QStringLiteral("Mic（不可用）"));
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(box->isEnabled()) << "a tick that cannot be taken back";
    // Unticked with nothing to tick, the box says why.
    QTest::mouseClick(box, Qt::LeftButton);
    // The box could be unticked while no input was left; once unticked it is disabled, so it
    // cannot be ticked again without a microphone.
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(box->toolTip(), QStringLiteral("未检测到麦克风，请连接录音输入设备。"));
}

} // namespace
} // namespace orvane
