/*
 * Drives the animation export dialog without a user: fields are filled and buttons pressed in
 * code, while a recorder answers the prompts and keeps their texts. Most tests replace the global
 * exporter function with a fake that notes its arguments, and the fixture's destructor puts the
 * program's own one back. The remaining ones check sizes and settings, the checks before opening,
 * and one real export read back with ffprobe. Calls that block in their own event loop are steered
 * by timers set up beforehand.
 */
#include "output/AnimationExportDialog.h"

#include "ExportPromptsRecorder.h"
#include "model/AnimationModel.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "support/TypeAndEnter.h"
#include "VideoTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::namedChild;

// One composition of 2.5 s at 30 fps, so 75 frames, and without sound. The tests rely on both
// facts and on the id "comp-1".
ProjectDocument animationDocument()
{
    ProjectDocument document = test::documentWith({test::line(0, 1, 4)});
    AnimationComposition composition;
    composition.id = "comp-1";
    composition.name = "开场";
    composition.fps = 30;
    composition.durationUs = 2'500'000;
    document.editableAnimationAuthoring().compositions.push_back(composition);
    return document;
}

// What the exporter seam was called with.
struct ExporterCall {
    std::string compositionId;
    VideoExportOptions options;
    // Counted in the document copy handed to the exporter, to show that the compositions came
    // along.
    std::size_t compositions = 0;
};

class AnimationExportDialogTest : public ::testing::Test {
protected:
    // Runs after each test, also when an assertion ended it early, so a fake that points into a
    // destroyed fixture is not left behind.
    ~AnimationExportDialogTest() override { animationVideoExporter() = programExporter; }

    // Builds the dialog directly, without the checks of showAnimationExportDialog. The default
    // canvas has an odd width on purpose, as video sizes have to be even.
    std::unique_ptr<AnimationExportDialog> open(bool english = false, QSize canvas = QSize(1001, 500))
    {
        return std::make_unique<AnimationExportDialog>(document, "comp-1", canvas, english, recorder.prompts());
    }
    // An exporter that records its call and answers `succeed` (or waits for cancel when `block`).
    void fakeExporter(bool succeed, bool block = false)
    {
        // When blocking, this loop handles no events and waits for a cancel that comes from a
        // timer in the dialog's thread, so the export has to run on another thread. The tests read
        // the calls only once the export has returned.
        animationVideoExporter() = [this, succeed, block](ProjectDocument copy, std::string id,
                                                          VideoExportOptions options, std::atomic<bool>& cancel,
                                                          const VideoProgress& progress, QString* error) {
            calls.push_back(ExporterCall{id, options, copy.animationAuthoring->compositions.size()});
            progress(1, 75);
            while (block && !cancel.load())
                QThread::msleep(5);
            if (!succeed && error)
                *error = QStringLiteral("混音失败");
            // A cancelled run answers false even when it was meant to succeed, and leaves the
            // error text empty.
            return succeed && !cancel.load();
        };
    }

    // Taken while the fixture is built, before a test body can install a fake.
    const AnimationVideoExporter programExporter = animationVideoExporter();
    test::PrivateSettings settings;
    test::ExportPromptsRecorder recorder;
    QTemporaryDir dir;
    ProjectDocument document = animationDocument();
    std::vector<ExporterCall> calls;
};

TEST_F(AnimationExportDialogTest, SizesTimingAndSampleRate)
{
    // Odd sides are rounded up, not down, so a side of 1 becomes 2 and not 0.
    EXPECT_EQ(evenVideoSize(QSize(1001, 1)), QSize(1002, 2));
    EXPECT_EQ(evenVideoSize(QSize(3, 2)), QSize(4, 2));
    // Part of a frame counts as a whole one: at 25 fps a frame lasts 40,000 µs, so 40,001 µs need
    // two. Even a single microsecond gives one frame.
    EXPECT_EQ(animationExportFrameCount(30, 2'500'000), 75);
    EXPECT_EQ(animationExportFrameCount(30, 1), 1);
    EXPECT_EQ(animationExportFrameCount(25, 40'000), 1);
    EXPECT_EQ(animationExportFrameCount(25, 40'001), 2);

    // Stored before the dialog is built, which takes its first choice from the setting.
    QSettings().setValue(QStringLiteral("animation/audioSampleRate"), 44100);
    const auto dialog = open();
    EXPECT_EQ(dialog->objectName(), QStringLiteral("AnimationVideoExportDialog"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("导出动画 MP4"));
    auto* sizes = namedChild<QComboBox>(*dialog, "AnimationExportResolution");
    ASSERT_EQ(sizes->count(), 3);
    EXPECT_EQ(sizes->itemText(0), QStringLiteral("原画布 · 1002 × 500"));
    // The canvas shape is kept: 1920 × 500 / 1001 is about 959.04 and goes to the even 960, and
    // for 1280 about 639.36 goes to 640.
    EXPECT_EQ(sizes->itemText(1), QStringLiteral("1080p · 1920 × 960"));
    EXPECT_EQ(sizes->itemText(2), QStringLiteral("720p · 1280 × 640"));
    bool timingShown = false;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        timingShown = timingShown || label->text() == QStringLiteral("30 FPS · 2.5 s");
    EXPECT_TRUE(timingShown);

    auto* rate = namedChild<QComboBox>(*dialog, "AnimationExportAudioSampleRate");
    EXPECT_EQ(rate->currentData().toInt(), 44100);
    rate->setCurrentIndex(1);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // sends it itself. The setting is expected to change at once, without an export.
    Q_EMIT rate->activated(1);
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/audioSampleRate")).toInt(), 48000);
    sizes->setCurrentIndex(1);
    const VideoExportOptions options = dialog->readOptions();
    EXPECT_EQ(QSize(options.width, options.height), QSize(1920, 960));
    EXPECT_DOUBLE_EQ(options.fps, 30);
    EXPECT_EQ(options.audioSampleRate, 48000);

    const auto english = open(true);
    EXPECT_EQ(english->windowTitle(), QStringLiteral("Export animation MP4"));
    EXPECT_EQ(namedChild<QComboBox>(*english, "AnimationExportResolution")->itemText(0),
              QStringLiteral("Canvas size · 1002 × 500"));
    EXPECT_EQ(namedChild<QCheckBox>(*english, "VideoExportLogoEnabled")->text(), QStringLiteral("Overlay Logo"));
}

TEST_F(AnimationExportDialogTest, OpeningChecks)
{
    EXPECT_FALSE(showAnimationExportDialog(nullptr, document, QStringLiteral("missing"), false, recorder.prompts()));
    EXPECT_EQ(recorder.shown(), QStringList()) << "an unknown composition says nothing";
    const auto saved = videoEncoderToolLocator();
    // An empty path stands for a missing encoder. The dialog then does not open, so this call
    // returns without anyone closing it.
    videoEncoderToolLocator() = [] { return QString(); };
    EXPECT_FALSE(showAnimationExportDialog(nullptr, document, QStringLiteral("comp-1"), true, recorder.prompts()));
    videoEncoderToolLocator() = saved;
    EXPECT_EQ(recorder.shown(),
              QStringList{QStringLiteral("warning Export animation: 未找到随程序提供的视频编码组件。")});
}

TEST_F(AnimationExportDialogTest, TheProgramsExporterWritesTheVideo)
{
    const auto dialog = open();
    const QString target = dir.filePath(QStringLiteral("a.mp4"));
    namedChild<QLineEdit>(*dialog, "AnimationExportPath")->setText(target);
    namedChild<QCheckBox>(*dialog, "VideoExportLogoEnabled")->setChecked(false);
    // The click returns only after the export has ended, so the results can be checked right away.
    namedChild<QPushButton>(*dialog, "AnimationExportStart")->click();
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("information Orvane: 动画已导出。")});
    EXPECT_TRUE(dialog->exported());
    const test::ProbedVideo probed = test::probeVideo(target);
    // 2.5 s at 30 fps, counted in the real file.
    EXPECT_EQ(probed.video.frames, 75);
    EXPECT_FALSE(probed.hasAudio) << "the composition has no sound";

    // Emptied, the seam answers with the fallback text.
    animationVideoExporter() = AnimationVideoExporter();
    recorder.clearShown();
    const auto later = open();
    namedChild<QLineEdit>(*later, "AnimationExportPath")->setText(dir.filePath(QStringLiteral("b.mp4")));
    namedChild<QPushButton>(*later, "AnimationExportStart")->click();
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("warning Orvane: 此功能尚未完成迁移。")});
    EXPECT_FALSE(later->exported());
}

TEST_F(AnimationExportDialogTest, ExportRunsOnACopyWithTheChosenOptions)
{
    fakeExporter(true);
    const auto dialog = open();
    auto* path = namedChild<QLineEdit>(*dialog, "AnimationExportPath");

    // No path: the save chooser opens and nothing is exported.
    dialog->startExport();
    EXPECT_EQ(recorder.prompter.fileChoices, QStringList{QStringLiteral("保存动画 |  | MP4 (*.mp4)")});
    EXPECT_TRUE(calls.empty());

    // A refused logo keeps the previous one; unchecking the logo exports without any.
    const QString tall = dir.filePath(QStringLiteral("tall.png"));
    // 16,004,000 pixels are just over the limit of 16 million. At one bit per pixel that is only
    // about 2 MB of data, so the file size limit cannot be what refuses it.
    ASSERT_TRUE(QImage(4000, 4001, QImage::Format_Mono).save(tall));
    const QString small = dir.filePath(QStringLiteral("small.png"));
    ASSERT_TRUE(QImage(8, 8, QImage::Format_Mono).save(small));
    // Handed out in order: the first pick gets the small image, the second the one that is too
    // large.
    recorder.prompter.files = {small, tall};
    dialog->pickLogo();
    dialog->pickLogo();
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("warning Orvane: Logo 图片无效，限制 16 MiB / 1600 万像素。")});
    EXPECT_EQ(dialog->readOptions().logoFile, small);
    namedChild<QCheckBox>(*dialog, "VideoExportLogoEnabled")->setChecked(false);

    const QString target = dir.filePath(QStringLiteral("anim.mp4"));
    test::writeAll(target, "old");
    // The leading space has to be trimmed: the existing file is still found, and the exporter
    // later receives the plain path.
    path->setText(QStringLiteral(" ") + target);
    recorder.setYes(false);
    dialog->startExport();
    EXPECT_TRUE(calls.empty()) << "replacing was declined";
    EXPECT_EQ(recorder.asked(), QStringList{QStringLiteral("Orvane: 替换已有视频？")});

    recorder.setYes(true);
    recorder.clearShown();
    dialog->startExport();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].compositionId, "comp-1");
    EXPECT_EQ(calls[0].compositions, 1u);
    EXPECT_EQ(calls[0].options.outputPath, target);
    // The small logo is still chosen, but the unchecked box keeps it out of the options.
    EXPECT_TRUE(calls[0].options.logoFile.isEmpty());
    EXPECT_EQ(QSize(calls[0].options.width, calls[0].options.height), QSize(1002, 500));
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("information Orvane: 动画已导出。")});
    EXPECT_TRUE(dialog->exported());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

// Enter in a field runs the export with what was typed, as its button does.
TEST_F(AnimationExportDialogTest, EnterInAFieldExports)
{
    // The fake writes no file, so the target does not exist on the later passes either and no
    // question about replacing it comes up.
    fakeExporter(true);
    const QString target = dir.filePath(QStringLiteral("enter.mp4"));
    const auto withTarget = [target](QDialog& dialog) {
        namedChild<QLineEdit>(dialog, "AnimationExportPath")->setText(target);
    };
    // Each row types into one field. The path field needs no preparation, as the typed text is the
    // target; the other two get a path first, since an export without one would open the save
    // chooser.
    const struct Field {
        const char* name;
        QString typed;
        std::function<void(QDialog&)> reach; // what the user does first
        std::function<bool(const VideoExportOptions&)> typedWasUsed;
    } fields[] = {
        {"AnimationExportPath", target, {}, [&](const VideoExportOptions& used) { return used.outputPath == target; }},
        {"VideoExportLogoWidth", QStringLiteral("20.0"), withTarget,
         [](const VideoExportOptions& used) { return used.logoWidthPercent == 20.0; }},
        {"VideoExportLogoOpacity", QStringLiteral("0.50"), withTarget,
         [](const VideoExportOptions& used) { return used.logoOpacity == 0.5; }},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        calls.clear();
        recorder.clearShown();
        bool open = true;
        // Queued before the dialog opens and run by its modal event loop, because
        // showAnimationExportDialog returns only once the dialog has closed.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (field.reach)
                field.reach(*dialog);
            if (auto* edit = namedChild<QWidget>(*dialog, field.name))
                test::typeAndPressEnter(*edit, field.typed);
            // Enter has run the whole export by now, and a successful one closes the dialog. If it
            // is still open it is rejected, as otherwise the modal loop would not end and the test
            // would hang.
            open = dialog->isVisible();
            if (open)
                dialog->reject();
        });
        EXPECT_TRUE(showAnimationExportDialog(nullptr, document, QStringLiteral("comp-1"), false, recorder.prompts()));
        EXPECT_FALSE(open);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(field.typedWasUsed(calls[0].options));
        EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("information Orvane: 动画已导出。")});
        // An Enter that pressed a file button instead of the export button would leave an entry
        // here.
        EXPECT_TRUE(recorder.prompter.fileChoices.isEmpty()) << recorder.prompter.fileChoices.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(AnimationExportDialogTest, FailureWarnsAndCancelStaysQuiet)
{
    fakeExporter(false);
    const auto failing = open(true);
    namedChild<QLineEdit>(*failing, "AnimationExportPath")->setText(dir.filePath(QStringLiteral("a.mp4")));
    failing->startExport();
    // The exporter's own text is shown as it is, also in the English dialog.
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("warning Orvane: 混音失败")});
    EXPECT_FALSE(failing->exported());

    fakeExporter(true, true);
    recorder.clearShown();
    const auto cancelled = open();
    namedChild<QLineEdit>(*cancelled, "AnimationExportPath")->setText(dir.filePath(QStringLiteral("b.mp4")));
    // Started before startExport, which blocks until the export is over; the timer fires in the
    // event loop that runs meanwhile.
    auto* poll = new QTimer(cancelled.get());
    // Stays -1 if no progress window ever became visible, so the check after the export also
    // proves that the block below ran.
    int range = -1;
    QObject::connect(poll, &QTimer::timeout, cancelled.get(), [&] {
        for (QProgressDialog* progress : cancelled->findChildren<QProgressDialog*>())
            if (progress->isVisible()) {
                range = progress->maximum();
                EXPECT_EQ(progress->labelText(), QStringLiteral("正在导出动画…"));
                EXPECT_FALSE(namedChild<QPushButton>(*cancelled, "AnimationExportStart")->isEnabled());
                // Stopped before the signal, so the timer cannot fire again and cancel a second
                // time while the export winds down.
                poll->stop();
                Q_EMIT progress->canceled();
            }
    });
    poll->start(10);
    cancelled->startExport();
    EXPECT_EQ(range, 75);
    EXPECT_EQ(recorder.shown(), QStringList());
    EXPECT_FALSE(cancelled->exported());
    // The start button was disabled during the export and has to work again afterwards, since a
    // cancelled dialog stays usable for another try.
    EXPECT_TRUE(namedChild<QPushButton>(*cancelled, "AnimationExportStart")->isEnabled());
}

} // namespace
} // namespace orvane
