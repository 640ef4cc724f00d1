/*
 * Runs the recording panel inside a small host window, under a plain widget that takes the place
 * of the animation canvas, and checks its hints, settings and signals. A region is framed first
 * through the selector, which a helper operates while the panel waits for it; a start then passes
 * through the panel's own check against the canvas and on to the recording service. Some tests
 * make real recordings, while others send the service's signals by hand to see how the panel shows
 * them.
 */
#include "../RegionSelectorDriving.h"
#include "../ServiceRecording.h"

#include "output/RecordingRegionIndicator.h"
#include "output/RecordingRegionSelector.h"
#include "output/ScreenRecordingPanel.h"
#include "support/NamedChild.h"
#include "support/PrivateSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

// A panel at the bottom of a host window, as the animation editor holds it, with a stand-in for
// the animation canvas at the top.
class PanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QStandardPaths::setTestModeEnabled(true);
        // No sound server: no microphone, whatever this machine has.
        qputenv("PULSE_SERVER", "unix:/nonexistent/orvane-test/none");
    }

    // The body runs once the members exist, so the settings object is already in place when the
    // recording group is emptied, and the panel built afterwards starts from its defaults.
    // EXPECT_TRUE is used because a fatal assertion needs a function returning void, which a
    // constructor is not.
    PanelTest()
    {
        QSettings().remove(QStringLiteral("recording"));
        host.setGeometry(0, 0, 760, 300);
        auto* layout = new QVBoxLayout(&host);
        canvas = new QWidget(&host);
        canvas->setObjectName(QStringLiteral("AnimationCanvas"));
        canvas->setMinimumHeight(150);
        layout->addWidget(canvas);
        panel = new ScreenRecordingPanel(&host);
        layout->addWidget(panel);
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
        QApplication::processEvents(); // the panel watches its window from here on
    }

    template <typename T>
    T* child(const char* name) const
    {
        return test::namedChild<T>(*panel, name);
    }
    QString hint() const { return child<QLabel>("RecordingHint")->text(); }
    QString regionLabel() const { return child<QLabel>("RecordingRegion")->text(); }
    // Found by type rather than by name, so the indicator has to stay below the panel in the
    // object tree, with no second one before it.
    RecordingRegionIndicator* indicator() const { return panel->findChild<RecordingRegionIndicator*>(); }

    // Opens the selector, draws `region` in it and confirms.
    void chooseRegion(const QRect& region)
    {
        // The helper has to be armed first: chooseRegion() returns only when the selector has
        // closed, and the tests read the new region straight after it.
        test::drawRegionWhenTheSelectorOpens(region);
        panel->chooseRegion();
    }

    // Tests run side by side in processes of their own; the panel's remembered folder is each one's.
    test::PrivateSettings settings;
    // Declared after settings, so the host and the panel it owns are destroyed while those
    // settings still exist. The canvas and panel pointers below refer to children that the host
    // deletes.
    QWidget host;
    QWidget* canvas = nullptr;
    ScreenRecordingPanel* panel = nullptr;
};

TEST_F(PanelTest, StartsWithItsControlsAndNoRegion)
{
    EXPECT_EQ(panel->objectName(), QStringLiteral("ScreenRecordingPanel"));
    auto* screens = child<QComboBox>("RecordingScreen");
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screens->count(), QGuiApplication::screens().size());
    EXPECT_EQ(screens->itemText(0),
              QStringLiteral("%1 · %2×%3").arg(screen->name()).arg(screen->size().width()).arg(screen->size().height()));
    auto* rates = child<QComboBox>("RecordingFrameRate");
    ASSERT_EQ(rates->count(), 4);
    EXPECT_EQ(rates->itemText(0), QStringLiteral("15 FPS"));
    // The preselected rate is not the first in the list: 15 comes first and 25 is current. The
    // same holds for the sample rates, where 44.1 kHz comes first and 48000 is current.
    EXPECT_EQ(rates->currentData().toInt(), 25);
    auto* sampleRates = child<QComboBox>("RecordingAudioSampleRate");
    EXPECT_EQ(sampleRates->currentData().toInt(), 48000);
    EXPECT_EQ(sampleRates->itemText(0), QStringLiteral("44.1 kHz · 44,100 Hz"));
    EXPECT_TRUE(child<QCheckBox>("RecordingSystemAudio")->isChecked());
    EXPECT_EQ(regionLabel(), QStringLiteral("尚未选择区域"));
    EXPECT_EQ(hint(), QStringLiteral("录制时在动画画布预览；停止后自动加入素材库。声音不在预览中回放。"));
    EXPECT_TRUE(child<QPushButton>("RecordingStart")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("RecordingStop")->isEnabled());
    EXPECT_TRUE(child<QLineEdit>("RecordingOutputDirectory")->text().endsWith(QStringLiteral("Orvane/Recordings")));
    EXPECT_FALSE(indicator()->isVisible());

    // Without a microphone its box is off and says why.
    auto* microphone = child<QCheckBox>("RecordingMicrophone");
    EXPECT_FALSE(microphone->isEnabled());
    EXPECT_FALSE(microphone->isChecked());
    EXPECT_EQ(microphone->toolTip(), QStringLiteral("未检测到麦克风，请连接录音输入设备。"));
    EXPECT_FALSE(child<QComboBox>("RecordingMicrophoneDevice")->isEnabled());

    // With neither sound the sample rate has nothing to do.
    EXPECT_TRUE(sampleRates->isEnabled());
    // The microphone box is already unchecked here, so this removes the last source of sound.
    child<QCheckBox>("RecordingSystemAudio")->setChecked(false);
    EXPECT_FALSE(sampleRates->isEnabled());
}

TEST_F(PanelTest, ShowsProgressAsMinutesSecondsAndRepeats)
{
    // Sent by hand, so no recording runs. 125,000 ms are 125 seconds, shown as 02:05.
    Q_EMIT panel->service().progress(125'000, 3);
    EXPECT_EQ(hint(), QStringLiteral("● 录制中 02:05 · 补帧 3 · 停止后保存到素材库"));
    // The 6,000 full seconds make 100 minutes; the 999 ms left over are dropped, and the minutes
    // run past 59 without turning into hours.
    Q_EMIT panel->service().progress(6'000'999, 0);
    EXPECT_EQ(hint(), QStringLiteral("● 录制中 100:00 · 补帧 0 · 停止后保存到素材库"));
}

TEST_F(PanelTest, AChosenRegionIsFramedAndTheSelectorReopensOnIt)
{
    panel->requestStart();
    EXPECT_EQ(hint(), QStringLiteral("请先框选录制区域。"));

    chooseRegion(QRect(400, 350, 200, 100));
    EXPECT_EQ(panel->region(), QRect(400, 350, 200, 100));
    EXPECT_EQ(panel->regionScreen(), QGuiApplication::primaryScreen());
    EXPECT_EQ(regionLabel(), QStringLiteral("200 × 100 · 可重新调整"));
    ASSERT_TRUE(indicator()->isVisible());
    // The panel keeps its region relative to the screen, while the indicator works in desktop
    // coordinates, so the screen's origin is added.
    EXPECT_EQ(indicator()->region(), QRect(400, 350, 200, 100).translated(panel->regionScreen()->geometry().topLeft()));
    EXPECT_FALSE(indicator()->isRecording());

    QRect reopenedWith;
    // The reference stays valid because the handler runs inside the chooseRegion() call below. The
    // region is read before Escape closes the selector.
    test::whenRegionSelectorOpens([&reopenedWith](RecordingRegionSelector& selector) {
        reopenedWith = selector.region();
        QTest::keyClick(selector.windowHandle(), Qt::Key_Escape);
    });
    panel->chooseRegion();
    EXPECT_EQ(reopenedWith, QRect(400, 350, 200, 100));
    EXPECT_EQ(panel->region(), QRect(400, 350, 200, 100)) << "a cancelled selector changes nothing";
    EXPECT_TRUE(indicator()->isVisible());

    // Hidden while idle, the frame goes too; another screen in the combo discards the region.
    panel->hide();
    EXPECT_FALSE(indicator()->isVisible());
    panel->show();
    EXPECT_TRUE(indicator()->isVisible());
    // The signal is sent by hand, so the test needs no second screen.
    Q_EMIT child<QComboBox>("RecordingScreen")->currentIndexChanged(0);
    EXPECT_TRUE(panel->region().isEmpty());
    EXPECT_EQ(regionLabel(), QStringLiteral("请重新框选区域"));
    EXPECT_FALSE(indicator()->isVisible());
}

// A hint that asks for a region goes once one is framed, and the panel's first hint comes back;
// a hint of another kind stays.
TEST_F(PanelTest, AFramedRegionAnswersTheHintThatAskedForIt)
{
    const QString first = QStringLiteral("录制时在动画画布预览；停止后自动加入素材库。声音不在预览中回放。");
    const QRect canvasOnScreen(canvas->mapToGlobal(QPoint(0, 0)), canvas->size());
    // The cases share one panel and run in order, so a later case begins with the region framed at
    // the end of the previous one. The hint is what the case must bring up; answered tells whether
    // framing a new region afterwards puts the first hint back. The last case is about the disk,
    // which no region can cure, so its text has to stay.
    const struct {
        const char* what;
        std::function<void()> ask;
        QString hint;
        bool answered;
    } cases[] = {
        {"no region yet",
         [&] {
             Q_EMIT child<QComboBox>("RecordingScreen")->currentIndexChanged(0); // the region goes
             QTest::mouseClick(child<QPushButton>("RecordingStart"), Qt::LeftButton);
         },
         QStringLiteral("请先框选录制区域。"), true},
        {"a region over the preview",
         [&] {
             chooseRegion(QRect(canvasOnScreen.center(), QSize(60, 40)));
             QTest::mouseClick(child<QPushButton>("RecordingStart"), Qt::LeftButton);
         },
         QStringLiteral("录制区域包含动画预览，会产生画面递归。请移动Orvane窗口，或选择另一个屏幕上的区域。"), true},
        {"a region the recording refused",
         [&] { Q_EMIT panel->service().failed(QStringLiteral("录制区域尺寸发生变化，请重新框选。")); },
         QStringLiteral("录制区域尺寸发生变化，请重新框选。"), true},
        {"a region too large",
         [&] { Q_EMIT panel->service().failed(QStringLiteral("请将录制区域控制在4K像素以内。")); },
         QStringLiteral("请将录制区域控制在4K像素以内。"), true},
        {"a full disk", [&] { Q_EMIT panel->service().failed(QStringLiteral("磁盘空间不足，录制已停止。")); },
         QStringLiteral("磁盘空间不足，录制已停止。"), false},
    };
    QRect clear(330, 350, 60, 40);
    for (const auto& c : cases) {
        c.ask();
        ASSERT_EQ(hint(), c.hint) << c.what;
        // The step of 70 exceeds the width of 60, leaving 10 pixels between neighbours: x is 400,
        // 470, 540, 610 and 680. A press within the old region would move it instead of drawing
        // another.
        clear.translate(70, 0); // apart from the last one, so that the selector draws it anew
        ASSERT_FALSE(clear.intersects(canvasOnScreen));
        chooseRegion(clear);
        ASSERT_EQ(panel->region(), clear) << c.what;
        EXPECT_EQ(hint(), c.answered ? first : c.hint) << c.what;
    }
}

TEST_F(PanelTest, RefusesARegionOverTheAnimationPreview)
{
    const QRect canvasOnScreen(canvas->mapToGlobal(QPoint(0, 0)), canvas->size());
    chooseRegion(QRect(canvasOnScreen.center(), QSize(60, 40)));
    panel->requestStart();
    EXPECT_EQ(hint(), QStringLiteral("录制区域包含动画预览，会产生画面递归。请移动Orvane窗口，或选择另一个屏幕上的区域。"));
    EXPECT_EQ(panel->service().state(), ScreenRecordingService::Idle);

    // A hidden canvas no longer counts as a preview, so the same region now passes and the start
    // gets as far as the folder.
    canvas->hide();
    child<QLineEdit>("RecordingOutputDirectory")->setText(QStringLiteral("   "));
    panel->requestStart();
    EXPECT_EQ(hint(), QStringLiteral("此文件夹不能保存录屏：文件或文件夹不存在"))
        << "an empty folder goes to the service empty";
}

TEST_F(PanelTest, AFolderARecordingCouldNotStartInIsNotRemembered)
{
    QTemporaryDir folder;
    QFile plain(folder.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString remembered = folder.filePath(QStringLiteral("earlier"));
    QSettings().setValue(QStringLiteral("recording/outputDirectory"), remembered);
    canvas->hide();
    chooseRegion(QRect(canvas->mapToGlobal(QPoint(20, 20)), QSize(60, 40)));

    // A path below a plain file cannot be made into a folder, which fails the start whatever
    // rights the test runs with.
    child<QLineEdit>("RecordingOutputDirectory")->setText(plain.fileName() + QStringLiteral("/under"));
    QTest::mouseClick(child<QPushButton>("RecordingStart"), Qt::LeftButton);
    EXPECT_EQ(hint(), QStringLiteral("此文件夹不能保存录屏：路径中的一部分不是文件夹"));
    EXPECT_EQ(panel->service().state(), ScreenRecordingService::Idle);
    EXPECT_EQ(QSettings().value(QStringLiteral("recording/outputDirectory")).toString(), remembered);
}

TEST_F(PanelTest, RecordsSavesAndKeepsItsWindowOpenWhileRecording)
{
    QTemporaryDir folder;
    const std::unique_ptr<QWidget> target = test::colouredWindow(QRect(420, 360, 160, 120), Qt::red);
    target->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(target.get()));
    chooseRegion(QRect(430, 370, 99, 79));
    // The suite points at a sound server that does not exist, and a recording with system sound
    // would fail there.
    child<QCheckBox>("RecordingSystemAudio")->setChecked(false);
    // Surrounding spaces are trimmed and the a/.. part is resolved as text, since no folder a
    // exists. The folder used and remembered is therefore the one ending in /b.
    child<QLineEdit>("RecordingOutputDirectory")->setText(QStringLiteral("  ") + folder.path() + QStringLiteral("/a/../b  "));
    QSignalSpy saved(panel, &ScreenRecordingPanel::saved);
    QSignalSpy recording(panel, &ScreenRecordingPanel::recordingChanged);
    QSignalSpy previews(panel, &ScreenRecordingPanel::previewReady);

    QTest::mouseClick(child<QPushButton>("RecordingStart"), Qt::LeftButton);
    // The folder is already stored when the click returns, ahead of the wait for the recording to
    // run; the check that refuses a bad folder comes before that.
    EXPECT_EQ(QSettings().value(QStringLiteral("recording/outputDirectory")).toString(), folder.path() + QStringLiteral("/b"));
    EXPECT_EQ(QSettings().value(QStringLiteral("recording/audioSampleRate")).toInt(), 48000);
    ASSERT_TRUE(test::waitFor([&] { return panel->service().state() == ScreenRecordingService::Recording; }))
        << hint().toStdString();
    // What would change the recording, and closing the panel, is locked while it runs; the stop
    // button stays available.
    for (const char* name : {"RecordingScreen", "RecordingChooseRegion", "RecordingFrameRate", "RecordingSystemAudio",
                             "RecordingAudioSampleRate", "RecordingOutputDirectory", "RecordingStart", "RecordingClose"})
        EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
    EXPECT_TRUE(child<QPushButton>("RecordingStop")->isEnabled());
    EXPECT_TRUE(indicator()->isRecording());
    ASSERT_TRUE(test::waitFor([&] { return !previews.isEmpty(); }));

    // Closing the window stops the recording and leaves the window open.
    EXPECT_FALSE(host.close());
    EXPECT_TRUE(host.isVisible());
    // The limit is a minute, since the encoder still has to finish the file after the stop.
    ASSERT_TRUE(test::waitFor([&] { return !saved.isEmpty(); }, 60000)) << hint().toStdString();
    const QString path = saved.first().first().toString();
    EXPECT_TRUE(path.startsWith(folder.path() + QStringLiteral("/b/录屏_"))) << path.toStdString();
    EXPECT_EQ(hint(), QStringLiteral("已保存：") + path);
    EXPECT_EQ(recording.first().first().toBool(), true);
    EXPECT_EQ(recording.last().first().toBool(), false);
    EXPECT_TRUE(child<QPushButton>("RecordingStart")->isEnabled());
    EXPECT_FALSE(indicator()->isRecording());
}

TEST_F(PanelTest, MovingThePreviewOntoTheRegionStopsTheRecording)
{
    QTemporaryDir folder;
    const QRect canvasOnScreen(canvas->mapToGlobal(QPoint(0, 0)), canvas->size());
    // The region starts 20 pixels right of the canvas's last column and 200 below its last row,
    // which leaves room for the small move below: after 10 pixels each way the two are still
    // apart.
    const QRect region(canvasOnScreen.right() + 20, canvasOnScreen.bottom() + 200, 64, 48);
    chooseRegion(region.adjusted(0, 0, -1, -1));
    child<QCheckBox>("RecordingSystemAudio")->setChecked(false);
    child<QLineEdit>("RecordingOutputDirectory")->setText(folder.path());
    QSignalSpy saved(panel, &ScreenRecordingPanel::saved);
    panel->requestStart();
    ASSERT_TRUE(test::waitFor([&] { return panel->service().state() == ScreenRecordingService::Recording; }))
        << hint().toStdString();

    host.move(host.pos() + QPoint(10, 10));
    EXPECT_EQ(panel->service().state(), ScreenRecordingService::Recording) << "still clear of the region";
    // The window's corner goes 20 pixels above and left of the region, so the canvas at its top
    // covers it.
    host.setGeometry(QRect(region.topLeft() - QPoint(20, 20), host.size()));
    // The check follows the move directly, without waiting, so the stop has to be requested by the
    // time setGeometry() returns. It is an ordinary stop: a file is still saved.
    EXPECT_NE(panel->service().state(), ScreenRecordingService::Recording);
    ASSERT_TRUE(test::waitFor([&] { return !saved.isEmpty(); }, 60000)) << hint().toStdString();
}

TEST_F(PanelTest, TheCloseButtonAndTheFolderButton)
{
    QSignalSpy closeRequested(panel, &ScreenRecordingPanel::closeRequested);
    QTest::mouseClick(child<QPushButton>("RecordingClose"), Qt::LeftButton);
    EXPECT_EQ(closeRequested.count(), 1);

    QTemporaryDir chosen;
    QString askedFrom;
    // Captured by reference in the chooser below, so changing it decides what the next click gets.
    QString answer = chosen.path();
    panel->setFolderChooser([&](QWidget*, const QString& caption, const QString& start) {
        EXPECT_EQ(caption, QStringLiteral("录屏保存位置"));
        askedFrom = start;
        return answer;
    });
    auto* edit = child<QLineEdit>("RecordingOutputDirectory");
    edit->setText(QStringLiteral("/former"));
    QTest::mouseClick(child<QPushButton>("RecordingChooseOutput"), Qt::LeftButton);
    EXPECT_EQ(askedFrom, QStringLiteral("/former"));
    EXPECT_EQ(edit->text(), chosen.path());
    answer.clear();
    QTest::mouseClick(child<QPushButton>("RecordingChooseOutput"), Qt::LeftButton);
    EXPECT_EQ(edit->text(), chosen.path()) << "a cancelled choice keeps the folder";
    // A folder that cannot take recordings is refused with its reason, and the folder stays.
    answer = QStringLiteral("/proc/self");
    QTest::mouseClick(child<QPushButton>("RecordingChooseOutput"), Qt::LeftButton);
    EXPECT_EQ(edit->text(), chosen.path());
    EXPECT_EQ(hint(), QStringLiteral("此文件夹不能保存录屏：不是普通文件夹"));
}

// A folder typed into the field is checked once typed, with the reason it cannot take recordings;
// one that can, even one not made yet, takes the refusal back and is made only by a start.
TEST_F(PanelTest, ATypedFolderIsCheckedWhenItIsEntered)
{
    QTemporaryDir folder;
    QFile plain(folder.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    auto* edit = child<QLineEdit>("RecordingOutputDirectory");
    const QString first = hint();
    // Both accepted folders follow a refused one, so the return of the first hint shows that the
    // old refusal was taken back.
    const struct {
        const char* what;
        QString typed;
        QString hint;
    } cases[] = {
        {"a folder inside a file", plain.fileName() + QStringLiteral("/under"),
         QStringLiteral("此文件夹不能保存录屏：路径中的一部分不是文件夹")},
        {"a folder not made yet", QStringLiteral(" ") + folder.filePath(QStringLiteral("new/shows")), first},
        {"a kernel folder", QStringLiteral("/proc/self/new"), QStringLiteral("此文件夹不能保存录屏：不是普通文件夹")},
        {"a file", plain.fileName(), QStringLiteral("此文件夹不能保存录屏：路径中的一部分不是文件夹")},
        {"no folder", QStringLiteral("  "), QStringLiteral("此文件夹不能保存录屏：文件或文件夹不存在")},
        {"a folder that is there", folder.path(), first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        edit->setFocus();
        // Selecting the whole text first makes the typing replace it instead of adding to it.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, c.typed);
        // Return ends the edit, which runs the check; it must not start a recording as well.
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_EQ(hint(), c.hint);
        EXPECT_EQ(panel->service().state(), ScreenRecordingService::Idle);
    }
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("new"))));
}

} // namespace
} // namespace orvane
