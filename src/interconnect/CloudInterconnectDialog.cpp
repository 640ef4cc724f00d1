// The interconnect window: its layout and wiring, the endpoint and connection lists, the peer
// line and the refresh that rebuilds everything from the controller.

#include "interconnect/CloudInterconnectDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectDialogText.h"
#include "model/ProjectSession.h"
#include "model/Prompter.h"

#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <optional>

namespace orvane {

namespace {

using interconnect_dialog::endpointLabel;
using interconnect_dialog::text;
using interconnect_dialog::tr_;

// One row of the lamp button table. buildControlTab turns the caption into a button and stores the
// action as its "controlAction" property; wire reads that property back and hands it to
// sendControl. Both pointers refer to string literals, so nothing has to be freed.
struct ControlAction {
    const char* action;
    const char* caption;
};
// The row order is the order of the buttons from left to right. The action is the command word and
// is read with fromLatin1, so it must stay Latin-1; only the caption goes through tr_.
constexpr ControlAction kControlActions[] = {{"scene_play", "播放场景"},
                                             {"scene_stop", "停止"},
                                             {"blackout", "熄灯"},
                                             {"identify", "识别"},
                                             {"scene_params", "设置参数"}};

} // namespace

// The order in the body matters: buildLayout creates the widgets that wire and refreshView then
// use without null checks, and wiring only afterwards keeps the filling of the combo boxes from
// calling refreshView on a half-built window.
CloudInterconnectDialog::CloudInterconnectDialog(InterconnectController* controller,
                                                 std::shared_ptr<CloudClient> cloudClient,
                                                 ProjectSession* projectSession, QWidget* parent,
                                                 std::function<bool(const QString&)> openProject)
    : QDialog(parent),
      controller_(controller),
      cloudClient_(std::move(cloudClient)),
      projectSession_(projectSession),
      openProject_(std::move(openProject)),
      services_(InterconnectFileServices::standard())
{
    buildLayout();
    wire();
    refreshView();
    // The remoteProjectChanged connection made in wire only hears of later changes, so a state the
    // controller already holds is fetched and applied by hand. An empty object means there is
    // nothing to apply.
    const QJsonObject state = controller_->state();
    if (!state.isEmpty())
        applyRemoteState(state);
}

// A running file job finishes on its own; its watcher goes with this dialog, so nothing of it
// comes back here.
CloudInterconnectDialog::~CloudInterconnectDialog() = default;

// The function is kept, not a Prompter, and is called anew for each question, so the prompter may
// be set after construction and may differ between calls.
void CloudInterconnectDialog::setPrompter(std::function<Prompter&()> prompter) { prompter_ = std::move(prompter); }

void CloudInterconnectDialog::setFileServices(InterconnectFileServices services) { services_ = std::move(services); }

void CloudInterconnectDialog::setWholeWorkViewer(
    std::function<bool(const QString& connectionId, const QJsonObject& offer, const QString& path)> viewer)
{
    wholeWorkViewer_ = std::move(viewer);
}

// Returns null while no function is set. Callers must test for it and treat null as a declined
// question, as connectSelected does.
Prompter* CloudInterconnectDialog::prompter() const { return prompter_ ? &prompter_() : nullptr; }

QPushButton* CloudInterconnectDialog::makeButton(const char* caption, QWidget* parent)
{
    auto* button = new QPushButton(tr_(caption), parent);
    // Push buttons inside a QDialog are auto-default unless told otherwise, and then Enter in a
    // field such as the scene file name would click one of them.
    button->setAutoDefault(false);
    return button;
}

// Creates the widgets and gives them Qt parents, which own them; the members are plain pointers
// into that tree. Apart from the Close button, the signals are left to wire.
void CloudInterconnectDialog::buildLayout()
{
    setObjectName(QStringLiteral("CloudInterconnectDialog"));
    setWindowTitle(tr_("设备互连"));
    resize(1000, 690);
    setMinimumSize(760, 520);
    auto* root = new QVBoxLayout(this);

    auto* peerRow = new QHBoxLayout;
    peerLabel_ = new QLabel(this);
    peerLabel_->setObjectName(QStringLiteral("InterconnectPeerStatus"));
    // The line contains a label that comes from an endpoint record. With Qt's automatic format
    // detection, a label that looks like markup would be rendered as rich text.
    peerLabel_->setTextFormat(Qt::PlainText);
    peerRow->addWidget(peerLabel_, 1);
    peerDisconnectButton_ = makeButton("断开连接", this);
    peerDisconnectButton_->setObjectName(QStringLiteral("InterconnectPeerDisconnect"));
    peerRow->addWidget(peerDisconnectButton_);
    root->addLayout(peerRow);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    // Both lists and their buttons are children of this one panel, so another view can take it
    // over as a whole while the member pointers and connections stay valid.
    leftPanel_ = new QWidget(splitter);
    leftPanel_->setObjectName(QStringLiteral("InterconnectLeftPanel"));
    auto* left = new QVBoxLayout(leftPanel_);
    deviceFilter_ = new QComboBox(leftPanel_);
    deviceFilter_->setObjectName(QStringLiteral("InterconnectDeviceFilter"));
    // rebuildEndpointList compares the item data, not the caption, with a record's "client". The
    // empty data of this entry switches the filter off.
    deviceFilter_->addItem(tr_("全部设备"), QString());
    deviceFilter_->addItem(QStringLiteral("Orvane"), QStringLiteral("orvane-qt"));
    deviceFilter_->addItem(QStringLiteral("Tavimo"), QStringLiteral("tavimo"));
    left->addWidget(deviceFilter_);
    endpointList_ = new QListWidget(leftPanel_);
    endpointList_->setObjectName(QStringLiteral("InterconnectEndpoints"));
    left->addWidget(endpointList_, 2);
    auto* endpointButtons = new QHBoxLayout;
    connectButton_ = makeButton("连接所选设备", leftPanel_);
    connectButton_->setObjectName(QStringLiteral("InterconnectConnect"));
    refreshButton_ = makeButton("刷新", leftPanel_);
    refreshButton_->setObjectName(QStringLiteral("InterconnectRefresh"));
    endpointButtons->addWidget(connectButton_);
    endpointButtons->addWidget(refreshButton_);
    left->addLayout(endpointButtons);
    left->addWidget(new QLabel(tr_("连接会话"), leftPanel_));
    connectionList_ = new QListWidget(leftPanel_);
    connectionList_->setObjectName(QStringLiteral("InterconnectConnections"));
    left->addWidget(connectionList_, 1);
    auto* connectionButtons = new QHBoxLayout;
    acceptButton_ = makeButton("同意", leftPanel_);
    acceptButton_->setObjectName(QStringLiteral("InterconnectAccept"));
    rejectButton_ = makeButton("拒绝", leftPanel_);
    rejectButton_->setObjectName(QStringLiteral("InterconnectReject"));
    closeConnectionButton_ = makeButton("断开", leftPanel_);
    closeConnectionButton_->setObjectName(QStringLiteral("InterconnectDisconnect"));
    connectionButtons->addWidget(acceptButton_);
    connectionButtons->addWidget(rejectButton_);
    connectionButtons->addWidget(closeConnectionButton_);
    left->addLayout(connectionButtons);
    splitter->addWidget(leftPanel_);

    tabs_ = new QTabWidget(splitter);
    tabs_->setObjectName(QStringLiteral("InterconnectTabs"));
    tabs_->addTab(buildMessageTab(), tr_("消息"));
    tabs_->addTab(buildFileTab(), tr_("文件"));
    tabs_->addTab(buildControlTab(), tr_("手机灯控"));
    splitter->addWidget(tabs_);
    splitter->setStretchFactor(1, 3);
    root->addWidget(splitter, 1);

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName(QStringLiteral("InterconnectStatus"));
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setWordWrap(true);
    // The first text is read from the controller because a status signal sent before this window
    // existed is not repeated. Later texts arrive through showStatus.
    statusLabel_->setText(controller_->isConnected() ? tr_("互连服务已连接。") : tr_("正在连接互连服务…"));
    root->addWidget(statusLabel_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    if (QPushButton* close = buttons->button(QDialogButtonBox::Close)) {
        close->setText(tr_("关闭"));
        close->setAutoDefault(false);
    }
    // Close has the reject role, so its click arrives as rejected. The window is only hidden: the
    // chat lines, the offers and a running transfer live in this object and are still there when
    // it is shown again.
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::hide);
    root->addWidget(buttons);
}

QWidget* CloudInterconnectDialog::buildMessageTab()
{
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    messageView_ = new QPlainTextEdit(page);
    messageView_->setObjectName(QStringLiteral("InterconnectMessages"));
    messageView_->setReadOnly(true);
    // The limit counts text blocks, not messages: a message of three lines takes three blocks.
    // Past 1000 the view drops its oldest blocks, while messageLogs_ is not touched by this.
    messageView_->setMaximumBlockCount(1000);
    layout->addWidget(messageView_, 1);
    messageInput_ = new QPlainTextEdit(page);
    messageInput_->setObjectName(QStringLiteral("InterconnectMessageInput"));
    messageInput_->setMaximumHeight(100);
    messageInput_->setPlaceholderText(tr_("输入消息（最多 4000 字符）"));
    layout->addWidget(messageInput_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    sendMessageButton_ = makeButton("发送消息", page);
    sendMessageButton_->setObjectName(QStringLiteral("InterconnectSendMessage"));
    row->addWidget(sendMessageButton_);
    layout->addLayout(row);
    return page;
}

QWidget* CloudInterconnectDialog::buildFileTab()
{
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    fileList_ = new QListWidget(page);
    fileList_->setObjectName(QStringLiteral("InterconnectFiles"));
    layout->addWidget(fileList_, 1);
    auto* row = new QHBoxLayout;
    sendProjectButton_ = makeButton("发送当前作品", page);
    sendProjectButton_->setObjectName(QStringLiteral("InterconnectSendCurrent"));
    sendFileButton_ = makeButton("发送文件", page);
    sendFileButton_->setObjectName(QStringLiteral("InterconnectSendFile"));
    receiveButton_ = makeButton("接收并保存", page);
    receiveButton_->setObjectName(QStringLiteral("InterconnectReceiveFile"));
    row->addWidget(sendProjectButton_);
    row->addWidget(sendFileButton_);
    row->addWidget(receiveButton_);
    layout->addLayout(row);
    transferLabel_ = new QLabel(page);
    transferLabel_->setObjectName(QStringLiteral("InterconnectFileTransferText"));
    transferLabel_->setTextFormat(Qt::PlainText);
    transferLabel_->setWordWrap(true);
    transferLabel_->hide();
    layout->addWidget(transferLabel_);
    transferBar_ = new QProgressBar(page);
    transferBar_->setObjectName(QStringLiteral("InterconnectFileProgress"));
    transferBar_->setAccessibleName(tr_("文件传输进度"));
    transferBar_->setMinimumHeight(18);
    transferBar_->hide();
    layout->addWidget(transferBar_);
    return page;
}

QWidget* CloudInterconnectDialog::buildControlTab()
{
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    deviceCombo_ = new QComboBox(page);
    deviceCombo_->setObjectName(QStringLiteral("InterconnectDevices"));
    form->addRow(tr_("手机授权设备"), deviceCombo_);
    sceneFileEdit_ = new QLineEdit(page);
    sceneFileEdit_->setObjectName(QStringLiteral("InterconnectSceneFile"));
    sceneFileEdit_->setPlaceholderText(QStringLiteral("scene.bin"));
    form->addRow(tr_("场景文件"), sceneFileEdit_);
    brightnessSpin_ = new QSpinBox(page);
    brightnessSpin_->setObjectName(QStringLiteral("InterconnectBrightness"));
    // The spin box clamps typed input as well, so its value stays within 0 to 100; the speed box
    // below likewise stays within 25 to 200.
    brightnessSpin_->setRange(0, 100);
    brightnessSpin_->setValue(100);
    brightnessSpin_->setSuffix(QStringLiteral(" %"));
    form->addRow(tr_("亮度"), brightnessSpin_);
    speedSpin_ = new QSpinBox(page);
    speedSpin_->setObjectName(QStringLiteral("InterconnectSpeed"));
    speedSpin_->setRange(25, 200);
    speedSpin_->setValue(100);
    speedSpin_->setSuffix(QStringLiteral(" %"));
    form->addRow(tr_("速度"), speedSpin_);
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    for (const ControlAction& control : kControlActions) {
        QPushButton* button = makeButton(control.caption, page);
        button->setProperty("controlAction", QString::fromLatin1(control.action));
        controlButtons_.push_back(button);
        row->addWidget(button);
    }
    layout->addLayout(row);
    auto* hint = new QLabel(tr_("手机需先选择设备并同意本次控制。指令结果在下方显示。"), page);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addStretch(1);
    return page;
}

// Connects the widgets to the methods and the controller's signals to the view. Passing this as
// the context object ends each lambda's connection when the dialog is destroyed, which matters
// because the controller is not owned here and may outlive it.
void CloudInterconnectDialog::wire()
{
    connect(peerDisconnectButton_, &QPushButton::clicked, this, [this] { disconnectPeer(); });
    connect(refreshButton_, &QPushButton::clicked, controller_, &InterconnectController::refresh);
    connect(deviceFilter_, &QComboBox::currentIndexChanged, this, [this] { refreshView(); });
    connect(connectButton_, &QPushButton::clicked, this, [this] { connectSelected(); });
    connect(endpointList_, &QListWidget::currentRowChanged, this, [this] { refreshView(); });
    connect(connectionList_, &QListWidget::currentRowChanged, this, [this] { pickConnection(); });
    connect(acceptButton_, &QPushButton::clicked, this, [this] { acceptSelectedConnection(); });
    // The answer goes to the controller's selected connection, not to the list row; pickConnection
    // keeps the two in step. A refusal grants no scopes, hence the empty list.
    connect(rejectButton_, &QPushButton::clicked, this,
            [this] { controller_->decide(controller_->selectedConnectionId(), false, {}); });
    connect(closeConnectionButton_, &QPushButton::clicked, this,
            [this] { controller_->disconnectConnection(controller_->selectedConnectionId()); });
    connect(sendMessageButton_, &QPushButton::clicked, this, [this] { sendMessageText(); });
    connect(sendFileButton_, &QPushButton::clicked, this, [this] { chooseFileToSend(); });
    connect(sendProjectButton_, &QPushButton::clicked, this, [this] { sendCurrentProject(); });
    connect(receiveButton_, &QPushButton::clicked, this, [this] { receiveSelectedFile(); });
    connect(fileList_, &QListWidget::currentRowChanged, this, [this] { updateReceiveButton(); });
    connect(controller_, &InterconnectController::changed, this, [this] { refreshView(); });
    connect(controller_, &InterconnectController::statusChanged, this,
            [this](const QString& status) { showStatus(translateCloudText(status)); });
    connect(controller_, &InterconnectController::remoteProjectChanged, this,
            [this](const QJsonObject& state) { applyRemoteState(state); });
    connect(controller_, &InterconnectController::messageReceived, this,
            [this](const QString& connectionId, const QJsonObject& message) {
                onMessageReceived(connectionId, message);
            });
    connect(controller_, &InterconnectController::fileOffered, this,
            [this](const QString& connectionId, const QJsonObject& offer) { onFileOffered(connectionId, offer); });
    connect(controller_, &InterconnectController::fileOfferFinished, this,
            [this](const QString& connectionId, const QString& commandId, bool success, const QString& error) {
                onFileOfferFinished(connectionId, commandId, success, error);
            });
    connect(controller_, &InterconnectController::commandResult, this,
            [this](const QJsonObject& result) { onCommandResult(result); });
    connect(deviceCombo_, &QComboBox::currentIndexChanged, this, [this] { refreshView(); });
    // The project session is optional. Its edits rebuild the view only while this side is the live
    // editor, which spares a full rebuild on each edit otherwise.
    if (projectSession_)
        connect(projectSession_, &ProjectSession::documentChanged, this, [this] {
            if (controller_->isLiveEditor())
                refreshView();
        });
    for (QPushButton* button : controlButtons_) {
        // The action is copied into the lambda, because the loop variable is gone by the time the
        // button is clicked.
        const QString action = button->property("controlAction").toString();
        connect(button, &QPushButton::clicked, this, [this, action] { sendControl(action); });
    }
}

void CloudInterconnectDialog::showStatus(const QString& status) { statusLabel_->setText(status); }

QString CloudInterconnectDialog::ownEndpointId() const { return controller_->endpointId(); }

// Tests whether a connection runs between this endpoint and the focused one, in either direction.
// With own A and focus B, both A to B and B to A match, while A to C does not. An empty id on
// either side gives false, since it would otherwise equal an empty field in the record.
bool CloudInterconnectDialog::joinsFocused(const QJsonObject& connection) const
{
    const QString own = ownEndpointId();
    if (own.isEmpty() || focusedEndpointId.isEmpty())
        return false;
    const QString source = text(connection, "source_endpoint_id");
    const QString target = text(connection, "target_endpoint_id");
    return (source == own && target == focusedEndpointId) || (source == focusedEndpointId && target == own);
}

// Searches the controller's endpoints from the front and returns the first record with this id. An
// empty or unknown id gives an empty object, which callers recognise with isEmpty or by the empty
// fields read from it.
QJsonObject CloudInterconnectDialog::endpointRecord(const QString& id) const
{
    for (const QJsonValue& value : controller_->endpoints()) {
        const QJsonObject record = value.toObject();
        if (!id.isEmpty() && text(record, "id") == id)
            return record;
    }
    return {};
}

// Without a focused endpoint the window works on whatever connection is selected, so the answer is
// true. With one, the controller's current connection must join it, or refreshView locks the tabs
// and empties the chat and file views.
bool CloudInterconnectDialog::currentConnectionMatchesPeer() const
{
    return focusedEndpointId.isEmpty() || joinsFocused(controller_->currentConnection());
}

// Works in a fixed order: follow the focused peer's connection, remember the selected rows,
// rebuild the lists, set the buttons, then clear what belongs to a signed-out account or to
// another peer. The later steps read the controller's selection, so it has to be settled first.
void CloudInterconnectDialog::refreshView()
{
    // selectConnection below can make the controller emit changed, which is wired to this method.
    // The flag makes such a nested call return instead of starting a second rebuild inside the
    // first.
    if (refreshing_)
        return;
    refreshing_ = true;
    if (!focusedEndpointId.isEmpty()) {
        for (const QJsonValue& value : controller_->connections()) {
            const QJsonObject connection = value.toObject();
            if ((text(connection, "status") == QLatin1String("active") || controller_->isInvitationWaiting(connection))
                && joinsFocused(connection)) {
                // The first live or waiting connection with the peer wins, in the controller's
                // order. If there is none, the old selection stays and the match test below turns
                // false.
                controller_->selectConnection(text(connection, "id"));
                break;
            }
        }
    }
    const bool matches = currentConnectionMatchesPeer();
    // Disabling the tab widget also disables everything on its pages. Buttons switched on further
    // down therefore stay unusable until the selection fits the focused peer again.
    tabs_->setEnabled(matches);
    {
        // Each blocker gives its widget back its former blocking state.
        const QSignalBlocker endpoints(endpointList_);
        // Clearing and refilling would otherwise emit row and index changes as if the user had
        // picked something. Only the widgets' own signals are held back; the lists still follow
        // their models and repaint.
        const QSignalBlocker connections(connectionList_);
        const QSignalBlocker devices(deviceCombo_);
        const QSignalBlocker files(fileList_);
        // The selections are saved as ids because the rebuild deletes the list items. endpointRow
        // dangles after rebuildEndpointList, so the row is fetched again below as chosen.
        const QListWidgetItem* endpointRow = endpointList_->currentItem();
        const QString rememberedEndpoint = endpointRow ? endpointRow->data(Qt::UserRole).toString() : QString();
        const QString rememberedCommand = text(currentOffer(), "command_id");
        const QString rememberedDevice = text(deviceCombo_->currentData().toJsonObject(), "device_id");

        rebuildEndpointList(rememberedEndpoint);
        rebuildConnectionList();
        rebuildDeviceCombo(rememberedDevice);

        const QListWidgetItem* chosen = endpointList_->currentItem();
        // If the remembered endpoint has vanished or is filtered out, the rebuild makes no row
        // current and the button goes off. Comparing with QJsonValue(true) accepts only a JSON
        // boolean true, not 1 or "true".
        connectButton_->setEnabled(controller_->isConnected() && chosen
                                   && chosen->data(Qt::UserRole + 1).toJsonObject().value(QLatin1String("connectable"))
                                          == QJsonValue(true));
        sendMessageButton_->setEnabled(controller_->connectionAllows(QStringLiteral("message")));
        const bool filesAllowed = controller_->connectionAllows(QStringLiteral("file")) && !fileJobRunning_;
        sendFileButton_->setEnabled(filesAllowed);
        sendProjectButton_->setEnabled(filesAllowed);
        applyControlRule();
        // The whole log of the selected connection is put in again on each refresh. A connection
        // without entries yields an empty list and so an empty view.
        messageView_->setPlainText(messageLogs_.value(controller_->selectedConnectionId()).join(QLatin1Char('\n')));
        rebuildFileList(rememberedCommand);
        updateReceiveButton();
        // Comes after the chat and file views have been filled, so its clearing is not undone, and
        // before updateTransferView, which then sees the reset record.
        if (ownEndpointId().isEmpty())
            resetAfterSignOut();
        refreshPeerLine();
        // Only the two views are emptied. The logs and offers stay stored per connection, so they
        // reappear once the peer's own connection is selected.
        if (!matches) {
            messageView_->clear();
            fileList_->clear();
        }
        updateTransferView();
    }
    refreshing_ = false;
}

// Lists the endpoints that pass the client filter, leaving out this one, and makes the remembered
// row current again if it is still there.
void CloudInterconnectDialog::rebuildEndpointList(const QString& rememberedId)
{
    endpointList_->clear();
    const QString own = ownEndpointId();
    const QString client = deviceFilter_->currentData().toString();
    for (const QJsonValue& value : controller_->endpoints()) {
        const QJsonObject record = value.toObject();
        const QString id = text(record, "id");
        if (id == own || (!client.isEmpty() && text(record, "client") != client))
            continue;
        const bool connectable = record.value(QLatin1String("connectable")) == QJsonValue(true);
        auto* item = new QListWidgetItem((connectable ? QStringLiteral("● ") : QStringLiteral("○ ")) + endpointLabel(record),
                                         endpointList_);
        item->setForeground(QBrush(QColor(connectable ? QStringLiteral("#36c878") : QStringLiteral("#8b98a9"))));
        item->setData(Qt::UserRole, id);
        // The row carries the full record, so connectSelected works with the capabilities as they
        // were at the last rebuild and needs no second lookup.
        item->setData(Qt::UserRole + 1, record);
        if (!rememberedId.isEmpty() && id == rememberedId)
            endpointList_->setCurrentItem(item);
    }
}

// Lists the connections that have not ended. Besides its text each row holds just the connection
// id, which pickConnection passes to the controller.
void CloudInterconnectDialog::rebuildConnectionList()
{
    connectionList_->clear();
    const QString own = ownEndpointId();
    const QString selected = controller_->selectedConnectionId();
    for (const QJsonValue& value : controller_->connections()) {
        const QJsonObject connection = value.toObject();
        const QString status = text(connection, "status");
        // An invitation that lapsed unanswered has ended as much as a refused one.
        if (status == QLatin1String("closed") || status == QLatin1String("rejected")
            || (status == QLatin1String("pending") && !controller_->isInvitationWaiting(connection)))
            continue;
        // The peer is the end that is not this endpoint. For a connection between two others the
        // source is shown, since it differs from the own id.
        const QString peerId = text(connection, "source_endpoint_id") == own ? text(connection, "target_endpoint_id")
                                                                           : text(connection, "source_endpoint_id");
        const QJsonObject peer = endpointRecord(peerId);
        // A peer without an endpoint record is named by the first eight characters of its id:
        // "3f9a12c4-77" becomes "3f9a12c4".
        const QString name = peer.isEmpty() ? peerId.left(8) : endpointLabel(peer);
        auto* item = new QListWidgetItem(name + QStringLiteral(" · ") + status, connectionList_);
        const QString id = text(connection, "id");
        item->setData(Qt::UserRole, id);
        // Another endpoint's connection is listed greyed: picking it would be refused.
        if (!controller_->takesPart(connection))
            item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        if (!selected.isEmpty() && id == selected)
            connectionList_->setCurrentItem(item);
    }
}

// Runs on each refresh while there is no own endpoint id, so it must be harmless when repeated:
// after the first pass the transfer record is empty and the method ends early, without another
// generation or signal.
void CloudInterconnectDialog::resetAfterSignOut()
{
    messageLogs_.clear();
    fileOffers_.clear();
    messageView_->clear();
    fileList_->clear();
    if (transfer.connectionId.isEmpty())
        return;
    // The transfer of the former account ends here; its late result finds another generation.
    if (transfer.active)
        showStatus(transferIsReceive_ ? tr_("账号已改变，接收已取消。") : tr_("账号已改变，传送已取消。"));
    ++transferGeneration_;
    transfer = TransferProgressState();
    // The flag is released although the worker may still be busy, so the old job does not block
    // transfers started after the next sign-in.
    fileJobRunning_ = false;
    pendingFileCommands_.clear();
    // Emitted last, so that listeners read the reset record and the new generation. A listener
    // that calls refreshView from here returns at once, because the refresh is still running.
    Q_EMIT fileTransferChanged();
}

// Sorts the focused connection into waiting, live or not connected. Live needs both the active
// status and the usable flag: an active connection that is not usable reads as not connected and
// leaves the button off. Without a focused peer the name is empty and only the suffix shows.
void CloudInterconnectDialog::refreshPeerLine()
{
    const QString name = text(endpointRecord(focusedEndpointId), "label");
    const QJsonObject connection = controller_->currentConnection();
    const bool linked = !focusedEndpointId.isEmpty() && joinsFocused(connection);
    const QString status = text(connection, "status");
    const bool usable = connection.value(QLatin1String("usable")) == QJsonValue(true);
    const bool pending = linked && controller_->isInvitationWaiting(connection);
    const bool live = linked && status == QLatin1String("active") && usable;
    // The invited side is the one to answer.
    const bool invited = text(connection, "target_endpoint_id") == ownEndpointId();
    const char* suffix = pending ? (invited ? " · 等待你答复邀请" : " · 等待对方接受")
        // The role is the connection's, also while the channel is down.
        : live && controller_->editsSelectedConnection() ? " · 我负责编辑，对方实时接收"
        : live                                           ? " · 对方负责编辑，我实时接收"
                                                         : " · 尚未连接";
    peerLabel_->setText(name + tr_(suffix));
    peerDisconnectButton_->setEnabled(pending || live);
}

// Asks for the scopes the selected endpoint says it supports. With message and sync true and file
// false, the invitation carries "message" and "sync".
void CloudInterconnectDialog::connectSelected()
{
    const QListWidgetItem* row = endpointList_->currentItem();
    if (!row)
        return;
    const QJsonObject record = row->data(Qt::UserRole + 1).toJsonObject();
    const QJsonObject capabilities = record.value(QLatin1String("capabilities")).toObject();
    QStringList scopes;
    for (const char* scope : {"message", "file", "sync"})
        if (capabilities.value(QLatin1String(scope)) == QJsonValue(true))
            scopes << QString::fromLatin1(scope);
    // Control is requested only from this client kind, even if another endpoint also reports the
    // capability.
    if (text(record, "client") == QLatin1String("tavimo")
        && capabilities.value(QLatin1String("control")) == QJsonValue(true))
        scopes << QStringLiteral("control");
    // With no supported scope there is nothing to invite for, so the user is not asked at all.
    if (scopes.isEmpty())
        return;
    Prompter* ask = prompter();
    if (!ask || !ask->confirm(this, tr_("设备互连"), tr_("连接所选设备，同步当前作品并启用消息、文件传送？对方确认后生效。")))
        return;
    controller_->invite(text(record, "id"), scopes, QStringLiteral("remote"));
}

// Accepting grants exactly the scopes listed in the controller's current connection; the user does
// not choose among them.
void CloudInterconnectDialog::acceptSelectedConnection()
{
    QStringList scopes;
    for (const QJsonValue& scope : controller_->currentConnection().value(QLatin1String("scopes")).toArray())
        scopes << scope.toString();
    controller_->decide(controller_->selectedConnectionId(), true, scopes);
}

void CloudInterconnectDialog::pickConnection()
{
    if (refreshing_)
        return;
    const QListWidgetItem* row = connectionList_->currentItem();
    if (!row)
        return;
    // The focus must go before the selection changes. Otherwise a refresh triggered by
    // selectConnection would find the focused peer's connection and select it again, undoing the
    // user's pick.
    focusedEndpointId.clear();
    controller_->selectConnection(row->data(Qt::UserRole).toString());
    // The controller stays silent when the row was already its selection, yet the focus is gone.
    refreshView();
}

// Acts only on a focused peer. The ids are collected first and closed in a second loop, so changes
// that disconnecting makes to the controller's list cannot disturb the search.
void CloudInterconnectDialog::disconnectPeer()
{
    if (focusedEndpointId.isEmpty())
        return;
    // Every pending or active connection with the peer ends, not only the selected one.
    QStringList ids;
    for (const QJsonValue& value : controller_->connections()) {
        const QJsonObject connection = value.toObject();
        const QString status = text(connection, "status");
        // This tests the stored status rather than isInvitationWaiting, so an invitation that has
        // lapsed but still says "pending" is ended too.
        if ((status == QLatin1String("pending") || status == QLatin1String("active")) && joinsFocused(connection))
            ids << text(connection, "id");
    }
    for (const QString& id : ids)
        controller_->disconnectConnection(id);
}

} // namespace orvane
