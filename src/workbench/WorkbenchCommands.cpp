// Action buttons and popups, the numeric action dispatcher, workspace modes, the language switch
// and the refresh of the widgets that show the project.

#include "workbench/Workbench.h"

#include "animation/AnimationEditorWidget.h"
#include "cloud/AnnouncementController.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/UpdateController.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "model/AnimationModel.h"
#include "model/LampCopy.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "model/SamplingProfile.h"
#include "model/ShownText.h"
#include "model/ToolTipText.h"
#include "shell/FrameTimelineWidget.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "tools/PointArrayIcon.h"
#include "workbench/WorkbenchHooks.h"
#include "workbench/WorkbenchIcons.h"
#include "workbench/WorkbenchWidgets.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QGroupBox>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QtConcurrent/QtConcurrentRun>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// The answer of a cloud, announcement or update command when the controller, client or hook it
// depends on was not supplied.
constexpr const char* kNotAvailable = "此功能尚未完成迁移。";
constexpr const char* kDesignCommands = "L、C、PL、COPY x y、AR、ARRAYPATH、ARRAYPOLAR";
constexpr const char* kFrameCommands = "DEL 全部帧、del x1 x2、copy x1 x2、paste x（帧从0编号）";

struct CurveKind {
    const char* caption;
    const char* toolTip;
};

// The position in this table is the curve kind itself. It must match the entries of the
// WorkbenchBezierKind box and the numbers stored in the popup's actions, since syncBezierButton
// uses one index for all three.
const CurveKind kCurveKinds[] = {
    {"二次贝塞尔", "拖出两个端点，再拖动中间控制柄；右侧箭头选择曲线类型。"},
    {"三次贝塞尔", "拖出两个端点，再拖动两个控制柄；右侧箭头选择曲线类型。"},
    {"连续贝塞尔", "单击角点，拖动平滑点，连续绘制；Enter完成，点击起点闭合。"},
};

// The position is passed on to both makePointArrayIcon and showPointArrayDialog. The typed array
// command hands the same dialog a PointArrayKind as a number, so the two orders must agree.
const char* const kArrayKinds[] = {"矩形阵列", "路径阵列", "环形阵列"};

// Checkable codes are the ones that stand for a lasting choice: tools 10, 11 and 111 to 115,
// workspaces 100 to 102 and tool pages 130 to 135. syncCheckedButtons skips the rest, so a new
// tool code has to be added here to show as chosen.
bool isCheckableCode(int code)
{
    return code == 10 || code == 11 || (code >= 100 && code <= 102) || (code >= 111 && code <= 115)
           || (code >= 130 && code <= 135);
}

QString utf8(const char* text) { return QString::fromUtf8(text); }

// The page class has no meta-object of its own, so qobject_cast cannot tell it from any widget.
bool hasCommunicationsPage(const CloudWorkspaceDialog& workspace)
{
    const QList<QWidget*> children = workspace.findChildren<QWidget*>();
    return std::any_of(children.begin(), children.end(),
                       [](QWidget* child) { return dynamic_cast<CloudCommunicationsPage*>(child) != nullptr; });
}

} // namespace

// Builds a button whose click ends in execute(code). The code also decides its class, look and
// popup, and it is stored on the button so that later refreshes can find it by property instead of
// by pointer.
QToolButton* Workbench::makeActionButton(QWidget* parent, const QString& caption, int code, bool large)
{
    QToolButton* button = nullptr;
    // Workspace and tool page tabs are drawn as text alone, so they skip the icon and size
    // settings below.
    const bool slanted = (code >= 100 && code <= 102) || (code >= 130 && code <= 135);
    if (slanted) {
        button = new SlantedTabButton(parent);
        button->setCursor(Qt::PointingHandCursor);
        button->setAttribute(Qt::WA_Hover);
        button->setProperty("slantedTab", true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    } else if (code == 12) {
        button = new LeftAlignedToolButton(parent);
    } else {
        button = new QToolButton(parent);
    }
    // The untranslated caption is kept because setEnglish translates from it. Translating the
    // shown text instead would make each language switch depend on the one before.
    button->setProperty("sourceCaption", caption);
    // syncCheckedButtons and refreshToolButtons recognise action buttons by this property; a
    // button without it is left alone by both.
    button->setProperty("actionCode", code);
    button->setObjectName(QStringLiteral("WorkbenchAction%1").arg(code));
    button->setText(translateText(caption));
    if (slanted) {
        button->setFixedHeight(26);
    } else {
        button->setIcon(paintToolIcon(code, 32));
        button->setToolButtonStyle(large ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonTextBesideIcon);
        if (large) {
            button->setIconSize(QSize(32, 32));
            button->setMinimumSize(80, 80);
        } else {
            button->setIconSize(QSize(18, 18));
            button->setMinimumHeight(28);
        }
    }
    button->setCheckable(isCheckableCode(code));
    // A non-empty problem text disables the button and becomes its tool tip, so the user can still
    // learn why it cannot be pressed.
    if (code == 54 && !videoEncoderProblem().isEmpty()) {
        button->setEnabled(false);
        button->setToolTip(plainToolTip(translateText(videoEncoderProblem_)));
    }
    if (code == 115) {
        bezierButton_ = button;
        auto* menu = new QMenu(button);
        menu->setObjectName(QStringLiteral("WorkbenchBezierPopup"));
        button->setMenu(menu);
        // The arrow opens the menu while the body stays an ordinary button, so a click on the body
        // still reaches execute(115) with the kind chosen last.
        button->setPopupMode(QToolButton::MenuButtonPopup);
        button->setStyleSheet(QStringLiteral(
            "QToolButton { padding-right: 20px; }"
            "QToolButton::menu-button { subcontrol-origin: padding; subcontrol-position: right center;"
            " width: 16px; border-left: 1px solid #687080; }"
            "QToolButton::menu-arrow { width: 7px; height: 7px; }"));
        const char* const names[] = {"WorkbenchBezierQuadratic", "WorkbenchBezierCubic", "WorkbenchBezierContinuous"};
        for (int kind = 0; kind < 3; ++kind) {
            // The actions start without text. syncBezierButton fills it in and ticks the current
            // kind, finding each action through the number in its data.
            QAction* action = menu->addAction(QString());
            action->setObjectName(QString::fromLatin1(names[kind]));
            action->setData(kind);
            action->setCheckable(true);
            connectGuarded(action, &QAction::triggered, [this, kind](bool) {
                auto* kinds = window_->findChild<QComboBox*>(QStringLiteral("WorkbenchBezierKind"));
                if (!kinds)
                    return;
                // The box holds the chosen kind, so it is set first; syncBezierButton reads it
                // from there, and the tool starts after both agree.
                kinds->setCurrentIndex(kind);
                syncBezierButton();
                execute(115);
            });
        }
        connectGuarded(menu, &QMenu::aboutToShow, [this] { syncBezierButton(); });
    }
    if (code == 170) {
        button->setIcon(makePointArrayIcon(0));
        auto* menu = new QMenu(button);
        menu->setObjectName(QStringLiteral("WorkbenchArrayPopup"));
        button->setMenu(menu);
        // The array button has no action of its own: a click opens the menu at once. That is why
        // it returns below before the clicked signal would be connected to execute.
        button->setPopupMode(QToolButton::InstantPopup);
        for (int kind = 0; kind < 3; ++kind) {
            QAction* action = menu->addAction(makePointArrayIcon(kind), translateText(utf8(kArrayKinds[kind])));
            action->setProperty("sourceCaption", utf8(kArrayKinds[kind]));
            connectGuarded(action, &QAction::triggered, [this, kind](bool) { showPointArrayDialog(kind); });
        }
        // setEnglish relabels buttons but not the entries of this menu, so they are translated
        // from their source captions each time the menu opens.
        connectGuarded(menu, &QMenu::aboutToShow, [this, menu] {
            for (QAction* action : menu->actions())
                action->setText(translateText(action->property("sourceCaption").toString()));
        });
        return button;
    }
    // A button with code 0 gets no click handler here.
    if (code == 0)
        return button;
    connectGuarded(button, &QToolButton::clicked, [this, code](bool) { execute(code); });
    return button;
}

// Makes everything that names the curve kind follow the WorkbenchBezierKind box: the button, its
// menu, the box's own entries and the curve entry of the shape list. It runs after a choice, when
// the menu opens and after a language switch, and does nothing while the button or the box is
// absent.
void Workbench::syncBezierButton()
{
    auto* kinds = window_->findChild<QComboBox*>(QStringLiteral("WorkbenchBezierKind"));
    if (!bezierButton_ || !kinds)
        return;
    // An empty box reports -1, which would read outside the caption table.
    const int kind = kinds->currentIndex();
    if (kind < 0 || kind > 2)
        return;
    auto* shapes = window_->findChild<QComboBox*>(QStringLiteral("WorkbenchShapeKind"));
    if (auto* nodeTools = window_->findChild<QWidget*>(QStringLiteral("WorkbenchCurveNodeTools")))
        nodeTools->setVisible(kind == 2 && shapes && shapes->currentIndex() == 5);
    bezierButton_->setProperty("sourceCaption", utf8(kCurveKinds[kind].caption));
    bezierButton_->setText(translateText(utf8(kCurveKinds[kind].caption)));
    bezierButton_->setToolTip(translateText(utf8(kCurveKinds[kind].toolTip)));
    if (shapes && shapes->count() > 5)
        shapes->setItemText(5, translateText(utf8(kCurveKinds[kind].caption)));
    // Changing the text of an entry in place keeps the selected index, which clearing and
    // refilling the box would lose.
    for (int i = 0; i < 3 && i < kinds->count(); ++i)
        kinds->setItemText(i, translateText(utf8(kCurveKinds[i].caption)));
    if (QMenu* menu = bezierButton_->menu())
        for (QAction* action : menu->actions()) {
            // An action without data must not count as kind 0, which is what toInt would return
            // for an empty value; -1 makes the loop skip it.
            const int data = action->data().isValid() ? action->data().toInt() : -1;
            if (data < 0 || data > 2)
                continue;
            action->setText(translateText(utf8(kCurveKinds[data].caption)));
            action->setChecked(data == kind);
        }
}

// Sets the checked state of each action button from the current tool, tool page and workspace. It
// must run after those members change, as a click alone may already have toggled a checkable
// button.
void Workbench::syncCheckedButtons()
{
    if (!root_)
        return;
    for (QToolButton* button : root_->findChildren<QToolButton*>()) {
        // Only the action buttons: the animation editor's checkable buttons keep their own state.
        const QVariant action = button->property("actionCode");
        if (!button->isCheckable() || !action.isValid())
            continue;
        const int code = action.toInt();
        // Tools compare their own code, while tabs compare an offset: workspace 2 checks button
        // 102, and tool page 3 checks button 133.
        bool checked = code == toolCode_;
        if (code >= 100 && code <= 102)
            checked = code == 100 + workspaceMode_;
        else if (code >= 130 && code <= 135)
            checked = code == 130 + toolPage_;
        // setChecked emits toggled, and blocking the signals keeps this update from looking like a
        // user's action. The earlier blocked state is put back rather than simply switched off.
        const bool wasBlocked = button->blockSignals(true);
        button->setChecked(checked);
        button->blockSignals(wasBlocked);
    }
    // A tool, page or workspace was chosen: what was refused before speaks of another choice.
    dropRefusal();
}

// The menu is built anew on each call, so its captions come out in the current language without
// any relabelling.
void Workbench::showMainPopup(QToolButton* anchor)
{
    auto* menu = new QMenu(window_);
    menu->setObjectName(QStringLiteral("WorkbenchMainPopup"));
    // The handler is copied into the connection, since this helper's argument is gone by the time
    // an entry is chosen. The action is returned so that a caller can still name it.
    const auto addCommand = [&](const char* caption, auto handler) {
        QAction* action = menu->addAction(translateText(utf8(caption)));
        connectGuarded(action, &QAction::triggered, [handler](bool) { handler(); });
        return action;
    };
    addCommand("新建工程", [this] { execute(6); });
    addCommand("打开工程", [this] { execute(1); });
    addCommand("导入 DXF", [this] { execute(3); });
    addCommand("保存", [this] { Q_EMIT projectSaveRequested(); });
    addCommand("另存为", [this] { form_->actionSaveAs->trigger(); });
    QMenu* language = menu->addMenu(translateText(QStringLiteral("语言")));
    connectGuarded(language->addAction(QStringLiteral("中文")), &QAction::triggered,
                   [this](bool) { setEnglish(false); });
    connectGuarded(language->addAction(QStringLiteral("English")), &QAction::triggered,
                   [this](bool) { setEnglish(true); });
    addCommand("信息公告", [this] { showAnnouncements(); })
        ->setObjectName(QStringLiteral("WorkbenchInformationAnnouncements"));
    addCommand("升级检测", [this] { checkForUpdates(); });
    addCommand("保存后关闭", [this] { Q_EMIT saveAndCloseRequested(); });
    menu->addSeparator();
    if (form_->actionExit) {
        form_->actionExit->setText(translateText(QStringLiteral("退出")));
        // Adding an existing action does not give it to the menu, so the exit action outlives the
        // menu that is deleted below.
        menu->addAction(form_->actionExit);
    }
    const QPoint position = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QCursor::pos();
    // exec waits in its own event loop until the menu closes. The deletion is then left to the
    // event loop, as the menu may still be finishing its own events.
    menu->exec(position);
    menu->deleteLater();
}

void Workbench::showAnnouncements()
{
    if (announcementController_)
        announcementController_->showCenter();
    else
        warning(translateText(utf8(kNotAvailable)));
}

void Workbench::checkForUpdates()
{
    if (updateController_)
        updateController_->check(true);
    else
        warning(translateText(utf8(kNotAvailable)));
}

// The start-up sign-in from the remembered login, off the GUI thread; its answer is not shown:
// the account button shows whatever session the client holds afterwards.
void Workbench::restoreCloudSession()
{
    if (!cloudClient_)
        return;
    // Set before the task starts. While it is true, refreshAccountButton leaves the button as it
    // is and openCloud only notes the request, so neither acts on a half-restored session.
    restoringSession_ = true;
    runCloudTask(
        this,
        [client = cloudClient_]() mutable {
            const CloudResponse response = client->restoreSession();
            // The worker gives up its hold on the client as soon as the request has ended, instead
            // of keeping it until the task object is destroyed.
            client.reset();
            return response;
        },
        [this](const CloudResponse&) {
            guarded([this] {
                // Cleared before the refresh, which would otherwise return at once and leave the
                // account button out of date.
                restoringSession_ = false;
                refreshAccountButton();
                if (cloudOpenPending_) {
                    cloudOpenPending_ = false;
                    // A request made during the sign-in is carried out now. The zero timer lets
                    // this callback return first, because openCloud can run a sign-in dialog with
                    // its own event loop.
                    QTimer::singleShot(0, this, [this] { guarded([this] { openCloud(); }); });
                }
            });
        });
}

// Shows either the account or the sign-in caption, and passes a change of account on to the
// announcements. It is called after every step here that may change the session, so it has to be
// cheap to repeat.
void Workbench::refreshAccountButton()
{
    if (restoringSession_)
        return;
    auto* button = window_->findChild<QToolButton*>(QStringLiteral("WorkbenchUserAvatar"));
    if (!button)
        return;
    const bool signedIn = cloudClient_ && cloudClient_->isLoggedIn();
    if (signedIn) {
        const CloudAccount account = cloudClient_->account();
        const QString caption = account.displayName.isEmpty() ? account.username : account.displayName;
        // The button shows at most 120 pixels of the name; the accessible name and the tool tip
        // carry it in full.
        button->setText(button->fontMetrics().elidedText(caption, Qt::ElideRight, 120));
        button->setAccessibleName(caption);
        // The name is the service's: a language switch leaves it alone.
        button->setProperty("sourceCaption", QVariant());
        button->setToolTip(plainToolTip(caption + QLatin1Char('\n') + translateText(QStringLiteral("云端账号与资源"))));
    } else {
        const QString caption = translateText(QStringLiteral("会员登录"));
        button->setText(button->fontMetrics().elidedText(caption, Qt::ElideRight, 120));
        button->setAccessibleName(caption);
        // Restores the source caption that the signed-in branch clears, so a language switch
        // translates the button again.
        button->setProperty("sourceCaption", QStringLiteral("会员登录"));
        button->setToolTip(translateText(QStringLiteral("登录或注册")));
    }
    // The caption's width may have changed, so the header is laid out anew.
    balanceHeader();
    // The announcements' read state follows the signed-in account.
    if (announcementController_ && cloudClient_ && announcementController_->account() != cloudClient_->accountId()) {
        // The account is set before the refresh so that the new list is fetched for it. The
        // comparison above keeps repeated calls from starting a refresh each time.
        announcementController_->setAccount(cloudClient_->accountId());
        announcementController_->refresh();
    }
}

// Goes from a pending sign-in, through the account dialog if nobody is signed in, to the workspace
// window. The account button is refreshed on each way out after the dialog, since the session may
// have changed even if no workspace opens.
void Workbench::openCloud()
{
    if (restoringSession_) {
        cloudOpenPending_ = true;
        showStatus(translateText(QStringLiteral("正在自动登录，请稍候…")));
        return;
    }
    if (cloudClient_ && !cloudClient_->isLoggedIn()) {
        const auto& runAccountDialog = workbenchHooks().runAccountDialog;
        // Without the hook the result is 0, which counts as a cancelled sign-in and ends the
        // request.
        const int result = runAccountDialog ? runAccountDialog(*cloudClient_, window_, prompter()) : 0;
        refreshAccountButton();
        // Results 1 and 2 both go on to the workspace. Neither is taken as proof of a sign-in, so
        // the login is tested again before the contacts are chosen.
        if (result != 1 && result != 2)
            return;
    }
    CloudWorkspaceDialog* workspace = ensureCloudWorkspace();
    if (!workspace) {
        warning(translateText(utf8(kNotAvailable)));
        refreshAccountButton();
        return;
    }
    // Signed in, the workspace opens on the contacts when it has them; else on its own start view.
    if (cloudClient_->isLoggedIn() && hasCommunicationsPage(*workspace)) {
        workspace->showCommunications(QStringLiteral("contacts"));
    } else {
        // The window is not modal and may already be open behind others: show alone would not
        // bring it forward, hence raise and activateWindow.
        workspace->show();
        workspace->raise();
        workspace->activateWindow();
    }
    refreshAccountButton();
}

// Returns the existing workspace or builds it on first use. The result is null without a client,
// without the factory hook, or when the factory returns nothing, so callers must test it.
CloudWorkspaceDialog* Workbench::ensureCloudWorkspace()
{
    if (cloudWorkspaceDialog_)
        return cloudWorkspaceDialog_;
    const WorkbenchHooks& hooks = workbenchHooks();
    if (!cloudClient_ || !hooks.makeCloudWorkspace)
        return nullptr;
    // Comes first because the communications factory below refuses to build its page without the
    // interconnect dialog.
    ensureInterconnectDialog();
    // The main window sets its open command after construction: read it when the dialog calls.
    auto openCopy = [this](const QString& path) { return openProjectCopy ? openProjectCopy(path) : false; };
    CloudWorkspaceDialog* dialog =
        hooks.makeCloudWorkspace(cloudClient_, window_, openCopy, [this]() -> Prompter& { return prompter(); });
    if (!dialog)
        return nullptr;
    cloudWorkspaceDialog_ = dialog;
    dialog->setModal(false);
    // Hands over a factory instead of a finished page. The hook is copied into it, and the four
    // objects are tested when it runs, as they may have gone by then.
    if (hooks.makeCloudCommunications)
        dialog->attachCommunications([this, make = hooks.makeCloudCommunications](QWidget* parent) {
            // The dock and the interconnect window went with an earlier workspace's page: this
            // workspace opens without the contacts.
            if (!contactsController_ || !interconnect_ || !contactsDock_ || !interconnectDialog_)
                return static_cast<CloudCommunicationsPage*>(nullptr);
            return make(contactsController_, interconnect_, contactsDock_.data(), interconnectDialog_.data(), parent);
        });
    // The user can sign in or out inside the workspace, so the account button is brought up to
    // date when it closes.
    connect(dialog, &QDialog::finished, this, [this] { guarded([this] { refreshAccountButton(); }); });
    return dialog;
}

// Runs the workspace dialog as a file picker and returns the chosen path. The result is empty
// without a client or when the dialog is not accepted.
QString Workbench::pickCloudVideo(QWidget* parent, const QString& folder)
{
    if (!cloudClient_)
        return QString();
    QString picked;
    // On the heap: the parent may go away while the dialog runs its own event loop.
    QPointer<CloudWorkspaceDialog> dialog = new CloudWorkspaceDialog(
        cloudClient_, parent, {},
        [&picked](const QString& path) {
            // The callback only notes the path and opens nothing. It writes to a local by
            // reference, which holds because the dialog is deleted before this method returns.
            picked = path;
            return true;
        },
        folder, [this]() -> Prompter& { return prompter(); });
    const int result = dialog->exec();
    // If the parent destroyed the dialog while exec was running, the guarded pointer is null by
    // now and the delete does nothing.
    delete dialog.data();
    // A path noted before the user cancelled is dropped; only an accepted dialog counts.
    return result == QDialog::Accepted ? picked : QString();
}

// The canvas reports gestures, keys and selection changes but leaves the edits to this class, so
// drags pass through the same checks as typed commands.
void Workbench::connectCanvas()
{
    LightCanvasWidget* canvas = form_->canvasWidget;
    connectGuarded(canvas, &LightCanvasWidget::selectionChanged, [this](qsizetype count) {
        if (selectionLabel_)
            selectionLabel_->setText(translateText(QStringLiteral("已选择%1灯")).arg(count));
        workChanged();
    });
    connectGuarded(canvas, &LightCanvasWidget::worldGesture,
                   [this](QPointF point, int phase, Qt::KeyboardModifiers modifiers) {
                       canvasGesture(point, phase, modifiers);
                   });
    connectGuarded(canvas, &LightCanvasWidget::moveSelectedRequested,
                   [this](const std::vector<PointId>& ids, double dx, double dy) { moveDraggedLamps(ids, dx, dy); });
    connectGuarded(canvas, &LightCanvasWidget::canvasKeyPressed, [this](int key) { onCanvasKey(key); });
}

// Applies a drag as one edit of the project. Drags in other workspaces and empty selections are
// ignored.
void Workbench::moveDraggedLamps(const std::vector<std::uint64_t>& ids, double dx, double dy)
{
    if (workspaceMode_ != DesignWorkspace || ids.empty())
        return;
    // The edit checks the whole project again: a large one's runs on a worker, as MOVE's does.
    editLamps(
        QStringLiteral("拖动灯 / 组"), session_->document().pointCount(),
        [ids, dx, dy](ProjectDocument& document) { return tryCopyLamps(ids, document, false, dx, dy, 0.0, false); },
        [this, ids] { form_->canvasWidget->setSelectedPointIds(ids, false); });
}

// Every key except Delete and Escape finishes the drawing, so this relies on the canvas forwarding
// only keys that are meant to do so.
void Workbench::onCanvasKey(int key)
{
    if (key == Qt::Key_Delete)
        deleteSelectedLamps();
    else if (key == Qt::Key_Escape)
        cancelDrawing();
    else
        finishDrawing();
}

// Called on a workspace change and on a language switch, as both change the text. The animation
// workspace falls under the design text, but its command box is hidden.
void Workbench::setCommandPlaceholder()
{
    commandInput_->setPlaceholderText(
        translateText(utf8(workspaceMode_ == CompositeWorkspace ? kFrameCommands : kDesignCommands)));
}

// Switches the whole window to one workspace. It first shows and hides the panels, then resets the
// tool and the draft, then refreshes, and asks for a frame preview last, because that needs the
// refreshed lists.
void Workbench::setWorkspaceMode(int mode)
{
    // Clamped because the mode is used below in stack indices and in the code of the tab to check;
    // 7 is treated as 2 and -1 as 0.
    workspaceMode_ = std::clamp(mode, 0, 2);
    const bool design = workspaceMode_ == DesignWorkspace;
    const bool animation = workspaceMode_ == AnimationWorkspace;
    const bool composite = workspaceMode_ == CompositeWorkspace;
    tabBar_->setVisible(design);
    // The stack holds the six design tool pages first, 0 to 5, so mode 1 lands on page 6 and mode
    // 2 on page 7. The design page last used is kept in toolPage_ and comes back on return.
    toolStack_->setCurrentIndex(design ? toolPage_ : workspaceMode_ + 5);
    timelineBar_->setVisible(composite);
    effectTree_->setVisible(composite);
    form_->addEffectButton->setVisible(composite);
    form_->removeEffectButton->setVisible(composite);
    controllerTree_->setVisible(!composite);
    setCommandPlaceholder();
    form_->canvasWidget->setTimelineView(composite);
    // Entering goes through the accessor, while leaving tests the member, so switching between the
    // other workspaces does not ask for an editor that was not opened.
    if (animation)
        animationEditor()->show();
    else if (animationEditor_)
        animationEditor_->hide();
    split_->setVisible(!animation);
    toolBar_->setVisible(!animation);
    commandBox_->setVisible(!animation);
    captureBar_->setVisible(composite);
    if (!animation && animationEditor_)
        animationEditor_->pausePlayback();
    // Project playback belongs to the composite timeline and is stopped on leaving. A click is
    // used instead of setChecked so that the handlers of the button's clicked signal run as well.
    if (!composite && form_->playPauseButton->isChecked())
        form_->playPauseButton->click();
    sidebarStack_->setCurrentIndex(composite ? 0 : 1);
    // The tab is chosen by workspace: 0 for design, 4 for animation and 2 for composite. Tabs 0
    // and 1 are disabled outside the design workspace so that they cannot be reached there.
    inspector_->setCurrentIndex(design ? 0 : (animation ? 4 : 2));
    inspector_->setTabEnabled(0, design);
    inspector_->setTabEnabled(1, design);

    // A tool or draft from the previous workspace must not carry over. The reset has to come
    // before syncCheckedButtons, which reads toolCode_ to decide which button is down.
    toolCode_ = 10;
    clearDrawingState();
    // Takes the previewed frame's colours off the canvas; the composite workspace asks for its own
    // again at the end.
    form_->canvasWidget->setFrameColors(SharedColors());
    refresh();
    syncCheckedButtons();

    if (composite) {
        const int effect = form_->effectComboBox->currentIndex();
        const int row = form_->frameListWidget->currentRow();
        const auto& effects = session_->document().effects;
        // Both indices come from widgets and can be -1 or lie beyond the document's lists, for
        // example with no effects or with an empty one, so each is checked before the preview is
        // requested.
        if (effect >= 0 && static_cast<std::size_t>(effect) < effects.size() && row >= 0
            && static_cast<std::size_t>(row) < effects[static_cast<std::size_t>(effect)].frames.size())
            Q_EMIT framePreviewRequested(row);
    }
}

// Switches the language of texts already on screen. The setting is changed first, then each
// caption is translated again from its source text, and the refresh at the end rebuilds the lists
// and labels that come from the project.
void Workbench::setEnglish(bool english)
{
    english_ = english;
    if (animationEditor_)
        animationEditor_->setEnglish(english);
    if (announcementController_)
        announcementController_->setEnglish(english);
    setEnglishUi(english);
    for (QToolButton* button : window_->findChildren<QToolButton*>()) {
        // Buttons without a source caption are passed over. The signed-in account button relies on
        // this, since its text is a name and not a caption.
        const QVariant caption = button->property("sourceCaption");
        if (caption.isValid())
            button->setText(translateText(caption.toString()));
    }
    // Runs after the loop because the curve button also has menu entries and box entries, which
    // the loop does not touch.
    syncBezierButton();
    if (syncLockButton_ && syncLockButton_->menu()) {
        // Menu entries are actions and not buttons, so the loop above does not reach them.
        for (QAction* action : syncLockButton_->menu()->actions()) {
            const QVariant caption = action->property("sourceCaption");
            if (caption.isValid())
                action->setText(translateText(caption.toString()));
        }
        refreshSyncLock();
    }
    if (QTreeWidgetItem* header = controllerTree_->headerItem())
        header->setText(0, translateText(QStringLiteral("灯序")));
    // The wiring controls are touched only together with their group, which may not have been
    // created. Their entries are renamed in place, in the order of the lists below, so the
    // selected mode and corner stay as they are.
    if (matrixGroup_) {
        matrixGroup_->setTitle(translateText(QStringLiteral("矩阵布线")));
        const char* const modes[] = {"折返（行）", "折返（列）", "单向（行）", "单向（列）"};
        const char* const corners[] = {"左上角", "右上角", "左下角", "右下角"};
        for (int i = 0; i < 4; ++i) {
            wiringModeCombo_->setItemText(i, translateText(utf8(modes[i])));
            startCornerCombo_->setItemText(i, translateText(utf8(corners[i])));
        }
        wiringModeLabel_->setText(translateText(QStringLiteral("布线方式")));
        startCornerLabel_->setText(translateText(QStringLiteral("开始位置")));
    }
    refreshAccountButton();
    setCommandPlaceholder();
    refresh();
    // What the status line says stays, in the new language; so does the hint it starts with.
    if (statusMessage_.isEmpty() && statusConditions_.empty() && statusLabel_)
        statusLabel_->setText(shownText(statusLabel_->text(), english_));
    else
        renderStatus();
}

// The button shows what the next click will do: a pause caption while playing, a play caption
// otherwise.
void Workbench::onPlayToggled(bool checked)
{
    form_->playPauseButton->setIcon(paintToolIcon(checked ? 150 : 43, 32));
    form_->playPauseButton->setToolTip(translateText(checked ? QStringLiteral("暂停") : QStringLiteral("播放")));
}

void Workbench::onZoomChanged(double pixelsPerFrame)
{
    // Below one pixel per frame a decimal is needed, since 0.4 would otherwise read 0; from 1 up
    // the number is rounded to a whole one, so 12.4 reads 12.
    const QString number = QString::number(pixelsPerFrame, 'f', pixelsPerFrame < 1.0 ? 1 : 0);
    zoomLabel_->setText(translateText(QStringLiteral("%1 像素/帧")).arg(number));
}

// Gives every frame of the chosen effect the same duration, replacing any differences between
// them, as one edit of the document.
void Workbench::applyPlaybackRate(double fps)
{
    const int effect = form_->effectComboBox->currentIndex();
    if (effect < 0)
        return;
    // Frames store whole milliseconds, so the rate is rounded: 30 fps gives 33 ms and 24 fps gives
    // 42 ms. The lower bound keeps very high rates from giving 0, as 5000 fps would.
    const auto duration = static_cast<std::int32_t>(std::max(1L, std::lround(1000.0 / fps)));
    QString error;
    const bool done = session_->editDocument(
        translateText(QStringLiteral("播放速度")),
        [effect, duration](ProjectDocument& document) -> std::optional<std::string> {
            // The index comes from the combo box, so it is checked against the document actually
            // being edited; an effect that is not there leaves the document as it is.
            if (static_cast<std::size_t>(effect) < document.effects.size())
                for (AnimationFrame& frame : document.effects[static_cast<std::size_t>(effect)].frames)
                    frame.durationMs = duration;
            return std::nullopt;
        },
        &error, true);
    if (!done)
        warning(error);
}

// Index 0 stands for snapping, 1 for orthogonal drawing and anything else for showing the grid.
// The checkbox has already changed when this runs, which is why a refused edit has to turn it
// back.
void Workbench::applyGridSetting(QCheckBox* box, int index, bool checked)
{
    QString error;
    const bool done = session_->editDocument(
        translateText(QStringLiteral("辅助网格")),
        [index, checked](ProjectDocument& document) -> std::optional<std::string> {
            (index == 0 ? document.snapToGrid : index == 1 ? document.orthogonal : document.showGrid) = checked;
            return std::nullopt;
        },
        &error, true);
    if (done)
        return;
    // The box must not claim a setting the document refused.
    const bool wasBlocked = box->blockSignals(true);
    // Signals stay blocked here so that putting the box back is not taken for another change by
    // the user and sent to the document again.
    box->setChecked(!checked);
    box->blockSignals(wasBlocked);
    showStatus(error);
}

// Accepts finite spacings from 1e-6 up, which keeps out zero, negative numbers, inf and nan.
void Workbench::applyGridSpacing()
{
    bool number = false;
    const double spacing = gridSpacing_->text().toDouble(&number);
    if (!number || !std::isfinite(spacing) || spacing < 1e-6) {
        fieldCheckFailed(FieldCheck::GridSpacing, translateText(QStringLiteral("网格间距无效。")), true);
        return;
    }
    // An accepted value withdraws an earlier complaint about this field before the edit is tried.
    fieldCheckPassed(FieldCheck::GridSpacing);
    QString error;
    const bool done = session_->editDocument(
        translateText(QStringLiteral("网格间距")),
        [spacing](ProjectDocument& document) -> std::optional<std::string> {
            document.gridSpacing = spacing;
            return std::nullopt;
        },
        &error, true);
    if (!done)
        warning(error);
}

// Each entry of the choice box carries its composition's id as data, so an empty id means that
// there is nothing to capture from.
void Workbench::captureIntoComposite()
{
    const QString composition = captureChoice_->currentData().toString();
    if (composition.isEmpty()) {
        warning(translateText(QStringLiteral("请先在动画区创建动画。")));
        return;
    }
    AnimationEditorWidget* editor = animationEditor();
    // The editor captures the composition it has selected, so it is switched first, but not when
    // it already shows the right one.
    if (editor->currentCompositionId() != composition.toStdString())
        editor->selectComposition(composition.toStdString());
    editor->captureToComposite();
}

// Turns the effect's id into its position and selects it, then the first frame, then the
// workspace. setWorkspaceMode comes last because it reads both selections to decide which frame to
// preview.
void Workbench::showCapturedEffect(std::uint64_t effectId)
{
    const auto& effects = session_->document().effects;
    for (std::size_t i = 0; i < effects.size(); ++i)
        if (effects[i].id == effectId) {
            form_->effectComboBox->setCurrentIndex(static_cast<int>(i));
            break;
        }
    if (form_->frameListWidget->count() > 0)
        form_->frameListWidget->setCurrentRow(0);
    setWorkspaceMode(CompositeWorkspace);
}

// Without a selection, or outside the design workspace, the Delete key is ignored instead of
// reaching action 17.
void Workbench::deleteSelectedLamps()
{
    if (workspaceMode_ == DesignWorkspace && !form_->canvasWidget->selectedPointIds().empty())
        execute(17);
}

// Ties the tree and the combo box together in both directions. The exchange ends by itself,
// because setting an index or item that is already current emits no further change.
void Workbench::connectEffectTree()
{
    connectGuarded(effectTree_, &QTreeWidget::currentItemChanged, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
        // While refresh rebuilds the tree, its current item changes on its own; without the flag
        // those changes would move the user's choice in the combo box.
        if (!refreshing_ && current)
            form_->effectComboBox->setCurrentIndex(current->data(0, Qt::UserRole).toInt());
    });
    connectGuarded(form_->effectComboBox, &QComboBox::currentIndexChanged, [this](int index) {
        if (index >= 0 && index < effectTree_->topLevelItemCount())
            effectTree_->setCurrentItem(effectTree_->topLevelItem(index));
    });
}

// Gathers several requests made in one turn of the event loop into a single refresh once that turn
// is over.
void Workbench::scheduleRefresh()
{
    if (refreshScheduled_)
        return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // A direct call to refresh clears the flag in the meantime, so the queued call then has
        // nothing left to do.
        if (refreshScheduled_)
            guarded([this] { refresh(); });
    });
}

// Rebuilds the widgets that show the project from the session's current document. It does not
// nest: a call made while it is running returns at once.
void Workbench::refresh()
{
    if (refreshing_)
        return;
    // Cleared before the work starts, so that a change reported during the refresh can schedule a
    // new one.
    refreshScheduled_ = false;
    // Also read by the effect tree's handler, which must tell rebuilding from a user's selection.
    refreshing_ = true;
    refreshTitle();
    refreshControllerTree();
    refreshCompositions();
    refreshEffectTree();
    refreshHistory();
    refreshSamplingFields();
    refreshProjectCheck();
    refreshLayerList();
    refreshToolButtons();
    refreshing_ = false;
}

// Handles three cases: a saved project is shown by file name, a cloud project without a local path
// by its cloud name, and any other as untitled.
void Workbench::refreshTitle()
{
    const QString path = session_->projectPath();
    QString title;
    QString toolTip;
    if (path.isEmpty()) {
        const bool cloud = !session_->cloudAssetId().isEmpty();
        title = cloud ? session_->cloudProjectName() + translateText(QStringLiteral(" · 云端"))
                      : translateText(QStringLiteral("未命名工程"));
        toolTip = translateText(cloud ? QStringLiteral("云端工程，可在“我的内容”中查看。")
                                      : QStringLiteral("保存工程后可打开文件位置。"));
    } else {
        title = QFileInfo(path).fileName();
        toolTip = translateText(QStringLiteral("打开工程文件位置：%1")).arg(QDir::toNativeSeparators(path));
    }
    titleButton_->fullTitle = title;
    // The mark follows the window's own, which the main window keeps to the session's modified
    // state at every change of it.
    titleButton_->modified = window_->isWindowModified();
    titleButton_->setAccessibleName(titleButton_->markedTitle());
    // Must follow the assignments to fullTitle and modified, from which the shown text is made.
    titleButton_->updateElidedText();
    // The button opens the file's location, so it is disabled as long as there is no local path.
    titleButton_->setEnabled(!path.isEmpty());
    titleButton_->setCursor(path.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    titleButton_->setToolTip(plainToolTip(toolTip));
}

// Refills the choice of compositions without announcing it, then updates the capture text for the
// current effect.
void Workbench::refreshCompositions()
{
    const bool wasBlocked = captureChoice_->blockSignals(true);
    // The choice is remembered by id and not by position, so it survives reordering and renaming.
    // It has to be read before clear() removes it.
    const QVariant chosen = captureChoice_->currentData();
    captureChoice_->clear();
    const ProjectDocument& document = session_->document();
    if (document.animationAuthoring)
        for (const AnimationComposition& composition : document.animationAuthoring->compositions)
            captureChoice_->addItem(QString::fromStdString(composition.name), QString::fromStdString(composition.id));
    // If the chosen composition is gone, the box keeps its first entry, which it selected when it
    // was filled.
    if (const int index = captureChoice_->findData(chosen); chosen.isValid() && index >= 0)
        captureChoice_->setCurrentIndex(index);
    captureChoice_->blockSignals(wasBlocked);

    const int effect = form_->effectComboBox->currentIndex();
    const auto& effects = document.effects;
    const WorkbenchHooks& hooks = workbenchHooks();
    captureStatus_->setText(effect >= 0 && static_cast<std::size_t>(effect) < effects.size()
                                    && hooks.describeCaptureStatus
                                ? hooks.describeCaptureStatus(document, effects[static_cast<std::size_t>(effect)],
                                                              english_)
                                : QString());
}

// Rebuilds the tree with one item per effect and marks the one chosen in the combo box. It runs
// inside refresh, whose flag keeps these changes from being sent back to that box.
void Workbench::refreshEffectTree()
{
    effectTree_->clear();
    const ProjectDocument& document = session_->document();
    const auto& effects = document.effects;
    const int current = form_->effectComboBox->currentIndex();
    const WorkbenchHooks& hooks = workbenchHooks();
    for (std::size_t i = 0; i < effects.size(); ++i) {
        auto* item = new QTreeWidgetItem(effectTree_);
        item->setText(0, QString::fromStdString(effects[i].name));
        // The effect's position is stored with the item because connectEffectTree passes it to the
        // combo box as an index.
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        if (effects[i].animationSource && hooks.describeCaptureStatus)
            item->setToolTip(0, plainToolTip(hooks.describeCaptureStatus(document, effects[i], english_)));
        if (static_cast<int>(i) == current)
            effectTree_->setCurrentItem(item);
    }
}

// A profile that is not enabled leaves the fields untouched, so numbers typed but not yet applied
// are not overwritten.
void Workbench::refreshSamplingFields()
{
    const SamplingProfile& profile = session_->document().samplingProfile;
    if (!profile.enabled)
        return;
    // The order must follow the numbered fields: value 0, the left edge, goes to
    // ViewSamplingEdits0, and value 6, the vertical grid origin, to ViewSamplingEdits6.
    const double values[] = {profile.left,     profile.top,         profile.width,      profile.height,
                             profile.gridStep, profile.gridOriginX, profile.gridOriginY};
    for (int i = 0; i < 7; ++i)
        if (auto* field = window_->findChild<QLineEdit*>(QStringLiteral("ViewSamplingEdits%1").arg(i)))
            field->setText(QString::number(values[i], 'g', 6));
    if (auto* mode = window_->findChild<QComboBox*>(QStringLiteral("ViewSamplingMode")))
        mode->setCurrentIndex(profile.gridCenter ? 1 : 0);
}

// The list mirrors the undo stack in its stored order; undone steps, which are on the redo stack,
// do not appear.
void Workbench::refreshHistory()
{
    historyList_->clear();
    for (const ProjectHistoryEntry& entry : session_->undoStack())
        historyList_->addItem(entry.label);
}

// Shows the lamp and effect counts followed by the result of the project check. Small projects are
// checked on the spot; larger ones get a waiting text until the worker answers.
void Workbench::refreshProjectCheck()
{
    const ProjectDocument& document = session_->document();
    const QString head = translateText(QStringLiteral("控制器概览（只读）")) + QStringLiteral("\n\n")
                         + translateText(QStringLiteral("灯点：")) + QString::number(document.graphPointCount())
                         + QStringLiteral("\n") + translateText(QStringLiteral("花样："))
                         + QString::number(document.effects.size()) + QStringLiteral("\n\n");
    // Captures the finished heading by value, because for a large project it is called after this
    // method has returned.
    const auto show = [this, head](const std::vector<std::string>& messages) {
        QString check = head;
        if (messages.empty()) {
            check += translateText(QStringLiteral("工程数据检查通过。\n协议编码仍需按目标控制器验证。"));
        } else {
            QStringList lines;
            for (const std::string& message : messages)
                lines << shownText(QString::fromStdString(message), english_);
            check += lines.join(QLatin1Char('\n'));
        }
        outputLabel_->setText(check);
    };
    // Counted up for small projects as well, so that an older answer still on its way from a
    // worker cannot replace a newer result.
    const std::uint64_t ticket = ++projectCheckTicket_;
    if (document.pointCount() < kLampsForBackgroundRefresh) {
        show(document.validate());
        return;
    }
    // A whole check of a large project is read on a worker; the newest request's answer is shown.
    outputLabel_->setText(head + translateText(QStringLiteral("正在检查工程…")));
    auto* watcher = new QFutureWatcher<std::vector<std::string>>(this);
    // Connected before the future is set, so that a check which finishes quickly is still noticed.
    connect(watcher, &QFutureWatcher<std::vector<std::string>>::finished, this, [this, watcher, ticket, show] {
        watcher->deleteLater();
        // An answer with an outdated ticket is dropped, while the watcher has already been
        // released in either case.
        if (ticket == projectCheckTicket_)
            guarded([&] { show(watcher->result()); });
    });
    // The worker gets its own copy of the document, so edits on the GUI thread cannot change it
    // during the check.
    watcher->setFuture(QtConcurrent::run([snapshot = ProjectDocument(document)] {
        try {
            return snapshot.validate();
        } catch (const std::exception& failure) {
            // A failure inside the check is returned as a message, so it appears in the list like
            // any other finding and does not have to cross the thread as an exception.
            return std::vector<std::string>{failure.what()};
        }
    }));
}

// Updates what depends on the session: undo and redo need an entry on their stack, and button 182
// needs at least one lamp on a line. It searches the whole window, so action buttons in any panel
// are covered.
void Workbench::refreshToolButtons()
{
    const bool hasLineLamps = session_->document().graphPointCount() > 0;
    for (QToolButton* button : window_->findChildren<QToolButton*>()) {
        const QVariant property = button->property("actionCode");
        if (!property.isValid())
            continue;
        const int code = property.toInt();
        if (code == 4)
            button->setEnabled(!session_->undoStack().empty());
        else if (code == 5)
            button->setEnabled(!session_->redoStack().empty());
        else if (code == 182)
            button->setEnabled(hasLineLamps);
        else if (code >= 100 && code <= 102) {
            // setChecked has no effect on a button that is not checkable, so this comes first.
            button->setCheckable(true);
            button->setChecked(code - 100 == workspaceMode_);
        }
    }
}

} // namespace orvane
