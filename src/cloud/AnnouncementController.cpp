/*
 * Polls the cloud service for announcements, keeps the acceptable ones, and shows them in a ticker
 * (unread only) and in a dialog with a list and a status line. A timer, the dialog and its refresh
 * button all end in refresh, which first lets setAccount load the read marks of the current
 * account and service, then starts one request whose reply comes to fetchFinished. Whatever
 * changes the list, the marks, the error or the language then goes through updateViews, which
 * redraws from the stored state. Closing a detail dialog leads to markRead, which saves the mark
 * in QSettings.
 */
#include "cloud/AnnouncementController.h"

#include "cloud/AnnouncementWidgets.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudTask.h"
#include "cloud/social/CloudCommunityWidget.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSet>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace orvane {

namespace {

// The status text in updateViews tells the user "every 60 seconds", so the two have to change
// together.
constexpr int kPollIntervalMs = 60'000;
// The poll timer first fires after a full interval; this shorter delay brings the first list soon
// after construction.
constexpr int kFirstFetchDelayMs = 1'500;
constexpr int kFetchTimeoutMs = 10'000;
constexpr int kRevisionLimit = 128;
constexpr int kTitleLimit = 500;
constexpr int kBodyLimit = 65'536;

// An https address without user information, in Qt's default form; else empty.
QString acceptedAnnouncementUrl(const QJsonValue& value)
{
    // A value that is no string gives an empty address, which is not valid and so is refused like
    // a malformed one.
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty())
        return {};
    return url.toString();
}

// A slot body whose exception would otherwise reach the event loop.
template <typename Step>
void guarded(Step step)
{
    try {
        step();
    } catch (const std::exception& error) {
        qWarning("Announcements: %s", error.what());
    }
}

} // namespace

QJsonArray parseAnnouncements(const QJsonArray& results)
{
    QJsonArray kept;
    QSet<QString> ids;
    // The limit counts kept records, not the ones looked at: of 12 elements whose first 3 are
    // refused, the other 9 are all kept.
    for (const QJsonValue& element : results) {
        if (kept.size() >= kAnnouncementLimit)
            break;
        // An element that is no object turns into an empty one, and its empty revision is enough
        // to refuse it.
        const QJsonObject object = element.toObject();
        const QString id = object.value(QLatin1String("id")).toString();
        const QString revision = object.value(QLatin1String("revision")).toString();
        const QString title = object.value(QLatin1String("title")).toString().trimmed();
        const QString body = object.value(QLatin1String("body")).toString();
        // A record over a limit is dropped whole, never cut short. The title is measured after
        // trimming, so one of blanks only counts as empty.
        if (!isCloudUuid(id) || ids.contains(id) || revision.isEmpty() || revision.size() > kRevisionLimit
            || title.isEmpty() || title.size() > kTitleLimit || body.size() > kBodyLimit)
            continue;
        // Only accepted records claim their id, so a malformed record does not shut out a good one
        // with the same id later in the reply.
        ids.insert(id);
        // A refused address does not cost the record: it stays with an empty "url", and showDetail
        // then leaves out the button that opens the page.
        kept.append(QJsonObject{{QStringLiteral("id"), id},
                                {QStringLiteral("revision"), revision},
                                {QStringLiteral("title"), title},
                                {QStringLiteral("body"), body},
                                {QStringLiteral("url"), acceptedAnnouncementUrl(object.value(QLatin1String("url")))}});
    }
    return kept;
}

AnnouncementController::AnnouncementController(std::shared_ptr<CloudClient> client, QWidget* parent)
    : QObject(parent), client_(std::move(client)), parentWidget_(parent)
{
    setObjectName(QStringLiteral("AnnouncementController"));
    // The account starts at -1, so even 0, used when there is no client, counts as a change and
    // loads the stored marks. No view exists yet, and updateViews skips the missing ones.
    setAccount(client_ ? client_->accountId() : 0);
    pollTimer_ = new QTimer(this);
    pollTimer_->setObjectName(QStringLiteral("AnnouncementPollTimer"));
    pollTimer_->setInterval(kPollIntervalMs);
    // A coarse timer may be off by 5 percent, which is 3 s in 60.
    pollTimer_->setTimerType(Qt::PreciseTimer);
    connect(pollTimer_, &QTimer::timeout, this, [this] { guarded([this] { refresh(); }); });
    pollTimer_->start();
    QTimer::singleShot(kFirstFetchDelayMs, this, [this] { guarded([this] { refresh(); }); });
}

QString AnnouncementController::pick(const char* english, const char* chinese) const
{
    return QString::fromUtf8(english_ ? english : chinese);
}

QString AnnouncementController::readMarksKey() const
{
    // Percent-encoding turns the slashes of the address into %2F; left as they are, QSettings
    // would take each for a group separator.
    return QStringLiteral("Announcements/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(scope_))
        + QLatin1Char('/') + QString::number(readAccount_) + QStringLiteral("/read");
}

AnnouncementTicker* AnnouncementController::createTicker(QWidget* parent)
{
    auto* ticker = new AnnouncementTicker(parent);
    ticker_ = ticker;
    ticker->clickedHandler = [this](const QJsonObject& record) { guarded([&] { showDetail(record); }); };
    // Fills the new ticker from the records already held, without waiting for the next fetch.
    updateViews();
    return ticker;
}

void AnnouncementController::setAccount(qint64 account)
{
    // Read marks belong to one service too: the address can change while signed out.
    const QString scope = client_ ? client_->baseUrl().toString() : QString();
    // Each refresh comes through here, so an unchanged account and service must leave the list and
    // the marks alone.
    if (account == readAccount_ && scope == scope_)
        return;
    // Both have to be set before readMarksKey is called below, as the key is built from them;
    // otherwise the former account's marks would be loaded.
    readAccount_ = account;
    scope_ = scope;
    items_ = QJsonArray();
    refreshError_.clear();
    if (community_)
        community_->reset();
    // A missing or unreadable entry gives an empty object, and every announcement then counts as
    // unread.
    const QJsonDocument stored = QJsonDocument::fromJson(QSettings().value(readMarksKey()).toByteArray());
    readMarks_ = stored.isObject() ? stored.object() : QJsonObject();
    updateViews();
}

void AnnouncementController::refresh()
{
    if (!client_)
        return;
    // Done before the check for a running fetch, so a change of account clears the old list at
    // once even while a reply is still awaited.
    setAccount(client_->accountId());
    // One request at a time. The flag is cleared at the top of fetchFinished, whatever the
    // outcome, so the next poll can start again.
    if (refreshing_)
        return;
    refreshing_ = true;
    if (statusLabel_)
        statusLabel_->setText(pick("Loading announcements…", "正在读取公告…"));
    const qint64 accountAtStart = client_->accountId();
    const QString scopeAtStart = scope_;
    // The request holds its own share of the client and nothing of the controller; the account and
    // service it began with travel to the reply for comparison.
    runCloudTask(
        this,
        [client = client_] {
            return client->sessionBoundRequest("GET", QStringLiteral("/api/v1/announcements/"), QJsonObject{}, 0, 0,
                                               kFetchTimeoutMs, true, false);
        },
        [this, accountAtStart, scopeAtStart](const CloudResponse& response) {
            fetchFinished(response, accountAtStart, scopeAtStart);
        });
}

void AnnouncementController::fetchFinished(const CloudResponse& response, qint64 accountAtStart,
                                           const QString& scopeAtStart)
{
    refreshing_ = false;
    const qint64 now = client_->accountId();
    // Both the client's present state and the controller's own are compared. If the account goes
    // from 7 to 9 and back to 7, and a poll ran meanwhile, the client says 7 again but the loaded
    // marks are those of 9, and only the second comparison notices.
    if (now != accountAtStart || accountAtStart != readAccount_ || client_->baseUrl().toString() != scopeAtStart
        || scopeAtStart != scope_) {
        // Fetched for another account or service: the read state of the new one decides, so fetch again.
        setAccount(now);
        QTimer::singleShot(0, this, [this] { guarded([this] { refresh(); }); });
        return;
    }
    if (response.isSuccess()) {
        const QJsonValue results = response.data.value(QLatin1String("results"));
        if (results.isArray()) {
            items_ = parseAnnouncements(results.toArray());
            refreshError_.clear();
        } else {
            refreshError_ = pick("Invalid announcement data.", "公告数据格式无效。");
        }
    } else {
        // The items stay as they were on either kind of failure, so the last good list remains
        // readable beside the error.
        refreshError_ = response.error;
    }
    updateViews();
}

void AnnouncementController::setEnglish(bool english)
{
    english_ = english;
    updateViews();
}

void AnnouncementController::updateViews()
{
    // Clearing the list deletes its items, so the selected id is read first and the selection is
    // put back on the new item with that id.
    QString currentId;
    if (list_ && list_->currentItem())
        currentId = list_->currentItem()->data(Qt::UserRole).toJsonObject().value(QLatin1String("id")).toString();

    if (list_)
        list_->clear();
    QJsonArray unread;
    for (const QJsonValue& value : std::as_const(items_)) {
        const QJsonObject record = value.toObject();
        const QString id = record.value(QLatin1String("id")).toString();
        const QJsonValue mark = readMarks_.value(id);
        // A mark is the revision that was read: with "3" stored and "4" in the record, the
        // announcement is unread again.
        const bool read = mark.isString() && mark.toString() == record.value(QLatin1String("revision")).toString();
        if (!read)
            unread.append(record);
        // The unread records are collected before this check, because the ticker needs them while
        // the dialog is closed.
        if (!list_)
            continue;
        auto* item = new QListWidgetItem(
            (read ? pick("[Read] ", "[已读] ") : pick("[Unread] ", "[未读] ")) + record.value(QLatin1String("title")).toString(),
            list_);
        // The item carries the whole record, so opening it needs no lookup in items_, which a
        // fetch may have replaced.
        item->setData(Qt::UserRole, record);
        if (!currentId.isEmpty() && id == currentId)
            list_->setCurrentItem(item);
    }

    // A poll that brings nothing new leaves the ticker untouched.
    if (ticker_ && ticker_->items() != unread)
        ticker_->setItems(unread);

    if (statusLabel_) {
        // The error comes first, since after a failed fetch an empty list does not mean that there
        // are no announcements.
        if (!refreshError_.isEmpty())
            statusLabel_->setText(pick("Refresh unavailable: ", "暂时无法刷新：") + refreshError_);
        else if (items_.isEmpty())
            statusLabel_->setText(pick("No announcements. Checks every 60 seconds.", "暂无公告。每60秒自动检查。"));
        else
            statusLabel_->setText(pick("Opening details marks an announcement read. Read announcements remain here.",
                                       "查看详情后标为已读；已读公告仍可在这里查看。"));
    }
}

void AnnouncementController::markRead(const QString& id, const QString& revision, qint64 accountAtOpen)
{
    // The detail may be closed after the account changed; its mark would then be saved under the
    // wrong account, so it is dropped.
    if (!client_ || accountAtOpen != readAccount_ || accountAtOpen != client_->accountId())
        return;
    // Only a new id needs room; a new revision of a known one replaces its mark. QJsonObject keeps
    // its keys sorted, so the mark that goes is the one with the lowest id, whatever its age.
    if (readMarks_.size() >= kAnnouncementReadMarkLimit && !readMarks_.contains(id))
        readMarks_.erase(readMarks_.begin());
    readMarks_.insert(id, revision);
    QSettings().setValue(readMarksKey(), QJsonDocument(readMarks_).toJson(QJsonDocument::Compact));
    updateViews();
}

void AnnouncementController::showDetail(const QJsonObject& record)
{
    const qint64 accountAtOpen = readAccount_;
    // Over an open information dialog the detail belongs to that dialog, otherwise to the
    // controller's parent widget.
    QWidget* parent = centre_ ? static_cast<QWidget*>(centre_.data()) : parentWidget_.data();
    const QString title = record.value(QLatin1String("title")).toString();

    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("AnnouncementDetail"));
    dialog->setWindowTitle(title);
    dialog->resize(620, 430);
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = new QLabel(title, dialog);
    // The title and the body come from the service, so both are shown as plain text and markup in
    // them is not interpreted.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* body = new QTextEdit(dialog);
    body->setObjectName(QStringLiteral("AnnouncementBody"));
    body->setReadOnly(true);
    body->setPlainText(record.value(QLatin1String("body")).toString());
    layout->addWidget(body, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    buttons->button(QDialogButtonBox::Close)->setText(pick("Close", "关闭"));
    const QUrl url(record.value(QLatin1String("url")).toString(), QUrl::TolerantMode);
    if (!url.isEmpty()) {
        QPushButton* open = buttons->addButton(pick("Open related page ↗", "打开相关页面 ↗"), QDialogButtonBox::ActionRole);
        open->setObjectName(QStringLiteral("AnnouncementOpenPage"));
        connect(open, &QPushButton::clicked, dialog, [url] { QDesktopServices::openUrl(url); });
    }
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    // QDialog emits finished for the Close button, Escape and the window's own close alike. The id
    // and revision are copied because the record is a reference that need not last until then.
    connect(dialog, &QDialog::finished, this,
            [this, id = record.value(QLatin1String("id")).toString(),
             revision = record.value(QLatin1String("revision")).toString(), accountAtOpen] {
                guarded([&] { markRead(id, revision, accountAtOpen); });
            });
    // Returns at once instead of waiting for the dialog, which is why the account is remembered
    // above.
    dialog->open();
}

void AnnouncementController::showCenter()
{
    // The dialog deletes itself on closing, which empties this pointer and those to its list,
    // status line and notifications page; the next call builds them anew.
    if (centre_) {
        centre_->raise();
        centre_->activateWindow();
    } else {
        auto* centre = new InformationDialog(parentWidget_);
        centre->setAttribute(Qt::WA_DeleteOnClose);
        centre->setObjectName(QStringLiteral("InformationAnnouncements"));
        centre->setWindowTitle(pick("Information & announcements", "信息公告"));
        centre->resize(760, 520);
        auto* layout = new QVBoxLayout(centre);
        auto* tabs = new QTabWidget(centre);

        auto* announcements = new QWidget(tabs);
        auto* page = new QVBoxLayout(announcements);
        auto* list = new QListWidget(announcements);
        list->setObjectName(QStringLiteral("AnnouncementList"));
        page->addWidget(list, 1);
        auto* status = new QLabel(announcements);
        status->setObjectName(QStringLiteral("AnnouncementStatus"));
        status->setWordWrap(true);
        status->setTextFormat(Qt::PlainText);
        page->addWidget(status);
        auto* actions = new QDialogButtonBox(announcements);
        QPushButton* view = actions->addButton(pick("View details", "查看详情"), QDialogButtonBox::ActionRole);
        view->setObjectName(QStringLiteral("AnnouncementViewDetail"));
        QPushButton* reload = actions->addButton(pick("Refresh announcements", "刷新公告"), QDialogButtonBox::ActionRole);
        reload->setObjectName(QStringLiteral("AnnouncementRefresh"));
        page->addWidget(actions);
        tabs->addTab(announcements, pick("Announcements", "公告"));

        auto* community = new CloudCommunityWidget(client_, tabs);
        // The callback may come when the dialog is already gone, so it checks a guarded pointer.
        QPointer<InformationDialog> guardedCentre(centre);
        community->busyChanged = [guardedCentre](bool busy) {
            if (guardedCentre)
                guardedCentre->setBusy(busy);
        };
        // Handed over only here, so it has to be set before the dialog is opened.
        community->prompter = prompter;
        tabs->addTab(community, pick("Notifications", "消息通知"));
        layout->addWidget(tabs);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, centre);
        buttons->button(QDialogButtonBox::Close)->setText(pick("Close", "关闭"));
        layout->addWidget(buttons);

        // Shared by the button and the double click; without a current item it does nothing.
        const auto openCurrent = [this, list] {
            guarded([&] {
                if (QListWidgetItem* item = list->currentItem())
                    showDetail(item->data(Qt::UserRole).toJsonObject());
            });
        };
        connect(view, &QPushButton::clicked, this, openCurrent);
        connect(list, &QListWidget::itemDoubleClicked, this, openCurrent);
        connect(reload, &QPushButton::clicked, this, [this] { guarded([this] { refresh(); }); });
        // Index 1 is the notifications page because it is added second; reordering the tabs means
        // changing the number.
        connect(tabs, &QTabWidget::currentChanged, community, [community](int index) {
            if (index == 1)
                community->showSection(QStringLiteral("notifications"));
        });
        connect(buttons, &QDialogButtonBox::rejected, centre, &QDialog::reject);

        // Set before updateViews, which fills only the views these pointers name; the dialog thus
        // opens with the records already held.
        centre_ = centre;
        list_ = list;
        statusLabel_ = status;
        community_ = community;
        updateViews();
        centre->show();
    }
    // Runs for a new and for a raised dialog alike; if a fetch is already under way, its reply
    // serves both.
    refresh();
}

} // namespace orvane
