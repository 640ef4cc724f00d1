// The effect dialog in its palette-video material mode.

#include "generation/DirectionalEffectDialog.h"

#include "shell/FrameGeneratorDialogs.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "support/TypeAndEnter.h"
#include "support/WaitFor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

using test::namedChild;

// A complete recipe that can be generated as it stands: three beats (black, red, black), and 300
// frames at 25 FPS, which make 12 seconds. The direction is the only variable part, so a test can
// build a second copy and compare whole recipes with it.
PaletteVideoRecipe bandRecipe(std::int32_t direction)
{
    PaletteVideoRecipe recipe;
    recipe.name = QStringLiteral("彩带");
    recipe.direction = direction;
    recipe.palette = {Color{0, 0, 0, 255, 0}, Color{255, 0, 0, 255, 0}, Color{0, 0, 0, 255, 0}};
    recipe.columns = 10;
    recipe.rows = 4;
    recipe.frameCount = 300;
    recipe.step = 2;
    recipe.bandWidth = 3;
    recipe.frameSize = QSize(1920, 1080);
    // The bounds span the 10 columns and 4 rows, so a cell is one unit wide and one unit high.
    recipe.bounds = PaletteVideoBounds{0.0, 0.0, 10.0, 4.0};
    recipe.fps = 25;
    return recipe;
}

// The dialog under test together with what it refers to. Members are built in declaration order
// and destroyed in reverse, so the prompter and the document have to stay above the dialog, which
// is handed both in its constructor. That order is also why the public part is split in two.
class VideoDialog {
public:
    // The document is a single line of ten lamps. The index -1 names no existing effect, and the
    // final true switches the dialog to palette-video material.
    VideoDialog() : document_(test::documentWith({test::line(1, 1, 10)})), dialog(document_, -1, prompter, nullptr, true)
    {
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(dialog, name);
    }
    QString status() const { return child<QLabel>("effectGenerationStatus")->text(); }
    // True only when the generate button and the four direction buttons are all enabled. One
    // disabled button is enough for false, so a false result does not say which one it was.
    bool ready() const
    {
        bool enabled = child<QPushButton>("PaletteVideoGenerate")->isEnabled();
        for (const char* name : {"effectMoveLeft", "effectMoveRight", "effectMoveUp", "effectMoveDown"})
            enabled = enabled && child<QPushButton>(name)->isEnabled();
        return enabled;
    }

    test::FakePrompter prompter;

private:
    ProjectDocument document_;

public:
    DirectionalEffectDialog dialog;
};

TEST(PaletteVideoMode, TheDialogIsBuiltForVideoMaterial)
{
    VideoDialog d;
    EXPECT_EQ(d.dialog.objectName(), QStringLiteral("paletteVideoDialog"));
    EXPECT_EQ(d.dialog.windowTitle(), QStringLiteral("画板"));
    // Style sheet rules select by object name. The sheet therefore has to carry the video dialog's
    // own name, or its button rules would match nothing.
    EXPECT_TRUE(d.dialog.styleSheet().contains(QStringLiteral("#paletteVideoDialog QPushButton")));
    EXPECT_FALSE(d.dialog.styleSheet().contains(QStringLiteral("#directionalEffectDialog")));
    auto* channel = d.child<QComboBox>("effectChannelMode");
    EXPECT_EQ(channel->count(), 1);
    EXPECT_FALSE(channel->isEnabled());
    EXPECT_EQ(d.child<QSpinBox>("directionalEffectFrameCount")->maximum(), 100000);
    EXPECT_EQ(d.child<QSpinBox>("directionalEffectFrameCount")->value(), 300);
    EXPECT_EQ(d.child<QSlider>("PaletteVideoPreviewFrame")->value(), 48);
    EXPECT_EQ(d.child<QSpinBox>("PaletteVideoFps")->value(), 25);
    EXPECT_EQ(d.child<QPushButton>("effectMoveUp")->text(), QStringLiteral("↑ 上移"));
    EXPECT_EQ(d.child<QLineEdit>("PaletteVideoName")->text(), QStringLiteral("颜色板视频"));
    // The gradient belongs to the custom tab.
    auto* gradient = namedChild<QPushButton>(d.dialog, "effectAddGradient")->parentWidget();
    // This asks isHidden() and not isVisible() because the dialog is never shown here. A child of
    // an unshown window is not visible even when nothing has hidden it.
    EXPECT_TRUE(gradient->isHidden());
    namedChild<QTabWidget>(d.dialog, "effectPresetTabs")->setCurrentIndex(2);
    EXPECT_FALSE(gradient->isHidden());
    // No beats yet: nothing to preview or generate.
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.status(), QStringLiteral("选择颜色后可预览，完成后生成到动画素材库。"));
    // A dialog built without the video flag has no video recipe to give and throws. The temporary
    // document lives until the end of the whole expression, so it outlasts the dialog that uses
    // it.
    EXPECT_THROW(DirectionalEffectDialog(ProjectDocument{}, -1, d.prompter).paletteVideoRecipe(), std::logic_error);
}

// Loading and reading back has to give an equal recipe. The preview is then checked pixel by pixel
// against the renderer itself.
TEST(PaletteVideoMode, ALoadedRecipeIsPreviewedWithItsLengthAndPixelSize)
{
    VideoDialog d;
    d.dialog.loadPaletteVideoRecipe(bandRecipe(EffectUp));
    EXPECT_TRUE(d.ready());
    EXPECT_EQ(d.dialog.paletteVideoRecipe(), bandRecipe(EffectUp));
    EXPECT_EQ(d.child<QComboBox>("effectActionMode")->currentIndex(), 0);
    // The length is the frame count over the rate: 300 / 25 = 12.00 seconds. The size shown is
    // that of the finished video, not of the preview.
    EXPECT_EQ(d.status(), QStringLiteral("上移 · 预览帧 48/300 · 12.00 秒 · 1920 × 1080 px\n生成后加入动画区左下方素材库。"));
    const QPixmap preview = d.child<QLabel>("PaletteVideoPreview")->pixmap();
    // The height is the limit: 160 × 1920 / 1080 is 284.4, cut to 284 pixels of width.
    EXPECT_EQ(preview.size(), QSize(284, 160)); // the video's frame fitted into 420 × 160
    // The slider counts frames from 1 and the renderer from 0, so preview frame 48 is rendered as
    // index 47. Image comparison also looks at the pixel format, which may change on the way
    // through a pixmap, hence the conversion.
    EXPECT_EQ(preview.toImage(), renderPaletteVideoFrame(bandRecipe(EffectUp), 47, QSize(284, 160)).convertToFormat(preview.toImage().format()));

    // A direction button only picks the direction.
    d.child<QPushButton>("effectMoveRight")->click();
    EXPECT_EQ(d.dialog.paletteVideoRecipe().direction, EffectRight);
    EXPECT_TRUE(d.status().startsWith(QStringLiteral("右移 · ")));
    EXPECT_EQ(d.dialog.generatedFrameCount(), 0u);
}

// Mode 1 overrides both the step and the direction in the recipe it reports, but the values of
// mode 0 are kept and come back on return.
TEST(PaletteVideoMode, TheWholeScreenModeMovesOneCellAFrame)
{
    VideoDialog d;
    d.dialog.loadPaletteVideoRecipe(bandRecipe(EffectDown));
    auto* mode = d.child<QComboBox>("effectActionMode");
    mode->setCurrentIndex(1);
    // The step field is locked in this mode and the recipe reports 1, whatever step was loaded.
    EXPECT_FALSE(d.child<QSpinBox>("PaletteVideoStep")->isEnabled());
    PaletteVideoRecipe recipe = d.dialog.paletteVideoRecipe();
    EXPECT_EQ(recipe.step, 1);
    EXPECT_EQ(recipe.direction, EffectWholeScreen);
    EXPECT_TRUE(d.status().startsWith(QStringLiteral("整体换色")));
    // The click still works if the mode has hidden the button, since click() only needs the button
    // to be enabled.
    d.child<QPushButton>("effectMoveLeft")->click(); // "整体换色" stores the whole screen
    mode->setCurrentIndex(0);
    recipe = d.dialog.paletteVideoRecipe();
    EXPECT_EQ(recipe.direction, EffectLeft); // until a direction is pressed
    // The loaded step of 2 survived the visit to the other mode.
    EXPECT_EQ(recipe.step, 2);

    VideoDialog whole;
    // Going the other way, a recipe stored with the whole-screen direction has to select mode 1 by
    // itself and hide the direction buttons.
    whole.dialog.loadPaletteVideoRecipe(bandRecipe(EffectWholeScreen));
    EXPECT_EQ(whole.child<QComboBox>("effectActionMode")->currentIndex(), 1);
    EXPECT_TRUE(whole.child<QPushButton>("effectMoveDown")->isHidden());
}

TEST(PaletteVideoMode, VideoPalettesTakeRgbBeatsOnly)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("white.cli"));
    test::writeAll(file, QByteArray::fromHex("02000000ff000000000000ff"));
    VideoDialog d;
    // The queued path is what the prompter answers when the button asks for a file.
    d.prompter.files.push_back(file);
    d.child<QPushButton>("effectOpenPalette")->click();
    EXPECT_EQ(d.prompter.shown(), QStringList{QStringLiteral("色板无效: 视频色板使用RGB颜色，请选择RGB色板。")});
    // A rejected palette adds nothing, not even some of its colours.
    EXPECT_EQ(d.dialog.paletteColors().size(), 0u);
}

TEST(PaletteVideoMode, AReadyRecipeNeedsANameAndBeats)
{
    VideoDialog d;
    d.dialog.loadPaletteVideoRecipe(bandRecipe(EffectLeft));
    auto* name = d.child<QLineEdit>("PaletteVideoName");
    // A name of spaces alone counts as missing. Spaces around a real name are accepted and trimmed
    // from the recipe.
    name->setText(QStringLiteral("   "));
    EXPECT_FALSE(d.ready());
    name->setText(QStringLiteral(" 新带 "));
    EXPECT_TRUE(d.ready());
    EXPECT_EQ(d.dialog.paletteVideoRecipe().name, QStringLiteral("新带"));
    d.child<QCheckBox>("PaletteVideoKeepParameters")->setChecked(false);
    EXPECT_FALSE(d.dialog.paletteVideoRecipe().keepParameters);
    // Without beats the dialog falls back to the state and the hint of a fresh one, although the
    // name is still filled in.
    d.child<QPushButton>("effectClearPalette")->click();
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.status(), QStringLiteral("选择颜色后可预览，完成后生成到动画素材库。"));
}

TEST(PaletteVideoMode, OnlyTheGenerateButtonEndsTheDialogAccepted)
{
    {
        VideoDialog d; // the default recipe has no frame size yet
        // One beat is enough to enable the button; the missing frame size is found only when
        // generation is asked for. The refusal is a message, and the dialog is not accepted.
        d.dialog.addPaletteColor({Color{1, 2, 3, 255, 0}}, true);
        d.child<QPushButton>("PaletteVideoGenerate")->click();
        ASSERT_EQ(d.prompter.messages.size(), 1u);
        EXPECT_EQ(d.prompter.messages[0].title, QStringLiteral("生成参数无效"));
        EXPECT_EQ(d.prompter.messages[0].text, QStringLiteral("Invalid palette video dimensions, bounds, name or FPS."));
        EXPECT_NE(d.dialog.result(), QDialog::Accepted);
    }
    {
        VideoDialog d;
        d.dialog.loadPaletteVideoRecipe(bandRecipe(EffectLeft));
        d.dialog.show();
        d.child<QPushButton>("effectMoveDown")->click();
        d.child<QPushButton>("effectClose")->click();
        EXPECT_EQ(d.dialog.result(), QDialog::Rejected);
    }
    {
        VideoDialog d;
        d.dialog.loadPaletteVideoRecipe(bandRecipe(EffectLeft));
        d.dialog.show();
        d.child<QPushButton>("PaletteVideoGenerate")->click();
        EXPECT_TRUE(d.prompter.messages.empty());
        EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
    }
}

// Enter in a field of the video settings does nothing: the dialog stays open holding what was
// typed, no beat is added and nothing is asked. (The fields it shares with the effect dialog are
// tried through the main window's menu.)
TEST(PaletteVideoMode, EnterInAFieldKeepsTheDialogAndWhatWasTyped)
{
    // The typed numbers differ from the loaded ones (band width 3, FPS 25, step 2, 300 frames), so
    // a field that fell back to its old value would be noticed.
    const struct Field {
        const char* name;
        QString typed;
    } fields[] = {
        {"PaletteVideoName", QStringLiteral("霓虹 2")},
        {"PaletteVideoBandWidth", QStringLiteral("2")},
        {"PaletteVideoFps", QStringLiteral("30")},
        {"PaletteVideoStep", QStringLiteral("3")},
        {"directionalEffectFrameCount", QStringLiteral("120")},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        // A fresh dialog for each field keeps one field's input from affecting the next.
        VideoDialog d;
        d.dialog.loadPaletteVideoRecipe(bandRecipe(EffectLeft));
        // As the animation editor runs it.
        d.prompter.dialogAnswer = [&field](QDialog& dialog) {
            dialog.show();
            auto* edit = namedChild<QWidget>(dialog, field.name);
            test::typeAndPressEnter(*edit, field.typed);
            EXPECT_TRUE(dialog.isVisible()) << "Enter ended the dialog";
            EXPECT_EQ(test::shownText(*edit).toStdString(), field.typed.toStdString());
            dialog.reject();
            return dialog.result();
        };
        EXPECT_EQ(d.prompter.runDialog(d.dialog), QDialog::Rejected);
        // Only the palette is compared with the original, as the typed value has changed another
        // part of the recipe.
        EXPECT_EQ(d.dialog.paletteVideoRecipe().palette, bandRecipe(EffectLeft).palette);
        EXPECT_TRUE(d.prompter.inputs.isEmpty()) << d.prompter.inputs.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    }
}

TEST(PaletteVideoMode, PlaybackStepsThroughThePreviewFrames)
{
    VideoDialog d;
    PaletteVideoRecipe recipe = bandRecipe(EffectLeft);
    recipe.frameCount = 5;
    // The timer works in whole milliseconds: 1000 / 120 is 8.33, so the interval checked below is
    // 8. Five frames at that rate also keep the wait short.
    recipe.fps = 120;
    d.dialog.loadPaletteVideoRecipe(recipe);
    auto* slider = d.child<QSlider>("PaletteVideoPreviewFrame");
    auto* play = d.child<QPushButton>("PaletteVideoPlay");
    auto* timer = d.dialog.findChild<QTimer*>(QStringLiteral("PaletteVideoPlayTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(slider->maximum(), 5);
    // The usual preview frame is 48, which a video of five frames limits to its last one.
    EXPECT_EQ(slider->value(), 5);
    play->click(); // at the last frame: starts again from the first
    EXPECT_EQ(slider->value(), 1);
    EXPECT_EQ(play->text(), QStringLiteral("暂停"));
    EXPECT_EQ(timer->interval(), 8);
    EXPECT_TRUE(d.status().contains(QStringLiteral("预览帧 1/5")));
    // Playback needs the event loop, which runs during this wait. Four ticks lead from frame 1 to
    // frame 5, where the timer stops itself.
    EXPECT_TRUE(test::waitFor([&] { return !timer->isActive(); })); // stops at the last frame
    EXPECT_EQ(slider->value(), 5);
    EXPECT_EQ(play->text(), QStringLiteral("播放"));
    slider->setValue(2);
    // Frame 2 is not the last, so playback goes on from there. No events are processed before the
    // next click, so no tick can slip in and stepping from 2 has to land exactly on 3.
    play->click();
    d.child<QPushButton>("PaletteVideoNextFrame")->click();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(play->text(), QStringLiteral("播放"));
    EXPECT_EQ(slider->value(), 3);
}

} // namespace
} // namespace orvane
