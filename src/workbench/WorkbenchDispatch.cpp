// The numeric action dispatcher: every numbered command of the workbench ends here.

#include "workbench/Workbench.h"

#include "model/LampCopy.h"
#include "model/PortWiring.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "model/SamplingProfile.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "model/Prompter.h"
#include "storage/LocalSave.h"
#include "workbench/WorkbenchHooks.h"

#include <QAction>
#include <QGuiApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>

#include <stdexcept>

namespace orvane {

namespace {

// Turns a numeric command code into work: execute() settles whether the code may run, then
// switches pages itself, triggers a form action or button, or calls one of the member functions
// below it. Document changes made here go through edit(), editLamps() or the session directly;
// editLamps() hands a large project's edit to a background run and learns the result later. What a
// command needs from the widgets, such as the selection or typed numbers, is read before the edit
// begins and carried into it by value. Refusals reach the user as a warning, a status text or a
// failed field check.
constexpr const char* kNotAvailable = "此功能尚未完成迁移。";

QString utf8(const char* text) { return QString::fromUtf8(text); }

// A field's number in the C locale; none when the text is not one.
std::optional<double> numberIn(const QLineEdit* field)
{
    // A missing widget gives the same empty result as unreadable text, so callers need one test
    // for both.
    if (!field)
        return std::nullopt;
    bool ok = false;
    const double value = field->text().toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// What a viewer may still do while a peer's project is shown: actions that change what is seen
// (pages, tabs, the selection tool, zoom, playback, a located lamp) or take the shown work out as
// it is (save, video and controller export), never the document. Drawing tools stay refused with
// the edits: a drawing can only end in one.
bool leavesDocumentAlone(int code)
{
    // A code left out of this list counts as an edit: execute() refuses it while a peer's project
    // is shown and finishes any background edit before running it. A new command that only changes
    // the view has to be added here to escape both.
    switch (code) {
    case 2:
    case 10:
    case 22:
    case 24:
    case 33:
    case 43:
    case 44:
    case 45:
    case 46:
    case 54:
    case 55:
    case 56:
    case 60:
    case 61:
        return true;
    default:
        return (code >= 100 && code <= 102) || (code >= 120 && code <= 125) || (code >= 130 && code <= 135);
    }
}

} // namespace

// The body reports through its result: nullopt lets the edit stand, a text refuses it. The
// session's error is shown here, so a caller that gets false needs no message of its own. The
// result is known on return, which lets a body write to its caller's locals, as generateLamps()
// does.
bool Workbench::edit(const QString& label, const std::function<std::optional<std::string>(ProjectDocument&)>& body)
{
    QString error;
    if (session_->editDocument(translateText(label), body, &error, true))
        return true;
    warning(error);
    return false;
}

// Runs the edit at once below kLampsForBackgroundRefresh and in the background from that count up.
// In the second case the function returns before the result is known, so work that depends on
// success belongs in committed, and body must not refer to the caller's locals. committed is
// skipped after a refusal on either path and may be empty.
void Workbench::editLamps(const QString& label, std::size_t lamps,
                          std::function<std::optional<std::string>(ProjectDocument&)> body,
                          std::function<void()> committed)
{
    if (lamps < kLampsForBackgroundRefresh) {
        if (edit(label, body) && committed)
            committed();
        return;
    }
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    session_->editDocumentInBackground(
        translateText(label), std::move(body),
        [self = QPointer<Workbench>(this), committed = std::move(committed)](bool done, const QString& error) {
            // The override cursor belongs to the application, not to this object, so it is
            // restored before the check that the workbench still exists. Returning first would
            // leave the busy cursor on.
            QGuiApplication::restoreOverrideCursor();
            if (!self)
                return;
            if (done) {
                if (committed)
                    committed();
                return;
            }
            // The scene begun from the refused result is not wanted.
            self->form_->canvasWidget->dropBegunScene();
            self->warning(error);
        });
}

void Workbench::triggerFormAction(const char* objectName)
{
    // The form's actions are looked up by object name at the time of the call; a name that finds
    // nothing makes the command do nothing.
    if (auto* action = window_->findChild<QAction*>(QString::fromLatin1(objectName)))
        action->trigger();
}

void Workbench::clickFormButton(QToolButton* button)
{
    // click() respects the button's own state: a disabled button ignores it, so a command cannot
    // do what its button would refuse.
    if (button)
        button->click();
}

void Workbench::execute(int code)
{
    // Code 0 passes this test and ends at the default case, so it gets the not-available warning
    // instead of the peer mode message.
    if (session_->inPeerMode() && code != 0 && !leavesDocumentAlone(code)) {
        showStatus(translateText(utf8(ProjectSession::kPeerModeMessage)));
        return;
    }
    // A command reads the selection and the document as the edit before it left them.
    if (!leavesDocumentAlone(code))
        session_->finishBackgroundEdit();
    if (code >= 100 && code <= 102) {
        setWorkspaceMode(code - 100);
        return;
    }
    // The page number is the code less 130. Three of the pages also bring a matching inspector
    // page forward: 133 opens tool page 3 and inspector page 2, while 130 to 132 leave the
    // inspector where it was.
    if (code >= 130 && code <= 135) {
        toolPage_ = code - 130;
        toolStack_->setCurrentIndex(toolPage_);
        syncCheckedButtons();
        if (code == 133)
            inspector_->setCurrentIndex(2);
        else if (code == 134)
            inspector_->setCurrentIndex(1);
        else if (code == 135)
            inspector_->setCurrentIndex(5);
        return;
    }
    if (code >= 120 && code <= 123) {
        sidebarStack_->setCurrentIndex(1);
        inspector_->setCurrentIndex(code - 120);
        return;
    }
    if (code == 124 || code == 125) {
        sidebarStack_->setCurrentIndex(code - 124);
        return;
    }
    // The shape kind is the code less 110, so 113 selects kind 3, the matrix. Kind 0 has its own
    // code, 11, and selectShapeKind() applies the same mapping backwards when it sets toolCode_.
    if (code >= 111 && code <= 115) {
        sidebarStack_->setCurrentIndex(1);
        inspector_->setCurrentIndex(0);
        selectShapeKind(code - 110);
        return;
    }
    QString error;
    switch (code) {
    case 1: form_->actionOpen->trigger(); return;
    case 2: form_->actionSave->trigger(); return;
    case 3: form_->actionImportDxf->trigger(); return;
    case 6: form_->actionNew->trigger(); return;
    case 4:
    case 5:
        // Both directions share one report: the call picked by the code returns false on failure
        // and leaves its reason in error.
        if (!(code == 4 ? session_->undo(&error) : session_->redo(&error)))
            warning(error);
        return;
    case 10: selectTool(); return;
    case 11:
        selectShapeKind(0);
        // selectShapeKind() turns drawing on as well, except when it returns early, as it does
        // during a refresh. These two lines put the mode and the canvas in step in that case too.
        drawingMode_ = true;
        form_->canvasWidget->setDrawingMode(true);
        return;
    case 12: generateLamps(); return;
    case 13:
    case 14:
    case 15:
    case 16: transformSelection(code); return;
    case 17: {
        // The selection is copied here because the edit may run on a worker, which must not read a
        // widget.
        std::vector<std::uint64_t> lamps = form_->canvasWidget->selectedPointIds();
        // The edit checks the whole project again: a large one's runs on a worker, however few
        // lamps go.
        editLamps(QStringLiteral("删除灯点"), session_->document().pointCount(),
                  [lamps = std::move(lamps)](ProjectDocument& document) { return tryDeleteLamps(lamps, document); });
        return;
    }
    case 18:
    case 19:
    case 20:
    case 21: wireSelection(code); return;
    case 22: form_->canvasWidget->fitToContent(); return;
    case 23: importImage(); return;
    case 24:
        toolPage_ = 5;
        toolStack_->setCurrentIndex(5);
        sidebarStack_->setCurrentIndex(1);
        inspector_->setCurrentIndex(5);
        dropRefusal();
        return;
    case 30: addController(); return;
    case 31:
    case 32: showControllerMapping(true); return;
    case 33: locateLamp(); return;
    case 34: showControllerMapping(false); return;
    case 35: showPortCapacityDialog(); return;
    case 40: triggerFormAction("actionGenerateMedia"); return;
    case 41: triggerFormAction("actionGenerateText"); return;
    case 42: triggerFormAction("actionGenerateDirectional"); return;
    case 60: triggerFormAction("actionExportController"); return;
    case 43: clickFormButton(form_->playPauseButton); return;
    case 44:
        // Clicking flips the button, so it is clicked only while checked. The command therefore
        // stops a running playback and does nothing to a stopped one, whereas 43 switches between
        // the two.
        if (form_->playPauseButton->isChecked())
            form_->playPauseButton->click();
        return;
    case 45: clickFormButton(form_->previousFrameButton); return;
    case 46: clickFormButton(form_->nextFrameButton); return;
    case 47: clickFormButton(form_->addEffectButton); return;
    case 48: clickFormButton(form_->removeEffectButton); return;
    case 50:
    case 51: saveSamplingProfile(code); return;
    case 52: clickFormButton(form_->deleteFramesButton); return;
    case 53: clickFormButton(form_->duplicateFramesButton); return;
    case 55: clickFormButton(form_->firstFrameButton); return;
    case 56: clickFormButton(form_->lastFrameButton); return;
    case 54: exportVideo(); return;
    case 61:
        refresh();
        // The result is on the properties' output tab: shown whichever side page was open.
        sidebarStack_->setCurrentIndex(1);
        inspector_->setCurrentIndex(4);
        return;
    case 180: exportTemplate(QStringLiteral("导出底图")); return;
    case 181: loadTemplateMapping(); return;
    case 182: exportTemplate(QStringLiteral("导出参照")); return;
    default: warning(translateText(utf8(kNotAvailable))); return;
    }
}

void Workbench::exportVideo()
{
    if (!videoEncoderProblem().isEmpty()) {
        warning(videoEncoderProblem_);
        return;
    }
    const WorkbenchHooks& hooks = workbenchHooks();
    // The dialog comes from a hook that may be unset; the command then answers like an unknown
    // code.
    if (!hooks.showVideoExport) {
        warning(translateText(utf8(kNotAvailable)));
        return;
    }
    try {
        // execute() does not finish background edits for this code, because it counts as leaving
        // the document alone. The wait has to happen here, before the document is handed to the
        // export.
        awaitPendingEdits(*session_, window_);
        hooks.showVideoExport(window_, session_->document(), form_->effectComboBox->currentIndex(), prompter());
    } catch (const std::exception& error) {
        warning(QString::fromUtf8(error.what()));
    }
}

// Serves codes 13 to 16 from one set of fields. All three must hold numbers whichever code runs,
// so an empty angle refuses a plain move as well.
void Workbench::transformSelection(int code)
{
    const std::optional<double> dx = numberIn(transformX_);
    const std::optional<double> dy = numberIn(transformY_);
    const std::optional<double> angle = numberIn(transformAngle_);
    if (!dx || !dy || !angle) {
        fieldCheckFailed(FieldCheck::Transform, translateText(QStringLiteral("变换参数无效。")), true);
        return;
    }
    fieldCheckPassed(FieldCheck::Transform);
    // Copying ends in the dialog, which starts from the typed X and Y; the angle is checked but
    // not passed on.
    if (code == 14) {
        showCopyDialog(*dx, *dy);
        return;
    }
    std::vector<std::uint64_t> lamps = form_->canvasWidget->selectedPointIds();
    // The angle counts for code 15 alone, while X and Y are passed for each remaining code. With X
    // 5, Y 0 and angle 30, code 13 passes a shift of 5 and rotation 0; code 15 passes the same
    // shift with rotation 30.
    const double rotation = code == 15 ? *angle : 0.0;
    const bool mirror = code == 16;
    editLamps(QStringLiteral("变换灯点"), session_->document().pointCount(),
              [lamps = std::move(lamps), dx = *dx, dy = *dy, rotation, mirror](ProjectDocument& document) {
                  return tryCopyLamps(lamps, document, false, dx, dy, rotation, mirror);
              });
}

void Workbench::wireSelection(int code)
{
    const std::vector<std::uint64_t> lamps = form_->canvasWidget->selectedPointIds();
    const int controller = currentControllerIndex();
    // Code 20 is the one command here that names no target port, so it works without a controller
    // selected.
    if (code != 20 && controller < 0) {
        warning(translateText(QStringLiteral("请先选择目标控制器及端口。")));
        return;
    }
    // Code 21 reads lamps.front() inside the edit, which needs a lamp to be there; this test also
    // keeps a larger selection from silently starting at its first lamp.
    if (code == 21 && lamps.size() != 1) {
        warning(translateText(QStringLiteral("请选择一颗灯作为尾段起点，再选择目标端口。")));
        return;
    }
    const int port = currentPort_;
    // The edit copies every route and searches every lamp: a large project's runs on a worker.
    const auto wire = [code, lamps, controller, port](ProjectDocument& document) {
        switch (code) {
        case 18: return tryWireLampsToPort(document, lamps, controller, port);
        case 19: return tryReversePortRoute(document, controller, port);
        case 20: return tryUnwireLamps(document, lamps);
        default: return tryWireFromStartLamp(document, lamps.front(), controller, port);
        }
    };
    editLamps(QStringLiteral("编辑接线"), session_->document().graphPointCount(), wire);
}

void Workbench::addController()
{
    try {
        // The record is built before the edit, so its key is at hand afterwards to select the new
        // controller. An exception on the way becomes a warning.
        const ControllerRecord record = newControllerFromSelection();
        QString error;
        const bool added = session_->editDocument(
            translateText(QStringLiteral("增加控制器")),
            [record](ProjectDocument& document) -> std::optional<std::string> {
                document.editableControllers().push_back(record);
                return std::nullopt;
            },
            &error, true);
        if (!added) {
            warning(error);
            return;
        }
        // Reached only after the edit went through: the new controller becomes the current one, at
        // port 0, and refresh() follows so that the panels are updated with that choice in place.
        currentControllerKey_ = QString::fromStdString(record.key);
        currentPort_ = 0;
        refresh();
    } catch (const std::exception& failure) {
        warning(QString::fromUtf8(failure.what()));
    }
}

void Workbench::locateLamp()
{
    const int index = currentControllerIndex();
    bool number = false;
    const QString text = lampSequence_ ? lampSequence_->text() : QString();
    const qlonglong position = text.toLongLong(&number);
    // Rejecting a negative index and positions below 1 first is what makes the later casts to
    // size_t sound; a negative number would otherwise turn into a huge one. A missing or empty
    // field fails through number.
    if (index < 0 || !number || position < 1) {
        fieldCheckFailed(FieldCheck::LampSequence,
                         translateText(QStringLiteral("灯序须从 1 开始，且不能超出当前端口范围。")), true);
        return;
    }
    const ControllerRecord& controller = (*session_->document().controllers)[static_cast<std::size_t>(index)];
    if (currentPort_ < 0 || static_cast<std::size_t>(currentPort_) >= controller.portRoutes.size()
        || static_cast<std::size_t>(position) > controller.portRoutes[static_cast<std::size_t>(currentPort_)].size()) {
        fieldCheckFailed(FieldCheck::LampSequence, translateText(QStringLiteral("灯序超出当前端口范围。")), true);
        return;
    }
    fieldCheckPassed(FieldCheck::LampSequence);
    // The user counts lamps from 1 and the route from 0. On a route of three lamps, 3 reads
    // element 2 and 4 has already been refused above.
    const std::uint64_t lamp =
        controller.portRoutes[static_cast<std::size_t>(currentPort_)][static_cast<std::size_t>(position - 1)];
    form_->canvasWidget->setSelectedPointIds({lamp}, true);
}

// Code 50 stores the sampling values as typed; code 51 replaces the rectangle by the bounds of the
// lamps and keeps the grid values. The profile is a local until the final edit, so a refusal at
// any step leaves the document's profile as it was.
void Workbench::saveSamplingProfile(int code)
{
    SamplingProfile profile;
    profile.enabled = true;
    auto* mode = window_->findChild<QComboBox*>(QStringLiteral("ViewSamplingMode"));
    profile.gridCenter = mode && mode->currentIndex() == 1;
    // The order is a contract with the widgets: entry i receives the number in the field named
    // ViewSamplingEdits followed by i, so 0 is left and 4 is the grid step.
    double* const targets[] = {&profile.left,     &profile.top,         &profile.width,      &profile.height,
                               &profile.gridStep, &profile.gridOriginX, &profile.gridOriginY};
    for (int i = 0; i < 7; ++i) {
        const std::optional<double> value =
            numberIn(window_->findChild<QLineEdit*>(QStringLiteral("ViewSamplingEdits%1").arg(i)));
        if (!value) {
            fieldCheckFailed(FieldCheck::Sampling, translateText(QStringLiteral("采样参数无效。")), true);
            return;
        }
        *targets[i] = *value;
    }
    // The typed rectangle has been parsed by now and must have been readable even though it is
    // overwritten. Lamps reaching from x 10 to x 110 give left 10 and width 100.
    if (code == 51) {
        const std::optional<LampBounds> bounds = session_->document().lampBounds();
        if (!bounds) {
            warning(translateText(QStringLiteral("工程没有灯。")));
            return;
        }
        profile.left = bounds->minX;
        profile.top = bounds->minY;
        profile.width = bounds->maxX - bounds->minX;
        profile.height = bounds->maxY - bounds->minY;
    }
    // Tested after the bounds are filled in, so a rectangle taken from the lamps meets the same
    // conditions as a typed one.
    if (!profile.isValid()) {
        fieldCheckFailed(FieldCheck::Sampling, translateText(QStringLiteral("采样参数无效。")), true);
        return;
    }
    fieldCheckPassed(FieldCheck::Sampling);
    edit(QStringLiteral("保存映射"), [profile](ProjectDocument& document) -> std::optional<std::string> {
        document.samplingProfile = profile;
        return std::nullopt;
    });
}


} // namespace orvane
