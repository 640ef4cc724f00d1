// The "生成/输出" menu: frame generators whose results are appended to the current effect as one
// step, and the controller export.

#include "shell/MainWindow.h"

#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "model/Prompter.h"
#include "shell/SlotGuard.h"
#include "storage/LocalSave.h"

#include <QAction>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>

namespace orvane {

// The menu goes onto form_->menuBar, so MainWindowUi::setupUi must have run first. Captions are
// translated once here; retranslateUi does not touch this menu.
void MainWindow::addGenerateMenu()
{
    QMenu* menu = form_->menuBar->addMenu(tr("生成/输出"));
    menu->setObjectName(QStringLiteral("generateMenu"));
    const struct {
        const char* caption;
        const char* name;
        FrameGeneratorKind kind;
    } generators[] = {{"文字花样…", "actionGenerateText", FrameGeneratorKind::Text},
                      {"视频取帧…", "actionGenerateMedia", FrameGeneratorKind::Media},
                      {"效果生成…", "actionGenerateDirectional", FrameGeneratorKind::Directional}};
    for (const auto& entry : generators) {
        QAction* action = menu->addAction(tr(entry.caption));
        action->setObjectName(QString::fromLatin1(entry.name));
        // Copied into a local so that the lambda, which runs after this function has returned,
        // holds a value instead of a reference into the local array.
        const FrameGeneratorKind kind = entry.kind;
        connect(action, &QAction::triggered, this,
                [this, kind] { guarded(this, [&] { runFrameGenerationDialog(kind); }); });
    }
    menu->addSeparator();
    QAction* exportAction = menu->addAction(tr("生成控制器协议文件…"));
    exportAction->setObjectName(QStringLiteral("actionExportController"));
    connect(exportAction, &QAction::triggered, this, [this] { guarded(this, [&] { exportControllers(); }); });
}

void MainWindow::showNotAvailable() { prompter_->warning(this, QStringLiteral("Orvane"), tr("此功能尚未完成迁移。")); }

void MainWindow::runFrameGenerationDialog(FrameGeneratorKind kind)
{
    stopPlayback();
    if (!generatorFactory_) {
        showNotAvailable();
        return;
    }
    // Taken before the dialog runs and handed to appendGeneratedFrames afterwards, so that call is
    // given the revision the request was built from, not the one current when the dialog closes.
    const std::uint64_t revision = project_.revision();
    FrameGeneratorRequest request;
    request.kind = kind;
    request.document = project_.document();
    request.parent = this;
    request.effectIndex = form_->effectComboBox->currentIndex();
    // Previews replace the colours on the canvas, so the paths that leave after the dialog has run
    // have to clear them again.
    request.preview = [this](SharedColors colors) { form_->canvasWidget->setFrameColors(std::move(colors)); };
    request.pickCloudVideo = [this](const QString& folder) { return pickCloudVideo(folder); };
    request.prompter = prompter_.get();
    std::unique_ptr<FrameGeneratorDialog> dialog = generatorFactory_(std::move(request));
    std::optional<GeneratedEffectFrames> generated;
    // A null dialog from the factory counts as a cancelled one. If run() throws, the last preview
    // would stay on the canvas, so it is cleared before the exception goes on to the caller.
    try {
        generated = dialog ? dialog->run() : std::nullopt;
    } catch (...) {
        form_->canvasWidget->setFrameColors(SharedColors());
        throw;
    }
    // Destroyed before the canvas is cleared, so a preview sent as late as the dialog's destructor
    // is still wiped by the next call.
    dialog.reset();
    form_->canvasWidget->setFrameColors(SharedColors());
    if (!generated) {
        showCurrentFrame(form_->frameListWidget->currentRow());
        return;
    }

    // The combo box gives -1 when no effect is selected. firstRow and count must be read before
    // the append, which moves the frames out and may lengthen the effect: with 12 frames present
    // and 5 generated, rows 12 to 16 are selected below. An unknown effect starts at row 0.
    int effect = form_->effectComboBox->currentIndex();
    const auto& effects = project_.document().effects;
    const bool known = effect >= 0 && static_cast<std::size_t>(effect) < effects.size();
    const int firstRow = known ? static_cast<int>(effects[static_cast<std::size_t>(effect)].frames.size()) : 0;
    const int count = static_cast<int>(generated->frames.size());
    const QString name =
        kind == FrameGeneratorKind::Directional ? tr("效果生成") : generated->effectName.trimmed();
    QString error;
    if (!project_.appendGeneratedFrames(effect, name, std::move(generated->frames), revision, &error)) {
        prompter_->warning(this, tr("写入效果失败"), error);
        // The preview left the canvas on design colours; the selected frame is shown again.
        showCurrentFrame(form_->frameListWidget->currentRow());
        return;
    }
    // Without a selected effect the frames are looked for in the last one: index 2 if the project
    // now has three.
    if (effect < 0)
        effect = static_cast<int>(project_.document().effects.size()) - 1;
    refreshTimelineLists(effect, firstRow);
    QListWidget* list = form_->frameListWidget;
    // The count check keeps item(row) from returning null. List signals are held back while the
    // rows are selected one by one, so updateFrameControls is called once by hand afterwards.
    if (count > 0 && list->count() >= firstRow + count) {
        const bool blocked = list->blockSignals(true);
        list->clearSelection();
        for (int row = firstRow; row < firstRow + count; ++row)
            list->item(row)->setSelected(true);
        list->blockSignals(blocked);
    }
    updateFrameControls();
    if (kind != FrameGeneratorKind::Directional)
        showStatusMessage(interfaceText(QStringLiteral("新效果已生成，请检查灯点预览后保存.vdx工程。")));
}

void MainWindow::exportControllers()
{
    stopPlayback();
    if (!controllerExporter_) {
        showNotAvailable();
        return;
    }
    // Has to come before project_.document() is read, so that the exporter gets the document as it
    // stands after this wait.
    awaitPendingEdits(project_, this);
    controllerExporter_(this, project_.document(), form_->effectComboBox->currentIndex(), *prompter_);
}

} // namespace orvane
