// The "生成/输出" menu with fake generators: the commit path, its revision check and what the
// frame list shows afterwards.

#include "shell/MainWindow.h"

#include "generation/DirectionalEffectDialog.h"
#include "generation/FrameGenerationDialog.h"
#include "shell/FrameGeneratorDialogs.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QStatusBar>

#include <functional>
#include <memory>

namespace orvane {
namespace {

// Runs `body` as its modal run and hands back what it returns.
class FakeGenerator final : public FrameGeneratorDialog {
public:
    explicit FakeGenerator(std::function<std::optional<GeneratedEffectFrames>()> body) : body_(std::move(body)) {}
    std::optional<GeneratedEffectFrames> run() override { return body_(); }

private:
    std::function<std::optional<GeneratedEffectFrames>()> body_;
};

GeneratedEffectFrames framesOf(int count, int lamps, std::uint8_t red)
{
    GeneratedEffectFrames generated;
    for (int i = 0; i < count; ++i)
        generated.frames.push_back(AnimationFrame{
            0, 40, FramePayload::fromColors(ColorList(static_cast<std::size_t>(lamps), Color{red, 0, 0, 255, 0}))});
    generated.effectName = QStringLiteral("生成");
    return generated;
}

class GenerateMenu : public ::testing::Test {
protected:
    GenerateMenu()
    {
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
        document.effects.push_back(test::heldEffect(1, 1, 10, 2));
        EXPECT_TRUE(window.session().editDocument(QStringLiteral("load"), [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = document;
            return std::nullopt;
        }));
    }

    QAction* action(const char* name) const { return window.findChild<QAction*>(QString::fromLatin1(name)); }

    MainWindow window;
    test::FakePrompter* prompter = nullptr;
};

TEST_F(GenerateMenu, ActionsAnswerUntilTheirDialogsExist)
{
    for (const char* name : {"actionGenerateText", "actionGenerateMedia", "actionGenerateDirectional",
                             "actionExportController"}) {
        ASSERT_NE(action(name), nullptr) << name;
        prompter->messages.clear();
        action(name)->trigger();
        ASSERT_EQ(prompter->messages.size(), 1u) << name;
        EXPECT_EQ(prompter->messages[0].text, QStringLiteral("此功能尚未完成迁移。"));
    }
    // The workbench's numbered actions reach them by object name.
    prompter->messages.clear();
    window.workbench()->execute(40);
    EXPECT_EQ(prompter->messages.size(), 1u);
}

TEST_F(GenerateMenu, GeneratedFramesAreAppendedAndSelected)
{
    FrameGeneratorKind seen = FrameGeneratorKind::Directional;
    int seenEffect = -2;
    window.setFrameGeneratorFactory([&](FrameGeneratorRequest request) {
        seen = request.kind;
        seenEffect = request.effectIndex;
        return std::make_unique<FakeGenerator>([] { return framesOf(3, 2, 90); });
    });
    window.workbench()->execute(40);
    EXPECT_EQ(seen, FrameGeneratorKind::Media);
    EXPECT_EQ(seenEffect, 0);
    const MainWindowUi& ui = window.form();
    ASSERT_EQ(window.session().document().effects[0].frames.size(), 13u);
    std::vector<int> selected;
    for (int row = 0; row < ui.frameListWidget->count(); ++row)
        if (ui.frameListWidget->item(row)->isSelected())
            selected.push_back(row);
    EXPECT_EQ(selected, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(ui.frameListWidget->currentRow(), 10);
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("新效果已生成，请检查灯点预览后保存.vdx工程。"));
}

TEST_F(GenerateMenu, AChangeDuringTheDialogCommitsNothing)
{
    window.workbench()->setWorkspaceMode(CompositeWorkspace);
    const MainWindowUi& ui = window.form();
    ui.frameListWidget->setCurrentRow(2);
    ASSERT_TRUE(test::waitFor([&] { return ui.canvasWidget->pointColor(0).r == 2; }));
    window.setFrameGeneratorFactory([&](FrameGeneratorRequest request) {
        return std::make_unique<FakeGenerator>([this, preview = request.preview] {
            preview(std::make_shared<const ColorList>(2, Color{200, 0, 0, 255, 0}));
            window.session().undo(); // as a peer or the user might meanwhile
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
            preview(std::make_shared<const ColorList>(2, Color{200, 0, 0, 255, 0}));
            return framesOf(1, 7, 90);
        });
    });
    action("actionGenerateMedia")->trigger();
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("写入效果失败"));
    EXPECT_EQ(ui.frameListWidget->currentRow(), 2);
    EXPECT_TRUE(test::waitFor([&] { return ui.canvasWidget->pointColor(0).r == 2; }));
}

TEST_F(GenerateMenu, TheDirectionalDialogCommitsItsPressesAsOneEffectStep)
{
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    std::vector<Color> previewed;
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<DirectionalEffectDialog*>();
        ASSERT_NE(dialog, nullptr);
        dialog->addPaletteColor({Color{0, 9, 0, 255, 0}}, true);
        test::namedChild<QSpinBox>(*dialog, "directionalEffectFrameCount")->setValue(3);
        test::namedChild<QPushButton>(*dialog, "effectMoveLeft")->click();
        previewed = {window.form().canvasWidget->pointColor(0), window.form().canvasWidget->pointColor(1)};
        test::namedChild<QPushButton>(*dialog, "effectClose")->click();
    });
    action("actionGenerateDirectional")->trigger();
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QLatin1Char('\n')).toStdString();
    const TimelineEffect& effect = window.session().document().effects[0];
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
        dialog->reject();
    });
    action("actionGenerateMedia")->trigger();
    EXPECT_EQ(prompter->shown(), QStringList{QStringLiteral("Orvane: 此功能尚未完成迁移。")});
    EXPECT_EQ(window.session().document().effects[0].frames.size(), 14u);
}

} // namespace
} // namespace orvane
