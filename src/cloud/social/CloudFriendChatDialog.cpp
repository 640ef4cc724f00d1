/*
 * Shows the conversation held by a ContactsController as a chat page for one friend. The
 * controller's signals lead to render(), which rebuilds the rows from the controller's confirmed
 * and unconfirmed messages instead of patching them; the delegate then measures and paints each
 * row from its item data. Sizing and painting share the same two text helpers, so a row's height
 * fits what is drawn in it. Rows are drawn while peerUserId_ equals the controller's conversation
 * peer, and rendering_ keeps the scroll bar moves of a rebuild from passing as the reader's own.
 * Drafts are kept per friend in memory and dropped when the account or the conversation goes.
 */
#include "cloud/social/CloudFriendChatDialog.h"

#include "cloud/CloudText.h"
#include "cloud/social/ContactPresence.h"
#include "cloud/social/ContactsController.h"
#include "cloud/social/SocialIcons.h"
#include "model/IsolatedText.h"
#include "model/ToolTipText.h"

#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// A reader this close to the end of the history (px) counts as at the newest message.
constexpr int kFollowSlack = 4;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// Why a message was not sent, short enough for its meta line.
QString shortReason(const QString& reason)
{
    QString text = translateCloudText(reason);
    // The reason ends up inside a line joined with dots, so its closing full stops go, Chinese or
    // Latin, however many there are: "失败。." becomes "失败".
    while (text.endsWith(QChar(u'。')) || text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// A friend's presence as the chat header words it; a presence not known yet counts as offline,
// but nothing is known while the service cannot be reached, as the contact list says too.
QString headerPresenceText(const QJsonObject& person, bool serviceReachable)
{
    const ContactPresence presence = contactPresence(person, serviceReachable);
    // Tested before reachability, so a presence marked hidden reads as not public even while the
    // service cannot be reached.
    if (presence.hidden)
        return tr8("状态未公开");
    if (!serviceReachable)
        return presenceText(presence);
    return presence.online ? tr8("在线") : tr8("离线");
}

// Gives the local time of an ISO timestamp: 10:00:00 in UTC reads 18:00:00 on a machine at UTC+8.
// The form without milliseconds is the fallback, and text that parses as neither gives an empty
// string, which leaves the time out of the meta line.
QString messageTime(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("MM-dd HH:mm:ss")) : QString();
}

// Message text with its line breaks as line separators, so the layout keeps them as one paragraph.
QString bubbleText(const QModelIndex& index)
{
    QString text = index.data(FriendMessageTextRole).toString();
    text.replace(QLatin1Char('\n'), QChar(0x2028));
    return text;
}

// Bubbles with a round avatar letter, own messages on the right.
class FriendMessageDelegate final : public QStyledItemDelegate {
public:
    // The list is also the parent and so deletes the delegate, as setItemDelegate() takes no
    // ownership; list_ is valid for as long as the delegate is used.
    explicit FriendMessageDelegate(QListWidget* list) : QStyledItemDelegate(list), list_(list) {}

    // Must use the same width, font and text layout as paint(), or text would be cut off or leave
    // gaps. The 43 is what paint() spends around the text: 7 above the meta line, 5 below it, 20
    // of bubble padding and 11 under the bubble. With a meta line and a text each 16 high, the row
    // is 75 and its bubble spans 28 to 64.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int w = rowWidth();
        QTextLayout layout(bubbleText(index), option.font);
        const QSizeF text = layoutMessageText(layout, friendMessageTextWidth(w));
        const qreal meta = QFontMetricsF(option.font).height();
        return {w, static_cast<int>(std::ceil(meta + text.height() + 43.0))};
    }

    // Lays the text out again on each call, since nothing is cached between sizeHint() and
    // paint(). The meta line comes first, then avatar and bubble start at the same height; for own
    // messages the row is mirrored, with the bubble growing leftwards from the avatar.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QPalette palette = list_->window()->palette();
        const bool own = index.data(FriendMessageOwnRole).toBool();
        const int w = rowWidth();
        QTextLayout layout(bubbleText(index), option.font);
        const QSizeF text = layoutMessageText(layout, friendMessageTextWidth(w));
        const QFontMetricsF metrics(option.font);
        const qreal m = metrics.height();
        const QRectF row(option.rect);
        const qreal top = row.top();

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const qreal avatarY = top + 7 + m + 5;
        // The avatar is 32 wide, so 43 leaves 11 free at the right edge, against 10 on the left
        // side.
        const qreal avatarX = own ? row.right() - 43 : row.left() + 10;
        const QRectF avatar(avatarX, avatarY, 32, 32);
        painter->setPen(Qt::NoPen);
        painter->setBrush(own ? palette.color(QPalette::Highlight) : palette.color(QPalette::AlternateBase));
        painter->drawEllipse(avatar);
        QFont letterFont = option.font;
        letterFont.setPointSize(13);
        painter->setFont(letterFont);
        painter->setPen(own ? QColor(Qt::white) : palette.color(QPalette::Text));
        painter->drawText(avatar, Qt::AlignCenter, index.data(FriendMessageLetterRole).toString());

        QColor metaColour = palette.color(QPalette::Text);
        metaColour.setAlpha(160);
        // Back from the larger avatar letter to the row font, which `metrics` measures; otherwise
        // the elided meta text would not match its drawn width.
        painter->setFont(option.font);
        painter->setPen(metaColour);
        // The 104 is 52 on both sides, the avatar's 32 with 10 before and after it. At the
        // smallest row width of 100 the difference is -4, so the elide width is held at 1 or more.
        const qreal metaWidth = std::max<qreal>(1.0, w - 104);
        const QRectF metaRect(row.left() + 52, top + 7, w - 104, m);
        const Qt::Alignment alignment = (own ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
        painter->drawText(metaRect, static_cast<int>(alignment.toInt()),
                          metrics.elidedText(index.data(FriendMessageMetaRole).toString(), Qt::ElideRight, metaWidth));

        // The 28 is 14 of padding on both sides of the text, the same 28 that
        // friendMessageTextWidth() takes off beforehand, so the padded bubble stays within its
        // limit.
        const qreal bubbleWidth = text.width() + 28;
        const QRectF bubble(own ? avatarX - 10 - bubbleWidth : avatarX + 32 + 10, avatarY, bubbleWidth,
                            text.height() + 20);
        painter->setPen(Qt::NoPen);
        QColor bubbleColour = palette.color(QPalette::AlternateBase);
        // A muted red sets apart what the service has not confirmed.
        if (own)
            bubbleColour = index.data(FriendMessageUnconfirmedRole).toBool() ? QColor(0x7a, 0x46, 0x3c)
                                                                            : palette.color(QPalette::Highlight).darker(165);
        painter->setBrush(bubbleColour);
        painter->drawRoundedRect(bubble, 9, 9);
        painter->setPen(own ? QColor(Qt::white) : palette.color(QPalette::Text));
        // The layout's lines start at its own origin, so the padding is added as an offset; the
        // text takes the pen colour set just before.
        layout.draw(painter, bubble.topLeft() + QPointF(14, 10));
        painter->restore();
    }

private:
    // The floor of 100 equals the one in friendMessageTextWidth(), so row and text agree on the
    // width even while the viewport is still tiny.
    int rowWidth() const { return std::max(list_->viewport()->width(), 100); }

    QListWidget* list_;
};

} // namespace

// The bubble takes the smallest of three limits: the row without both avatar columns, 76% of the
// row, and 480. A viewport of 600 offers 496, 456 and 480, so the bubble may be 456 wide and its
// text 428. At 100 the first limit is -4, the floor of 48 applies and 20 remains for the text.
qreal friendMessageTextWidth(int viewportWidth)
{
    const qreal w = std::max(viewportWidth, 100);
    return std::max(std::min({w - 104, 0.76 * w, qreal(480)}), qreal(48)) - 28;
}

QSizeF layoutMessageText(QTextLayout& layout, qreal width)
{
    // Starts from the layout's present option so that its other settings survive; the wrap mode
    // has to be set before the lines are made.
    QTextOption option = layout.textOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal y = 0;
    qreal widest = 0;
    layout.beginLayout();
    // Each line needs its width before its height and natural width can be read. The widest
    // natural width is returned rather than `width`, so a short message gets a narrow bubble.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {std::max(widest, qreal(20)), std::max(y, QFontMetricsF(layout.font()).height())};
}

CloudFriendChatDialog::CloudFriendChatDialog(ContactsController* controller, QWidget* parent)
    : QDialog(parent), controller_(controller)
{
    setObjectName(QStringLiteral("FriendChatDialog"));
    setWindowTitle(tr8("好友消息"));
    setModal(false);
    resize(600, 600);
    // Has to come before the window() test: a QDialog starts out as a window of its own, and
    // window() would return the page itself. With the flag cleared, a page with a parent finds its
    // host window and watches it for activation through eventFilter(); without a parent, event()
    // alone does that.
    setWindowFlags(Qt::Widget);
    if (window() != this)
        window()->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    headerLabel_ = new QLabel(this);
    headerLabel_->setObjectName(QStringLiteral("FriendChatHeader"));
    // The header contains the friend's name, so markup in it is to be shown as typed and not
    // interpreted.
    headerLabel_->setTextFormat(Qt::PlainText);
    headerLabel_->setWordWrap(true);
    header->addWidget(headerLabel_, 1);
    // Builds one header button and appends it to the header row. Without a drawable icon the
    // button keeps its default style and shows its caption alone.
    auto headerButton = [this, header](const char* objectName, const char* caption, const char* icon) {
        auto* button = new QToolButton(this);
        button->setObjectName(QLatin1String(objectName));
        button->setText(tr8(caption));
        button->setToolTip(plainToolTip(tr8(caption)));
        button->setAccessibleName(tr8(caption));
        const QIcon drawn = socialIcon(QLatin1String(icon), QColor(QStringLiteral("#aab4c0")));
        if (!drawn.isNull()) {
            button->setIcon(drawn);
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        }
        header->addWidget(button);
        return button;
    };
    QToolButton* profileButton = headerButton("FriendChatProfile", "资料", "contacts");
    connectButton_ = headerButton("FriendChatConnect", "连接", "devices");
    shareButton_ = headerButton("FriendChatShare", "分享", "shared");
    connectButton_->setEnabled(false);
    shareButton_->setEnabled(false);
    layout->addLayout(header);

    auto* pagingRow = new QHBoxLayout;
    olderButton_ = new QPushButton(tr8("查看较早消息"), this);
    olderButton_->setObjectName(QStringLiteral("FriendChatOlder"));
    auto* refreshButton = new QPushButton(tr8("刷新"), this);
    pagingRow->addWidget(olderButton_);
    pagingRow->addStretch(1);
    pagingRow->addWidget(refreshButton);
    layout->addLayout(pagingRow);

    history_ = new QListWidget(this);
    history_->setObjectName(QStringLiteral("FriendChatHistory"));
    history_->setWordWrap(true);
    history_->setSelectionMode(QAbstractItemView::NoSelection);
    history_->setItemDelegate(new FriendMessageDelegate(history_));
    // Row heights depend on the viewport width through the text wrapping, so the rows have to be
    // laid out again whenever the list is resized.
    history_->setResizeMode(QListView::Adjust);
    // The scroll bar then counts pixels, which kFollowSlack relies on; scrolling per item would
    // turn its 4 into four rows.
    history_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    history_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    history_->setStyleSheet(QStringLiteral("QListWidget { border:0; background:transparent; outline:0; } "
                                           "QListWidget::item { padding:0; border:0; }"));
    layout->addWidget(history_, 1);
    // Rows get their final height only once laid out at the list's final width (shown, with its
    // scroll bar), after render: a reader at the newest message is kept there.
    QScrollBar* scroll = history_->verticalScrollBar();
    connect(scroll, &QScrollBar::rangeChanged, this, [this, scroll](int, int maximum) {
        if (followNewest_)
            scroll->setValue(maximum);
    });
    // Notes whether the reader left or came back to the newest message: with a maximum of 1000, a
    // value of 996 still follows and 995 does not. Moves during render() are ignored, because
    // clearing and refilling the list shifts the bar without the reader's doing.
    connect(scroll, &QScrollBar::valueChanged, this, [this, scroll](int value) {
        if (!rendering_)
            followNewest_ = value >= scroll->maximum() - kFollowSlack;
    });

    composer_ = new QPlainTextEdit(this);
    composer_->setObjectName(QStringLiteral("FriendChatComposer"));
    composer_->setPlaceholderText(tr8("输入消息，对方离线也可以发送"));
    composer_->setMaximumHeight(115);
    layout->addWidget(composer_);

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName(QStringLiteral("FriendChatStatus"));
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setWordWrap(true);
    layout->addWidget(statusLabel_);

    auto* sendRow = new QHBoxLayout;
    auto* hint = new QLabel(QStringLiteral("Ctrl + Enter"), this);
    hint->setObjectName(QStringLiteral("CloudMuted"));
    sendRow->addWidget(hint);
    sendRow->addStretch(1);
    retryButton_ = new QPushButton(tr8("重新发送"), this);
    retryButton_->setObjectName(QStringLiteral("FriendChatRetry"));
    retryButton_->hide();
    sendRow->addWidget(retryButton_);
    sendButton_ = new QPushButton(tr8("发送"), this);
    sendButton_->setObjectName(QStringLiteral("FriendChatSend"));
    sendButton_->setProperty("primary", true);
    sendRow->addWidget(sendButton_);
    layout->addLayout(sendRow);

    // The main Return key and the keypad's Enter are different keys to Qt, so both get a shortcut.
    // The context limits them to times when the focus is inside this page, not elsewhere in the
    // host window.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // A disabled button ignores the click.
        connect(shortcut, &QShortcut::activated, sendButton_, &QPushButton::click);
    }

    connect(profileButton, &QToolButton::clicked, this, &CloudFriendChatDialog::profileRequested);
    connect(connectButton_, &QToolButton::clicked, this, &CloudFriendChatDialog::connectRequested);
    connect(shareButton_, &QToolButton::clicked, this, &CloudFriendChatDialog::shareRequested);
    connect(olderButton_, &QPushButton::clicked, this, [this] { controller_->refreshFriendConversation(true); });
    connect(refreshButton, &QPushButton::clicked, this, [this] {
        controller_->refreshFriendConversation(false);
        controller_->refresh();
    });
    // A message that goes leaves the composer at once: the chat shows it from then on, sent or
    // not (then with the resend button), and the next one is written afresh. Text the controller
    // refuses stays to be mended.
    connect(sendButton_, &QPushButton::clicked, this, [this] {
        // Clearing also fires textChanged, which overwrites this friend's stored draft with the
        // empty text, so a sent message does not come back as a draft.
        if (controller_->sendFriendMessage(composer_->toPlainText()))
            composer_->clear();
    });
    // The oldest first, so that a friend reads them in the order they were written.
    connect(retryButton_, &QPushButton::clicked, this, [this] {
        // Read afresh at the click, as the list may have changed since the button was shown. One
        // message goes per click; updateSendEnabled() keeps the button disabled while a send is
        // running.
        const QList<PendingFriendMessage> unconfirmed = controller_->unconfirmedMessages();
        if (!unconfirmed.isEmpty())
            controller_->sendFriendMessage(unconfirmed.first().text);
    });
    // Stores the draft on each edit under the current friend. With no friend set nothing is
    // stored, which clearView() uses to empty the composer without touching a draft.
    connect(composer_, &QPlainTextEdit::textChanged, this, [this] {
        if (peerUserId_ > 0)
            drafts_.insert(peerUserId_, composer_->toPlainText());
        updateSendEnabled();
    });
    connect(controller_, &ContactsController::conversationChanged, this, &CloudFriendChatDialog::render);
    connect(controller_, &ContactsController::changed, this, &CloudFriendChatDialog::render);
    connect(controller_, &ContactsController::conversationStatusChanged, this,
            [this](const QString& text) { statusLabel_->setText(translateCloudText(text)); });
    // Comes last, since render() works on the widgets created above.
    render();
}

CloudFriendChatDialog::~CloudFriendChatDialog() = default;

void CloudFriendChatDialog::saveDraft()
{
    if (peerUserId_ > 0)
        drafts_.insert(peerUserId_, composer_->toPlainText());
}

// Switches the page to another friend in a fixed order: save the old draft, detach from the old
// peer, let the controller open the conversation, then adopt its peer and fill the page.
void CloudFriendChatDialog::openFriend(qint64 userId)
{
    saveDraft();
    // While this is 0, a render() started by the controller's signals during the switch draws no
    // rows and does not take the old conversation's end as a reason to drop its draft.
    peerUserId_ = 0;
    if (controller_->isLoaded() && userId > 0 && !controller_->friendRecord(userId).isEmpty())
        controller_->openFriendConversation(userId);
    else
        Q_EMIT controller_->conversationStatusChanged(QStringLiteral("请先添加对方为好友。"));
    // The controller's answer counts, not `userId`: later checks compare the two peers, and 0
    // means no conversation is open, so there is nothing to show.
    peerUserId_ = controller_->conversationPeerId();
    if (peerUserId_ == 0)
        return;
    // A newly opened chat starts at its newest message, wherever the reader had scrolled in the
    // previous one.
    followNewest_ = true;
    // Must follow the new peerUserId_, because setting the text fires textChanged, which stores it
    // under the current friend. A friend without a draft gets an empty composer.
    composer_->setPlainText(drafts_.value(peerUserId_));
    statusLabel_->clear();
    render();
    show();
}

// Empties and hides the page. The peer is reset first so that clearing the composer does not save
// an empty draft over the friend's text; whether a draft is to be dropped is left to render().
void CloudFriendChatDialog::clearView()
{
    peerUserId_ = 0;
    composer_->clear();
    history_->clear();
    headerLabel_->clear();
    close();
}

void CloudFriendChatDialog::setServiceReachable(bool reachable)
{
    if (reachable == serviceReachable_)
        return;
    serviceReachable_ = reachable;
    render();
}

// Brings the page in line with the controller. Without a loaded account the page and all drafts
// go; if the controller has closed the conversation, the page and that friend's draft go; with
// matching peers, header and rows are rebuilt. If the controller holds a different conversation,
// the rows stay as they are. A call that arrives during a render is dropped, not queued.
void CloudFriendChatDialog::render()
{
    if (rendering_)
        return;
    rendering_ = true;
    if (controller_->accountId() > 0 && controller_->isLoaded()) {
        if (peerUserId_ > 0 && controller_->conversationPeerId() == 0) {
            // Before clearView(), which sets peerUserId_ to 0 and with it loses the key of the
            // draft to remove.
            drafts_.remove(peerUserId_);
            clearView();
        }
    } else {
        drafts_.clear();
        clearView();
    }

    if (peerUserId_ > 0 && peerUserId_ == controller_->conversationPeerId()) {
        // The friend's entry in the contact snapshot takes precedence; the conversation's own
        // record serves when the snapshot has no entry with this id.
        QJsonObject person = controller_->conversationFriend();
        for (const QJsonValue& value : controller_->snapshot().value(QLatin1String("friends")).toArray()) {
            if (value.toObject().value(QLatin1String("id")).toInteger() == peerUserId_)
                person = value.toObject();
        }
        const QString name = contactDisplayName(person);
        headerLabel_->setText(isolatedText(name) + QStringLiteral(" · ") + person.value(QLatin1String("member_id")).toString()
                              + QStringLiteral(" · ") + headerPresenceText(person, serviceReachable_));

        QScrollBar* scroll = history_->verticalScrollBar();
        // Read before clear(), which empties the list and sends the scroll bar back to 0.
        const int position = scroll->value();
        history_->clear();
        // Adds one row. The delegate draws from the roles, while the item's display text carries
        // the same meta line and message. An empty sender name gives an empty avatar letter, as
        // at(0) needs at least one character.
        const auto addBubble = [this](const QString& sender, const QString& meta, const QString& text, bool own) {
            auto* item = new QListWidgetItem(meta + QLatin1Char('\n') + text);
            item->setData(FriendMessageTextRole, text);
            item->setData(FriendMessageMetaRole, meta);
            item->setData(FriendMessageOwnRole, own);
            item->setData(FriendMessageLetterRole, sender.isEmpty() ? QString() : QString(sender.at(0)));
            history_->addItem(item);
            return item;
        };
        const qint64 self = controller_->accountId();
        for (const QJsonValue& value : controller_->conversationMessages()) {
            const QJsonObject message = value.toObject();
            const bool own = message.value(QLatin1String("sender_id")).toInteger() == self;
            const QString sender = own ? tr8("我") : name;
            QString meta = sender + QStringLiteral(" · ")
                + messageTime(message.value(QLatin1String("created_at")).toString());
            if (own) {
                meta += QStringLiteral(" · ")
                    + (message.value(QLatin1String("read")).toBool() ? tr8("对方已读") : tr8("已发送"));
            }
            QListWidgetItem* item = addBubble(sender, meta, message.value(QLatin1String("text")).toString(), own);
            // Set on confirmed messages alone; the unconfirmed rows added below carry no id.
            item->setData(FriendMessageIdRole, message.value(QLatin1String("id")).toVariant());
        }
        // Not confirmed yet: last, with where they stand and why one did not go out.
        for (const PendingFriendMessage& message : controller_->unconfirmedMessages()) {
            // The message whose client id the controller is sending now counts as on its way. Any
            // other unconfirmed one is unsent, with the reason appended if there is one, as in "我
            // · 未发送 · " followed by the reason.
            QString state = tr8("发送中");
            if (message.clientMessageId != controller_->sendingMessageId()) {
                state = tr8("未发送");
                if (!message.failure.isEmpty())
                    state += QStringLiteral(" · ") + shortReason(message.failure);
            }
            addBubble(tr8("我"), tr8("我") + QStringLiteral(" · ") + state, message.text, true)
                ->setData(FriendMessageUnconfirmedRole, true);
        }
        // The list view would otherwise put off its layout, and the scroll bar's range would not
        // yet cover the new rows when the position is set below.
        history_->doItemsLayout();
        // A reader at the newest message follows new ones; one reading older ones keeps the place.
        scroll->setValue(followNewest_ ? scroll->maximum() : position);
    }

    olderButton_->setEnabled(controller_->conversationReady() && controller_->hasOlderMessages()
                             && !controller_->conversationLoading());
    updateSendEnabled();
    rendering_ = false;
    scheduleMarkRead();
}

// Sets the send and resend buttons from the composer text and the controller's state; runs after
// each edit and each render.
void CloudFriendChatDialog::updateSendEnabled()
{
    const QString text = composer_->toPlainText();
    const bool sending = controller_->isSending();
    // Text of blanks alone cannot be sent. The length limit applies to the untrimmed text and
    // counts code points, so an emoji beyond U+FFFF counts as one, although QString::size() would
    // give two.
    sendButton_->setEnabled(controller_->conversationReady() && !sending && peerUserId_ > 0
                            && peerUserId_ == controller_->conversationPeerId() && !text.trimmed().isEmpty()
                            && text.toUcs4().size() <= ContactsController::kMaxMessageCodePoints);
    sendButton_->setText(sending ? tr8("发送中") : tr8("发送"));
    // Treated as empty unless the controller's conversation is the one shown, so that no resend is
    // offered here for another friend's messages.
    const QList<PendingFriendMessage> unconfirmed =
        peerUserId_ > 0 && peerUserId_ == controller_->conversationPeerId() ? controller_->unconfirmedMessages()
                                                                            : QList<PendingFriendMessage>();
    const bool unsent = std::any_of(unconfirmed.begin(), unconfirmed.end(), [this](const PendingFriendMessage& message) {
        return message.clientMessageId != controller_->sendingMessageId();
    });
    // Shown as soon as one message is unsent, but usable only between sends: with one message on
    // its way and another unsent, the button is visible and disabled.
    retryButton_->setVisible(unsent);
    retryButton_->setEnabled(unsent && !sending && controller_->conversationReady());
}

// Runs the check from the event loop, after the current render() or event has finished. A signal
// the controller emits while marking therefore does not land inside a running render(), where it
// would be dropped. With the page as the timer's context, a pending check lapses if the page is
// destroyed.
void CloudFriendChatDialog::scheduleMarkRead()
{
    QTimer::singleShot(0, this, &CloudFriendChatDialog::markReadIfShown);
}

// Messages count as read only when the page is visible in the active window. One that arrives
// while the user is in another window stays unread until activation schedules this check again.
// The conditions are tested here, not when scheduling, as the page may have been hidden or
// switched in between.
void CloudFriendChatDialog::markReadIfShown()
{
    if (isVisible() && isActiveWindow() && peerUserId_ > 0 && peerUserId_ == controller_->conversationPeerId())
        controller_->markFriendConversationRead();
}

// Showing the page or activating its window may reveal messages that were rendered unseen, so both
// schedule the read check. The event still goes on to QDialog.
bool CloudFriendChatDialog::event(QEvent* event)
{
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate)
        scheduleMarkRead();
    return QDialog::event(event);
}

// Catches activation of the host window that the constructor put the filter on. It merely
// observes: the base class decides the result, so the window still gets its event.
bool CloudFriendChatDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window() && event->type() == QEvent::WindowActivate)
        scheduleMarkRead();
    return QDialog::eventFilter(watched, event);
}

} // namespace orvane
