/*
 * Drives the text and media kinds of the frame generation dialog through their named child
 * widgets, then checks the labels, the lamp preview and the frames handed over. A wrapper owns the
 * document, answers the dialog's boxes through a fake prompter and records the last previewed
 * colours. Text tests wait for a render that is built in the event loop before they change
 * settings. Media tests set a path and have it inspected before they preview or generate. Where a
 * click opens a nested dialog, a zero timer queued beforehand operates it, since the click returns
 * only when that dialog is done.
 */
#include "generation/FrameGenerationDialog.h"

#include "generation/SamplingPreview.h"
#include "generation/LoopbackServer.h"
#include "generation/TestVideos.h"
#include "shell/FrameGeneratorDialogs.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/PoolBlocker.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "support/TypeAndEnter.h"
#include "support/WaitFor.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTcpSocket>
#include <QTextEdit>
#include <QDialogButtonBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace orvane {
namespace {

using test::namedChild;

// A dialog whose boxes go to a fake prompter; the document lives as long as the dialog.
class GenerationDialog {
public:
    // The dialog is given the member document_, not the parameter, which has been moved from by
    // then. This relies on document_ being declared before the dialog.
    GenerationDialog(FrameGenerationDialog::Kind kind, ProjectDocument document, int effectIndex = -1,
                     std::function<QString(const QString&)> chooseCloud = {})
        : document_(std::move(document)), dialog(kind, document_, prompter, nullptr, effectIndex, std::move(chooseCloud))
    {
        // The callback captures this, so the wrapper has to stay where it was built. Each preview
        // replaces the colours of the one before.
        dialog.setLampPreview([this](const std::vector<Color>& colors) { previewed = colors; });
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(dialog, name);
    }
    QString info(const char* name) const { return child<QLabel>(name)->text(); }
    // Waits for the first preview, which the dialog builds once its event loop runs.
    bool rendered() const
    {
        // False means that no render arrived in time. Callers assert the result because they go on
        // to dereference the optional.
        return test::waitFor([&] { return dialog.textRender().has_value(); });
    }

    // The prompter and the recorded colours stand above the dialog so that they are still alive
    // while it is being destroyed.
    test::FakePrompter prompter;
    std::vector<Color> previewed;

private:
    ProjectDocument document_;

public:
    FrameGenerationDialog dialog;
};

// Ten rows of forty lamps one apart: a 40 × 10 text raster.
ProjectDocument lampField()
{
    std::vector<LightGraph> lines;
    // Row r takes the forty lamp numbers from r × 40 + 1, so row 0 has 1 to 40 and row 9 has 361
    // to 400, with none used twice. The row number is also the vertical position.
    for (int row = 0; row < 10; ++row)
        lines.push_back(test::line(row + 1, static_cast<std::uint64_t>(row * 40 + 1), 40, 0.0, row));
    return test::documentWith(std::move(lines));
}

// `document` with one effect of `frames` frames, all sharing one colour list.
ProjectDocument withEffectOf(ProjectDocument document, int frames)
{
    TimelineEffect effect = test::heldEffect(1, 1, 1, document.graphPointCount());
    // The count includes the frame already there. Copies of that frame fill the rest, which keeps
    // even the effect of 99'950 frames used below affordable.
    effect.frames.resize(static_cast<std::size_t>(frames), effect.frames.front());
    document.effects.push_back(std::move(effect));
    return document;
}

ProjectDocument withFullProject(ProjectDocument document)
{
    // With 128 effects there is no room for a new one, which is the state the tests of a full
    // project rely on. Numbering starts at 1.
    for (std::uint64_t i = 0; i < 128; ++i)
        document.effects.push_back(test::heldEffect(i + 1, i + 1, 1, document.graphPointCount()));
    return document;
}

TEST(FrameGenerationText, TheFrameCountFollowsTheEffectsCapacity)
{
    // An effect holds at most 100'000 frames, so one with 99'950 leaves 50 and pulls the usual
    // value of 90 down to 50. A new effect is offered up to 30'000. In a full project the range
    // shrinks to 1 and the button is disabled, as a spin box cannot show an empty range.
    const struct {
        const char* why;
        ProjectDocument document;
        int effect;
        int maximum;
        int value;
        bool generate;
    } cases[] = {
        {"50 frames left", withEffectOf(lampField(), 99'950), 0, 50, 50, true},
        {"a new effect", lampField(), -1, 30'000, 90, true},
        {"a full project", withFullProject(lampField()), -1, 1, 1, false},
    };
    for (const auto& c : cases) {
        GenerationDialog d(FrameGenerationDialog::Text, c.document, c.effect);
        auto* frames = d.child<QSpinBox>("generatedFrameCount");
        EXPECT_EQ(frames->minimum(), 1) << c.why;
        EXPECT_EQ(frames->maximum(), c.maximum) << c.why;
        EXPECT_EQ(frames->value(), c.value) << c.why;
        EXPECT_EQ(d.child<QPushButton>("generateEffectButton")->isEnabled(), c.generate) << c.why;
    }
}

TEST(FrameGenerationText, TheTextIsPreviewedOnTheLampsWhileTyping)
{
    GenerationDialog d(FrameGenerationDialog::Text, lampField());
    EXPECT_EQ(d.dialog.windowTitle(), QStringLiteral("文字动画"));
    EXPECT_EQ(d.dialog.frameLabelText(), QStringLiteral("文字花样"));
    ASSERT_TRUE(d.rendered());
    // This refers into the dialog's optional and is valid only until the next render replaces it.
    const TextEffectRender& render = *d.dialog.textRender();
    EXPECT_EQ(render.raster, QSize(40, 10));
    EXPECT_EQ(d.child<QSpinBox>("frameRasterWidth")->value(), 40);
    EXPECT_EQ(d.child<QSpinBox>("frameRasterHeight")->value(), 10);
    const int cycle = textCycleFrameCount(render);
    // The text enters at one edge and has to leave completely at the other, so a pass covers the
    // raster's 40 pixels plus the text's own width.
    EXPECT_EQ(cycle, 40 + render.bitmap.width()); // moving left one pixel a frame
    EXPECT_EQ(d.info("textEffectStatus"), QStringLiteral("400 个灯节点；采样：40×10；循环：%1帧。\n偏移和间距单位为采样像素。")
                                             .arg(cycle));
    EXPECT_TRUE(d.dialog.textAnimationRunning());
    EXPECT_EQ(d.previewed.size(), 400u);
    // The items come topmost first, so the overlay is expected above anything else in the scene.
    // With an empty scene value(0) gives null, the cast passes it on, and the assertion below
    // stops the test.
    auto* overlay = dynamic_cast<SamplingOverlay*>(
        namedChild<QGraphicsView>(d.dialog, "textNodeCanvasPreview")->scene()->items().value(0));
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->lamps().size(), 400u);
    // The animation moves on.
    const int shown = d.dialog.shownTextFrame();
    // No frame number is expected, only a change, so the test does not depend on the speed of the
    // machine.
    EXPECT_TRUE(test::waitFor([&] { return d.dialog.shownTextFrame() != shown; }));

    // Typing rebuilds the preview once typing pauses.
    const int width = render.bitmap.width();
    // The old width was copied out first because the rebuild replaces the render it was read from.
    // Four characters have to give a wider bitmap than the default text.
    d.child<QTextEdit>("textPatternEditor")->setPlainText(QStringLiteral("文字文字"));
    EXPECT_TRUE(test::waitFor([&] { return d.dialog.textRender() && d.dialog.textRender()->bitmap.width() > width; }));

    // Static text does not animate and its cycle is one frame.
    d.child<QComboBox>("textMotion")->setCurrentIndex(0);
    // The optional is tested before it is read, since it may be empty while the settings are being
    // changed.
    EXPECT_TRUE(test::waitFor([&] { return d.dialog.textRender() && d.dialog.textRender()->settings.motion == 0; }));
    EXPECT_EQ(textCycleFrameCount(*d.dialog.textRender()), 1);
    EXPECT_FALSE(d.dialog.textAnimationRunning());
}

TEST(FrameGenerationText, AnInvalidBackgroundStopsThePreview)
{
    GenerationDialog d(FrameGenerationDialog::Text, lampField());
    ASSERT_TRUE(d.rendered());
    d.child<QLineEdit>("textBackgroundColor")->setText(QStringLiteral("#zz"));
    // An unreadable colour removes the last good render instead of leaving it in place, and the
    // animation stops with it.
    EXPECT_TRUE(test::waitFor([&] { return !d.dialog.textRender(); }));
    EXPECT_EQ(d.info("textEffectStatus"), QStringLiteral("文字设置超出支持范围。"));
    EXPECT_FALSE(d.dialog.textAnimationRunning());
    // Generation stays unavailable until the preview works again.
    d.child<QPushButton>("generateEffectButton")->click();
    // On this dialog result() is the generated outcome, empty until there is one. It hides the
    // accept code of QDialog, which has to be asked for by its qualified name.
    EXPECT_FALSE(d.dialog.result());
    EXPECT_TRUE(d.prompter.messages.empty());
}

TEST(FrameGenerationText, AFullCycleCountsTheFramesOfOnePass)
{
    GenerationDialog d(FrameGenerationDialog::Text, lampField());
    ASSERT_TRUE(d.rendered());
    d.child<QSpinBox>("textPixelsPerFrame")->setValue(3);
    // There is no wait after the speed change, so the button cannot rely on the delayed rebuild
    // and has to bring the render up to date itself. The reference below is taken only after that.
    d.child<QPushButton>("textOneCycleButton")->click();
    const TextEffectRender& render = *d.dialog.textRender();
    EXPECT_EQ(render.settings.pixelsPerFrame, 3);
    // Adding 2 before dividing by 3 rounds up, so a last partial step still gets a frame. A raster
    // of 40 and a text of 30 pixels make 70, and 72 / 3 gives 24 frames.
    const int expected = (render.raster.width() + render.bitmap.width() + 2) / 3;
    EXPECT_EQ(d.child<QSpinBox>("generatedFrameCount")->value(), expected);
}

TEST(FrameGenerationText, GeneratingHandsTheFramesOverAndCancellingKeepsTheDialog)
{
    GenerationDialog d(FrameGenerationDialog::Text, lampField());
    ASSERT_TRUE(d.rendered());
    d.child<QSpinBox>("generatedFrameCount")->setValue(12);
    {
        // While the pool is blocked the frame job cannot finish, so the cancel always comes first.
        // Without it a quick job might be done before the button is pressed.
        test::PoolBlocker pool;
        // This has to be queued before the click below, which stays in the progress dialog until
        // the job ends. The pool is released after the cancel, so that the job can end and the
        // click return.
        QTimer::singleShot(0, &d.dialog, [&] {
            namedChild<QPushButton>(*namedChild<QDialog>(d.dialog, "FrameJobProgress"), "FrameJobCancel")->click();
            pool.release();
        });
        d.child<QPushButton>("generateEffectButton")->click();
    }
    EXPECT_FALSE(d.dialog.result());
    EXPECT_TRUE(d.prompter.messages.empty());
    // Cancelling ends only the job: the dialog is not accepted, shows no message and goes back to
    // animating its preview.
    EXPECT_NE(d.dialog.QDialog::result(), QDialog::Accepted);
    EXPECT_TRUE(d.dialog.textAnimationRunning());

    // The same dialog can generate again after a cancel, still with the 12 frames chosen before.
    d.child<QPushButton>("generateEffectButton")->click();
    ASSERT_TRUE(d.dialog.result());
    EXPECT_EQ(d.dialog.result()->frames.size(), 12u);
    // Every frame carries one colour for each of the 400 lamps, not for each pixel of the text.
    EXPECT_EQ(d.dialog.result()->frames[3].payload.colors()->size(), 400u);
    EXPECT_EQ(d.dialog.result()->frames[3].durationMs, 40);
    EXPECT_EQ(d.dialog.QDialog::result(), QDialog::Accepted);
}

TEST(FrameGenerationText, TheFrameDurationComesFromTheTargetEffect)
{
    ProjectDocument document = withEffectOf(lampField(), 3);
    // Only the first frame is changed. The dialog takes its duration over for the new frames, in
    // the field and in the settings.
    document.effects[0].frames[0].durationMs = 70;
    GenerationDialog d(FrameGenerationDialog::Text, document, 0);
    EXPECT_EQ(d.child<QSpinBox>("frameDurationMs")->value(), 70);
    EXPECT_EQ(d.dialog.textSettings(5).frameDurationMs, 70);
    // The three frames already in the effect count against its limit, which leaves 99'997.
    EXPECT_EQ(d.dialog.textSettings(5).frameCapacity, 100'000u - 3u);
}

TEST(FrameGenerationMedia, InspectingAVideoSetsTheFrameRange)
{
    GenerationDialog d(FrameGenerationDialog::Media, test::gridLampDocument());
    EXPECT_EQ(d.dialog.windowTitle(), QStringLiteral("视频采集"));
    EXPECT_EQ(d.dialog.frameLabelText(), QStringLiteral("媒体片段"));
    EXPECT_EQ(d.info("bundledVideoEngineStatus"), QStringLiteral("内置视频引擎已就绪，无需另行安装或设置。"));
    // No cloud chooser was passed to the constructor, so the button has nothing to call and stays
    // disabled.
    EXPECT_FALSE(d.child<QPushButton>("cloudVideoButton")->isEnabled());
    d.prompter.files.push_back(test::testVideos().mp4);
    d.child<QPushButton>("browseVideoButton")->click();
    EXPECT_EQ(d.prompter.inputs.back(), QStringLiteral("选择视频文件"));
    for (const char* name : {"videoCurrentFrame", "videoStartFrame"}) {
        EXPECT_EQ(d.child<QSlider>(name)->minimum(), 0) << name;
        // Frames are numbered from 0, so the 100 frames of the test video end at 99.
        EXPECT_EQ(d.child<QSlider>(name)->maximum(), test::kTestVideoFrames - 1) << name;
    }
    // The end slider reaches one step lower than the others: -1 stands for the end of the video,
    // whatever its real length turns out to be.
    EXPECT_EQ(d.child<QSlider>("videoEndFrame")->minimum(), -1);
    EXPECT_EQ(d.child<QSlider>("videoEndFrame")->value(), -1);
    EXPECT_EQ(d.info("videoSourceDescription"),
              QStringLiteral("64×48；25.000 FPS；100帧。\n采集时会逐帧核实总数，默认从第0帧直到视频结束。"));
    EXPECT_EQ(d.info("videoFrameRange"), QStringLiteral("当前帧：0　开始帧：0　结束帧：视频结束（从0编号，包含两端）"));

    // A file that is no video reports ffmpeg's view of it as plain text.
    auto* path = d.child<QLineEdit>("mediaInputPath");
    path->setText(test::testVideos().notAVideo);
    // Setting the path only marks the video as changed. The inspection replaces that notice with
    // its own text, which is why the notice must be gone.
    d.dialog.inspectMedia();
    EXPECT_FALSE(d.info("videoSourceDescription").isEmpty());
    EXPECT_NE(d.info("videoSourceDescription"), QStringLiteral("视频已更改，请重新预览。"));
    // A label left to detect its format could take angle brackets in the tool's output for markup.
    EXPECT_EQ(d.child<QLabel>("videoSourceDescription")->textFormat(), Qt::PlainText);
}

TEST(FrameGenerationMedia, APreviewShowsTheSampledFrameUntilThePathChanges)
{
    GenerationDialog d(FrameGenerationDialog::Media, test::gridLampDocument());
    auto* path = d.child<QLineEdit>("mediaInputPath");
    path->setText(test::testVideos().mp4);
    d.dialog.inspectMedia();
    // Moving the slider only chooses the frame; the sampling is done by the preview button.
    d.child<QSlider>("videoCurrentFrame")->setValue(5);
    d.child<QPushButton>("previewGeneratedFrameButton")->click();
    ASSERT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(d.info("videoSourceDescription"), QStringLiteral("原帧64×48像素；DXF灯点12；预览源帧5"));
    // The size is asserted because the next line reads the first colour. There is one colour for
    // each of the 12 lamps.
    ASSERT_EQ(d.previewed.size(), 12u);
    // The expected colour is computed for source frame 5, so a preview taken from another frame is
    // meant to stand out here.
    EXPECT_EQ(d.previewed[0].g, test::expectedPixel(5, 0, 0).g);
    QGraphicsScene* scene = d.child<QGraphicsView>("mediaSamplingView")->scene();
    EXPECT_EQ(scene->items().size(), 2);

    // One added space already makes it another path. The old picture goes at once, before the new
    // path has been inspected, so that it cannot be mistaken for the new video.
    path->setText(test::testVideos().mp4 + QStringLiteral(" "));
    EXPECT_TRUE(scene->items().isEmpty());
    EXPECT_EQ(d.info("videoSourceDescription"), QStringLiteral("视频已更改，请重新预览。"));
}

TEST(FrameGenerationMedia, GeneratingSamplesTheChosenRangeAndEndsTheDialog)
{
    GenerationDialog d(FrameGenerationDialog::Media, test::gridLampDocument());
    d.child<QLineEdit>("mediaInputPath")->setText(test::testVideos().mp4);
    d.dialog.inspectMedia();
    // The start and end buttons take over the current frame, so the slider has to be moved before
    // each of them is pressed.
    d.child<QSlider>("videoCurrentFrame")->setValue(10);
    d.child<QPushButton>("videoSetStartFrame")->click();
    d.child<QSlider>("videoCurrentFrame")->setValue(19);
    d.child<QPushButton>("videoSetEndFrame")->click();
    EXPECT_EQ(d.info("videoFrameRange"), QStringLiteral("当前帧：19　开始帧：10　结束帧：19（从0编号，包含两端）"));
    d.child<QPushButton>("generateEffectButton")->click();
    ASSERT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(d.dialog.result());
    const std::vector<AnimationFrame>& frames = d.dialog.result()->frames;
    // Both ends are included: 10 to 19 are ten frames, and the first one generated comes from
    // source frame 10.
    ASSERT_EQ(frames.size(), 10u);
    // One frame of a video at 25 FPS lasts 1000 / 25 = 40 ms.
    EXPECT_EQ(frames[0].durationMs, 40);
    EXPECT_EQ((*frames[0].payload.colors())[0].g, test::expectedPixel(10, 0, 0).g);
    EXPECT_EQ(d.dialog.QDialog::result(), QDialog::Accepted);
}

TEST(FrameGenerationMedia, AFullProjectStillPreviewsButCannotCapture)
{
    GenerationDialog d(FrameGenerationDialog::Media, withFullProject(test::gridLampDocument()));
    EXPECT_FALSE(d.child<QPushButton>("generateEffectButton")->isEnabled());
    d.child<QLineEdit>("mediaInputPath")->setText(test::testVideos().mp4);
    d.dialog.inspectMedia();
    // The preview needs no room in the project, so it still colours the 12 lamps while the
    // generate button is disabled.
    d.child<QPushButton>("previewGeneratedFrameButton")->click();
    EXPECT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(d.previewed.size(), 12u);
}

TEST(FrameGenerationMedia, TheCloudChooserFillsThePathFromTheCacheFolder)
{
    QString offered;
    // The chooser gets the folder that downloads belong in and returns the path of the chosen
    // file. The folder is noted so that it can be checked while the dialog is still alive.
    GenerationDialog d(FrameGenerationDialog::Media, test::gridLampDocument(), -1, [&](const QString& folder) {
        offered = folder;
        return test::testVideos().mp4;
    });
    auto* cloud = d.child<QPushButton>("cloudVideoButton");
    ASSERT_TRUE(cloud->isEnabled());
    cloud->click();
    EXPECT_TRUE(QFileInfo(offered).isDir());
    EXPECT_EQ(d.child<QLineEdit>("mediaInputPath")->text(), test::testVideos().mp4);
    // The slider range shows that the chosen file was inspected without a separate call.
    EXPECT_EQ(d.child<QSlider>("videoCurrentFrame")->maximum(), test::kTestVideoFrames - 1);
}

TEST(FrameGenerationMedia, ANetworkVideoIsCachedInTheDialogsFolderAndInspected)
{
    const QByteArray video = test::readAll(test::testVideos().mp4);
    test::LoopbackServer server([&video](QTcpSocket& socket, const QByteArray& head) {
        // The space after the path is part of the match, so only exactly /clip is served and other
        // requests get a 404. The video is captured by reference and therefore declared before the
        // server.
        socket.write(head.startsWith("GET /clip ") ? test::httpResponse(200, "OK", video)
                                                   : test::httpResponse(404, "Not Found", "none"));
        // The socket closes only after the pending data has been written, so the answer is not cut
        // short.
        socket.disconnectFromHost();
    });
    GenerationDialog d(FrameGenerationDialog::Media, test::gridLampDocument());
    const auto fillIn = [&](const QString& address) {
        // The address is captured by value because the timer fires after this helper has returned.
        // The helper has to be called before the button is clicked, since that click waits for the
        // address box to close.
        QTimer::singleShot(0, &d.dialog, [&d, address] {
            auto* source = namedChild<QDialog>(d.dialog, "networkVideoSourceDialog");
            EXPECT_FALSE(namedChild<QSpinBox>(*source, "networkCaptureSeconds")->isEnabled());
            namedChild<QLineEdit>(*source, "networkVideoUrl")->setText(address);
            source->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
    };
    fillIn(server.url(QStringLiteral("/missing")));
    d.child<QPushButton>("networkVideoButton")->click();
    EXPECT_EQ(d.prompter.shown(), QStringList{QStringLiteral(
                                      "网络采集失败: 网络视频下载失败（HTTP 404），请检查地址、权限和网络连接。")});
    // A failed download leaves the path empty, and the same dialog can try again.
    EXPECT_TRUE(d.child<QLineEdit>("mediaInputPath")->text().isEmpty());

    fillIn(server.url(QStringLiteral("/clip")));
    d.child<QPushButton>("networkVideoButton")->click();
    const QString cached = d.child<QLineEdit>("mediaInputPath")->text();
    EXPECT_EQ(QFileInfo(cached).fileName(), QStringLiteral("网络视频"));
    // The cached file has to match the served bytes exactly, and the slider range below shows that
    // it was inspected as well.
    EXPECT_EQ(test::readAll(cached), video);
    EXPECT_EQ(d.child<QSlider>("videoEndFrame")->maximum(), test::kTestVideoFrames - 1);
}

// In the address box Enter is its "读取视频": the video is fetched and taken.
TEST(FrameGenerationMedia, EnterInTheNetworkAddressReadsTheVideo)
{
    const QByteArray video = test::readAll(test::testVideos().mp4);
    test::LoopbackServer server([&video](QTcpSocket& socket, const QByteArray&) {
        socket.write(test::httpResponse(200, "OK", video));
        socket.disconnectFromHost();
    });
    GenerationDialog d(FrameGenerationDialog::Media, test::gridLampDocument());
    // The dialog has to be shown for the last check to mean anything: it asks whether Enter in the
    // address box left this outer dialog open.
    d.dialog.show();
    QTimer::singleShot(0, &d.dialog, [&] {
        auto* source = namedChild<QDialog>(d.dialog, "networkVideoSourceDialog");
        test::typeAndPressEnter(*namedChild<QLineEdit>(*source, "networkVideoUrl"), server.url(QStringLiteral("/clip")));
        EXPECT_FALSE(source->isVisible());
        // If Enter did not close the box, it is dismissed here. Otherwise the click below would
        // never return and the test would hang instead of failing.
        if (source->isVisible())
            source->reject();
    });
    d.child<QPushButton>("networkVideoButton")->click();
    EXPECT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(test::readAll(d.child<QLineEdit>("mediaInputPath")->text()), video);
    EXPECT_EQ(d.child<QSlider>("videoEndFrame")->maximum(), test::kTestVideoFrames - 1);
    EXPECT_TRUE(d.dialog.isVisible());
}

} // namespace
} // namespace orvane
