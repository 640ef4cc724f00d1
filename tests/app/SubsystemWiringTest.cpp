#include "app/SubsystemWiring.h"

#include "generation/DirectionalEffectDialog.h"
#include "output/PaletteVideoGeneration.h"

#include "model/AnimationModel.h"
#include "model/ControllerCatalog.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/TestDocuments.h"
#include "workbench/Workbench.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

namespace orvane {
namespace {

class WiredWindow : public ::testing::Test {
protected:
    WiredWindow()
    {
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        wireSubsystems(window);
    }

    void load(const ProjectDocument& document)
    {
        QString error;
        ASSERT_TRUE(window.session().editDocument(
            QStringLiteral("load"),
            [&](ProjectDocument& doc) -> std::optional<std::string> {
                doc = document;
                return std::nullopt;
            },
            &error))
            << error.toStdString();
    }

    void exportControllers() { window.findChild<QAction*>(QStringLiteral("actionExportController"))->trigger(); }

    MainWindow window;
    test::FakePrompter* prompter = nullptr;
};

TEST_F(WiredWindow, TheControllerExportAnswersThroughTheWindowsPrompter)
{
    exportControllers();
    EXPECT_EQ(prompter->shown(), QStringList{QStringLiteral("暂时无法输出: 工程没有控制器。")});

    // The stale-capture box follows the interface language.
    ProjectDocument captured = test::documentWith({test::line(1, 1, 2)});
    captured.effects.push_back(test::heldEffect(1, 1, 1, 2));
    AnimationComposition composition;
    composition.id = "c1";
    composition.name = "c1";
    captured.editableAnimationAuthoring().compositions = {composition};
    captured.effects[0].animationSource = AnimationCaptureSource{"c1", std::string(64, '0'), 1, 0, 1'000'000, 25, false};
    load(captured);
    window.workbench()->setEnglish(true);
    prompter->messages.clear();
    exportControllers();
    EXPECT_EQ(prompter->shown(),
              QStringList{QStringLiteral(
                  "Orvane: Light positions or sampling bounds changed. Recapture the affected effect before exporting.")});
}

TEST_F(WiredWindow, TheMenuOpensTheDialogOverTheWindow)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
    ControllerRecord controller = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource))
                                      .createController("nx-c8", "nx-c8/ws2811/legacy");
    controller.portRoutes[0] = {1, 2};
    document.editableControllers().push_back(controller);
    document.effects.push_back(test::heldEffect(1, 1, 1, 2));
    load(document);

    QWidget* parent = nullptr;
    QTimer look;
    look.setSingleShot(true);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        parent = dialog->parentWidget();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    look.start(0);
    exportControllers();
    EXPECT_EQ(parent, &window);
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(WiredWindow, APaletteVideoOfADesignStartsFromTheDesignsOwnRecipe)
{
    const ProjectDocument design = test::documentWith({test::line(1, 1, 12)});
    const PaletteVideoRecipe expected = createPaletteVideoRecipe(design);
    const PaletteVideoRecipe recipe = DirectionalEffectDialog(design, -1, *prompter, nullptr, true).paletteVideoRecipe();
    EXPECT_EQ(recipe.frameSize, expected.frameSize);
    EXPECT_EQ(recipe.bounds.width, expected.bounds.width);
    EXPECT_EQ(recipe.bounds.height, expected.bounds.height);

    // Without lamps the dialog keeps the default recipe rather than failing.
    EXPECT_EQ(DirectionalEffectDialog(ProjectDocument{}, -1, *prompter, nullptr, true).paletteVideoRecipe().frameSize,
              PaletteVideoRecipe{}.frameSize);
}

} // namespace
} // namespace orvane
