// Copying and arraying the selected lamps, the batch controller mapping and the port capacity
// dialog: each collects its parameters in a dialog over its own copy of the project and commits
// one edit, unless the project changed meanwhile.

#include "workbench/Workbench.h"

#include "model/ControllerAssignment.h"
#include "model/CopiedWiring.h"
#include "model/IdSet.h"
#include "model/LampArray.h"
#include "model/LampCopy.h"
#include "model/PortWiring.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "model/Prompter.h"
#include "tools/ControllerAssignmentDialog.h"
#include "tools/CopiedWiringWidget.h"
#include "tools/CopyPointsDialog.h"
#include "tools/PointArrayDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

QString utf8(const char* text) { return QString::fromUtf8(text); }

// The returned text is both the edit's label and the text translateText is given to look up, so
// rewording one here also changes what is looked up.
const char* arrayLabel(PointArrayKind kind)
{
    switch (kind) {
    case PointArrayKind::Rectangular: return "矩形阵列";
    case PointArrayKind::Path: return "路径阵列";
    default: return "环形阵列";
    }
}

// How new copies are wired, with the controller model read from the window beforehand: the
// copies of a large project are made on a worker. A model that cannot be made is refused where
// the wiring would have been.
struct CopyWiring {
    CopiedWiringOptions options;
    // Empty in two cases: no wiring was asked for, or makeModel threw. wireCopies tells them apart
    // by checking the mode first.
    std::optional<ControllerRecord> model;
    // Holds the exception text, and only means something when a wiring mode is set and model is
    // empty.
    std::string modelFailure;
};

// Must run before the edit starts, because makeModel reads the window while the result is used in
// an edit body that may be on a worker. A throw from makeModel is kept as text instead of passed
// on, so the caller still gets a CopyWiring and the refusal surfaces later, from wireCopies.
CopyWiring copyWiring(const CopiedWiringOptions& options, const std::function<ControllerRecord()>& makeModel)
{
    CopyWiring wiring{options, std::nullopt, {}};
    // Without wiring no model is needed, so makeModel is not called and a selection that cannot
    // yield a controller does not stop a plain copy.
    if (options.mode == CopiedWiringOptions::NoWiring)
        return wiring;
    try {
        wiring.model = makeModel();
    } catch (const std::exception& failure) {
        wiring.modelFailure = failure.what();
    }
    return wiring;
}

// Runs inside the edit body, after the copies are in the document. Returns nothing on success and
// the refusal text otherwise; the body passes that text on as its own result, so copying and
// wiring are refused together.
std::optional<std::string> wireCopies(ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                                      const CopyWiring& wiring)
{
    if (wiring.options.mode == CopiedWiringOptions::NoWiring || lamps.empty())
        return std::nullopt;
    if (!wiring.model)
        return wiring.modelFailure;
    return applyCopiedWiring(document, lamps, wiring.options, *wiring.model, [] { return newControllerKey(); });
}

// Copies and arrays read every lamp of the project several times: a large project's are made on
// a worker, and a refusal then comes as a warning of its own.
bool madeOnAWorker(const ProjectDocument& document) { return document.pointCount() >= kLampsForBackgroundRefresh; }

} // namespace

// Builds the wiring a copy or array starts from, in rising priority: the two check boxes, then the
// options last used, then the current controller and port. suggestCopiedWiring gets the result
// last and may adapt it to the selection.
CopiedWiringOptions Workbench::defaultCopiedWiring() const
{
    CopiedWiringOptions options;
    // A check box that does not exist counts as unticked, which gives no wiring and no expansion.
    options.mode = autoWireBox_ && autoWireBox_->isChecked() ? CopiedWiringOptions::ContinuePort
                                                             : CopiedWiringOptions::NoWiring;
    options.expand = autoAddBox_ && autoAddBox_->isChecked();
    // This replaces the whole struct, so the controller and port have to be assigned after it. If
    // the last copy used controller 2 and the user has since moved to controller 0, port 3, the
    // result starts from 0 and 3.
    if (lastCopiedWiring_)
        options = *lastCopiedWiring_;
    options.controllerIndex = currentControllerIndex();
    options.portIndex = currentPort_;
    return suggestCopiedWiring(session_->document(), form_->canvasWidget->selectedPointIds(), options);
}

// Centre of the box around the selected lamps, with each lamp's radius counted. Lamps at x = 0
// with radius 1 and x = 10 with radius 3 span -1 to 13, so the centre is 6 and not 5. Throws
// std::invalid_argument when no selected lamp is found in the document.
QPointF Workbench::arraySelectionCentre() const
{
    const std::vector<PointId> selected = form_->canvasWidget->selectedPointIds();
    const IdSet chosen = IdSet::of(selected);
    // The bounds start inside out, at plus and minus infinity, so the first chosen lamp replaces
    // all four whatever its coordinates are.
    double minX = std::numeric_limits<double>::infinity();
    double minY = minX;
    double maxX = -minX;
    double maxY = -minX;
    bool any = false;
    for (const LightGraph& line : *session_->document().graphs)
        for (const LightPoint& lamp : line.points) {
            if (!chosen.contains(lamp.lampId))
                continue;
            any = true;
            minX = std::min(minX, lamp.x - lamp.radius);
            maxX = std::max(maxX, lamp.x + lamp.radius);
            minY = std::min(minY, lamp.y - lamp.radius);
            maxY = std::max(maxY, lamp.y + lamp.radius);
        }
    // With no lamp found the bounds are still infinite, and adding plus and minus infinity would
    // return NaN as the centre.
    if (!any)
        throw std::invalid_argument("请先选择要阵列的灯点。");
    return QPointF((minX + maxX) / 2.0, (minY + maxY) / 2.0);
}

// Makes the port holding the last new lamp the current one. defaultCopiedWiring reads the current
// controller and port, so a following copy starts from where this one ended. Lamps that are on no
// port leave the current choice as it was. Call it only once the edit is in the session's
// document, since that is what it searches.
void Workbench::followLastNewLamp(const std::vector<std::uint64_t>& lamps)
{
    if (lamps.empty())
        return;
    const std::uint64_t last = lamps.back();
    for (const ControllerRecord& controller : *session_->document().controllers)
        for (std::size_t port = 0; port < controller.portRoutes.size(); ++port) {
            const auto& route = controller.portRoutes[port];
            if (std::find(route.begin(), route.end(), last) != route.end()) {
                currentControllerKey_ = QString::fromStdString(controller.key);
                currentPort_ = static_cast<int>(port);
                // Both members are set before the refresh, so the window is not redrawn with the
                // new controller and the old port.
                refresh();
                return;
            }
        }
}

// Copies the selection by (dx, dy) and wires the copies in one edit. False means refused, with the
// reason in error. On a large project true only says the edit was handed to editLamps: error stays
// untouched, and the outcome is known only when copied runs. Without options the current defaults
// are used.
bool Workbench::copySelectedPoints(double dx, double dy, QString* error, std::optional<CopiedWiringOptions> options,
                                   std::function<void()> copied)
{
    const std::vector<std::uint64_t> selection = form_->canvasWidget->selectedPointIds();
    const CopyWiring wiring =
        copyWiring(options ? *options : defaultCopiedWiring(), [this] { return newControllerFromSelection(); });
    // Shared between body, which fills it, and finish, which reads it. Both lambdas may be copied
    // or moved and may outlive this call, so a local vector captured by reference would not do.
    auto newLamps = std::make_shared<std::vector<std::uint64_t>>();
    // Captures values and no this, because it may run on a worker, where the window's state must
    // not be read.
    auto body = [selection, dx, dy, wiring, newLamps](ProjectDocument& document) -> std::optional<std::string> {
        if (auto failure = tryCopyLamps(selection, document, true, dx, dy, 0.0, false))
            return failure;
        // Cleared first, so running the body again does not list lamps twice.
        newLamps->clear();
        // Relies on tryCopyLamps putting all copies into one line at the end of the list; the new
        // lamps are read from that line alone.
        for (const LightPoint& lamp : document.graphs->back().points)
            newLamps->push_back(lamp.lampId);
        return wireCopies(document, *newLamps, wiring);
    };
    // Touches the window and the session, so it is kept apart from body and runs only after the
    // edit has succeeded. The caller's callback comes last, when the copies are already selected.
    auto finish = [this, newLamps, copied = std::move(copied)] {
        followLastNewLamp(*newLamps);
        execute(10);
        form_->canvasWidget->setSelectedPointIds(*newLamps, false);
        if (copied)
            copied();
    };
    const QString label = QStringLiteral("复制并移动节点");
    if (madeOnAWorker(session_->document())) {
        editLamps(label, session_->document().pointCount(), std::move(body), std::move(finish));
        return true;
    }
    if (!session_->editDocument(translateText(label), body, error, true))
        return false;
    finish();
    return true;
}

void Workbench::showCopyDialog(double dx, double dy)
{
    const std::vector<std::uint64_t> selection = form_->canvasWidget->selectedPointIds();
    if (workspaceMode_ != DesignWorkspace || selection.empty()) {
        warning(translateText(QStringLiteral("请在设计工作区选择要复制的灯点。")));
        return;
    }
    // Taken before the dialog opens and compared after it closes. The dialog's choices, such as
    // the controller index, refer to the project as it was at this revision.
    const std::uint64_t revision = session_->revision();
    try {
        CopyPointsDialog dialog(session_->document(), selection.size(), dx, dy, defaultCopiedWiring(),
                                newControllerFromSelection(), window_);
        if (dialog.exec() != QDialog::Accepted)
            return;
        if (session_->revision() != revision) {
            warning(translateText(QStringLiteral("工程已改变，请重新打开复制窗口。")));
            return;
        }
        const CopiedWiringOptions wiring = dialog.wiringOptions();
        const double x = dialog.offsetX();
        const double y = dialog.offsetY();
        QString error;
        // Everything is captured by value, because on a large project this runs after
        // showCopyDialog has returned. The wiring and offsets are remembered here and not earlier,
        // so a refused copy leaves the previous ones in place.
        const auto copied = [this, wiring, x, y, count = selection.size()] {
            lastCopiedWiring_ = wiring;
            // Twelve significant digits hide binary rounding: a sum of 0.1 and 0.2 is shown as 0.3
            // and not 0.30000000000000004.
            transformX_->setText(QString::number(x, 'g', 12));
            transformY_->setText(QString::number(y, 'g', 12));
            showStatus(translateText(QStringLiteral("已复制%1个灯点；%2，可整体撤销。"))
                           .arg(count)
                           .arg(translateText(wiring.mode == CopiedWiringOptions::NoWiring
                                                  ? QStringLiteral("未接线")
                                                  : QStringLiteral("已按所选方式接线"))));
        };
        if (!copySelectedPoints(x, y, &error, wiring, copied))
            warning(error);
    } catch (const std::exception& failure) {
        warning(QString::fromUtf8(failure.what()));
    }
}

// Arrays the selection and wires the new lamps in one edit, with the same return convention as
// copySelectedPoints: true on a large project means started, not finished. error may be null for
// the refusals made here before the edit.
bool Workbench::applyPointArray(const PointArrayParameters& parameters, QString* error,
                                std::optional<CopiedWiringOptions> options)
{
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (workspaceMode_ != DesignWorkspace)
        return fail(translateText(QStringLiteral("请在设计工作区进行节点阵列。")));
    const std::vector<std::uint64_t> selection = form_->canvasWidget->selectedPointIds();
    const QString label = utf8(arrayLabel(parameters.kind));
    const CopyWiring wiring =
        copyWiring(options ? *options : defaultCopiedWiring(), [this] { return newControllerFromSelection(); });
    const bool wire = wiring.options.mode != CopiedWiringOptions::NoWiring;
    auto newLamps = std::make_shared<std::vector<std::uint64_t>>();
    auto body = [selection, parameters, wiring, newLamps](ProjectDocument& document) -> std::optional<std::string> {
        // The copies are lines added after the project's own.
        const std::size_t linesBefore = document.graphs->size();
        if (auto failure = createLampArray(document, selection, parameters))
            return failure;
        newLamps->clear();
        for (std::size_t i = linesBefore; i < document.graphs->size(); ++i)
            for (const LightPoint& lamp : (*document.graphs)[i].points)
                newLamps->push_back(lamp.lampId);
        return wireCopies(document, *newLamps, wiring);
    };
    auto finish = [this, selection, newLamps, wire, label] {
        // The originals stay selected together with the copies, originals first. The status counts
        // follow from this: 4 selected lamps with 8 new ones report 12 nodes, 8 of them new.
        std::vector<std::uint64_t> shown = selection;
        shown.insert(shown.end(), newLamps->begin(), newLamps->end());
        if (wire)
            followLastNewLamp(*newLamps);
        execute(10);
        form_->canvasWidget->setSelectedPointIds(shown, false);
        // The label goes in untranslated and the whole text is looked up; translate its parts instead.
        showStatus(translateText(QStringLiteral("%1完成：%2节点，新增%3节点；%4，可整体撤销。"))
                       .arg(translateText(label))
                       .arg(shown.size())
                       .arg(newLamps->size())
                       .arg(translateText(wire ? QStringLiteral("已按所选方式接线") : QStringLiteral("未自动接线"))));
    };
    if (madeOnAWorker(session_->document())) {
        editLamps(label, session_->document().pointCount(), std::move(body), std::move(finish));
        return true;
    }
    if (!session_->editDocument(translateText(label), body, error, true))
        return false;
    finish();
    return true;
}

void Workbench::showPointArrayDialog(int kind)
{
    if (workspaceMode_ != DesignWorkspace) {
        warning(translateText(QStringLiteral("请在设计工作区进行节点阵列。")));
        return;
    }
    const std::vector<std::uint64_t> selection = form_->canvasWidget->selectedPointIds();
    if (selection.empty()) {
        warning(translateText(QStringLiteral("请先选择要阵列的灯点。")));
        return;
    }
    const std::uint64_t revision = session_->revision();
    try {
        // kind comes in as a plain int and is clamped before the cast, so -1 becomes 0 and 7
        // becomes 2. Exceptions from preparing the dialog's arguments land in the catch below, and
        // no dialog appears.
        PointArrayDialog dialog(session_->document(), selection, static_cast<PointArrayKind>(std::clamp(kind, 0, 2)),
                                window_, defaultCopiedWiring(), newControllerFromSelection());
        if (dialog.exec() != QDialog::Accepted)
            return;
        if (session_->revision() != revision) {
            warning(translateText(QStringLiteral("工程已改变，请重新打开阵列窗口。")));
            return;
        }
        const CopiedWiringOptions wiring = dialog.wiringOptions();
        QString error;
        if (!applyPointArray(dialog.parameters(), &error, wiring)) {
            warning(error);
            return;
        }
        lastCopiedWiring_ = wiring;
    } catch (const std::exception& failure) {
        warning(QString::fromUtf8(failure.what()));
    }
}

// Shows the mapping dialog over the selected lines and controllers and commits the plan it
// returns. convertModels chooses between converting controller models and assigning controllers.
void Workbench::showControllerMapping(bool convertModels)
{
    const std::uint64_t revision = session_->revision();
    // A copy of its own, so the preview keeps working on one fixed state while the session's
    // document may move on.
    const ProjectDocument document = session_->document();
    QStringList keys = selectedTreeControllerKeys();
    // Conversion falls back to the current controller when the tree has none selected. Assignment
    // does not: it passes the empty list on to the dialog.
    if (convertModels && keys.isEmpty() && currentControllerIndex() >= 0)
        keys << currentControllerKey_;
    std::vector<std::string> controllerKeys;
    for (const QString& key : keys)
        controllerKeys.push_back(key.toStdString());
    const std::string model = modelCombo_ ? modelCombo_->currentData().toString().toStdString() : std::string();
    std::optional<ControllerMappingPlan> plan = showControllerAssignmentDialog(
        window_, document, catalog_, selectedTreeLineIds(), controllerKeys, convertModels, model, english_);
    if (!plan)
        return;
    // The plan replaces the complete controller list, so committing one made from an older
    // revision would wipe out any controller change made since.
    if (session_->revision() != revision) {
        warning(translateText(QStringLiteral("工程在预览期间发生变化，请重新预览后提交。")));
        return;
    }
    // The plan's list becomes the document's as it is: a large project's routes are not copied.
    // Checking a large project's wiring takes long: it is checked on a worker, as big edits are.
    const auto controllers = std::make_shared<std::vector<ControllerRecord>>(std::move(plan->controllers));
    editLamps(convertModels ? QStringLiteral("批量转换控制器型号") : QStringLiteral("批量分配控制器"),
              static_cast<std::size_t>(document.pointCount()),
              [controllers](ProjectDocument& target) -> std::optional<std::string> {
                  // Only the pointer is assigned, so this step costs the same for any project
                  // size. The list must not be altered after this through controllers, as the
                  // document now shares it.
                  target.controllers = controllers;
                  return std::nullopt;
              });
}

// Edits the lamp limit of each port of the current controller. A project without controllers is
// allowed too: a new record is built from the selection and is added only when the dialog is
// confirmed. With controllers present, one of them must be current.
void Workbench::showPortCapacityDialog()
{
    const auto& controllers = *session_->document().controllers;
    const int index = currentControllerIndex();
    if (!controllers.empty() && index < 0) {
        warning(translateText(QStringLiteral("请先在工程树选择控制器或端口。")));
        return;
    }
    const bool wasEmpty = controllers.empty();
    ControllerRecord record;
    try {
        // Copied out of the document, so the dialog and the commit do not depend on a reference
        // into a list that an edit could replace.
        record = wasEmpty ? newControllerFromSelection() : controllers[static_cast<std::size_t>(index)];
    } catch (const std::exception& failure) {
        warning(QString::fromUtf8(failure.what()));
        return;
    }
    const std::uint64_t revision = session_->revision();
    const QString title = translateText(QStringLiteral("端口灯数上限"));

    QDialog dialog(window_);
    dialog.setObjectName(QStringLiteral("PortCapacityDialog"));
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* model = new QLabel(QString::fromStdString(record.modelName), &dialog);
    model->setTextFormat(Qt::PlainText);
    layout->addWidget(model);
    auto* note = new QLabel(translateText(QStringLiteral(
                                "同型号控制器共用本工程端口预设；0表示型号默认。新增同型号控制器沿用预设，设置随工程保存。")),
                            &dialog);
    note->setWordWrap(true);
    layout->addWidget(note);
    const QString modelDefault = translateText(QStringLiteral("型号默认"));
    const auto limitBox = [&](QWidget* parent, std::int32_t value) {
        auto* box = new QSpinBox(parent);
        // The range goes in before the value, because QSpinBox clamps to its present range, 0 to
        // 99 by default, and would cut a limit of 300 to 99. The special text is shown at the
        // minimum, so 0 reads as the model default.
        box->setRange(0, kMaxLampsPerPort);
        box->setSpecialValueText(modelDefault);
        box->setValue(value);
        return box;
    };
    auto* allRow = new QWidget(&dialog);
    auto* allLayout = new QHBoxLayout(allRow);
    allLayout->setContentsMargins(0, 0, 0, 0);
    allLayout->addWidget(new QLabel(translateText(QStringLiteral("每端口灯数上限")), allRow));
    // Starts from the first port's limit only. With limits of 300 and 0 it shows 300, which does
    // not mean that the ports agree.
    QSpinBox* all = limitBox(allRow, record.portLampLimits.empty() ? 0 : record.portLampLimits.front());
    all->setObjectName(QStringLiteral("AllPortLampLimit"));
    allLayout->addWidget(all);
    auto* applyAll = new QPushButton(translateText(QStringLiteral("应用到所有端口")), allRow);
    applyAll->setObjectName(QStringLiteral("ApplyAllPortLampLimits"));
    allLayout->addWidget(applyAll);
    layout->addWidget(allRow);

    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    // Created without a parent; setWidget below hands it to the scroll area, which then owns and
    // deletes it.
    auto* ports = new QWidget;
    auto* form = new QFormLayout(ports);
    std::vector<QSpinBox*> boxes;
    for (std::int32_t port = 0; port < record.portCount; ++port) {
        // portRoutes and portLampLimits may be shorter than portCount. A port beyond their end
        // counts as having no lamps wired and a limit of 0, the model default.
        const std::size_t wired =
            static_cast<std::size_t>(port) < record.portRoutes.size() ? record.portRoutes[static_cast<std::size_t>(port)].size() : 0;
        const std::int32_t value =
            static_cast<std::size_t>(port) < record.portLampLimits.size() ? record.portLampLimits[static_cast<std::size_t>(port)] : 0;
        QSpinBox* box = limitBox(ports, value);
        box->setObjectName(QStringLiteral("PortLampLimit%1").arg(port));
        box->setToolTip(translateText(QStringLiteral("型号默认：%1灯")).arg(record.maxPixelsPerPort));
        form->addRow(translateText(QStringLiteral("P%1 · 已接%2灯 · 默认%3"))
                         .arg(port + 1)
                         .arg(wired)
                         .arg(record.maxPixelsPerPort),
                     box);
        // Pushed in port order, so a box's position is its port number when the limits are
        // collected for the commit.
        boxes.push_back(box);
    }
    scroll->setWidget(ports);
    // Allows 55 pixels a port up to 420: 4 ports give 220, while 8 would give 440 and are held to
    // 420 and scroll.
    scroll->setMinimumHeight(std::min(55 * record.portCount, 420));
    layout->addWidget(scroll);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(translateText(QStringLiteral("确定")));
    buttons->button(QDialogButtonBox::Cancel)->setText(translateText(QStringLiteral("取消")));
    layout->addWidget(buttons);

    // Only fills in the boxes. Nothing reaches the project until the dialog is confirmed, and
    // single ports can still be changed afterwards.
    connectGuarded(applyAll, &QPushButton::clicked, [&](bool) {
        for (QSpinBox* box : boxes)
            box->setValue(all->value());
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The dialog closes only if the commit succeeds; after a refusal it stays open with the values
    // as entered. Capturing locals by reference works because exec() below keeps this function
    // running for as long as the dialog is shown.
    connectGuarded(buttons, &QDialogButtonBox::accepted, [&] {
        std::vector<std::int32_t> limits;
        for (QSpinBox* box : boxes)
            limits.push_back(box->value());
        if (commitPortCapacity(&dialog, title, record, wasEmpty, index, revision, limits))
            dialog.accept();
    });
    dialog.resize(520, std::min(55 * record.portCount + 245, 640));
    dialog.exec();
}

// Commits the limits, one for each port in order, as a single edit. Returns false after warning
// over the dialog, leaving the current controller and port unchanged.
bool Workbench::commitPortCapacity(QDialog* dialog, const QString& title, const ControllerRecord& record,
                                   bool wasEmpty, int index, std::uint64_t revision,
                                   const std::vector<std::int32_t>& limits)
{
    // index and record were read at this revision; after another edit the index could point at a
    // different controller.
    if (session_->revision() != revision) {
        prompter().warning(dialog, title, translateText(QStringLiteral("控制器已变化，请重新打开设置。")));
        return false;
    }
    QString error;
    const bool done = session_->editDocument(
        title,
        [&](ProjectDocument& document) -> std::optional<std::string> {
            // The new controller is added inside the same edit and before the limits are applied,
            // so undoing takes back both, and a refused limit does not leave a stray controller
            // behind.
            if (wasEmpty)
                document.editableControllers().push_back(record);
            // A model id routes the limits through the preset for that model, which controllers of
            // the same model share, instead of setting them on one controller by index.
            if (!record.modelId.empty())
                return tryApplySameModelPreset(record.modelId, document, limits);
            return trySetPortLampLimits(index, document, limits);
        },
        &error, true);
    if (!done) {
        prompter().warning(dialog, title, error);
        return false;
    }
    // Done by key, which also works for a controller that was just added and had no index when the
    // dialog opened. The refresh follows so that it shows this choice.
    currentControllerKey_ = QString::fromStdString(record.key);
    currentPort_ = 0;
    refresh();
    return true;
}

} // namespace orvane
