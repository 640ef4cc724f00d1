// The design layer panel, its commands and the two-point calibration of base images.

#include "workbench/Workbench.h"

#include "model/LayerSettings.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "model/ReferenceImage.h"
#include "model/ToolTipText.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "model/Prompter.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>
#include <unordered_set>

namespace orvane {

namespace {

// Builds the layer panel and turns its buttons into named edits of the project document. Each list
// row carries its layer's id, and the commands find the layer again by that id inside the edit, so
// no pointer into the document outlives a change. An edit callback returns a text to refuse the
// change or std::nullopt to accept it. After an edit the list is rebuilt from the document and
// showSelectedLayer fills the fields from the current row. Calibration runs beside this as a
// three-state sequence in calibrationStep_, fed by canvas gestures between the start button and
// the distance prompt.
constexpr int kMaxLayerNameCharacters = 256;

// Trimming happens before validLayerName sees the text, so a name made of blanks counts as empty
// and is refused.
QString layerName(const QLineEdit* field) { return field->text().trimmed(); }

// size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, uses two
// of the 256.
bool validLayerName(const QString& name) { return !name.isEmpty() && name.size() <= kMaxLayerNameCharacters; }

// A decimal number with a dot (exponent allowed, blanks around ignored).
std::optional<double> decimal(const QLineEdit* field)
{
    bool ok = false;
    const double value = field->text().trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Null gives false, so the result of findDesignLayer can be passed straight in. The button state,
// the start, each gesture and the final edit share this one test and so cannot disagree about what
// may be calibrated.
bool calibratable(const DesignLayer* layer)
{
    return layer && layer->kind == DesignLayer::ReferenceImage && layer->visible && !layer->locked;
}

} // namespace

// Returns a panel without a parent; the caller places it and thereby hands over ownership. The
// object names are more than labels: showSelectedLayer finds the buttons by them, because the
// buttons are kept in no member.
QWidget* Workbench::buildLayers()
{
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layerList_ = new QListWidget(panel);
    layerList_->setObjectName(QStringLiteral("WorkbenchLayerList"));
    layerList_->setMinimumHeight(140);
    layout->addWidget(layerList_);

    // A null row leaves the placing to the caller, which is how the calibrate and apply buttons
    // get the full width of the panel.
    const auto button = [&](QHBoxLayout* row, const char* caption, const char* name) {
        auto* pushButton = new QPushButton(translateText(QString::fromUtf8(caption)), panel);
        pushButton->setObjectName(QString::fromLatin1(name));
        if (row)
            row->addWidget(pushButton);
        return pushButton;
    };
    // Each call adds the new row to the panel's layout at once, so the order of the calls is the
    // order on screen.
    const auto row = [&] {
        auto* rowLayout = new QHBoxLayout;
        layout->addLayout(rowLayout);
        return rowLayout;
    };
    QHBoxLayout* first = row();
    QPushButton* addLamp = button(first, "新建布灯层", "LayerAddLamp");
    QPushButton* importLayer = button(first, "导入底图", "LayerImportImage");
    QHBoxLayout* second = row();
    QPushButton* activate = button(second, "设为当前", "LayerActivate");
    QPushButton* moveSelected = button(second, "移动选中灯", "LayerMoveSelected");
    QPushButton* calibrate = button(nullptr, "两点尺寸标定", "LayerCalibrate");
    layout->addWidget(calibrate);
    QHBoxLayout* third = row();
    QPushButton* up = button(third, "上移", "LayerMoveUp");
    QPushButton* down = button(third, "下移", "LayerMoveDown");
    QPushButton* remove = button(third, "删除层", "LayerDelete");
    QHBoxLayout* flags = row();
    layerVisible_ = new QCheckBox(translateText(QStringLiteral("显示")), panel);
    layerVisible_->setObjectName(QStringLiteral("LayerVisible"));
    layerLocked_ = new QCheckBox(translateText(QStringLiteral("锁定")), panel);
    layerLocked_->setObjectName(QStringLiteral("LayerLocked"));
    flags->addWidget(layerVisible_);
    flags->addWidget(layerLocked_);

    auto* form = new QFormLayout;
    const auto field = [&](const char* label, const char* name) {
        auto* edit = new QLineEdit(panel);
        edit->setObjectName(QString::fromLatin1(name));
        form->addRow(translateText(QString::fromUtf8(label)), edit);
        return edit;
    };
    layerName_ = field("名称", "LayerName");
    layerX_ = field("底图 X", "LayerX");
    layerY_ = field("底图 Y", "LayerY");
    layerWidth_ = field("设计宽度", "LayerWidth");
    layerRotation_ = field("旋转角度", "LayerRotation");
    layerOpacity_ = field("不透明度 %", "LayerOpacity");
    layout->addLayout(form);
    layerShowInAnimation_ = new QCheckBox(translateText(QStringLiteral("动画中显示底图")), panel);
    layerShowInAnimation_->setObjectName(QStringLiteral("LayerShowInAnimation"));
    layout->addWidget(layerShowInAnimation_);
    layerIncludeInVideo_ = new QCheckBox(translateText(QStringLiteral("导出视频包含底图")), panel);
    layerIncludeInVideo_->setObjectName(QStringLiteral("LayerIncludeInVideo"));
    // The encoder probe may have answered before this panel was made. The call comes after
    // layerIncludeInVideo_ is set, since without the box the answer would be dropped.
    showEncoderProblem();
    layout->addWidget(layerIncludeInVideo_);
    QPushButton* apply = button(nullptr, "应用图层属性", "LayerApply");
    layout->addWidget(apply);
    layout->addStretch();

    connectGuarded(addLamp, &QPushButton::clicked, [this](bool) { addLampLayer(); });
    connectGuarded(importLayer, &QPushButton::clicked, [this](bool) { importImage(); });
    connectGuarded(activate, &QPushButton::clicked, [this](bool) { activateSelectedLayer(); });
    connectGuarded(moveSelected, &QPushButton::clicked, [this](bool) { moveSelectedToLayer(); });
    connectGuarded(up, &QPushButton::clicked, [this](bool) { moveLayer(-1); });
    connectGuarded(down, &QPushButton::clicked, [this](bool) { moveLayer(1); });
    connectGuarded(remove, &QPushButton::clicked, [this](bool) { deleteLayer(); });
    connectGuarded(apply, &QPushButton::clicked, [this](bool) { applyLayerChanges(); });
    connectGuarded(calibrate, &QPushButton::clicked, [this](bool) { startCalibration(); });
    // This signal also fires while refreshLayerList clears and refills the list; fillingLayerList_
    // makes showSelectedLayer ignore those calls.
    connectGuarded(layerList_, &QListWidget::currentRowChanged, [this](int) { showSelectedLayer(); });
    return panel;
}

// Gives an empty string when the list is not built or no row is current, so callers need no
// separate test for the list.
QString Workbench::currentLayerId() const
{
    const QListWidgetItem* row = layerList_ ? layerList_->currentItem() : nullptr;
    return row ? row->data(Qt::UserRole).toString() : QString();
}

void Workbench::showEncoderProblem()
{
    // Until the probe has answered the box stays as made; its answer reaches it then.
    if (!encoderProbed_ || videoEncoderProblem_.isEmpty() || !layerIncludeInVideo_)
        return;
    // Disabling leaves the check mark alone. applyLayerChanges still reads it, so a document that
    // already includes images in its video keeps that setting.
    layerIncludeInVideo_->setEnabled(false);
    layerIncludeInVideo_->setToolTip(plainToolTip(videoEncoderProblem_));
}

// Rebuilds the rows from the document and keeps the selection by id rather than by row, so it
// follows a layer whose position has changed.
void Workbench::refreshLayerList()
{
    if (!layerList_ || fillingLayerList_)
        return;
    // Set before clear(), because clearing and filling emit currentRowChanged and the fields would
    // otherwise be loaded from a half-built list.
    fillingLayerList_ = true;
    // Must be read before clear(), which removes the item that holds the id.
    const QString remembered = currentLayerId();
    layerList_->clear();
    const LayerSettings& settings = *session_->document().layers;
    // Row 0 is the fallback. With layers A, B and C and B remembered, current becomes 1; if B is
    // gone it stays 0.
    int current = 0;
    for (std::size_t i = 0; i < settings.layers.size(); ++i) {
        const DesignLayer& layer = settings.layers[i];
        QString text = translateText(layer.kind == DesignLayer::ReferenceImage ? QStringLiteral("[图] ")
                                                                                : QStringLiteral("[灯] "))
                       + QString::fromStdString(layer.name);
        // The dot goes in front of the kind tag, while the lock and hidden marks are appended, so
        // a row can read "● [灯] name (锁定)".
        if (layer.kind == DesignLayer::Lamps && layer.id == settings.activeLampLayerId)
            text.prepend(QStringLiteral("● "));
        if (layer.locked)
            text += translateText(QStringLiteral(" (锁定)"));
        if (!layer.visible)
            text += translateText(QStringLiteral(" (隐藏)"));
        auto* row = new QListWidgetItem(text, layerList_);
        row->setData(Qt::UserRole, QString::fromStdString(layer.id));
        if (QString::fromStdString(layer.id) == remembered)
            current = static_cast<int>(i);
    }
    if (layerList_->count() > 0)
        layerList_->setCurrentRow(current);
    // Cleared before the call below, which returns at once while the flag is set. That one call
    // stands in for the signals ignored during the fill.
    fillingLayerList_ = false;
    showSelectedLayer();
}

// Loads the fields from the document and sets which controls can be used. If the id finds no
// layer, fields and buttons keep their last state.
void Workbench::showSelectedLayer()
{
    if (fillingLayerList_ || !layerList_)
        return;
    const LayerSettings& settings = *session_->document().layers;
    const DesignLayer* layer = session_->document().findDesignLayer(currentLayerId().toStdString());
    if (!layer)
        return;
    // Six significant digits: 1234567 is shown as 1.23457e+06, and decimal() accepts that exponent
    // when the field is read back.
    const auto number = [](double value) { return QString::number(value, 'g', 6); };
    layerName_->setText(QString::fromStdString(layer->name));
    layerVisible_->setChecked(layer->visible);
    layerLocked_->setChecked(layer->locked);
    layerX_->setText(number(layer->x));
    layerY_->setText(number(layer->y));
    // The user works with the width in design units while the layer stores a scale. An image 800
    // pixels wide at scale 0.5 shows 400, and applyLayerChanges divides by the pixel width to get
    // back to 0.5.
    layerWidth_->setText(number(layer->pixelWidth * layer->scale));
    layerRotation_->setText(number(layer->rotation));
    layerOpacity_->setText(number(layer->opacity * 100.0));
    // These two settings belong to the whole document, so the boxes show the same values whichever
    // row is current.
    layerShowInAnimation_->setChecked(settings.showImagesInAnimation);
    layerIncludeInVideo_->setChecked(settings.includeImagesInVideo);

    // The visible and locked boxes are left out of the enabling below: they must stay usable on a
    // locked layer, or it could not be unlocked here.
    const bool unlocked = !layer->locked;
    const bool image = layer->kind == DesignLayer::ReferenceImage;
    const int row = layerList_->currentRow();
    layerName_->setEnabled(unlocked);
    for (QLineEdit* field : {layerX_, layerY_, layerWidth_, layerRotation_, layerOpacity_})
        field->setEnabled(unlocked && image);
    // Looks the buttons up by the names given in buildLayers. A name that matches nothing is
    // skipped silently, so a rename there has to be repeated here.
    const auto enable = [this](const char* name, bool enabled) {
        if (auto* widget = window_->findChild<QWidget*>(QString::fromLatin1(name)))
            widget->setEnabled(enabled);
    };
    enable("LayerActivate", layer->isEditableLampLayer());
    enable("LayerMoveSelected", layer->isEditableLampLayer());
    enable("LayerCalibrate", calibratable(layer) && workspaceMode_ == DesignWorkspace);
    // The default lamp layer cannot go, because deleteLayer moves the lamps of a deleted layer
    // into it.
    enable("LayerDelete", unlocked && layer->id != kDefaultLampLayerId);
    enable("LayerMoveUp", unlocked && row >= 1);
    enable("LayerMoveDown", unlocked && row < layerList_->count() - 1);
}

// The row is meant for the list as it stands after refresh(), hence the order. A row outside the
// list leaves the selection as refresh() left it.
void Workbench::selectLayerRowAfterRefresh(int row)
{
    refresh();
    if (row >= 0 && row < layerList_->count())
        layerList_->setCurrentRow(row);
}

// A cancelled prompt ends silently, a bad name with a warning. An accepted layer goes to the end
// of the list, becomes the active lamp layer and is selected.
void Workbench::addLampLayer()
{
    const std::optional<QString> typed =
        prompter().inputText(window_, translateText(QStringLiteral("图层")), translateText(QStringLiteral("名称")),
                             translateText(QStringLiteral("新建布灯层")));
    if (!typed)
        return;
    const QString name = typed->trimmed();
    if (!validLayerName(name)) {
        warning(translateText(QStringLiteral("图层名称须为 1 至 256 个字符。")));
        return;
    }
    DesignLayer layer;
    // A fresh UUID makes the id unique without a search through the existing layers.
    layer.id = "lamp-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    layer.name = name.toStdString();
    layer.kind = DesignLayer::Lamps;
    layer.visible = true;
    layer.locked = false;
    layer.x = 0.0;
    layer.y = 0.0;
    layer.scale = 1.0;
    layer.rotation = 0.0;
    layer.opacity = 1.0;
    const bool added = edit(QStringLiteral("新建布灯层"), [layer](ProjectDocument& document) -> std::optional<std::string> {
        LayerSettings& settings = document.editableLayerSettings();
        // Tested inside the edit, against the document that is about to grow; at the limit the
        // callback refuses before anything is added.
        if (settings.layers.size() >= kMaxDesignLayers)
            return "设计图层数量已达上限。";
        settings.layers.push_back(layer);
        settings.activeLampLayerId = layer.id;
        return std::nullopt;
    });
    if (!added)
        return;
    // push_back put the layer last, so its row is the new size minus one: the fourth layer is row
    // 3.
    selectLayerRowAfterRefresh(static_cast<int>(session_->document().layers->layers.size()) - 1);
    execute(24);
}

// An imported image goes to the front of the layers, unlike a new lamp layer, so row 0 is the one
// to select afterwards.
void Workbench::importImage()
{
    const QString path = prompter().openFileName(window_, translateText(QStringLiteral("导入底图")), QString(),
                                                 translateText(QStringLiteral("图片 (*.bmp *.jpg *.jpeg *.png)")));
    if (path.isEmpty())
        return;
    ReferenceImageLoadResult loaded = loadReferenceImageLayer(path, session_->document().layers->layers);
    // Tested before the dereference below: a failed load has no layer, just an error text for the
    // user.
    if (!loaded.layer) {
        warning(loaded.error);
        return;
    }
    const DesignLayer layer = std::move(*loaded.layer);
    if (!edit(QStringLiteral("导入底图"), [layer](ProjectDocument& document) -> std::optional<std::string> {
            auto& layers = document.editableLayerSettings().layers;
            layers.insert(layers.begin(), layer);
            return std::nullopt;
        }))
        return;
    selectLayerRowAfterRefresh(0);
    execute(24);
    // Comes after the edit and the refresh, so the view is fitted with the new image already in
    // the document.
    form_->canvasWidget->fitToContent();
}

// The layer is tested again inside the edit rather than relying on the button having been
// disabled. Only the active id changes; the layer itself is untouched.
void Workbench::activateSelectedLayer()
{
    const std::string id = currentLayerId().toStdString();
    if (id.empty())
        return;
    edit(QStringLiteral("设为当前布灯层"), [id](ProjectDocument& document) -> std::optional<std::string> {
        const DesignLayer* layer = document.findDesignLayer(id);
        if (!layer || !layer->isEditableLampLayer())
            return "请选择可编辑的布灯层。";
        document.editableLayerSettings().activeLampLayerId = id;
        return std::nullopt;
    });
}

// Moves whole graphs, not single lamps: if one lamp of a 50-lamp line is selected, all 50 change
// layer. Graphs in hidden, locked or unknown layers are passed over.
void Workbench::moveSelectedToLayer()
{
    const std::vector<PointId> selected = form_->canvasWidget->selectedPointIds();
    if (selected.empty()) {
        warning(translateText(QStringLiteral("请先选择灯或端口。")));
        return;
    }
    const std::string target = currentLayerId().toStdString();
    // A set, because every point of every editable graph may be looked up in the selection.
    const std::unordered_set<PointId> chosen(selected.begin(), selected.end());
    edit(QStringLiteral("移动图形到图层"), [target, chosen](ProjectDocument& document) -> std::optional<std::string> {
        const DesignLayer* layer = document.findDesignLayer(target);
        if (!layer || !layer->isEditableLampLayer())
            return "目标布灯层已隐藏或锁定。";
        bool moved = false;
        for (std::size_t i = 0; i < document.graphs->size(); ++i) {
            const LightGraph& line = (*document.graphs)[i];
            const DesignLayer* own = document.findDesignLayer(line.layerId);
            if (!own || !own->isEditableLampLayer())
                continue;
            const bool holds = std::any_of(line.points.begin(), line.points.end(),
                                           [&](const LightPoint& lamp) { return chosen.count(lamp.lampId) != 0; });
            if (!holds)
                continue;
            // Set before the layers are compared, so a graph already in the target counts as found
            // and the command is not refused as if nothing suitable were selected.
            moved = true;
            if (line.layerId != target)
                document.editableGraph(i).layerId = target;
        }
        if (!moved)
            return "所选灯不在可编辑的图层中。";
        return std::nullopt;
    });
}

// The step is -1 for up and 1 for down. At either end of the list the target row falls outside and
// nothing happens.
void Workbench::moveLayer(int step)
{
    const std::string id = currentLayerId().toStdString();
    const int row = layerList_->currentRow();
    if (id.empty() || row + step < 0 || row + step >= layerList_->count())
        return;
    const bool moved = edit(QStringLiteral("调整图层顺序"), [id, row, step](ProjectDocument& document) -> std::optional<std::string> {
        auto& layers = document.editableLayerSettings().layers;
        const auto from = static_cast<std::size_t>(row);
        const int to = row + step;
        // The row comes from the list and the layers from the document. Comparing the id at that
        // row keeps a list that is out of date from moving a different layer.
        if (from >= layers.size() || layers[from].id != id || layers[from].locked || to < 0
            || static_cast<std::size_t>(to) >= layers.size())
            return "设计图层顺序已改变。";
        DesignLayer layer = std::move(layers[from]);
        // The target index suits both directions after the erase. Moving A down in A, B, C leaves
        // B, C and inserts at 1: B, A, C. Moving C up leaves A, B and inserts at 1: A, C, B.
        layers.erase(layers.begin() + row);
        layers.insert(layers.begin() + to, std::move(layer));
        return std::nullopt;
    });
    if (moved)
        selectLayerRowAfterRefresh(row + step);
}

void Workbench::deleteLayer()
{
    const std::string id = currentLayerId().toStdString();
    const DesignLayer* layer = session_->document().findDesignLayer(id);
    if (!layer || layer->locked || id == kDefaultLampLayerId)
        return;
    edit(QStringLiteral("删除层并保留灯"), [id](ProjectDocument& document) -> std::optional<std::string> {
        // The graphs are given their new layer in the same edit that removes the old one, so none
        // is left naming a layer that is gone.
        for (std::size_t i = 0; i < document.graphs->size(); ++i)
            if ((*document.graphs)[i].layerId == id)
                document.editableGraph(i).layerId = kDefaultLampLayerId;
        LayerSettings& settings = document.editableLayerSettings();
        std::erase_if(settings.layers, [&](const DesignLayer& entry) { return entry.id == id; });
        // The active id must name an existing layer too, so it falls back to the same default.
        if (settings.activeLampLayerId == id)
            settings.activeLampLayerId = kDefaultLampLayerId;
        return std::nullopt;
    });
}

// Field texts are checked before the edit begins, so bad input changes nothing. For a locked layer
// the name and geometry are not read, but the check boxes still apply, which is how it gets
// unlocked.
void Workbench::applyLayerChanges()
{
    const std::string id = currentLayerId().toStdString();
    const DesignLayer* layer = session_->document().findDesignLayer(id);
    if (!layer)
        return;
    const bool image = layer->kind == DesignLayer::ReferenceImage;
    QString name;
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double rotation = 0.0;
    double opacity = 0.0;
    if (!layer->locked) {
        name = layerName(layerName_);
        if (!validLayerName(name)) {
            fieldCheckFailed(FieldCheck::DesignLayer, translateText(QStringLiteral("图层名称须为 1 至 256 个字符。")),
                             true);
            return;
        }
        if (image) {
            const std::optional<double> values[] = {decimal(layerX_), decimal(layerY_), decimal(layerWidth_),
                                                    decimal(layerRotation_), decimal(layerOpacity_)};
            const bool numbers = std::all_of(std::begin(values), std::end(values), [](const auto& v) { return v.has_value(); });
            // Entry 2 is the width and entry 4 the opacity. The test for missing numbers stands
            // first so that no empty value is dereferenced. Zero width is refused, since it would
            // give scale 0; opacity 0 and 100 are both allowed.
            if (!numbers || !(*values[2] > 0.0) || *values[4] < 0.0 || *values[4] > 100.0) {
                fieldCheckFailed(FieldCheck::DesignLayer,
                                 translateText(QStringLiteral("底图位置、宽度、旋转或不透明度无效。")), true);
                return;
            }
            x = *values[0];
            y = *values[1];
            width = *values[2];
            rotation = *values[3];
            opacity = *values[4];
        }
        fieldCheckPassed(FieldCheck::DesignLayer);
    }
    edit(QStringLiteral("修改图层属性"), [this, id, name, x, y, width, rotation, opacity](
                                              ProjectDocument& document) -> std::optional<std::string> {
        LayerSettings& settings = document.editableLayerSettings();
        auto found = std::find_if(settings.layers.begin(), settings.layers.end(),
                                  [&](const DesignLayer& entry) { return entry.id == id; });
        if (found == settings.layers.end())
            return "设计图层已不存在。";
        // Tests the lock as it was before this edit, so unlocking a layer and changing its fields
        // takes two applies.
        if (!found->locked) {
            found->name = name.toStdString();
            if (found->kind == DesignLayer::ReferenceImage) {
                found->x = x;
                found->y = y;
                found->scale = width / found->pixelWidth;
                // Brings the angle into the range from 0 up to 360: -90 gives floor(-0.25) = -1
                // and so 270, and 450 becomes 90.
                found->rotation = rotation - 360.0 * std::floor(rotation / 360.0);
                found->opacity = opacity / 100.0;
            }
        }
        // The boxes are read as the edit runs.
        found->visible = layerVisible_->isChecked();
        found->locked = layerLocked_->isChecked();
        settings.showImagesInAnimation = layerShowInAnimation_->isChecked();
        settings.includeImagesInVideo = layerIncludeInVideo_->isChecked();
        return std::nullopt;
    });
}

// --- two-point calibration ----------------------------------------------------------------------

void Workbench::startCalibration()
{
    const QString id = currentLayerId();
    if (workspaceMode_ != DesignWorkspace || !calibratable(session_->document().findDesignLayer(id.toStdString()))) {
        warning(translateText(QStringLiteral("请先选择并解锁可见底图。")));
        return;
    }
    // The id is kept rather than the layer, since the document can change between the two clicks.
    calibrationLayerId_ = id;
    // The steps are 0 for idle, 1 while the first point is awaited and 2 while the second is.
    calibrationStep_ = 1;
    drawingMode_ = false;
    resetDrawingState();
    clearCanvasPreviews();
    LightCanvasWidget* canvas = form_->canvasWidget;
    canvas->revertDragPreview();
    canvas->setTool(LightCanvasWidget::Tool::Select);
    canvas->setCanvasCursor(Qt::ArrowCursor);
    canvas->requestUpdate(false);
    // The canvas is put in drawing mode while the workbench's own drawingMode_ is off.
    // calibrationGesture switches it back when the second point is taken or the layer is no longer
    // usable.
    canvas->setDrawingMode(true);
    showDraftHint(translateText(QStringLiteral("请在底图上选择第一个标定点。")));
}

void Workbench::calibrationGesture(QPointF point, int phase)
{
    if (phase != 0)
        return;
    const DesignLayer* layer = session_->document().findDesignLayer(calibrationLayerId_.toStdString());
    // Checked at each gesture, because the layer may have been locked, hidden or deleted, or the
    // workspace left, since calibration began.
    if (workspaceMode_ != DesignWorkspace || !calibratable(layer)) {
        calibrationStep_ = 0;
        form_->canvasWidget->setDrawingMode(false);
        showStatus(translateText(QStringLiteral("标定已取消：底图不可编辑。")));
        return;
    }
    // A point outside the image does not advance the step, so the user can simply try again.
    if (!layer->documentToPixel(point.x(), point.y())) {
        showDraftHint(translateText(QStringLiteral("请在底图内选择标定点。")));
        return;
    }
    if (calibrationStep_ == 1) {
        calibrationFirstPoint_ = point;
        calibrationStep_ = 2;
        showDraftHint(translateText(QStringLiteral("请选择第二个标定点。")));
        return;
    }
    // The state is reset before the prompt opens, so a cancelled or invalid distance leaves no
    // calibration half done; it has to be started anew.
    calibrationStep_ = 0;
    form_->canvasWidget->setDrawingMode(false);
    const std::optional<QString> typed =
        prompter().inputText(window_, translateText(QStringLiteral("两点尺寸标定")),
                             translateText(QStringLiteral("两点实际距离（与灯距相同单位）")), QStringLiteral("100"));
    if (!typed) {
        showStatus(translateText(QStringLiteral("标定已取消。")));
        return;
    }
    bool ok = false;
    const double distance = typed->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(distance) || !(distance > 0.0)) {
        warning(translateText(QStringLiteral("距离必须大于 0。")));
        return;
    }
    const std::string id = calibrationLayerId_.toStdString();
    const QPointF first = calibrationFirstPoint_;
    if (edit(QStringLiteral("两点尺寸标定"),
             [id, first, point, distance](ProjectDocument& document) -> std::optional<std::string> {
                 if (!calibratable(document.findDesignLayer(id)))
                     return "标定底图已不存在或不可编辑。";
                 // The answer becomes the edit's own: an error text refuses the change, and the
                 // success message is then not shown.
                 return tryCalibrateReferenceImage(document, id, first, point, distance);
             }))
        showStatus(translateText(QStringLiteral("底图尺寸已标定。")));
}

} // namespace orvane
