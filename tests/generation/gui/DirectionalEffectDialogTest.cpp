/*
 * Drives the directional effect dialog through its named widgets and checks the frames it gathers.
 * EffectDialog joins a document, a fake prompter and the dialog under test. A typical test puts
 * colour beats into the palette, sets options and presses an action button; a successful press
 * appends frames and an entry in pressHistory, and takeGeneratedFrames hands the frames over.
 * Replies to file, colour, number and yes/no prompts must be queued before the click that asks for
 * them, and refusals show up as messages in the prompter.
 */
#include "generation/DirectionalEffectDialog.h"

#include "shell/FrameGeneratorDialogs.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/PoolBlocker.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QApplication>
#include <QComboBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace orvane {
namespace {

using test::namedChild;

// A dialog over `document` whose boxes and colour choices go to a fake prompter.
class EffectDialog {
public:
    // The dialog is given the member document_, not the parameter, which has been moved from by
    // then. An effectIndex of -1 stands for a new effect.
    explicit EffectDialog(ProjectDocument document, int effectIndex = -1)
        : document_(std::move(document)), dialog(document_, effectIndex, prompter)
    {
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(dialog, name);
    }
    // QPushButton::click does nothing on a disabled button, so a press that the dialog does not
    // allow passes without any sign; tests check isEnabled where that matters.
    void click(const char* name) const { child<QPushButton>(name)->click(); }
    QListWidget* list() const { return child<QListWidget>("directionalEffectPalette"); }
    QString status() const { return child<QLabel>("effectGenerationStatus")->text(); }
    // The order is left, right, up, down.
    std::vector<bool> actionsEnabled() const
    {
        std::vector<bool> enabled;
        for (const char* name : {"effectMoveLeft", "effectMoveRight", "effectMoveUp", "effectMoveDown"})
            enabled.push_back(child<QPushButton>(name)->isEnabled());
        return enabled;
    }
    void addBeats(std::size_t count, Color beat = Color{255, 0, 0, 255, 0})
    {
        // Passing true appends the beats whatever insert mode is chosen, so this helper does not
        // depend on the selection.
        dialog.addPaletteColor(std::vector<Color>(count, beat), true);
    }

    test::FakePrompter prompter;
    ProjectDocument document_; // what the dialog reads
    // Must stay the last member: members are built in order of declaration and destroyed in
    // reverse, so the document and the prompter exist for the dialog's whole life.
    DirectionalEffectDialog dialog;
};

// Five lamps one apart along x: a grid of five columns and one row.
ProjectDocument fiveLamps() { return test::documentWith({test::line(1, 1, 5)}); }

TEST(DirectionalEffectDialog, PressesGatherFramesAndLowerTheFrameMaximum)
{
    EffectDialog d(fiveLamps());
    std::vector<Color> previewed;
    d.dialog.setPreviewCallback([&](const std::vector<Color>& colors) { previewed = colors; });
    auto* frames = d.child<QSpinBox>("directionalEffectFrameCount");
    EXPECT_EQ(frames->maximum(), 100000);
    EXPECT_EQ(frames->value(), 300);
    EXPECT_EQ(d.actionsEnabled(), std::vector<bool>(4, false)); // no beat yet
    d.addBeats(1, Color{0, 0, 255, 255, 0});
    EXPECT_EQ(d.actionsEnabled(), std::vector<bool>(4, true));
    EXPECT_EQ(d.status(), QStringLiteral("选择颜色后按动作按钮生成；关闭窗口时写入当前花样。"));

    // The click returns only when the job has ended, because the press waits in an event loop of
    // its own. The next press can therefore follow directly.
    d.click("effectMoveLeft");
    frames->setValue(200);
    d.click("effectMoveDown");
    EXPECT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(d.dialog.generatedFrameCount(), 500u);
    ASSERT_EQ(d.dialog.pressHistory().size(), 2u);
    EXPECT_EQ(d.dialog.pressHistory()[0].direction, EffectLeft);
    EXPECT_EQ(d.dialog.pressHistory()[0].frameCount, 300);
    EXPECT_EQ(d.dialog.pressHistory()[0].channel, EffectColourOnly);
    EXPECT_EQ(d.dialog.pressHistory()[1].direction, EffectDown);
    EXPECT_EQ(d.dialog.pressHistory()[1].frameCount, 200);
    // The maximum is the capacity left for another press, here 99'500.
    EXPECT_EQ(frames->maximum(), 100000 - 500);
    EXPECT_EQ(d.status(), QStringLiteral("已生成 500 帧；可继续按动作按钮追加，关闭窗口后写入当前花样。"));
    // The grid and channel are fixed from the first press on.
    EXPECT_FALSE(d.child<QComboBox>("effectChannelMode")->isEnabled());
    EXPECT_FALSE(d.child<QSpinBox>("directionalEffectRows")->isEnabled());
    EXPECT_FALSE(d.child<QSpinBox>("directionalEffectColumns")->isEnabled());
    // One colour for each of the five lamps. With a single blue beat in the palette all of them
    // are blue, whatever the direction.
    EXPECT_EQ(previewed, ColorList(5, (Color{0, 0, 255, 255, 0})));

    const std::vector<AnimationFrame> taken = d.dialog.takeGeneratedFrames();
    ASSERT_EQ(taken.size(), 500u);
    EXPECT_EQ(taken.front().durationMs, 40);
    EXPECT_EQ(taken.front().payload.colors()->size(), 5u);
}

TEST(DirectionalEffectDialog, ACancelledPressAddsNothing)
{
    EffectDialog d(fiveLamps());
    d.addBeats(2);
    {
        test::PoolBlocker pool; // the press's job cannot start before it is cancelled
        // Queued before the click, so that it fires inside the event loop of the press, once the
        // progress dialog exists. The cancel has to come before the release; otherwise the job
        // could finish first and its frames would be added.
        QTimer::singleShot(0, &d.dialog, [&] {
            namedChild<QPushButton>(*namedChild<QDialog>(d.dialog, "FrameJobProgress"), "FrameJobCancel")->click();
            pool.release();
        });
        d.click("effectMoveRight");
    }
    // Cancelling is not treated as a failure, so no message appears.
    EXPECT_TRUE(d.prompter.messages.empty());
    EXPECT_EQ(d.dialog.generatedFrameCount(), 0u);
    EXPECT_TRUE(d.dialog.pressHistory().empty());
    // Only a completed press fixes the channel and the grid, so after a cancel all three controls
    // stay open.
    EXPECT_TRUE(d.child<QComboBox>("effectChannelMode")->isEnabled());
    EXPECT_TRUE(d.child<QSpinBox>("directionalEffectRows")->isEnabled());
    EXPECT_TRUE(d.child<QSpinBox>("directionalEffectColumns")->isEnabled());
}

TEST(DirectionalEffectDialog, APressGeneratesFromTheDocumentAsItWasWhenPressed)
{
    EffectDialog d(fiveLamps());
    d.addBeats(1);
    d.child<QSpinBox>("directionalEffectFrameCount")->setValue(6);
    {
        test::PoolBlocker pool;
        QTimer::singleShot(0, &d.dialog, [&] {
            d.document_ = ProjectDocument{}; // replaced while the job waits to start
            pool.release();
        });
        d.click("effectMoveLeft");
    }
    EXPECT_TRUE(d.prompter.messages.empty()) << d.prompter.shown().join(QLatin1Char('\n')).toStdString();
    const std::vector<AnimationFrame> frames = d.dialog.takeGeneratedFrames();
    // The replacement document has no lamps. Six frames with five colours each show that the job
    // worked on the document as it was at the press, not on the one it would find when it starts.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames.back().payload.colors()->size(), 5u);
}

TEST(DirectionalEffectDialog, ARefusedPressShowsWhyAndChangesNothing)
{
    EffectDialog d(fiveLamps());
    d.addBeats(1);
    d.child<QSpinBox>("directionalEffectColumns")->setValue(4); // narrower than the lamps
    d.click("effectMoveLeft");
    ASSERT_EQ(d.prompter.messages.size(), 1u);
    EXPECT_EQ(d.prompter.messages[0].title, QStringLiteral("生成失败"));
    EXPECT_EQ(d.prompter.messages[0].text,
              QStringLiteral("效果网格不能小于灯点空间范围，单轴不得超过8192，总格数不得超过8,388,608。"));
    EXPECT_EQ(d.dialog.generatedFrameCount(), 0u);
    // The refused press did not fix the grid, so the user can correct the column count and try
    // again.
    EXPECT_TRUE(d.child<QSpinBox>("directionalEffectColumns")->isEnabled());

    d.prompter.messages.clear();
    d.click("effectClearPalette");
    // Called directly because an empty palette switches the action buttons off, and a click would
    // never reach the check.
    d.dialog.generate(EffectLeft);
    ASSERT_EQ(d.prompter.messages.size(), 1u);
    EXPECT_EQ(d.prompter.shown().front(), QStringLiteral("色板为空: 请先选择或加入颜色。"));
}

TEST(DirectionalEffectDialog, APaletteTakesAtMost4096BeatsAndABatchIsRefusedAsAWhole)
{
    EffectDialog d(fiveLamps());
    d.addBeats(4000);
    // 4000 + 97 = 4097 is one too many, and none of the 97 is taken: the count stays at 4000. The
    // batch of 96 afterwards fills the palette exactly.
    d.addBeats(97);
    ASSERT_EQ(d.prompter.messages.size(), 1u);
    EXPECT_EQ(d.prompter.shown().front(), QStringLiteral("色板已满: 最多允许4096个颜色节拍。"));
    EXPECT_EQ(d.list()->count(), 4000);
    d.addBeats(96);
    EXPECT_EQ(d.list()->count(), 4096);
    EXPECT_EQ(d.child<QLineEdit>("effectColorCount")->text(), QStringLiteral("4096"));
    // Rows count from 0 and the labels from 1, so row 4095 carries the number 4096.
    EXPECT_EQ(d.list()->item(4095)->text(), QStringLiteral("4096"));

    d.prompter.messages.clear();
    d.click("effectClearPalette");
    // An alpha of 254 is enough to be refused; beats must have exactly 255.
    d.dialog.addPaletteColor({Color{1, 2, 3, 254, 0}}, true);
    EXPECT_EQ(d.prompter.shown(), QStringList{QStringLiteral("色板无效: 色板颜色必须为不透明。")});
    EXPECT_EQ(d.list()->count(), 0);
}

TEST(DirectionalEffectDialog, ClosingAfterAPressEndsAcceptedWhicheverWayItCloses)
{
    // By default QDialog answers both Esc and a window close with a rejection. Once frames have
    // been generated, all three ways must report Accepted, or whoever opened the dialog would take
    // the result for a cancelled one.
    const struct {
        const char* how;
        std::function<void(DirectionalEffectDialog&)> close;
    } ways[] = {
        {"关闭", [](DirectionalEffectDialog& dialog) { namedChild<QPushButton>(dialog, "effectClose")->click(); }},
        {"Esc", [](DirectionalEffectDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
        {"window close", [](DirectionalEffectDialog& dialog) { dialog.close(); }},
    };
    for (const auto& way : ways) {
        for (const bool pressed : {false, true}) {
            EffectDialog d(fiveLamps());
            d.addBeats(1);
            d.child<QSpinBox>("directionalEffectFrameCount")->setValue(3);
            // The press comes before show(), which works because click() needs no visible window.
            if (pressed)
                d.click("effectMoveUp");
            d.dialog.show();
            // The window must really have been open, or the visibility check after closing would
            // prove nothing.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.dialog));
            way.close(d.dialog);
            EXPECT_FALSE(d.dialog.isVisible()) << way.how;
            EXPECT_EQ(d.dialog.result(), pressed ? QDialog::Accepted : QDialog::Rejected) << way.how;
        }
    }
}

TEST(DirectionalEffectDialog, NewBeatsGoWhereTheInsertModeSays)
{
    EffectDialog d(fiveLamps());
    auto* mode = d.child<QComboBox>("effectPaletteInsertMode");
    // Each beat is recognised by its red value, so the order of the palette can be compared as a
    // list of plain numbers.
    const auto reds = [&] {
        std::vector<int> values;
        for (const Color& beat : d.dialog.paletteColors())
            values.push_back(beat.r);
        return values;
    };
    const auto beats = [](std::initializer_list<int> values) {
        std::vector<Color> result;
        for (int red : values)
            result.push_back(Color{static_cast<std::uint8_t>(red), 0, 0, 255, 0});
        return result;
    };
    mode->setCurrentIndex(2); // after the selection, but nothing is current yet: appended
    d.dialog.addPaletteColor(beats({1, 2, 3, 4}), false);
    EXPECT_EQ(reds(), (std::vector<int>{1, 2, 3, 4}));
    // Row 2 holds the value 3, so 50 and 51 land between 3 and 4.
    d.list()->setCurrentRow(2);
    d.dialog.addPaletteColor(beats({50, 51}), false);
    EXPECT_EQ(reds(), (std::vector<int>{1, 2, 3, 50, 51, 4}));
    // Mode 1 inserts before the current row; with row 0 current, 60 becomes the first beat.
    mode->setCurrentIndex(1);
    d.list()->setCurrentRow(0);
    d.dialog.addPaletteColor(beats({60}), false);
    EXPECT_EQ(reds(), (std::vector<int>{60, 1, 2, 3, 50, 51, 4}));
    d.dialog.addPaletteColor(beats({70}), true); // full-colour presets and gradients always append
    EXPECT_EQ(reds().back(), 70);
    // Item numbers follow the order.
    EXPECT_EQ(d.list()->item(0)->text(), QStringLiteral("1"));
    EXPECT_EQ(d.list()->item(7)->text(), QStringLiteral("8"));

    // A full-colour preset appends even with a current row and "选中前插入".
    d.list()->setCurrentRow(0);
    d.child<QSpinBox>("directionalEffectSteps")->setValue(8);
    d.click("effectPreset_1_0_0");
    // Eight beats were there and the preset adds one for each of its 8 steps. Index 8 is therefore
    // the first new one, which shows that it was appended.
    EXPECT_EQ(d.list()->count(), 16);
    EXPECT_EQ(d.dialog.paletteColors()[8], (Color{255, 0, 0, 255, 0}));
    // A single-colour preset follows the insert mode.
    d.click("effectPreset_0_1_1");
    EXPECT_EQ(d.dialog.paletteColors()[0], (Color{0, 224, 0, 255, 0}));
    // Eight beats went in before row 0 and pushed the former first beat, 60, to index 8.
    EXPECT_EQ(d.dialog.paletteColors()[8], (Color{60, 0, 0, 255, 0}));
}

TEST(DirectionalEffectDialog, TheWhiteChannelModeOffersWhiteBeatsOnly)
{
    EffectDialog d(fiveLamps());
    d.addBeats(3);
    auto* channel = d.child<QComboBox>("effectChannelMode");
    channel->setCurrentIndex(1);
    // Beats of one channel mode are not carried over to the other, so the three red ones must be
    // gone.
    EXPECT_EQ(d.list()->count(), 0); // switching empties the palette
    EXPECT_TRUE(d.child<QPushButton>("effectPreset_0_6_0")->isEnabled());
    EXPECT_TRUE(d.child<QPushButton>("effectPreset_0_6_1")->isEnabled());
    // Of the presets checked here, only the two white ones stay available; the plain colour and
    // the full-colour one are switched off.
    EXPECT_FALSE(d.child<QPushButton>("effectPreset_0_0_0")->isEnabled());
    EXPECT_FALSE(d.child<QPushButton>("effectPreset_1_3_1")->isEnabled());
    EXPECT_FALSE(d.child<QTabWidget>("effectPresetTabs")->isTabEnabled(1));
    EXPECT_FALSE(d.child<QTabWidget>("effectCustomColorTabs")->isEnabled());
    EXPECT_FALSE(d.child<QPushButton>("effectCustomColor")->isEnabled());
    EXPECT_FALSE(d.child<QSpinBox>("effectCustomWhite")->isHidden());

    d.child<QSpinBox>("directionalEffectSteps")->setValue(8);
    d.click("effectPreset_0_6_0");
    const std::vector<Color> beats = d.dialog.paletteColors();
    ASSERT_EQ(beats.size(), 8u);
    // Eight steps divide 256 into parts of 32, so beat i has a white value of 32 × i: 0, 32 and so
    // on up to 224.
    EXPECT_EQ(beats[0], (Color{0, 0, 0, 255, 0}));
    EXPECT_EQ(beats[1], (Color{0, 0, 0, 255, 32}));
    EXPECT_EQ(beats[7], (Color{0, 0, 0, 255, 224}));
    d.child<QSpinBox>("effectCustomWhite")->setValue(9);
    d.child<QSpinBox>("effectCustomRepeat")->setValue(2);
    d.click("effectAddCustomColor");
    EXPECT_EQ(d.dialog.paletteColors().back(), (Color{0, 0, 0, 255, 9}));
    // The 8 beats of the preset plus the custom one repeated twice.
    EXPECT_EQ(d.list()->count(), 10);

    // Double click edits a white beat through the integer box.
    d.prompter.integers.push_back(77);
    Q_EMIT d.list()->itemDoubleClicked(d.list()->item(0));
    EXPECT_EQ(d.prompter.inputs.back(), QStringLiteral("修改白光节拍"));
    EXPECT_EQ(d.dialog.paletteColors()[0], (Color{0, 0, 0, 255, 77}));
    EXPECT_EQ(d.list()->item(0)->toolTip(), QStringLiteral("W:77"));

    d.dialog.addPaletteColor({Color{0, 0, 0, 255, 4}}, true);
    d.click("effectMoveLeft");
    ASSERT_EQ(d.dialog.pressHistory().size(), 1u);
    EXPECT_EQ(d.dialog.pressHistory()[0].channel, EffectWhiteOnly);

    // The press above has locked the channel box, so it is unlocked by hand here to test the way
    // back to colours.
    channel->setEnabled(true);
    channel->setCurrentIndex(0);
    EXPECT_EQ(d.list()->count(), 0);
    EXPECT_TRUE(d.child<QPushButton>("effectPreset_0_0_0")->isEnabled());
    EXPECT_TRUE(d.child<QSpinBox>("effectCustomWhite")->isHidden());
}

TEST(DirectionalEffectDialog, CustomColoursComeFromDecimalHexOrTheColourChooser)
{
    EffectDialog d(fiveLamps());
    auto* hex = d.child<QLineEdit>("effectCustomHex");
    d.child<QSpinBox>("effectCustomGreen")->setValue(128);
    // Red starts at 255 and blue at 0, so a green of 128, which is 80 in hexadecimal, gives
    // FF8000.
    EXPECT_EQ(hex->text(), QStringLiteral("FF8000"));
    d.click("effectAddCustomColor");
    EXPECT_EQ(d.dialog.paletteColors().back(), (Color{255, 128, 0, 255, 0}));

    hex->setText(QStringLiteral("0a0B0c"));
    // setText does not emit editingFinished, so the signal is sent by hand to have the text taken
    // over. Lower case is accepted and rewritten in capitals.
    Q_EMIT hex->editingFinished();
    EXPECT_EQ(d.child<QSpinBox>("effectCustomRed")->value(), 10);
    EXPECT_EQ(d.child<QSpinBox>("effectCustomBlue")->value(), 12);
    EXPECT_EQ(hex->text(), QStringLiteral("0A0B0C"));

    d.child<QTabWidget>("effectCustomColorTabs")->setCurrentIndex(1);
    hex->setText(QStringLiteral("12"));
    // With the hexadecimal tab in front, adding must check the text by itself, as no
    // editingFinished was sent for the short input.
    d.click("effectAddCustomColor");
    EXPECT_EQ(d.prompter.shown(), QStringList{QStringLiteral("颜色无效: 请输入六位 RGB 十六进制颜色。")});
    EXPECT_EQ(d.list()->count(), 1);

    d.prompter.colours.push_back(QColor(1, 2, 3));
    d.click("effectCustomColor");
    EXPECT_EQ(d.prompter.inputs.back(), QStringLiteral("自选颜色"));
    // The chosen colour is written back to the input fields and joins the palette only with the
    // add button.
    EXPECT_EQ(hex->text(), QStringLiteral("010203"));
    d.click("effectAddCustomColor");
    EXPECT_EQ(d.dialog.paletteColors().back(), (Color{1, 2, 3, 255, 0}));

    // A custom gradient always appends.
    d.prompter.colours.push_back(QColor(0, 0, 0));
    d.click("effectGradientStart");
    d.child<QSpinBox>("directionalEffectSteps")->setValue(128);
    d.list()->setCurrentRow(0);
    d.child<QComboBox>("effectPaletteInsertMode")->setCurrentIndex(1);
    d.click("effectAddGradient");
    const std::vector<Color> beats = d.dialog.paletteColors();
    ASSERT_EQ(beats.size(), 2u + 128u);
    // Two beats were there already, so index 2 is the gradient's first. It is one step away from
    // the black start, 255 / 128 rounded to 2, and the last of the 128 steps reaches 255: the
    // start colour itself is not among the beats.
    EXPECT_EQ(beats[2], (Color{2, 0, 0, 255, 0}));
    EXPECT_EQ(beats.back(), (Color{255, 0, 0, 255, 0}));
}

TEST(DirectionalEffectDialog, BeatsShowTheirTextAndDisplayColour)
{
    const struct {
        Color beat;
        const char* text;
    } cases[] = {
        {{255, 0, 0, 255, 0}, "#FF0000"},
        {{0, 0, 0, 255, 10}, "W:10"},
        {{255, 0, 0, 255, 10}, "#FF0000 + W:10"},
        {{0, 0, 0, 255, 0}, "#000000"},
        {{255, 128, 0, 255, 0}, "#FF8000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paletteColorText(c.beat), QString::fromUtf8(c.text)) << c.text;
    // White is added to each channel and capped at 255: 200 + 100 becomes 255, 100 + 100 gives 200
    // and 0 + 100 gives 100.
    EXPECT_EQ(paletteDisplayColor(Color{200, 100, 0, 255, 100}), QColor(255, 200, 100));
    EffectDialog d(fiveLamps());
    d.dialog.addPaletteColor({Color{200, 100, 0, 255, 100}}, true);
    const QImage icon = d.list()->item(0)->icon().pixmap(28, 22).toImage();
    EXPECT_EQ(icon.pixelColor(5, 5), QColor(255, 200, 100));
    QListWidgetItem stray;
    // Data that does not hold a complete beat must raise an error and not be read as some colour.
    stray.setData(Qt::UserRole, QByteArray(4, '\0'));
    EXPECT_THROW(paletteItemColor(stray), std::invalid_argument);
}

TEST(DirectionalEffectDialog, ActionsNeedLampsAGridAndCapacity)
{
    {
        EffectDialog d(ProjectDocument{});
        d.addBeats(1);
        EXPECT_EQ(d.actionsEnabled(), std::vector<bool>(4, false));
        EXPECT_EQ(d.status(), QStringLiteral("灯点位置无法建立效果网格，或网格超出可用范围。"));
    }
    {
        // Two lamps 10,000 cells apart: no grid, but the whole screen needs none.
        ProjectDocument document = test::documentWith({test::line(1, 1, 1), test::line(2, 2, 1, 10000.0)});
        EffectDialog d(document);
        d.addBeats(3);
        // Zero rows mean that no grid could be built; a span of 10,000 cells exceeds the 8192
        // allowed on one axis.
        EXPECT_EQ(d.dialog.effectGrid().rows, 0);
        EXPECT_EQ(d.actionsEnabled(), std::vector<bool>(4, false));
        // In whole-screen mode the left button is relabelled and serves as the single action,
        // while the directions are hidden. Switching back must restore its arrow label.
        d.child<QComboBox>("effectActionMode")->setCurrentIndex(1);
        auto* left = d.child<QPushButton>("effectMoveLeft");
        EXPECT_TRUE(left->isEnabled());
        EXPECT_EQ(left->text(), QStringLiteral("整体换色"));
        EXPECT_TRUE(d.child<QPushButton>("effectMoveRight")->isHidden());
        EXPECT_TRUE(d.child<QPushButton>("effectMoveDown")->isHidden());
        d.child<QSpinBox>("directionalEffectFrameCount")->setValue(4);
        left->click();
        ASSERT_EQ(d.dialog.pressHistory().size(), 1u);
        EXPECT_EQ(d.dialog.pressHistory()[0].direction, EffectWholeScreen);
        d.child<QComboBox>("effectActionMode")->setCurrentIndex(0);
        EXPECT_EQ(left->text(), QStringLiteral("← CTRL"));
    }
    {
        // A new effect when the project already has its 128 effects: nothing can be added.
        ProjectDocument document = fiveLamps();
        for (std::uint64_t i = 0; i < 128; ++i)
            document.effects.push_back(test::heldEffect(i + 1, i * 10 + 1, 1, 5));
        EffectDialog d(document);
        d.addBeats(1);
        EXPECT_EQ(d.dialog.frameCapacity(), 0u);
        // The box keeps a maximum of 1 even with no capacity left, so it is the disabled buttons
        // that prevent a press.
        EXPECT_EQ(d.child<QSpinBox>("directionalEffectFrameCount")->maximum(), 1);
        EXPECT_EQ(d.actionsEnabled(), std::vector<bool>(4, false));
    }
}

TEST(DirectionalEffectDialog, TheStatusLineIsWhollyVisibleAtTheOpeningSize)
{
    // The reason the actions are off must not sit below the scrolled content.
    EffectDialog d(ProjectDocument{});
    d.dialog.show();
    // Sizes and clipping are settled only once the window has been laid out and shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.dialog));
    auto* status = d.child<QLabel>("effectGenerationStatus");
    EXPECT_EQ(d.dialog.size(), QSize(650, 728));
    // visibleRegion leaves out whatever an enclosing widget clips, so it equals the full rectangle
    // only if nothing is cut off.
    EXPECT_EQ(status->visibleRegion().boundingRect(), status->rect());
    // The text wraps, so the label must be as high as its lines need at the current width;
    // otherwise the last line would be missing even though the label itself is in view.
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
}

TEST(DirectionalEffectDialog, TheFrameDurationStartsFromTheEffectsLastFrame)
{
    ProjectDocument document = fiveLamps();
    document.effects.push_back(test::heldEffect(1, 1, 2, 5));
    // Only the last frame is changed, so finding 100 in the box shows that this frame was read and
    // not the first.
    document.effects[0].frames.back().durationMs = 100;
    // The temporary EffectDialog lives until the end of the full statement, so the spin box still
    // exists when its value is read.
    EXPECT_EQ(namedChild<QSpinBox>(EffectDialog(document, 0).dialog, "directionalEffectDuration")->value(), 100);
    EXPECT_EQ(namedChild<QSpinBox>(EffectDialog(document, -1).dialog, "directionalEffectDuration")->value(), 40);
}

TEST(DirectionalEffectDialog, MoreSettingsTogglesTheFurtherPanel)
{
    EffectDialog d(fiveLamps());
    auto* more = d.child<QPushButton>("effectMoreSettings");
    auto* panel = d.child<QWidget>("effectFurtherSettings");
    // The dialog is never shown, so isVisible would be false throughout; isHidden reports whether
    // the panel itself has been hidden.
    EXPECT_TRUE(panel->isHidden());
    more->click();
    EXPECT_FALSE(panel->isHidden());
    EXPECT_EQ(more->text(), QStringLiteral("收起设置 ▴"));
    more->click();
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(more->text(), QStringLiteral("更多设置 ▾"));
}

TEST(DirectionalEffectDialog, PaletteFilesAreOpenedAndSavedThroughTheButtons)
{
    QTemporaryDir dir;
    EffectDialog d(fiveLamps());
    const QString source = dir.filePath(QStringLiteral("in.cli"));
    // The same bytes serve as input here and as the expected content of the saved file, which
    // makes opening and saving a round trip.
    test::writeAll(source, QByteArray::fromHex("02000000ff0000000000000a"));
    d.prompter.files.push_back(source);
    d.click("effectOpenPalette");
    EXPECT_EQ(d.prompter.inputs.back(), QStringLiteral("打开旧版色板"));
    ASSERT_EQ(d.dialog.paletteColors(), (std::vector<Color>{{255, 0, 0, 255, 0}, {0, 0, 0, 255, 10}}));
    EXPECT_EQ(d.list()->item(1)->toolTip(), QStringLiteral("W:10"));

    // Saved as text under the text filter: the white beat cannot be written there.
    d.prompter.files.push_back(dir.filePath(QStringLiteral("out")));
    d.prompter.filters.push_back(QStringLiteral("RGB 文本 (*.txt)"));
    d.click("effectSavePalette");
    EXPECT_EQ(d.prompter.shown(),
              QStringList{QStringLiteral("格式不支持 W: .txt 仅保存 RGB；请使用 .cli 保存白光 W。")});
    // The refusal must come before anything is written, under the completed name as well.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.txt"))));

    // No filter is queued this time, and the name is completed to .cli, a format that can hold the
    // white beat.
    d.prompter.files.push_back(dir.filePath(QStringLiteral("out")));
    d.click("effectSavePalette");
    EXPECT_EQ(test::readAll(dir.filePath(QStringLiteral("out.cli"))), test::readAll(source));

    // Completing "pal" to an existing "pal.cli" asks before replacing it.
    const QString existing = dir.filePath(QStringLiteral("pal.cli"));
    test::writeAll(existing, "keep");
    d.prompter.messages.clear();
    d.prompter.files.push_back(dir.filePath(QStringLiteral("pal")));
    // Declining must leave the old content untouched. The second attempt answers yes and replaces
    // it.
    d.prompter.answers.push_back(PromptButton::No);
    d.click("effectSavePalette");
    ASSERT_EQ(d.prompter.messages.size(), 1u);
    EXPECT_EQ(d.prompter.messages[0].buttons, PromptButton::Yes | PromptButton::No);
    EXPECT_TRUE(d.prompter.messages[0].text.startsWith(QStringLiteral("pal.cli")));
    EXPECT_EQ(test::readAll(existing), QByteArray("keep"));
    d.prompter.files.push_back(dir.filePath(QStringLiteral("pal")));
    d.prompter.answers.push_back(PromptButton::Yes);
    d.click("effectSavePalette");
    EXPECT_EQ(test::readAll(existing), test::readAll(source));

    // A refused file adds nothing.
    d.prompter.messages.clear();
    const QString bad = dir.filePath(QStringLiteral("bad.cli"));
    // Seven bytes are not a valid length for a .cli file, whatever they contain.
    test::writeAll(bad, QByteArray(7, '\1'));
    d.prompter.files.push_back(bad);
    d.click("effectOpenPalette");
    EXPECT_EQ(d.prompter.shown(), QStringList{QStringLiteral("色板无效: .cli 文件长度无效。")});
    // The two beats opened at the start are still there, so a failed opening does not empty the
    // palette either.
    EXPECT_EQ(d.list()->count(), 2);

    d.prompter.messages.clear();
    d.click("effectClearPalette");
    // No file name is queued for this save, as an empty palette is refused with a message.
    d.click("effectSavePalette");
    EXPECT_EQ(d.prompter.shown(), QStringList{QStringLiteral("色板为空: 请先加入颜色节拍。")});
}

} // namespace
} // namespace orvane
