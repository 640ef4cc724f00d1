#include "app/SubsystemWiring.h"

#include "generation/DirectionalEffectDialog.h"
#include "output/ControllerExportDialog.h"
#include "output/PaletteVideoGeneration.h"
#include "shell/FrameGeneratorDialogs.h"
#include "shell/MainWindow.h"
#include "workbench/Workbench.h"

namespace orvane {

void wireSubsystems(MainWindow& window)
{
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    DirectionalEffectDialog::setPaletteVideoRecipeMaker(createPaletteVideoRecipe);
    window.setControllerExporter(
        [&window](QWidget* parent, const ProjectDocument& document, int effectIndex, Prompter& prompter) {
            ControllerExportEnvironment environment;
            environment.english = window.workbench() && window.workbench()->isEnglish();
            showControllerExportDialog(parent, document, effectIndex, prompter, environment);
        });
}

} // namespace orvane
