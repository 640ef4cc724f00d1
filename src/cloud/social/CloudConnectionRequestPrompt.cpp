/*
 * Queues the pending invitations addressed to this endpoint and asks about the first one in a
 * floating panel centred over the anchor window. Invitations come in through the controller's
 * signal or through a pass over its connection list, which runs on each change and timer tick and
 * also drops those that expired or were settled elsewhere. One function redraws the panel from the
 * head of the queue, the busy flag and the two controllers. An answer sets the busy flag before it
 * is sent, and the matching result clears it; ids answered with success are remembered, so a
 * connection list that still calls them pending cannot bring them back.
 */
#include "cloud/social/CloudConnectionRequestPrompt.h"

#include "cloud/CloudText.h"
#include "cloud/social/ContactsController.h"
#include "interconnect/InterconnectController.h"
#include "model/IsolatedText.h"
#include "model/ToolTipText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace orvane {

namespace {

constexpr int kMinWidth = 280;
constexpr int kMaxWidth = 440;
constexpr int kEdge = 8;

// The selectors match the object names given in the constructor, so renaming a widget there
// silently drops its style. The frame's colours and radius are repeated in paintEvent() and have
// to change together with it.
const char* const kStyle =
    "QFrame#ConnectionRequestPrompt { background:#303033; border:1px solid #5c5c63; border-radius:10px; }\n"
    "QLabel { background:transparent; border:0; color:#bebec6; font-size:13px; }\n"
    "QLabel#ConnectionRequestIdentity { color:#f4f4f7; font-size:17px; font-weight:600; }\n"
    "QLabel#ConnectionRequestAvatar { background:#4c6682; color:white; border-radius:22px; font-size:20px; }\n"
    "QLabel#ConnectionRequestStatus { color:#efbb91; }\n"
    "QPushButton { background:transparent; color:#e7e7ed; border:1px solid #66666e; border-radius:5px; "
    "padding:7px 20px; min-width:52px; }\n"
    "QPushButton:hover { background:#45454b; }\n"
    "QPushButton#ConnectionRequestAccept { background:#1686ed; border-color:#1686ed; color:white; }\n"
    "QPushButton#ConnectionRequestAccept:hover { background:#2994f6; }\n"
    "QPushButton:disabled { background:#38383d; color:#909099; border-color:#4d4d54; }\n"
    "QToolButton { background:transparent; color:#aaaab4; border:0; font-size:21px; }\n"
    "QToolButton:hover { color:white; background:#45454b; border-radius:4px; }\n";

// A missing key or a value that is not a string gives an empty string, so callers need only one
// check for absent data.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// The scope's label, empty for a scope this program does not understand.
QString scopeLabel(const QString& scope)
{
    if (scope == QLatin1String("message"))
        return QStringLiteral("互发消息");
    if (scope == QLatin1String("file"))
        return QStringLiteral("互传文件");
    if (scope == QLatin1String("sync"))
        return QStringLiteral("实时同步设计及动画");
    if (scope == QLatin1String("control"))
        return QStringLiteral("手机灯控（需手机端另行授权）");
    // The empty result is what render() reads as "not supported", so a new scope has to be added
    // here before it can be accepted.
    return {};
}

// "display_name", else "username".
QString personName(const QJsonObject& person)
{
    // Only the type decides: null or a missing name falls back to the username, while an empty
    // string is returned as it is and makes render() use the device name.
    const QJsonValue display = person.value(QLatin1String("display_name"));
    return display.isString() ? display.toString() : text(person, "username");
}

bool hasEndpoint(const QJsonArray& endpoints, const QString& id)
{
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const QJsonValue& endpoint) { return text(endpoint.toObject(), "id") == id; });
}

// The person the contacts name for an endpoint. Later matches win: an own device over an
// administrator, an administrator over a friend.
std::optional<QJsonObject> personOfEndpoint(const QJsonObject& snapshot, const QString& endpointId)
{
    // The search does not stop at the first hit, because a later list has to be able to replace
    // the person found in an earlier one.
    std::optional<QJsonObject> found;
    for (const char* list : {"friends", "administrators"}) {
        for (const QJsonValue& value : snapshot.value(QLatin1String(list)).toArray()) {
            const QJsonObject person = value.toObject();
            if (hasEndpoint(person.value(QLatin1String("endpoints")).toArray(), endpointId))
                found = person;
        }
    }
    // The own endpoints are listed without a person around them, so the account's own entry stands
    // for their owner.
    if (hasEndpoint(snapshot.value(QLatin1String("own_endpoints")).toArray(), endpointId))
        found = snapshot.value(QLatin1String("me")).toObject();
    return found;
}

QLabel* plainLabel(const char* objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(objectName));
    // Names and labels come from other accounts. Without this, QLabel guesses the format and would
    // render a name that contains markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

CloudConnectionRequestPrompt::CloudConnectionRequestPrompt(InterconnectController* interconnect,
                                                           ContactsController* contacts, QWidget* anchor)
    : CloudConnectionRequestPrompt(interconnect, contacts, anchor, ConnectionPromptOptions{})
{
}

CloudConnectionRequestPrompt::CloudConnectionRequestPrompt(InterconnectController* interconnect,
                                                           ContactsController* contacts, QWidget* anchor,
                                                           ConnectionPromptOptions options)
    : QFrame(anchor), interconnect_(interconnect), contacts_(contacts), anchor_(anchor), options_(std::move(options))
{
    // Taken before the first sync, which compares against it and would otherwise see a change of
    // endpoint.
    knownEndpointId_ = interconnect_->endpointId();
    setObjectName(QStringLiteral("ConnectionRequestPrompt"));
    // As a window of its own the frame does not move with the anchor; eventFilter() has to follow
    // it and reposition() works in global coordinates.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    // An invitation may arrive while the user is typing, and showing the frame must not take the
    // keyboard focus away.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QString::fromLatin1(kStyle));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 12, 20, 20);
    root->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addStretch();
    closeButton_ = new QToolButton(this);
    closeButton_->setObjectName(QStringLiteral("ConnectionRequestClose"));
    closeButton_->setText(QStringLiteral("×"));
    closeButton_->setToolTip(plainToolTip(translateCloudTextUtf8("拒绝连接")));
    closeButton_->setAccessibleName(translateCloudTextUtf8("拒绝连接"));
    closeButton_->setFixedSize(24, 24);
    header->addWidget(closeButton_);
    root->addLayout(header);

    auto* identityRow = new QHBoxLayout;
    identityRow->setSpacing(12);
    avatarLabel_ = plainLabel("ConnectionRequestAvatar", this);
    avatarLabel_->setFixedSize(44, 44);
    avatarLabel_->setAlignment(Qt::AlignCenter);
    identityRow->addWidget(avatarLabel_);
    auto* names = new QVBoxLayout;
    identityLabel_ = plainLabel("ConnectionRequestIdentity", this);
    deviceLabel_ = plainLabel("ConnectionRequestDevice", this);
    names->addWidget(identityLabel_);
    names->addWidget(deviceLabel_);
    identityRow->addLayout(names, 1);
    root->addLayout(identityRow);

    QLabel* introduction = plainLabel("ConnectionRequestIntroduction", this);
    introduction->setText(translateCloudTextUtf8("请求与你建立连接"));
    root->addWidget(introduction);
    permissionsLabel_ = plainLabel("ConnectionRequestPermissions", this);
    root->addWidget(permissionsLabel_);
    statusLabel_ = plainLabel("ConnectionRequestStatus", this);
    // Hidden, the label takes no room in the layout; finishDecision() shows it when an answer
    // fails.
    statusLabel_->hide();
    root->addWidget(statusLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    acceptButton_ = new QPushButton(translateCloudTextUtf8("接受"), this);
    acceptButton_->setObjectName(QStringLiteral("ConnectionRequestAccept"));
    rejectButton_ = new QPushButton(translateCloudTextUtf8("拒绝"), this);
    rejectButton_->setObjectName(QStringLiteral("ConnectionRequestReject"));
    buttons->addWidget(acceptButton_);
    buttons->addWidget(rejectButton_);
    root->addLayout(buttons);
    hide();

    connect(acceptButton_, &QPushButton::clicked, this, [this] { answer(true); });
    connect(rejectButton_, &QPushButton::clicked, this, [this] { answer(false); });
    // Closing is a rejection and not a way to postpone: it takes the same path as the reject
    // button.
    connect(closeButton_, &QToolButton::clicked, this, [this] { answer(false); });
    connect(interconnect_, &InterconnectController::invitationReceived, this,
            &CloudConnectionRequestPrompt::handleInvitation);
    connect(interconnect_, &InterconnectController::changed, this, &CloudConnectionRequestPrompt::syncWithConnections);
    // Contacts are optional. Without them the prompt names the other side by its device alone.
    if (contacts_)
        connect(contacts_, &ContactsController::changed, this, &CloudConnectionRequestPrompt::render);
    connect(interconnect_, &InterconnectController::invitationDecisionFinished, this,
            &CloudConnectionRequestPrompt::finishDecision);
    // The timer runs only while something is queued: render() starts it and stops it. Its ticks
    // are what notices an expiry when no signal arrives.
    timer_.setInterval(options_.tickMs);
    connect(&timer_, &QTimer::timeout, this, &CloudConnectionRequestPrompt::syncWithConnections);
    anchor_->installEventFilter(this);
    // Picks up invitations that were already in the connection list before the signals were
    // connected.
    syncWithConnections();
}

CloudConnectionRequestPrompt::~CloudConnectionRequestPrompt() = default;

QStringList CloudConnectionRequestPrompt::connectionScopes(const QJsonObject& connection) const
{
    // Keeps the order of first appearance and drops empty, non-text and repeated entries: "sync",
    // "file", "sync", "" becomes "sync", "file". render() describes this same list and answer()
    // passes it on, so what is granted is what was shown.
    QStringList scopes;
    for (const QJsonValue& value : connection.value(QLatin1String("scopes")).toArray()) {
        const QString scope = value.toString();
        if (!scope.isEmpty() && !scopes.contains(scope))
            scopes.push_back(scope);
    }
    return scopes;
}

bool CloudConnectionRequestPrompt::isConnectionExpired(const QJsonObject& connection) const
{
    const QString value = text(connection, "expires_at");
    QDateTime expires = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!expires.isValid())
        expires = QDateTime::fromString(value, Qt::ISODate);
    // A missing or unreadable time never expires: the invitation waits for an answer.
    if (!expires.isValid())
        return false;
    // The comparison is between instants, so an expiry written with a time offset compares
    // correctly with UTC. Reaching the exact moment already counts as expired.
    const QDateTime now = options_.clock ? options_.clock() : QDateTime::currentDateTimeUtc();
    return expires <= now;
}

bool CloudConnectionRequestPrompt::isPendingForThisEndpoint(const QJsonObject& connection) const
{
    // The one test for entering the queue, staying in it and being answered. While this endpoint
    // has no id nothing passes, so the queue stays empty until it has one.
    const QString own = interconnect_->endpointId();
    const QString id = text(connection, "id");
    return !own.isEmpty() && text(connection, "target_endpoint_id") == own
        && text(connection, "status") == QLatin1String("pending") && isCanonicalUuid(id)
        && !isConnectionExpired(connection) && !decidedIds_.contains(id);
}

void CloudConnectionRequestPrompt::handleInvitation(const QJsonObject& connection)
{
    if (!isPendingForThisEndpoint(connection))
        return;
    const QString id = text(connection, "id");
    // The signal and the connection list can both deliver the same invitation. A copy already
    // queued is left alone here; syncWithConnections() is what updates it.
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [&](const QJsonObject& waiting) { return text(waiting, "id") == id; });
    if (!queued)
        enqueue(connection);
    render();
}

void CloudConnectionRequestPrompt::enqueue(const QJsonObject& connection)
{
    // Appending leaves the invitation on screen in place, so a new arrival never swaps the
    // question under the user's pointer.
    queue_.push_back(connection);
    // A device the contacts do not list yet (one that came back under a new id after the service
    // restarted) is named once they are fresh; their change renders the prompt again.
    if (contacts_ && !personOfEndpoint(contacts_->snapshot(), text(connection, "source_endpoint_id")))
        contacts_->refresh();
}

void CloudConnectionRequestPrompt::syncWithConnections()
{
    // Invitations are addressed to an endpoint id, so a new id voids the whole queue. The busy
    // flag goes too, since the result of a decision under the old id will no longer find its
    // invitation at the head.
    if (interconnect_->endpointId() != knownEndpointId_) {
        knownEndpointId_ = interconnect_->endpointId();
        queue_.clear();
        decidedIds_.clear();
        shownId_.clear();
        busy_ = false;
    }
    for (const QJsonValue& value : interconnect_->connections()) {
        const QJsonObject connection = value.toObject();
        const QString id = text(connection, "id");
        const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                         [&](const QJsonObject& waiting) { return text(waiting, "id") == id; });
        // The newer copy is taken even when it is no longer pending: a status that went from
        // "pending" to anything else is what makes the removal below drop it. A queued invitation
        // that the list does not contain keeps its old copy.
        if (queued != queue_.end())
            *queued = connection;
        else if (isPendingForThisEndpoint(connection))
            enqueue(connection);
    }
    // Runs over the whole queue, not just the updated entries, because time alone can expire an
    // invitation.
    queue_.removeIf([this](const QJsonObject& waiting) { return !isPendingForThisEndpoint(waiting); });
    render();
}

void CloudConnectionRequestPrompt::render()
{
    if (queue_.isEmpty()) {
        hide();
        timer_.stop();
        shownId_.clear();
        busy_ = false;
        return;
    }
    const QJsonObject invitation = queue_.first();
    const QString id = text(invitation, "id");
    // An error text and the busy state belong to one invitation, so they are reset when another
    // reaches the head. For the same id they survive the redraw on each tick.
    if (id != shownId_) {
        shownId_ = id;
        busy_ = false;
        statusLabel_->clear();
        statusLabel_->hide();
    }

    const QString source = text(invitation, "source_endpoint_id");
    QString device;
    // A source that is not among the known endpoints leaves the device name empty, which the
    // fallback below covers.
    for (const QJsonValue& value : interconnect_->endpoints()) {
        const QJsonObject endpoint = value.toObject();
        if (text(endpoint, "id") != source)
            continue;
        const QJsonValue label = endpoint.value(QLatin1String("label"));
        device = label.isString() ? label.toString() : text(endpoint, "client");
        break;
    }
    QString name;
    QString memberId;
    // Until the contacts are loaded the device name stands in; their change signal redraws the
    // prompt with the person.
    if (contacts_ && contacts_->isLoaded()) {
        if (const std::optional<QJsonObject> person = personOfEndpoint(contacts_->snapshot(), source)) {
            name = personName(*person);
            memberId = text(*person, "member_id");
        }
    }
    if (name.isEmpty())
        name = device.isEmpty() ? translateCloudTextUtf8("对方设备") : device;
    avatarLabel_->setText(name.left(1));
    identityLabel_->setText(name);
    deviceLabel_->setText(memberId.isEmpty() ? device
                                             : QStringLiteral("ID ") + memberId + QStringLiteral(" · ") + isolatedText(device));

    const QStringList scopes = connectionScopes(invitation);
    // One unknown scope makes the whole request unsupported, because accepting passes on all
    // scopes together. "message" plus an unknown one can therefore only be rejected, and so can an
    // empty list.
    bool supported = !scopes.isEmpty();
    QStringList lines;
    for (const QString& scope : scopes) {
        const QString label = scopeLabel(scope);
        if (label.isEmpty())
            supported = false;
        else
            lines << QStringLiteral("• ") + translateCloudText(label);
    }
    QString introduction;
    if (scopes.contains(QStringLiteral("sync"))) {
        // For a sync the user must know who edits. This side does in "assist" mode or when it is
        // named as the editor; otherwise it receives the other side's work.
        const bool thisSideEdits = text(invitation, "editing_mode") == QLatin1String("assist")
            || text(invitation, "editor_endpoint_id") == interconnect_->endpointId();
        introduction = translateCloudTextUtf8(thisSideEdits ? "请求你提供协助：你负责设计和动画，对方实时接收。"
                                                            : "请求向你同步作品：对方负责设计和动画，你实时接收。")
            + QStringLiteral("\n\n");
    }
    permissionsLabel_->setText(supported ? introduction + translateCloudTextUtf8("本次申请权限：") + QLatin1Char('\n')
                                               + lines.join(QLatin1Char('\n'))
                                         : translateCloudTextUtf8("当前软件不支持此连接申请，请拒绝。"));

    const bool channelOpen = interconnect_->isConnected();
    // Accepting needs a supported request, rejecting does not, so an unknown request can still be
    // turned down. Neither works without an open channel.
    acceptButton_->setEnabled(channelOpen && supported && !busy_);
    rejectButton_->setEnabled(channelOpen && !busy_);
    closeButton_->setEnabled(channelOpen && !busy_);
    acceptButton_->setText(translateCloudTextUtf8(busy_ ? "处理中…" : "接受"));

    // Starting a running timer restarts its interval, so the next tick comes one full period after
    // the latest redraw.
    timer_.start();
    reposition();
    // The queue and the timer are kept while the anchor is out of sight, so a tick or the anchor's
    // show event brings the prompt back.
    if (!anchor_->isVisible() || anchor_->isMinimized()) {
        hide();
        return;
    }
    const bool wasVisible = isVisible();
    show();
    // Raised just when it appears. Doing so on each redraw would pull it over other windows at
    // every tick.
    if (!wasVisible)
        raise();
}

void CloudConnectionRequestPrompt::answer(bool accept)
{
    // The enabled state of the accept button carries the verdict of render() on the scopes, so an
    // unsupported request cannot be accepted from here.
    if (busy_ || queue_.isEmpty() || !interconnect_->isConnected() || (accept && !acceptButton_->isEnabled()))
        return;
    const QJsonObject invitation = queue_.first();
    // The invitation may have expired since the last tick; the sync then removes it and no
    // decision is sent.
    if (!isPendingForThisEndpoint(invitation)) {
        syncWithConnections();
        return;
    }
    // Set before decide(), so that a result delivered during that call finds the flag set and
    // clears it. Set afterwards, it would stay on.
    busy_ = true;
    statusLabel_->clear();
    statusLabel_->hide();
    render();
    interconnect_->decide(text(invitation, "id"), accept, accept ? connectionScopes(invitation) : QStringList());
}

void CloudConnectionRequestPrompt::finishDecision(const QString& connectionId, bool /*accept*/, bool success,
                                                  const QString& error)
{
    // Recorded before the check of the queue head, so a success counts even when its invitation is
    // no longer on screen.
    if (success)
        decidedIds_.insert(connectionId);
    // A late result for another invitation must not unlock the buttons of the one shown now.
    if (queue_.isEmpty() || text(queue_.first(), "id") != connectionId)
        return;
    busy_ = false;
    if (success) {
        queue_.removeFirst();
        shownId_.clear();
    } else {
        // The invitation stays at the head with its id unchanged, so render() keeps this text and
        // enables the buttons for another try.
        statusLabel_->setText(translateCloudText(error));
        statusLabel_->show();
    }
    render();
}

void CloudConnectionRequestPrompt::reposition()
{
    // An anchor 1000 wide gives 968, cut to 440, and x = 280. One 280 wide gives 248, raised to
    // 280, and x = 8 because the edge wins over the centred 0.
    const int width = std::clamp(anchor_->width() - 32, kMinWidth, kMaxWidth);
    setFixedWidth(width);
    // The labels wrap, so the height depends on the width; it has to be fixed first, and the
    // height used below is valid only after this call.
    adjustSize();
    const int x = std::max(kEdge, (anchor_->width() - width) / 2);
    const int y = std::max(kEdge, (anchor_->height() - height()) / 2);
    move(anchor_->mapToGlobal(QPoint(x, y)));
}

bool CloudConnectionRequestPrompt::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == anchor_ && !queue_.isEmpty()) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            reposition();
            break;
        case QEvent::Hide:
            hide();
            break;
        case QEvent::Show:
        case QEvent::WindowStateChange:
            // The filter runs before the anchor has handled the event itself, so the redraw waits
            // for the event loop and then reads the settled window state.
            QTimer::singleShot(0, this, &CloudConnectionRequestPrompt::render);
            break;
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void CloudConnectionRequestPrompt::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel border on pixel centres, which keeps straight edges
    // sharp and the line inside the widget.
    painter.setPen(QPen(QColor(QStringLiteral("#5c5c63")), 1));
    painter.setBrush(QColor(QStringLiteral("#303033")));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

} // namespace orvane
