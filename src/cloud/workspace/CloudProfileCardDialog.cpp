/*
 * Builds the profile card of the signed-in account and keeps it current. The constructor fills the
 * name, the avatar letter and the role from the account the client already holds, then a
 * zero-delay timer and a repeating one call refresh(). refresh() runs the card request and the
 * avatar download as a cloud task, and finishRefresh() writes the reply into the labels if the
 * account and session are still those it started with. refreshRunning_ ties these steps together:
 * it admits one refresh at a time and holds back closing and the edit button until finishRefresh()
 * clears it.
 */
#include "cloud/workspace/CloudProfileCardDialog.h"

#include "cloud/CloudAccount.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/CloudTransfer.h"
#include "cloud/workspace/CloudPresenceView.h"
#include "cloud/workspace/WorkspacePresence.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace orvane {

namespace {

// The avatar's style sheet has a 32 px corner radius, half of this, which makes the background a
// circle; change both together.
constexpr int kAvatarSize = 64;
// The dialog cannot be closed while a refresh runs, so a longer deadline can also hold it open
// longer.
constexpr int kAvatarDeadlineMs = 2500;
constexpr int kRefreshIntervalMs = 30'000;
constexpr const char* kCardPath = "/api/v1/auth/profile-card/";

// This text and kCloseStyle are read through QString::fromLatin1, so they must stay within
// Latin-1.
constexpr const char* kEditStyle = R"(
        QPushButton {background:#3a414d;color:#e2e7ee;border:1px solid #626f81;
            border-radius:6px;padding:7px 18px;font-size:14px;font-weight:600;}
        QPushButton:hover {background:#474f5e;border-color:#8190a2;}
        QPushButton:pressed {background:#323a45;}
        QPushButton:focus {border:2px solid #93a6b5;}
    )";
constexpr const char* kCloseStyle = R"(
        QPushButton {background:transparent;color:#c5ceda;border:1px solid #687080;
            border-radius:6px;padding:7px 16px;}
        QPushButton:hover {background:#424a57;color:#eef3f7;}
        QPushButton:focus {border:2px solid #93a6b5;}
    )";

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// Plain text keeps a name such as "<b>x</b>" literal; a QLabel would otherwise detect and render
// it as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A whole number of at least 0 in decimal; "—" for anything else.
QString countText(const QJsonValue& value)
{
    // Missing fields, null and numbers sent as strings, such as "5", end here.
    if (!value.isDouble())
        return QStringLiteral("—");
    const double number = value.toDouble();
    // 12 passes; -1 and 2.5 give the dash.
    if (!std::isfinite(number) || number < 0 || std::floor(number) != number)
        return QStringLiteral("—");
    // Format 'f' with no decimals keeps large counts out of exponent notation: 1200000 stays
    // "1200000".
    return QString::number(number, 'f', 0);
}

// The name shown: the display name, else the user name (also when the display name is empty).
QString shownName(const QJsonValue& displayName, const QString& username)
{
    // toString() yields an empty string for a missing, null or non-string value, so those fall
    // back to the user name too.
    const QString name = displayName.toString();
    return name.isEmpty() ? username : name;
}

} // namespace

CloudProfileCardDialog::CloudProfileCardDialog(std::shared_ptr<CloudClient> client, QWidget* parent)
    : QDialog(parent), client_(std::move(client))
{
    setObjectName(QStringLiteral("CloudProfileCardDialog"));
    setWindowTitle(tr8("个人资料卡"));
    resize(540, 450);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    avatarLabel_ = plainLabel(QStringLiteral("●"), this, "ProfileCardAvatar");
    avatarLabel_->setAlignment(Qt::AlignCenter);
    avatarLabel_->setFixedSize(kAvatarSize, kAvatarSize);
    header->addWidget(avatarLabel_);
    auto* names = new QVBoxLayout;
    nameLabel_ = plainLabel(QString(), this, "ProfileCardName");
    nameLabel_->setStyleSheet(QStringLiteral("font-size:20px;font-weight:600;"));
    roleLabel_ = plainLabel(QString(), this, "ProfileCardRole");
    names->addWidget(nameLabel_);
    names->addWidget(roleLabel_);
    header->addLayout(names, 1);
    layout->addLayout(header);

    auto* form = new QFormLayout;
    levelLabel_ = plainLabel(QStringLiteral("—"), this, "ProfileCardLevel");
    publishedLabel_ = plainLabel(QStringLiteral("—"), this, "ProfileCardPublished");
    subordinatesLabel_ = plainLabel(QStringLiteral("—"), this, "ProfileCardSubordinates");
    form->addRow(tr8("等级"), levelLabel_);
    form->addRow(tr8("发表数量"), publishedLabel_);
    form->addRow(tr8("直属下属"), subordinatesLabel_);
    layout->addLayout(form);

    presenceView_ = new CloudPresenceView(this);
    layout->addWidget(presenceView_);
    layout->addStretch(1);

    statusLabel_ = plainLabel(tr8("正在读取资料…"), this, "ProfileCardStatus");
    statusLabel_->setWordWrap(true);
    layout->addWidget(statusLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* edit = new QPushButton(tr8("修改资料"), this);
    edit->setObjectName(QStringLiteral("ProfileCardEdit"));
    edit->setMinimumSize(132, 38);
    // Without this a QDialog makes its buttons auto-default, and Enter could press one of them.
    edit->setAutoDefault(false);
    edit->setCursor(Qt::PointingHandCursor);
    edit->setStyleSheet(QString::fromLatin1(kEditStyle));
    auto* close = new QPushButton(tr8("关闭"), this);
    close->setObjectName(QStringLiteral("ProfileCardClose"));
    close->setMinimumSize(88, 38);
    close->setAutoDefault(false);
    close->setStyleSheet(QString::fromLatin1(kCloseStyle));
    buttons->addWidget(edit);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // done() does not pass through reject(), so the running refresh has to be tested here as well.
    connect(edit, &QPushButton::clicked, this, [this] {
        if (!refreshRunning_)
            done(EditProfile);
    });
    connect(close, &QPushButton::clicked, this, &CloudProfileCardDialog::reject);

    // Local data first: the card has a name and role before the first reply, and keeps them if
    // that request fails.
    const CloudAccount account = client_->account();
    nameLabel_->setText(shownName(account.displayName, account.username));
    avatarLabel_->setText(nameLabel_->text().left(1).toUpper());
    avatarLabel_->setStyleSheet(
        QStringLiteral("background:#426b96;color:white;border-radius:32px;font-size:26px;font-weight:600;"));
    roleLabel_->setText(cloudRoleLabel(account.forumRole, account.roleLabel));

    auto* timer = new QTimer(this);
    timer->setInterval(kRefreshIntervalMs);
    // The timer keeps ticking while the dialog is hidden; such a tick just starts no request.
    connect(timer, &QTimer::timeout, this, [this] {
        if (isVisible())
            refresh();
    });
    timer->start();

    // A worker's request can clear the session: its signals arrive queued.
    for (auto signal : {&CloudClient::onlinePermissionsChanged, &CloudClient::sessionChanged})
        connect(client_.get(), signal, this, [this] { presenceView_->setPresence(QJsonObject()); },
                Qt::QueuedConnection);

    // Deferred to the event loop, so the constructor has returned before the first request starts.
    QTimer::singleShot(0, this, &CloudProfileCardDialog::refresh);
}

CloudProfileCardDialog::~CloudProfileCardDialog() = default;

// Reached from the close button and from Escape.
void CloudProfileCardDialog::reject()
{
    if (refreshRunning_)
        return;
    QDialog::reject();
}

void CloudProfileCardDialog::closeEvent(QCloseEvent* event)
{
    if (refreshRunning_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Starts the task and returns at once; the labels change later, in finishRefresh().
void CloudProfileCardDialog::refresh()
{
    if (refreshRunning_)
        return;
    refreshRunning_ = true;
    // The account and session at the start; finishRefresh() compares them with the current ones to
    // recognise a reply that has outlived its session.
    const qint64 accountId = client_->accountId();
    const quint64 epoch = client_->sessionEpoch();
    runCloudTask(
        this,
        [client = client_, avatarPath = avatarFolder_.filePath(QStringLiteral("avatar.png")),
         loaded = loadedAvatarUrl_] {
            CloudResponse response = client->fetchStatus(QString::fromLatin1(kCardPath));
            const QString url = response.data.value(QLatin1String("avatar_url")).toString();
            // The picture is fetched when its address differs from the one on show, so an
            // unchanged avatar is not downloaded again every 30 seconds. A failed download leaves
            // the card reply successful and merely omits the "avatar_loaded" mark.
            if (response.isSuccess() && !url.isEmpty() && url != loaded
                && client->fetchImage(url, avatarPath, kAvatarDeadlineMs).isSuccess())
                response.data.insert(QStringLiteral("avatar_loaded"), true);
            return response;
        },
        [this, accountId, epoch](const CloudResponse& response) { finishRefresh(response, accountId, epoch); });
}

void CloudProfileCardDialog::finishRefresh(const CloudResponse& response, qint64 accountId, quint64 sessionEpoch)
{
    // Cleared before the checks below, so the early returns also leave the dialog closable.
    refreshRunning_ = false;
    // The same account id with a different epoch is refused too, and the old data is wiped instead
    // of being left under another session.
    if (client_->accountId() != accountId || client_->sessionEpoch() != sessionEpoch) {
        clearCard();
        showStatus(tr8("账号已改变，请重新打开资料卡。"));
        return;
    }
    // Name, level and counts keep their last values after a failed refresh, but the presence is
    // emptied, since it would go stale.
    if (!response.isSuccess()) {
        presenceView_->setPresence(QJsonObject());
        showStatus(tr8("暂时无法刷新：") + translateCloudText(response.error));
        return;
    }
    const QJsonObject& card = response.data;
    nameLabel_->setText(
        shownName(card.value(QLatin1String("display_name")), card.value(QLatin1String("username")).toString()));
    roleLabel_->setText(cloudRoleLabel(card.value(QLatin1String("role")).toString(),
                                       card.value(QLatin1String("role_label")).toString()));
    levelLabel_->setText(QStringLiteral("LV ") + countText(card.value(QLatin1String("level"))));
    publishedLabel_->setText(countText(card.value(QLatin1String("published_count"))));
    subordinatesLabel_->setText(countText(card.value(QLatin1String("subordinate_count"))));
    presenceView_->setPresence(card.value(QLatin1String("presence")).toObject());
    // The mark is set by the task in refresh() when this round wrote a new file; without it the
    // present avatar stays.
    if (card.value(QLatin1String("avatar_loaded")).toBool(false))
        showAvatarFile(card.value(QLatin1String("avatar_url")).toString());
    statusLabel_->clear();
    statusLabel_->hide();
}

// Checks the file size, then the pixel count, and decodes last. A false result leaves the shown
// avatar and loadedAvatarUrl_ as they were, so the next refresh downloads the picture again.
bool CloudProfileCardDialog::showAvatarFile(const QString& url)
{
    const QString path = avatarFolder_.filePath(QStringLiteral("avatar.png"));
    if (QFileInfo(path).size() > kAvatarFileLimit)
        return false;
    QImageReader reader(path);
    // The file is named avatar.png whatever was downloaded, so the format has to come from the
    // content.
    reader.setDecideFormatFromContent(true);
    // Asks for the dimensions without decoding the pixels; an unreadable file, or a format that
    // cannot tell its size, gives an invalid size and is refused.
    const QSize size = reader.size();
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, which overflows a 32-bit int.
    if (!size.isValid() || static_cast<qint64>(size.width()) * size.height() > kAvatarPixelLimit)
        return false;
    // Fits the picture into the square without distortion: 256 x 128 becomes 64 x 32.
    reader.setScaledSize(size.scaled(kAvatarSize, kAvatarSize, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return false;
    avatarLabel_->setPixmap(QPixmap::fromImage(image));
    loadedAvatarUrl_ = url;
    return true;
}

void CloudProfileCardDialog::clearCard()
{
    nameLabel_->clear();
    roleLabel_->clear();
    for (QLabel* label : {levelLabel_, publishedLabel_, subordinatesLabel_})
        label->setText(QStringLiteral("—"));
    presenceView_->setPresence(QJsonObject());
    avatarLabel_->clear();
}

// Shows the label explicitly because a successful refresh hides it.
void CloudProfileCardDialog::showStatus(const QString& text)
{
    statusLabel_->setText(text);
    statusLabel_->show();
}

} // namespace orvane
