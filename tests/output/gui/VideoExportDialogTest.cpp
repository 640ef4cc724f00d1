/*
 * Drives the video export dialog through its named child widgets and compares what it shows, asks
 * and writes with exact expected values. The tests build a small project with exportDocument, get
 * a dialog from the fixture's open(), by direct construction or through the modal
 * showVideoExportDialog, and then call its slots or press its controls. Messages, questions and
 * file choices end up in a recorder instead of on screen. Exports run through the encoder tool, or
 * through a shell script put in its place to stall or fail on purpose. Stored settings, the
 * interface language and the encoder locator outlive a single dialog, so tests that change them
 * within a run clear or restore them.
 */
#include "output/VideoExportDialog.h"

#include "animation/AnimationCanvasMapping.h"
#include "ExportPromptsRecorder.h"
#include "model/InterfaceLanguage.h"
#include "model/ProjectSession.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "support/TypeAndEnter.h"
#include "VideoTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

using test::namedChild;

constexpr Color kRed{255, 0, 0, 255, 0};

// Two lamps on a line and effects of the given frame counts, all frames in `colour`.
ProjectDocument exportDocument(std::vector<int> frameCounts, Color colour = kRed)
{
    LightGraph graph = test::line(0, 1, 0);
    graph.points.push_back(test::lamp(1, 0, 0, 3));
    graph.points.push_back(test::lamp(2, 10, 0, 3));
    ProjectDocument document = test::documentWith({graph});
    // Frame ids run on across the effects instead of restarting: counts {5, 1, 7} give the ids 1
    // to 5, then 6, then 7 to 13. Effect ids start at 1 as well.
    std::uint64_t frameId = 1;
    for (std::size_t e = 0; e < frameCounts.size(); ++e) {
        TimelineEffect effect;
        effect.id = e + 1;
        effect.name = "花样" + std::to_string(e + 1);
        for (int i = 0; i < frameCounts[e]; ++i) {
            AnimationFrame frame;
            frame.id = frameId++;
            // One colour for each of the two lamps. The count has to match the lamps, or the
            // renderer refuses the frame, as the preview test shows with a list of one.
            frame.payload = FramePayload::fromColors(ColorList(2, colour));
            effect.frames.push_back(frame);
        }
        document.effects.push_back(effect);
    }
    return document;
}

// Appends a 4 × 4 green picture layer to the document's layer settings. Visibility is the
// parameter because the dialog's base-image switch depends on it.
void addReferenceLayer(ProjectDocument& document, bool visible)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::green);
    DesignLayer layer = test::pictureLayer(image);
    layer.visible = visible;
    document.editableLayerSettings().layers.push_back(layer);
}

// The fixture's members outlive the dialogs, which the tests hold as locals. A dialog can
// therefore still reach the recorder and the temporary folder while it is being destroyed.
class VideoExportDialogTest : public ::testing::Test {
protected:
    // The effect index is passed on unchecked, so a test can give one out of range. Several tests
    // pass a temporary document that is gone once the dialog is built, so the dialog must not
    // refer back to it afterwards.
    std::unique_ptr<VideoExportDialog> open(const ProjectDocument& document, int effect = 0)
    {
        return std::make_unique<VideoExportDialog>(document, effect, recorder.prompts());
    }
    QString target() const { return dir.filePath(QStringLiteral("out.mp4")); }
    // Hidden files are listed too, so a leftover temporary file with a leading dot would show up.
    // QDir sorts by name by default, which keeps the comparisons with fixed lists stable.
    QStringList folderFiles() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

    test::PrivateSettings settings;
    test::ExportPromptsRecorder recorder;
    QTemporaryDir dir;
};

TEST_F(VideoExportDialogTest, OpensOnlyWithAnEncoderAndEffects)
{
    // The locator is a global function that can be assigned, so its old value is kept and put back
    // before the second case. That way the second refusal can only come from the empty project,
    // while the first has an effect and lacks just the encoder.
    const auto saved = videoEncoderToolLocator();
    videoEncoderToolLocator() = [] { return QString(); };
    EXPECT_FALSE(showVideoExportDialog(nullptr, exportDocument({3}), 0, recorder.prompts()));
    videoEncoderToolLocator() = saved;
    EXPECT_FALSE(showVideoExportDialog(nullptr, exportDocument({}), 0, recorder.prompts()));
    EXPECT_EQ(recorder.shown(), (QStringList{QStringLiteral("information 视频导出不可用: 未找到随程序提供的视频编码组件。"),
                                           QStringLiteral("information 导出视频: 工程没有花样，请先采集或生成动画帧。")}));
}

TEST_F(VideoExportDialogTest, StartsFromTheProjectAndTheStoredPath)
{
    const ProjectDocument document = exportDocument({5, 1, 7});
    // Pairs of the index given and the index selected. With three effects the valid range is 0 to
    // 2: -1 is pulled up to 0, 3 down to 2, and 1 stays.
    for (const auto& [given, selected] : {std::pair{-1, 0}, std::pair{3, 2}, std::pair{1, 1}}) {
        const auto dialog = open(document, given);
        EXPECT_EQ(namedChild<QComboBox>(*dialog, "VideoExportEffect")->currentIndex(), selected) << given;
    }
    const auto dialog = open(document);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("LightVideoExportDialog"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("导出 MP4 视频"));
    auto* effect = namedChild<QComboBox>(*dialog, "VideoExportEffect");
    EXPECT_EQ(effect->itemText(2), QStringLiteral("花样3（7 帧）"));
    auto* slider = namedChild<QSlider>(*dialog, "VideoExportFrame");
    // The slider counts frames from zero, so the first effect with its 5 frames ends at 4.
    EXPECT_EQ(slider->maximum(), 4);
    effect->setCurrentIndex(1);
    EXPECT_EQ(slider->maximum(), 0) << "one frame: 0 … 0";
    // Nothing has been exported under these settings yet, so there is no path to start from. The
    // opposite case is at the end of ExportsAndRemembersThePath.
    EXPECT_TRUE(namedChild<QLineEdit>(*dialog, "VideoExportPath")->text().isEmpty());

    // The base-image switch follows the project's visible reference layers and its video setting.
    ProjectDocument hidden = document;
    addReferenceLayer(hidden, false);
    ProjectDocument shown = document;
    addReferenceLayer(shown, true);
    ProjectDocument asked = shown;
    asked.editableLayerSettings().includeImagesInVideo = true;
    // A hidden layer counts like no layer: the box is disabled and clear. One visible layer
    // enables it, but it is ticked only when the project also asks for images in the video.
    const struct {
        const ProjectDocument* document;
        bool enabled;
        bool checked;
    } cases[] = {{&document, false, false}, {&hidden, false, false}, {&shown, true, false}, {&asked, true, true}};
    for (const auto& test : cases) {
        const auto withLayers = open(*test.document);
        auto* box = namedChild<QCheckBox>(*withLayers, "VideoExportBaseImages");
        EXPECT_EQ(box->isEnabled(), test.enabled);
        EXPECT_EQ(box->isChecked(), test.checked);
    }
}

TEST_F(VideoExportDialogTest, OptionsComeOnlyFromSwitchedOnGroups)
{
    const auto dialog = open(exportDocument({3}));
    // The spaces around the path are there to be trimmed: the options below must hold exactly
    // target().
    namedChild<QLineEdit>(*dialog, "VideoExportPath")->setText(QStringLiteral("  ") + target() + QStringLiteral(" "));
    namedChild<QComboBox>(*dialog, "VideoExportResolution")->setCurrentIndex(1);
    namedChild<QDoubleSpinBox>(*dialog, "VideoExportFps")->setValue(29.97);
    namedChild<QCheckBox>(*dialog, "VideoExportHighQuality")->setChecked(false);
    // The music group is still off here, yet setText and setValue work on disabled widgets. The
    // values stay in the controls, so switching the group on later has something to read.
    namedChild<QLineEdit>(*dialog, "VideoExportMusicPath")->setText(QStringLiteral("/music/a.wav"));
    namedChild<QDoubleSpinBox>(*dialog, "VideoExportMusicVolume")->setValue(1.5);
    namedChild<QDoubleSpinBox>(*dialog, "VideoExportLogoWidth")->setValue(30);
    namedChild<QComboBox>(*dialog, "VideoExportLogoCorner")->setCurrentIndex(1);

    VideoExportOptions options = dialog->readVideoExportOptions();
    EXPECT_EQ(options.outputPath, target());
    EXPECT_EQ(options.width, 1920);
    EXPECT_EQ(options.height, 1080);
    EXPECT_DOUBLE_EQ(options.fps, 29.97);
    EXPECT_FALSE(options.highQuality);
    EXPECT_TRUE(options.musicFile.isEmpty()) << "music is off: the typed path is not read";
    // The control stands at 1.5, but with music off the options keep their own default of 1.0.
    EXPECT_DOUBLE_EQ(options.musicVolume, 1.0);
    EXPECT_EQ(options.logoFile, QStringLiteral(":/orvane/OrvaneLogoWhite.png"));
    EXPECT_DOUBLE_EQ(options.logoWidthPercent, 30);
    EXPECT_EQ(options.logoCorner, 1);
    EXPECT_EQ(options.audioSampleRate, 48000);

    auto* music = namedChild<QCheckBox>(*dialog, "VideoExportMusicEnabled");
    EXPECT_FALSE(namedChild<QLineEdit>(*dialog, "VideoExportMusicPath")->isEnabled());
    music->setChecked(true);
    EXPECT_TRUE(namedChild<QDoubleSpinBox>(*dialog, "VideoExportMusicDelay")->isEnabled());
    // Ticking the box is the only change since the last read. The same path and volume now come
    // through, which shows that the switched-off group ignored them without erasing them.
    options = dialog->readVideoExportOptions();
    EXPECT_EQ(options.musicFile, QStringLiteral("/music/a.wav"));
    EXPECT_DOUBLE_EQ(options.musicVolume, 1.5);

    // Without the logo the options carry the default logo values, whatever the controls show.
    namedChild<QCheckBox>(*dialog, "VideoExportLogoEnabled")->setChecked(false);
    EXPECT_FALSE(namedChild<QComboBox>(*dialog, "VideoExportLogoCorner")->isEnabled());
    options = dialog->readVideoExportOptions();
    EXPECT_TRUE(options.logoFile.isEmpty());
    // The controls still hold a width of 30 and corner 1 from above, so 14 and 3 can't have come
    // from them.
    EXPECT_DOUBLE_EQ(options.logoWidthPercent, 14);
    EXPECT_DOUBLE_EQ(options.logoOpacity, 0.8);
    EXPECT_EQ(options.logoCorner, 3);
}

TEST_F(VideoExportDialogTest, PreviewFollowsThePictureControlsOnly)
{
    const auto dialog = open(exportDocument({4}));
    auto* timer = dialog->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive()) << "a first preview is on its way";
    EXPECT_EQ(timer->interval(), 80);
    // Called directly, so the test doesn't need an event loop to let the 80 ms timer run out.
    dialog->renderPreview();
    auto* preview = namedChild<QLabel>(*dialog, "VideoExportPreview");
    EXPECT_EQ(preview->size(), QSize(480, 270));
    ASSERT_FALSE(preview->pixmap().isNull());
    // The preview keeps the 16:9 shape of the video: 1280 × 720 scaled by 0.375 is 480 × 270.
    EXPECT_EQ(preview->pixmap().size(), QSize(480, 270));

    // The changes add up on one dialog. Each must set a value that differs from the current one,
    // since Qt's change signals stay silent otherwise. Frame 2 is valid because the effect has 4
    // frames, 0 to 3.
    const struct {
        const char* what;
        std::function<void()> change;
        bool refreshes;
    } cases[] = {
        {"resolution", [&] { namedChild<QComboBox>(*dialog, "VideoExportResolution")->setCurrentIndex(1); }, true},
        {"frame", [&] { namedChild<QSlider>(*dialog, "VideoExportFrame")->setValue(2); }, true},
        {"logo width", [&] { namedChild<QDoubleSpinBox>(*dialog, "VideoExportLogoWidth")->setValue(20); }, true},
        {"frame rate", [&] { namedChild<QDoubleSpinBox>(*dialog, "VideoExportFps")->setValue(50); }, false},
        {"quality", [&] { namedChild<QCheckBox>(*dialog, "VideoExportHighQuality")->setChecked(false); }, false},
        {"music", [&] { namedChild<QCheckBox>(*dialog, "VideoExportMusicEnabled")->setChecked(true); }, false},
    };
    for (const auto& test : cases) {
        // Stopped before each change, so an active timer afterwards can only have been started by
        // that change and not by an earlier row.
        timer->stop();
        test.change();
        EXPECT_EQ(timer->isActive(), test.refreshes) << test.what;
    }

    // A frame the renderer refuses shows its reason instead of a picture.
    ProjectDocument broken = exportDocument({2});
    // The second frame gets one colour while the project has two lamps, so its lamp count is
    // wrong.
    broken.effects[0].frames[1].payload = FramePayload::fromColors(ColorList(1, kRed));
    const auto refused = open(broken);
    refused->renderPreview();
    EXPECT_EQ(namedChild<QLabel>(*refused, "VideoExportPreview")->text(),
              QStringLiteral("花样帧的灯点数量或时长无效。"));
}

TEST_F(VideoExportDialogTest, CustomLogoWithinItsLimits)
{
    const QString large = dir.filePath(QStringLiteral("large.png"));
    // 20 MiB, above the 16 MiB that the dialog's message names as the limit.
    test::writeAll(large, QByteArray(20 * 1024 * 1024, '\0'));
    const QString tooManyPixels = dir.filePath(QStringLiteral("wide.png"));
    // 5000 × 4000 is 20 million pixels, over the limit of 16 million. At one bit per pixel the raw
    // picture is only about 2.5 MB, so the file stays far below the size limit and the pixel count
    // alone decides.
    ASSERT_TRUE(QImage(5000, 4000, QImage::Format_Mono).save(tooManyPixels));
    const QString fine = dir.filePath(QStringLiteral("fine.png"));
    // 4000 × 4000 is exactly 16 million pixels, so this pins the limit as inclusive.
    ASSERT_TRUE(QImage(4000, 4000, QImage::Format_Mono).save(fine));
    EXPECT_FALSE(isUsableCustomLogo(large));
    EXPECT_FALSE(isUsableCustomLogo(tooManyPixels));
    EXPECT_TRUE(isUsableCustomLogo(fine));

    const auto dialog = open(exportDocument({2}));
    auto* source = namedChild<QLineEdit>(*dialog, "VideoExportLogoSource");
    auto* status = namedChild<QLabel>(*dialog, "VideoExportLogoStatus");
    // The answers to the next two file choices, in order. The first pick is refused and must leave
    // the built-in logo in place; the second is accepted and replaces it.
    recorder.prompter.files = {large, fine};
    dialog->pickCustomVideoLogo();
    EXPECT_EQ(status->text(), QStringLiteral("Logo 图片无效，限制 16 MiB / 1600 万像素。"));
    EXPECT_EQ(source->text(), QStringLiteral("Orvane 软件 Logo"));
    dialog->pickCustomVideoLogo();
    EXPECT_EQ(source->text(), fine);
    EXPECT_EQ(dialog->readVideoExportOptions().logoFile, fine);
    EXPECT_EQ(recorder.prompter.fileChoices.front(),
              QStringLiteral("选择自定义视频 Logo |  | Logo 图片 (*.png *.jpg *.jpeg *.webp)"));
    namedChild<QPushButton>(*dialog, "VideoExportDefaultLogo")->click();
    EXPECT_EQ(source->text(), QStringLiteral("Orvane 软件 Logo"));
    EXPECT_EQ(dialog->readVideoExportOptions().logoFile, QStringLiteral(":/orvane/OrvaneLogoWhite.png"));
}

TEST_F(VideoExportDialogTest, RefusalsBeforeAnythingIsWritten)
{
    // The file has to exist beforehand, or the third attempt would never reach the overwrite
    // question.
    test::writeAll(target(), "the previous video");
    ProjectDocument document = exportDocument({3});
    const auto dialog = open(document);
    auto* path = namedChild<QLineEdit>(*dialog, "VideoExportPath");

    namedChild<QCheckBox>(*dialog, "VideoExportMusicEnabled")->setChecked(true);
    // Blanks count as no music file. The output path is empty too at this point, yet only the
    // music warning appears: the first problem found ends the attempt.
    namedChild<QLineEdit>(*dialog, "VideoExportMusicPath")->setText(QStringLiteral("  "));
    dialog->startVideoExport();
    namedChild<QCheckBox>(*dialog, "VideoExportMusicEnabled")->setChecked(false);
    dialog->startVideoExport(); // no path yet
    path->setText(target());
    recorder.setYes(false);
    dialog->startVideoExport(); // the overwrite question answered No
    EXPECT_EQ(recorder.shown(), (QStringList{QStringLiteral("warning 视频参数无效: 已启用背景音乐，请选择音乐文件。"),
                                           QStringLiteral("warning 视频参数无效: 请选择有效的 MP4 保存路径。")}));
    // Asked once in three attempts, so the question comes after the option checks. Answering No
    // adds no message of its own.
    EXPECT_EQ(recorder.asked(), QStringList{QStringLiteral("覆盖视频: 目标 MP4 已存在。导出成功后替换它？")});
    EXPECT_EQ(test::readAll(target()), "the previous video");

    // A capture whose lamps moved is refused by the stale-capture check first.
    ProjectDocument captured = document;
    captured.effects[0].animationSource = AnimationCaptureSource{};
    // Sixty-four times the letter a, a made-up signature that doesn't match this document's lamps.
    captured.effects[0].animationSource->mappingSignature = std::string(64, 'a');
    const auto stale = open(captured);
    namedChild<QLineEdit>(*stale, "VideoExportPath")->setText(dir.filePath(QStringLiteral("new.mp4")));
    recorder.clearShown();
    stale->startVideoExport();
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("warning Orvane: 灯位或采样边界已改变，请重新采集对应效果后输出。")});
    // Neither new.mp4 nor a temporary file was created by the refused attempts.
    EXPECT_EQ(folderFiles(), QStringList{QStringLiteral("out.mp4")});
}

TEST_F(VideoExportDialogTest, ExportsAndRemembersThePath)
{
    const auto dialog = open(exportDocument({10}));
    namedChild<QLineEdit>(*dialog, "VideoExportPath")->setText(target());
    dialog->startVideoExport();
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("information 导出完成: MP4 已保存：") + target()});
    EXPECT_TRUE(dialog->exported());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // No script replaces the encoder here, so this is a real video, with one video frame for each
    // of the 10 animation frames.
    EXPECT_EQ(test::probeVideo(target()).video.frames, 10);
    // A new dialog on a different project starts with the path, so it comes from the stored
    // settings and not from the project.
    EXPECT_EQ(namedChild<QLineEdit>(*open(exportDocument({1})), "VideoExportPath")->text(), target());
}

// Enter in a field runs the export as its button does: with a target the video is written and
// the dialog ends; without one the dialog says why and stays, holding what was typed.
TEST_F(VideoExportDialogTest, EnterInAFieldExports)
{
    const ProjectDocument document = exportDocument({2});
    const auto withMusic = [](QDialog& dialog) {
        namedChild<QCheckBox>(dialog, "VideoExportMusicEnabled")->setChecked(true);
    };
    const QString noTarget = QStringLiteral("warning 视频参数无效: 请选择有效的 MP4 保存路径。");
    const QString noMusic = QStringLiteral("warning 视频参数无效: 已启用背景音乐，请选择音乐文件。");
    const struct Field {
        const char* name;
        // Compared with the field's text afterwards, so it must be written as the field displays
        // it: "30.00" and not "30" where a spin box shows two decimals.
        QString typed;
        std::function<void(QDialog&)> reach; // what the user does first to reach the field
        QStringList shown;
        bool exported;
    } fields[] = {
        {"VideoExportPath", target(), {}, {QStringLiteral("information 导出完成: MP4 已保存：") + target()}, true},
        {"VideoExportFps", QStringLiteral("30.00"), {}, {noTarget}, false},
        {"VideoExportLogoWidth", QStringLiteral("20.0"), {}, {noTarget}, false},
        {"VideoExportLogoOpacity", QStringLiteral("0.50"), {}, {noTarget}, false},
        {"VideoExportMusicPath", dir.filePath(QStringLiteral("song.mp3")), withMusic, {noTarget}, false},
        {"VideoExportMusicVolume", QStringLiteral("0.50"), withMusic, {noMusic}, false},
        {"VideoExportMusicDelay", QStringLiteral("1.50"), withMusic, {noMusic}, false},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        // The first row exports and thereby stores its path. Left in the settings, it would fill
        // in the target of the later dialogs and they would export instead of refusing.
        QSettings().clear();
        recorder.clearShown();
        recorder.prompter.fileChoices.clear();
        bool open = false;
        QString held;
        // Queued before the call below, which blocks in the modal dialog's own event loop. The
        // timer fires inside that loop, once the dialog is up.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            // The inner lambda confines ASSERT_TRUE, which returns from the function it stands in.
            // If it fails, the reject() below still runs; otherwise the modal dialog would stay
            // open and the test would hang.
            [&] {
                if (field.reach)
                    field.reach(*dialog);
                auto* edit = namedChild<QWidget>(*dialog, field.name);
                ASSERT_TRUE(edit && edit->isEnabled());
                test::typeAndPressEnter(*edit, field.typed);
                // A successful export has already closed the dialog by now, so this is false for
                // the first row and true for those refused.
                open = dialog->isVisible();
                held = test::shownText(*edit);
            }();
            if (dialog->isVisible())
                dialog->reject();
        });
        EXPECT_EQ(showVideoExportDialog(nullptr, document, 0, recorder.prompts()), field.exported);
        EXPECT_EQ(recorder.shown(), field.shown);
        // In a QDialog, Enter can press a push button. An entry here would mean that it opened a
        // file picker instead of starting the export.
        EXPECT_TRUE(recorder.prompter.fileChoices.isEmpty()) << recorder.prompter.fileChoices.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(open, !field.exported);
        if (open) {
            EXPECT_EQ(held, field.typed);
        }
    }
    // The file is the one from the first row, since the later rows were refused before writing.
    EXPECT_EQ(test::probeVideo(target()).video.frames, 2);
}

// Presses the progress dialog's cancel (or runs `act`) once it shows.
void whenProgressShows(QWidget* owner, const std::function<void(QProgressDialog&)>& act)
{
    auto* poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, owner, [owner, poll, act] {
        // A progress dialog can exist before it is shown, hence the visibility check.
        for (QProgressDialog* progress : owner->findChildren<QProgressDialog*>())
            if (progress->isVisible()) {
                // Stopped first, so `act` runs only once even if it enters the event loop again.
                poll->stop();
                act(*progress);
                return;
            }
    });
    poll->start(10);
}

TEST_F(VideoExportDialogTest, CancellingSaysNothingAndKeepsTheTarget)
{
    test::writeAll(target(), "the previous video");
    // The script leaves a partial output file and then sleeps for 30 seconds, so the export can't
    // finish by itself before the cancel arrives.
    const test::FakeEncoderTool tool(dir.path(), QStringLiteral("echo partial > \"$last\"; sleep 30"));
    const auto dialog = open(exportDocument({20}));
    namedChild<QLineEdit>(*dialog, "VideoExportPath")->setText(target());
    whenProgressShows(dialog.get(), [](QProgressDialog& progress) {
        EXPECT_EQ(progress.labelText(), QStringLiteral("正在编码视频…"));
        EXPECT_EQ(progress.windowTitle(), QStringLiteral("导出视频"));
        // One step per frame of the effect.
        EXPECT_EQ(progress.maximum(), 20);
        Q_EMIT progress.canceled(); // what the cancel button sends
    });
    dialog->startVideoExport();
    EXPECT_EQ(recorder.shown(), QStringList());
    EXPECT_FALSE(dialog->exported());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(test::readAll(target()), "the previous video");
    // The partial file is gone as well: only the script and the untouched target are left.
    EXPECT_EQ(folderFiles(), (QStringList{QStringLiteral("fake-ffmpeg.sh"), QStringLiteral("out.mp4")}));
}

TEST_F(VideoExportDialogTest, FailureIsShownAndTheDialogStays)
{
    // Reading all input first lets the dialog deliver its frames, so the failure comes from the
    // exit status and not from a broken pipe. The text on stderr follows the dialog's own headline
    // in the message.
    const test::FakeEncoderTool tool(dir.path(), QStringLiteral("cat > /dev/null; echo 'no space' >&2; exit 1"));
    const auto dialog = open(exportDocument({2}));
    namedChild<QLineEdit>(*dialog, "VideoExportPath")->setText(target());
    dialog->startVideoExport();
    EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("critical 视频导出失败: H.264/AAC 视频编码失败。\nno space\n")});
    EXPECT_FALSE(dialog->exported());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    // Only a successful export may store its path.
    EXPECT_TRUE(QSettings().value(QStringLiteral("paths/lastVideoOutput")).toString().isEmpty());
}

// A reason of the file system is told as a save tells it, at the user's file and in the
// interface's language: never the encoder's English nor the name of the temporary file it wrote.
TEST_F(VideoExportDialogTest, FileSystemFailuresNameTheUsersFileInItsLanguage)
{
    // The scripts differ in when they fail: those with `cat` take in all frames first, while the
    // read-only one exits without reading any. The last row has no known file system reason, so
    // the encoder's text is kept, but with the user's file in place of the temporary one.
    const struct {
        const char* what;
        const char* encoder; // "$last" is the file it is told to write
        QString shown;       // with %1 for the user's file
        bool english = false;
    } cases[] = {
        {"a full disk", "cat > /dev/null; echo \"Error writing trailer of $last: No space left on device\" >&2; exit 1",
         QStringLiteral("无法写入 %1：磁盘空间不足")},
        {"a full disk in English", "cat > /dev/null; echo \"$last: No space left on device\" >&2; exit 1",
         QStringLiteral("Cannot write %1: No space left on the disk"), true},
        {"a read-only file system", "echo \"$last: Read-only file system\" >&2; exit 1",
         QStringLiteral("无法写入 %1：文件系统为只读")},
        {"another failure", "cat > /dev/null; echo \"$last: broken\" >&2; exit 1",
         QStringLiteral("H.264/AAC 视频编码失败。\n%1: broken\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::FakeEncoderTool tool(dir.path(), QString::fromUtf8(c.encoder));
        const auto dialog = open(exportDocument({2}));
        namedChild<QLineEdit>(*dialog, "VideoExportPath")->setText(target());
        recorder.clearShown();
        // Switched only around the export and set back at once, because the language is shared by
        // the rows and tests that follow.
        setEnglishUi(c.english);
        dialog->startVideoExport();
        setEnglishUi(false);
        EXPECT_EQ(recorder.shown(), QStringList{QStringLiteral("critical 视频导出失败: ") + c.shown.arg(target())});
        // No target is left behind, so the next row starts without an overwrite question.
        EXPECT_EQ(folderFiles(), QStringList{QStringLiteral("fake-ffmpeg.sh")});
    }
}

TEST_F(VideoExportDialogTest, ReplacingTheSessionsProjectDuringAnExportChangesNothing)
{
    // The encoder waits for the signal before it reads a byte, so the project is replaced while the
    // export is under way.
    const QString go = dir.filePath(QStringLiteral("go"));
    // The script polls for the go file every 20 ms and then turns into the real encoder with the
    // same arguments. ffmpegToolPath() is evaluated before the script is installed, so it can't
    // return the script itself.
    const test::FakeEncoderTool tool(
        dir.path(),
        QStringLiteral("while [ ! -e '%1' ]; do sleep 0.02; done; exec '%2' \"$@\"").arg(go, ffmpegToolPath()));
    ProjectSession session;
    session.adoptPeerDocument(exportDocument({30}, kRed));
    const auto dialog = std::make_unique<VideoExportDialog>(session.document(), 0, recorder.prompts());
    namedChild<QLineEdit>(*dialog, "VideoExportPath")->setText(target());
    bool replaced = false;
    whenProgressShows(dialog.get(), [&](QProgressDialog&) {
        // A second peer document: nothing of the exported project stays in the session.
        session.adoptPeerDocument(exportDocument({3}, Color{0, 0, 255, 255, 0}));
        replaced = true;
        test::writeAll(go, "go");
    });
    dialog->startVideoExport();
    // Proves that the callback ran; without it the checks below would say nothing about a replaced
    // project.
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(dialog->exported()) << recorder.shown().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(test::probeVideo(target()).video.frames, 30);
    const QByteArray first = test::firstFrameRgb(target());
    ASSERT_EQ(first.size(), 1280 * 720 * 3);
    // Byte offset of the pixel at row 360, column 440, with three bytes per pixel: (460800 + 440)
    // × 3 = 1383720. Red is at that offset and blue two bytes later.
    const auto lamp = static_cast<qsizetype>((360 * 1280 + 440) * 3);
    // Bounds instead of exact values, because lossy encoding shifts colours a little. The blue
    // project would fail both checks.
    EXPECT_GT(static_cast<unsigned char>(first[lamp]), 230) << "red, as exported";
    EXPECT_LT(static_cast<unsigned char>(first[lamp + 2]), 30);
}

} // namespace
} // namespace orvane
