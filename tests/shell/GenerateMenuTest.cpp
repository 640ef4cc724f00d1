// The "生成/输出" menu with fake generators: the commit path, its revision check and what the
// frame list shows afterwards.

#include "shell/MainWindow.h"

#include "generation/DirectionalEffectDialog.h"
#include "generation/FfmpegTools.h"
#include "generation/FrameGenerationDialog.h"
#include "shell/FrameGeneratorDialogs.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/TypeAndEnter.h"
#include "support/WaitFor.h"
#include "support/StatusLine.h"
#include "workbench/Workbench.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

namespace orvane {
namespace {

// Runs `body` as its modal run and hands back what it returns.
class FakeGenerator final : public FrameGeneratorDialog {
public:
    // The body runs later, when run() is called, so anything it captures by reference must live
    // until then.
    explicit FakeGenerator(std::function<std::optional<GeneratedEffectFrames>()> body) : body_(std::move(body)) {}
    // Calls the body directly without opening a window or an event loop. Whatever the body does
    // therefore happens while the menu still waits for its dialog.
    std::optional<GeneratedEffectFrames> run() override { return body_(); }

private:
    std::function<std::optional<GeneratedEffectFrames>()> body_;
};

// Gives `count` frames of `lamps` equal colours that differ from black only in red. The lamp count
// is a parameter so that a test can also make frames that don't fit the project, which has two
// lamps.
GeneratedEffectFrames framesOf(int count, int lamps, std::uint8_t red)
{
    GeneratedEffectFrames generated;
    for (int i = 0; i < count; ++i)
        generated.frames.push_back(AnimationFrame{
            0, 40, FramePayload::fromColors(ColorList(static_cast<std::size_t>(lamps), Color{red, 0, 0, 255, 0}))});
    generated.effectName = QStringLiteral("生成");
    return generated;
}

// Holds a main window whose project has one line and one effect of ten frames for two lamps. The
// tests count from there: three generated frames make thirteen and take rows 10 to 12.
class GenerateMenu : public ::testing::Test {
protected:
    GenerateMenu()
    {
        // The plain pointer must be taken before the move, because the unique_ptr is empty
        // afterwards.
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
        document.effects.push_back(test::heldEffect(1, 1, 10, 2));
        // The project is loaded as an ordinary edit of the session, which makes it an undo step.
        // AChangeDuringTheDialogCommitsNothing relies on this: a single undo there removes the
        // whole project.
        EXPECT_TRUE(window.session().editDocument(QStringLiteral("load"), [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = document;
            return std::nullopt;
        }));
    }

    // Gives null when the window has no action of that name. Only the first test checks this
    // before it triggers the action, so a renamed action shows up there as a plain failure.
    QAction* action(const char* name) const { return window.findChild<QAction*>(QString::fromLatin1(name)); }

    MainWindow window;
    // Borrowed from the window, which takes the fake over in the constructor. Don't use it after a
    // test has given the window another prompter.
    test::FakePrompter* prompter = nullptr;
};

// No factory is set here, so each action has to answer with a message instead of opening a dialog.
TEST_F(GenerateMenu, ActionsAnswerUntilTheirDialogsExist)
{
    for (const char* name : {"actionGenerateText", "actionGenerateMedia", "actionGenerateDirectional",
                             "actionExportController"}) {
        ASSERT_NE(action(name), nullptr) << name;
        // Cleared in each round so that the count of one below belongs to this action alone.
        prompter->messages.clear();
        action(name)->trigger();
        ASSERT_EQ(prompter->messages.size(), 1u) << name;
        EXPECT_EQ(prompter->messages[0].text, QStringLiteral("此功能尚未完成迁移。"));
    }
    // The workbench's numbered actions reach them by object name.
    prompter->messages.clear();
    // Number 40 is the media action, as the kind seen by the factory in the next test shows.
    window.workbench()->execute(40);
    EXPECT_EQ(prompter->messages.size(), 1u);
}

TEST_F(GenerateMenu, GeneratedFramesAreAppendedAndSelected)
{
    // Both start with values the expected request does not have. If the factory is never called,
    // the checks below fail instead of passing by chance.
    FrameGeneratorKind seen = FrameGeneratorKind::Directional;
    int seenEffect = -2;
    window.setFrameGeneratorFactory([&](FrameGeneratorRequest request) {
        seen = request.kind;
        seenEffect = request.effectIndex;
        return std::make_unique<FakeGenerator>([] { return framesOf(3, 2, 90); });
    });
    // The fake returns at once, so the request, the run and the commit are all over when execute()
    // returns and the results can be read without waiting.
    window.workbench()->execute(40);
    EXPECT_EQ(seen, FrameGeneratorKind::Media);
    EXPECT_EQ(seenEffect, 0);
    const MainWindowUi& ui = window.form();
    // Ten frames from the fixture and three generated ones. The new frames go to the end, so their
    // rows are 10, 11 and 12, and the first of them becomes the current row.
    ASSERT_EQ(window.session().document().effects[0].frames.size(), 13u);
    std::vector<int> selected;
    for (int row = 0; row < ui.frameListWidget->count(); ++row)
        if (ui.frameListWidget->item(row)->isSelected())
            selected.push_back(row);
    EXPECT_EQ(selected, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(ui.frameListWidget->currentRow(), 10);
    EXPECT_EQ(test::statusLine(window), QStringLiteral("新效果已生成，请检查灯点预览后保存.vdx工程。"));
}

TEST_F(GenerateMenu, AChangeDuringTheDialogCommitsNothing)
{
    window.workbench()->setWorkspaceMode(CompositeWorkspace);
    const MainWindowUi& ui = window.form();
    ui.frameListWidget->setCurrentRow(2);
    // The third frame has red 2 on the first lamp. Waiting for it proves that the canvas has
    // reached the selected frame before the dialog starts; otherwise a late update could be
    // mistaken for a result of the test.
    ASSERT_TRUE(test::waitFor([&] { return ui.canvasWidget->pointColor(0).r == 2; }));
    window.setFrameGeneratorFactory([&](FrameGeneratorRequest request) {
        // The preview function is copied into the body because `request` is a parameter of the
        // factory and is gone by the time the body runs.
        return std::make_unique<FakeGenerator>([this, preview = request.preview] {
            preview(std::make_shared<const ColorList>(2, Color{200, 0, 0, 255, 0}));
            window.session().undo(); // as a peer or the user might meanwhile
            // These frames have the right lamp count, so the refusal below comes from the changed
            // project and not from the frames themselves.
            return framesOf(2, 2, 90);
        });
    });
    action("actionGenerateText")->trigger();
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("写入效果失败"));
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("工程在采集期间改变，没有提交任何帧。"));
    EXPECT_TRUE(window.session().document().effects.empty()); // the undo took the loaded project away
}

TEST_F(GenerateMenu, AFailedCommitShowsTheSelectedFrameAgain)
{
    window.workbench()->setWorkspaceMode(CompositeWorkspace);
    const MainWindowUi& ui = window.form();
    ui.frameListWidget->setCurrentRow(2);
    ASSERT_TRUE(test::waitFor([&] { return ui.canvasWidget->pointColor(0).r == 2; }));
    // Frames of the wrong lamp count are refused by the session.
    window.setFrameGeneratorFactory([&](FrameGeneratorRequest request) {
        return std::make_unique<FakeGenerator>([preview = request.preview] {
            // Puts red 200 on the canvas, far from the red 2 of the selected frame, so that a
            // preview left behind after the failure can be told from the restored frame.
            preview(std::make_shared<const ColorList>(2, Color{200, 0, 0, 255, 0}));
            // Seven colours for a project of two lamps. Nothing else changes while the dialog
            // runs, so this count alone makes the commit fail.
            return framesOf(1, 7, 90);
        });
    });
    action("actionGenerateMedia")->trigger();
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("写入效果失败"));
    // The failed commit must leave the row alone, and the canvas must go back from the preview to
    // the colours of that row.
    EXPECT_EQ(ui.frameListWidget->currentRow(), 2);
    EXPECT_TRUE(test::waitFor([&] { return ui.canvasWidget->pointColor(0).r == 2; }));
}

TEST_F(GenerateMenu, TheDirectionalDialogCommitsItsPressesAsOneEffectStep)
{
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    std::vector<Color> previewed;
    // The dialog blocks inside trigger() with its own event loop. The timer is therefore set first
    // and fires from that loop, and the lambda plays the user while the test itself waits in
    // trigger().
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<DirectionalEffectDialog*>();
        ASSERT_NE(dialog, nullptr);
        // Pure green cannot be confused with the red-only colours used elsewhere in these tests.
        dialog->addPaletteColor({Color{0, 9, 0, 255, 0}}, true);
        test::namedChild<QSpinBox>(*dialog, "directionalEffectFrameCount")->setValue(3);
        test::namedChild<QPushButton>(*dialog, "effectMoveLeft")->click();
        // The canvas colours are copied while the dialog is still open, because the preview
        // belongs to the dialog's run and the checks come after it has closed.
        previewed = {window.form().canvasWidget->pointColor(0), window.form().canvasWidget->pointColor(1)};
        test::namedChild<QPushButton>(*dialog, "effectClose")->click();
    });
    action("actionGenerateDirectional")->trigger();
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QLatin1Char('\n')).toStdString();
    const TimelineEffect& effect = window.session().document().effects[0];
    // One press with a frame count of three: 10 + 3 = 13, so index 12 is the last frame of that
    // press.
    ASSERT_EQ(effect.frames.size(), 13u);
    EXPECT_EQ((*effect.frames[12].payload.colors())[0], (Color{0, 9, 0, 255, 0}));
    EXPECT_EQ(previewed[1].g, 9); // the press showed its last frame on the canvas
}

TEST_F(GenerateMenu, TheTextDialogAppendsItsFramesAndTheMediaDialogsCloudButtonAnswers)
{
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<FrameGenerationDialog*>();
        ASSERT_NE(dialog, nullptr);
        // The rendered text is not there as soon as the dialog opens. Generate is pressed only
        // once a render exists, so that there is something to make frames from.
        ASSERT_TRUE(test::waitFor([&] { return dialog->textRender().has_value(); }));
        test::namedChild<QSpinBox>(*dialog, "generatedFrameCount")->setValue(4);
        test::namedChild<QPushButton>(*dialog, "generateEffectButton")->click();
    });
    action("actionGenerateText")->trigger();
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(window.session().document().effects[0].frames.size(), 14u);

    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<FrameGenerationDialog*>();
        ASSERT_NE(dialog, nullptr);
        auto* cloud = test::namedChild<QPushButton>(*dialog, "cloudVideoButton");
        EXPECT_TRUE(cloud->isEnabled());
        cloud->click();
        // Leaves the dialog without generating, so the effect must keep the 14 frames (10 + 4)
        // that the text dialog left it with.
        dialog->reject();
    });
    action("actionGenerateMedia")->trigger();
    // The list holds all that was shown in this test, so the cloud button's answer must be the
    // only message, with the text dialog adding none.
    EXPECT_EQ(prompter->shown(), QStringList{QStringLiteral("Orvane: 此功能尚未完成迁移。")});
    EXPECT_EQ(window.session().document().effects[0].frames.size(), 14u);
}

// Enter in a text field of a generator dialog runs the field's own step or nothing: the dialog
// stays open, holding what was typed, and nothing else is asked or added.
TEST_F(GenerateMenu, EnterInAFieldKeepsTheDialogAndWhatWasTyped)
{
    QTemporaryDir folder;
    const QString video = folder.filePath(QStringLiteral("clip.mp4"));
    // Makes a real clip of five red frames, 64 by 48 pixels. The media field's own step reads the
    // file, and the size must turn up in the source description. Without a working ffmpeg the test
    // fails here and not in the loop.
    QProcess ffmpeg;
    ffmpeg.start(resolveFfmpegTool(QStringLiteral("ffmpeg")),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                  QStringLiteral("-i"), QStringLiteral("color=c=red:s=64x48:r=25"), QStringLiteral("-frames:v"),
                  QStringLiteral("5"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), video});
    ASSERT_TRUE(ffmpeg.waitForFinished(test::kTestHangGuardMs));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();

    // Returns the step that opens the custom colour tab and one of its pages: page 0 for the
    // number fields, page 1 for the hex field. The page is captured by value because the inner
    // lambda outlives this call.
    const auto showCustomColour = [](int page) {
        return [page](QDialog& dialog) {
            test::namedChild<QTabWidget>(dialog, "effectPresetTabs")->setCurrentIndex(2);
            test::namedChild<QTabWidget>(dialog, "effectCustomColorTabs")->setCurrentIndex(page);
        };
    };
    const auto showMoreSettings = [](QDialog& dialog) {
        test::namedChild<QPushButton>(dialog, "effectMoreSettings")->click();
    };
    // The directional dialog's palette: nothing pressed adds a beat to it.
    const auto beats = [](QDialog& dialog) {
        auto* count = dialog.findChild<QLineEdit*>(QStringLiteral("effectColorCount"));
        // Dialogs without the palette field give an empty text before and after Enter, so they
        // count as unchanged.
        return count ? count->text() : QString();
    };
    const struct Field {
        const char* action;
        const char* name;
        // Compared with the field's text after Enter, so it has to be written just as the field
        // shows it: "00FF80" here has no leading sign, while "#203040" does.
        QString typed;
        std::function<void(QDialog&)> reach; // what the user does first to see the field
        // The field's own step, when it has one: true once it was taken.
        std::function<bool(QDialog&)> stepTaken;
    } fields[] = {
        {"actionGenerateMedia", "mediaInputPath", video, {},
         [](QDialog& dialog) {
             // The description starts with the clip's size only after the path has been read,
             // which shows that Enter loaded the video.
             return test::namedChild<QLabel>(dialog, "videoSourceDescription")->text().startsWith(QStringLiteral("64×48；"));
         }},
        {"actionGenerateText", "textBackgroundColor", QStringLiteral("#203040"), {}, {}},
        {"actionGenerateText", "textCharacterGap", QStringLiteral("3"), {}, {}},
        {"actionGenerateText", "generatedFrameCount", QStringLiteral("12"), {}, {}},
        {"actionGenerateText", "textHorizontalOffset", QStringLiteral("-5"), {}, {}},
        {"actionGenerateText", "textVerticalOffset", QStringLiteral("4"), {}, {}},
        {"actionGenerateText", "textLineGap", QStringLiteral("6"), {}, {}},
        {"actionGenerateText", "textInkThreshold", QStringLiteral("90"), {}, {}},
        {"actionGenerateText", "textPixelsPerFrame", QStringLiteral("2"), {}, {}},
        {"actionGenerateDirectional", "directionalEffectSteps", QStringLiteral("40"), {}, {}},
        {"actionGenerateDirectional", "directionalEffectFrameCount", QStringLiteral("5"), {}, {}},
        {"actionGenerateDirectional", "effectCustomRed", QStringLiteral("12"), showCustomColour(0), {}},
        {"actionGenerateDirectional", "effectCustomGreen", QStringLiteral("34"), showCustomColour(0), {}},
        {"actionGenerateDirectional", "effectCustomBlue", QStringLiteral("56"), showCustomColour(0), {}},
        {"actionGenerateDirectional", "effectCustomRepeat", QStringLiteral("3"), showCustomColour(0), {}},
        {"actionGenerateDirectional", "effectCustomHex", QStringLiteral("00FF80"), showCustomColour(1),
         [](QDialog& dialog) {
             // 00FF80 splits into red 00, green FF = 255 and blue 80 = 128. The number fields on
             // the other page must have followed the hex text.
             return test::namedChild<QSpinBox>(dialog, "effectCustomGreen")->value() == 255
                    && test::namedChild<QSpinBox>(dialog, "effectCustomBlue")->value() == 128;
         }},
        {"actionGenerateDirectional", "directionalEffectColumns", QStringLiteral("2"), showMoreSettings, {}},
        {"actionGenerateDirectional", "directionalEffectRows", QStringLiteral("1"), showMoreSettings, {}},
        {"actionGenerateDirectional", "directionalEffectDuration", QStringLiteral("55"), showMoreSettings, {}},
    };
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        prompter->messages.clear();
        prompter->inputs.clear();
        // These start as a dialog that has ended with nothing held. If the timer's lambda stops
        // early, the checks after trigger() fail instead of reading values from the field before.
        bool open = false;
        QString held;
        QString palette;
        bool stepTaken = false;
        QTimer::singleShot(0, &window, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            // ASSERT_TRUE returns from the function it stands in. This inner lambda limits that to
            // the steps on the field, so the dialog is still closed below and trigger() can
            // return.
            [&] {
                if (field.reach)
                    field.reach(*dialog);
                auto* edit = test::namedChild<QWidget>(*dialog, field.name);
                ASSERT_TRUE(edit && edit->isVisible() && edit->isEnabled());
                // Read after `reach`, so that only changes made by typing and Enter are counted.
                const QString before = beats(*dialog);
                test::typeAndPressEnter(*edit, field.typed);
                // Lets queued effects of Enter, such as a close or a click, take place before the
                // state is read.
                QCoreApplication::processEvents();
                open = dialog->isVisible();
                held = test::shownText(*edit);
                palette = beats(*dialog) == before ? QString() : beats(*dialog);
                stepTaken = field.stepTaken && field.stepTaken(*dialog);
            }();
            if (dialog->isVisible())
                dialog->reject();
        });
        action(field.action)->trigger();
        EXPECT_TRUE(open) << "Enter ended the dialog";
        EXPECT_EQ(held.toStdString(), field.typed.toStdString());
        EXPECT_TRUE(palette.isEmpty()) << "beats added: " << palette.toStdString();
        // A field without a step of its own must give false on both sides, and a field with one
        // must have taken it.
        EXPECT_EQ(stepTaken, static_cast<bool>(field.stepTaken));
        EXPECT_TRUE(prompter->inputs.isEmpty()) << prompter->inputs.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QLatin1Char('\n')).toStdString();
    }
    // Still the ten frames of the fixture: none of the dialogs opened in the loop committed
    // anything.
    EXPECT_EQ(window.session().document().effects[0].frames.size(), 10u);
}

} // namespace
} // namespace orvane
