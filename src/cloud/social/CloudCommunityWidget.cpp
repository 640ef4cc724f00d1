/*
 * Shows an account's community pages in one widget: a growth card, or a paged table for the
 * ledger, shop, orders and notifications. showSection picks the page and calls refresh, which
 * gives loadSection to runRequest as background work. The worker fetches JSON and saves pictures
 * to the temporary folder; requestFinished then hands the answer to the completion, which paints
 * through showGrowth and either showAvatar or fillTable. busy_ keeps runRequest to one request at
 * a time, and the account id noted at the start decides whether an answer may still be shown.
 * reset wipes the data of one account before another's appears.
 */
#include "cloud/social/CloudCommunityWidget.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/social/CloudAvatarDialog.h"
#include "model/Prompter.h"
#include "model/ToolTipText.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// section_ holds one of these keys. A new key needs its own branch in isCommunitySection,
// listPath, showSection and fillTable, because their fallbacks differ: listPath falls through to
// notifications, while the headers in fillTable fall through to the shop.
const QString kGrowth = QStringLiteral("growth");
const QString kLedger = QStringLiteral("ledger");
const QString kShop = QStringLiteral("shop");
const QString kOrders = QStringLiteral("orders");
const QString kNotifications = QStringLiteral("notifications");

// Every key not tested here gets the notifications path. loadSection deals with growth before it
// calls this, so growth does not reach the fallback.
QString listPath(const QString& section)
{
    if (section == kLedger)
        return QStringLiteral("/api/v1/growth/ledger/");
    if (section == kShop)
        return QStringLiteral("/api/v1/shop/products/");
    if (section == kOrders)
        return QStringLiteral("/api/v1/shop/orders/");
    return QStringLiteral("/api/v1/notifications/");
}

// Plain text format matters because these labels show names and messages from the service, which
// Qt would otherwise examine for markup and might render as rich text.
QLabel* plainLabel(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Must run on the GUI thread because it makes a QPixmap, which is why the worker only saves files
// and leaves decoding to showAvatar and fillTable. An empty path or an unreadable file gives a
// null pixmap, which callers have to test.
QPixmap loadPicture(const QString& path)
{
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    // Applies the orientation stored in the picture's metadata, so a photo taken sideways appears
    // upright.
    reader.setAutoTransform(true);
    return QPixmap::fromImage(reader.read());
}

// Runs on the worker: the section's data, with the pictures it names saved into `folder`.
CloudResponse loadSection(const std::shared_ptr<CloudClient>& client, const QString& section, int page,
                          const QString& folder)
{
    // Growth is a single record rather than a list, so the page number plays no part in this
    // branch.
    if (section == kGrowth) {
        // Brings the account record, growth included, up to date; its answer names the avatar.
        CloudResponse response = client->fetchCurrentUser();
        const QString avatar = response.data.value(QLatin1String("avatar_url")).toString();
        if (response.isSuccess() && !avatar.isEmpty() && !folder.isEmpty()) {
            const QString file = QDir(folder).filePath(QStringLiteral("avatar"));
            // A failed picture download does not fail the section: the key is simply left out, and
            // showAvatar then finds no file to load.
            if (client->fetchImage(avatar, file, 0).isSuccess())
                response.data.insert(QStringLiteral("avatar_file"), file);
        }
        return response;
    }
    CloudResponse response = client->request("GET", listPath(section) + QStringLiteral("?page=") + QString::number(page));
    // Only shop rows have pictures to fetch. Failed answers, and loads without a usable folder, go
    // back as they are.
    if (section != kShop || !response.isSuccess() || folder.isEmpty())
        return response;
    QJsonArray results = response.data.value(QLatin1String("results")).toArray();
    // Pictures are fetched one after another before the answer is returned, so the table is filled
    // once with everything at hand. A row whose picture is missing or fails keeps its text and
    // just gets no "image_file".
    for (qsizetype i = 0; i < results.size(); ++i) {
        QJsonObject row = results.at(i).toObject();
        const QString image = row.value(QLatin1String("image_url")).toString();
        if (image.isEmpty())
            continue;
        const QString file = communityPictureFile(folder, row.value(QLatin1String("id")), i);
        if (file.isEmpty() || !client->fetchImage(image, file, 0).isSuccess())
            continue;
        row.insert(QStringLiteral("image_file"), file);
        // The row and the array are both copies of the JSON, so the changed row has to go back
        // into the array, and the array into the response below, or the file names would be lost.
        results.replace(i, row);
    }
    response.data.insert(QStringLiteral("results"), results);
    return response;
}

} // namespace

// Turns a JSON string or number into display text; null, missing, boolean, array and object values
// all give an empty string, so an absent field shows as blank rather than as 0.
QString communityValueText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (!value.isDouble())
        return {};
    const double number = value.toDouble();
    // Whole numbers are printed as integers, so 1200.0 becomes "1200" and large amounts do not
    // slip into exponent form. The limit lies just under 2^53, up to which a double holds every
    // integer exactly, and it also keeps the cast to qint64 in range. Other values, such as 2.5,
    // take the shortest form that reads back the same.
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9.0e15)
        return QString::number(static_cast<qint64>(number));
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

// The match is exact and case-sensitive. showSection does not check its key, so a key from outside
// should pass this test first.
bool isCommunitySection(const QString& text)
{
    return text == kGrowth || text == kLedger || text == kShop || text == kOrders || text == kNotifications;
}

// An unknown kind is shown as the service wrote it, so a new product type still has a readable
// cell.
QString communityProductKindLabel(const QString& kind)
{
    if (kind == QLatin1String("physical"))
        return translateCloudTextUtf8("实物");
    if (kind == QLatin1String("space"))
        return translateCloudTextUtf8("空间包");
    return kind;
}

// Builds the path for a product picture inside the folder, or returns an empty string if there is
// no folder or the result would lie elsewhere. For example, id 42 gives "product-42", while id
// "../x" in row 3 fails the name pattern and gives "product-row3".
QString communityPictureFile(const QString& folder, const QJsonValue& id, qsizetype rowIndex)
{
    // The id comes from the service: only a plain name may become part of a file name.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    const QString idText = communityValueText(id);
    const QString name = plainName.match(idText).hasMatch() ? idText : QStringLiteral("row") + QString::number(rowIndex);
    const QDir dir(folder);
    const QString path = QDir::cleanPath(dir.filePath(QStringLiteral("product-") + name));
    const QString root = QDir::cleanPath(dir.absolutePath());
    // A second barrier after the name pattern: the cleaned path must have the folder itself as its
    // direct parent. Both sides are made absolute and cleaned first, so that the text comparison
    // is meaningful.
    if (folder.isEmpty() || QFileInfo(path).absolutePath() != root)
        return {};
    return path;
}

// One editor shared by the whole process, returned by reference so that it can be assigned from
// outside. changeAvatar tries it before the built-in dialog. The local static is built on first
// use, so it does not depend on the start-up order of other files.
CommunityAvatarEditor& communityAvatarEditor()
{
    static CommunityAvatarEditor editor;
    return editor;
}

// Builds the controls and connections but loads nothing; the first request comes from showSection.
// Each control has a parent within this widget, so Qt deletes them along with it.
CloudCommunityWidget::CloudCommunityWidget(std::shared_ptr<CloudClient> client, QWidget* parent)
    : QWidget(parent), client_(std::move(client))
{
    setObjectName(QStringLiteral("CloudCommunity"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(14);

    growthCard_ = new QWidget(this);
    growthCard_->setObjectName(QStringLiteral("GrowthCard"));
    auto* card = new QVBoxLayout(growthCard_);
    auto* identityRow = new QHBoxLayout;
    avatarLabel_ = plainLabel(QStringLiteral("GrowthAvatar"), growthCard_);
    avatarLabel_->setFixedSize(76, 76);
    avatarLabel_->setAlignment(Qt::AlignCenter);
    identityLabel_ = plainLabel(QStringLiteral("GrowthIdentity"), growthCard_);
    identityLabel_->setStyleSheet(QStringLiteral("font-size:22px;font-weight:600;"));
    auto* avatarButton = new QPushButton(translateCloudTextUtf8("更换头像"), growthCard_);
    avatarButton->setObjectName(QStringLiteral("CommunityAvatar"));
    identityRow->addWidget(avatarLabel_);
    identityRow->addWidget(identityLabel_, 1);
    identityRow->addWidget(avatarButton);
    card->addLayout(identityRow);
    numbersLabel_ = plainLabel(QStringLiteral("GrowthNumbers"), growthCard_);
    numbersLabel_->setStyleSheet(QStringLiteral("font-size:17px;padding:14px 0;"));
    card->addWidget(numbersLabel_);
    progressBar_ = new QProgressBar(growthCard_);
    progressBar_->setObjectName(QStringLiteral("GrowthProgress"));
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    card->addWidget(progressBar_);
    auto* growthActions = new QHBoxLayout;
    convertButton_ = new QPushButton(translateCloudTextUtf8("威望转换积分"), growthCard_);
    convertButton_->setObjectName(QStringLiteral("GrowthConvert"));
    auto* rulesButton = new QPushButton(translateCloudTextUtf8("成长规则 ↗"), growthCard_);
    growthActions->addWidget(convertButton_);
    growthActions->addWidget(rulesButton);
    growthActions->addStretch();
    card->addLayout(growthActions);
    root->addWidget(growthCard_);

    tableArea_ = new QWidget(this);
    auto* area = new QVBoxLayout(tableArea_);
    area->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(tableArea_);
    table_->setObjectName(QStringLiteral("CommunityTable"));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    table_->setWordWrap(true);
    table_->horizontalHeader()->setStretchLastSection(true);
    area->addWidget(table_, 1);
    auto* pager = new QHBoxLayout;
    actionButton_ = new QPushButton(tableArea_);
    actionButton_->setObjectName(QStringLiteral("CommunityAction"));
    readAllButton_ = new QPushButton(translateCloudTextUtf8("全部标为已读"), tableArea_);
    readAllButton_->setObjectName(QStringLiteral("NotificationsReadAll"));
    pageLabel_ = plainLabel(QStringLiteral("CommunityPageLabel"), tableArea_);
    pageLabel_->setWordWrap(false);
    previousButton_ = new QPushButton(translateCloudTextUtf8("上一页"), tableArea_);
    previousButton_->setObjectName(QStringLiteral("CommunityPrevious"));
    nextButton_ = new QPushButton(translateCloudTextUtf8("下一页"), tableArea_);
    nextButton_->setObjectName(QStringLiteral("CommunityNext"));
    pager->addWidget(actionButton_);
    pager->addWidget(readAllButton_);
    pager->addStretch();
    pager->addWidget(pageLabel_);
    pager->addWidget(previousButton_);
    pager->addWidget(nextButton_);
    area->addLayout(pager);
    root->addWidget(tableArea_, 1);

    statusLabel_ = plainLabel(QStringLiteral("CommunityStatus"), this);
    root->addWidget(statusLabel_);
    retryButton_ = new QPushButton(translateCloudTextUtf8("重试上次操作（不会重复扣款）"), this);
    retryButton_->setObjectName(QStringLiteral("CommunityRetry"));
    retryButton_->hide();
    root->addWidget(retryButton_);

    // The table stays hidden and its buttons disabled until a section is chosen and fillTable
    // knows whether there are rows and further pages.
    tableArea_->hide();
    actionButton_->setEnabled(false);
    previousButton_->setEnabled(false);
    nextButton_->setEnabled(false);

    connect(avatarButton, &QPushButton::clicked, this, [this] { changeAvatar(); });
    connect(rulesButton, &QPushButton::clicked, this, [this] { openLink(QStringLiteral("/growth/")); });
    connect(convertButton_, &QPushButton::clicked, this, [this] { convertReputation(); });
    connect(actionButton_, &QPushButton::clicked, this, [this] { activate(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { activate(); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { updateActionButton(); });
    connect(readAllButton_, &QPushButton::clicked, this, [this] { markAllRead(); });
    connect(previousButton_, &QPushButton::clicked, this, [this] {
        if (page_ <= 1)
            return;
        --page_;
        refresh();
    });
    // There is no upper limit here: fillTable enables this button only when the answer names a
    // next page.
    connect(nextButton_, &QPushButton::clicked, this, [this] {
        ++page_;
        refresh();
    });
    connect(retryButton_, &QPushButton::clicked, this, [this] { retryMutation(); });
}

CloudCommunityWidget::~CloudCommunityWidget() = default;

// Puts the widget back to a state without account data: rows, labels, pictures and page. section_
// is kept, so a later refresh still loads the same section.
void CloudCommunityWidget::reset()
{
    rows_ = QJsonArray();
    table_->setRowCount(0);
    identityLabel_->clear();
    numbersLabel_->clear();
    avatarLabel_->clear();
    statusLabel_->clear();
    progressBar_->setValue(0);
    // The pending path and body go together with the retry button, so nothing left from one
    // account is offered for retry under the next.
    pendingPath_.clear();
    pendingBody_ = QJsonObject();
    retryButton_->hide();
    page_ = 1;
    accountId_ = 0;
    if (tempDir_.isValid()) {
        QDir folder(tempDir_.path());
        // Only the files are removed, not the folder, because later loads save their pictures to
        // the same place.
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
            folder.remove(name);
    }
}

// Switches the visible parts to the section and loads it. The call is ignored while a request
// runs, because the completion reads section_ and page_ when it fills the table, and they must
// still match what was requested.
void CloudCommunityWidget::showSection(const QString& key)
{
    if (busy_)
        return;
    const qint64 account = client_->account().id;
    if (account != accountId_)
        reset();
    // Has to follow reset, which sets the stored id to 0.
    accountId_ = account;
    // Showing the same section again keeps the page, while a different section starts at page 1.
    if (key != section_)
        page_ = 1;
    section_ = key;
    growthCard_->setVisible(key == kGrowth);
    tableArea_->setVisible(key != kGrowth);
    readAllButton_->setVisible(key == kNotifications);
    actionButton_->setVisible(key != kLedger);
    if (key == kShop)
        actionButton_->setText(translateCloudTextUtf8("查看并兑换"));
    else if (key == kNotifications)
        actionButton_->setText(translateCloudTextUtf8("查看通知"));
    else
        actionButton_->setText(translateCloudTextUtf8("订单详情"));
    refresh();
}

// Empties the table, then reloads the current section and page. Without a login it clears
// everything and asks the user to log in; reset comes before the message because it also clears
// the status label.
void CloudCommunityWidget::refresh()
{
    if (!client_->isLoggedIn()) {
        reset();
        statusLabel_->setText(translateCloudTextUtf8("请先登录。"));
        return;
    }
    rows_ = QJsonArray();
    table_->setRowCount(0);
    actionButton_->setEnabled(false);
    const QString section = section_;
    const int page = page_;
    const QString folder = tempDir_.isValid() ? tempDir_.path() : QString();
    // The work captures copies and a shared pointer to the client, not the widget, so it touches
    // no widget state from the worker. The completion does use the widget.
    runRequest([client = client_, section, page, folder] { return loadSection(client, section, page, folder); },
               [this, section](const CloudResponse& response) {
                   // The growth card is repainted for every section, since it reads the client's
                   // account record rather than this answer.
                   showGrowth();
                   if (section == kGrowth)
                       showAvatar(response.data);
                   else
                       fillTable(response.data);
                   if (contentChanged)
                       contentChanged();
               });
}

// Starts the work unless another request is running; in that case the new one is dropped and its
// completion is not called.
void CloudCommunityWidget::runRequest(std::function<CloudResponse()> work, Completion done)
{
    if (busy_)
        return;
    setBusy(true);
    statusLabel_->setText(translateCloudTextUtf8("正在读取云端数据…"));
    // Noted before the work starts, so that requestFinished can tell whether the account changed
    // meanwhile.
    const qint64 account = client_->accountId();
    runCloudTask(this, std::move(work), [this, account, done = std::move(done)](const CloudResponse& response) {
        requestFinished(response, account, done);
    });
}

void CloudCommunityWidget::requestFinished(const CloudResponse& response, qint64 requestAccount,
                                           const Completion& done)
{
    // Busy must end before the completion runs, or a request started from it would be dropped by
    // runRequest.
    setBusy(false);
    // An answer is discarded if the account changed on the way. If the request began under account
    // 7 and account 9 is now active, the widget is reset and nothing of 7's answer is shown.
    if (client_->accountId() != requestAccount) {
        reset();
        if (contentChanged)
            contentChanged();
        return;
    }
    // The login can end during the request while the account id stays the same. The account's data
    // is cleared here, but the flow goes on, so that a failure can still put its message in the
    // status label that reset has just emptied.
    if (!client_->isLoggedIn()) {
        reset();
        if (contentChanged)
            contentChanged();
    }
    if (response.isSuccess()) {
        statusLabel_->clear();
        // An error thrown while painting the answer becomes a status message instead of escaping
        // into Qt's event loop.
        try {
            done(response);
        } catch (const std::exception& error) {
            statusLabel_->setText(QString::fromUtf8(error.what()));
        }
        return;
    }
    if (client_->isLoggedIn())
        showGrowth();
    statusLabel_->setText(translateCloudText(response.error));
}

// Disabling the whole widget blocks all its controls at once, yet each child keeps its own enabled
// flag, so the paging buttons return to their former state afterwards. busy_ is set first because
// updateActionButton reads it.
void CloudCommunityWidget::setBusy(bool busy)
{
    busy_ = busy;
    setEnabled(!busy);
    if (!busy)
        updateActionButton();
    if (busyChanged)
        busyChanged(busy);
}

void CloudCommunityWidget::updateActionButton()
{
    // currentRow is -1 when the table has no current cell, for example after refresh has emptied
    // it.
    actionButton_->setEnabled(table_->currentRow() >= 0 && !busy_);
}

// Paints the card from the client's account record, so it needs no answer of its own and can also
// run after a failed request. The growth reference points into the local account copy, which lives
// until the method ends.
void CloudCommunityWidget::showGrowth()
{
    const CloudAccount account = client_->account();
    const QJsonObject& growth = account.growth;
    const bool administrator = growth.value(QLatin1String("is_administrator")).toBool();
    const QString name = account.displayName.isEmpty() ? account.username : account.displayName;
    // Administrators get a fixed title in place of a level. For others the level number is filled
    // in before the service's label, so a "%1" or "%2" inside that label is not taken for a
    // placeholder.
    const QString rank = administrator
        ? translateCloudTextUtf8("社区管理员")
        : QStringLiteral("L%1 · %2")
              .arg(growth.value(QLatin1String("level")).toInt())
              .arg(translateCloudText(growth.value(QLatin1String("level_label")).toString()));
    identityLabel_->setText(name + QLatin1Char('\n') + rank);
    const auto number = [&growth](const char* key) { return communityValueText(growth.value(QLatin1String(key))); };
    numbersLabel_->setText(translateCloudTextUtf8("累计威望  %1       可用积分  %2       冻结积分  %3")
                               .arg(number("reputation"), number("points"), number("frozen_points"))
                           + QLatin1Char('\n')
                           + translateCloudTextUtf8("待结算威望  %1       可转换威望  %2")
                                 .arg(number("pending_reputation"), number("convertible_reputation")));
    progressBar_->setVisible(!administrator);
    const double progress = growth.value(QLatin1String("progress")).toDouble();
    // Clamping keeps the value in the bar's range: 37.9 shows as 37, -5 as 0 and 250 as 100. NaN
    // would pass through the clamp and has no valid int conversion, hence the finite test.
    progressBar_->setValue(std::isfinite(progress) ? static_cast<int>(std::clamp(progress, 0.0, 100.0)) : 0);
    const QJsonValue threshold = growth.value(QLatin1String("next_threshold"));
    // A null threshold marks the top level. In the other text %p is the progress bar's own
    // placeholder for the percentage; arg leaves it alone because it has no number.
    progressBar_->setFormat(threshold.isNull() ? translateCloudTextUtf8("已达最高等级")
                                               : translateCloudTextUtf8("下一等级威望 %1 · %p%")
                                                     .arg(communityValueText(threshold)));
    const double convertible = growth.value(QLatin1String("convertible_reputation")).toDouble(0);
    const int block = growth.value(QLatin1String("conversion_block")).toInt(100);
    // Conversion needs at least one full block: with a block of 100, 250 enables the button and 99
    // does not. If the fields are missing, 0 is compared with 100 and the button stays off.
    convertButton_->setEnabled(convertible >= block);
}

// Scales the picture to fit the 76-pixel label without distortion, so 200 by 100 becomes 76 by 38.
// Without a readable picture the label keeps what it had.
void CloudCommunityWidget::showAvatar(const QJsonObject& answer)
{
    const QPixmap picture = loadPicture(answer.value(QLatin1String("avatar_file")).toString());
    if (!picture.isNull())
        avatarLabel_->setPixmap(picture.scaled(76, 76, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Rebuilds the table from one page of results. Table row r shows rows_.at(r), so the two must
// change together, and sorting the table would break that match.
void CloudCommunityWidget::fillTable(const QJsonObject& answer)
{
    rows_ = answer.value(QLatin1String("results")).toArray();
    QStringList headers;
    if (section_ == kOrders)
        headers = {QStringLiteral("商品"), QStringLiteral("状态"), QStringLiteral("积分"), QStringLiteral("创建时间")};
    else if (section_ == kLedger)
        headers = {QStringLiteral("积分变动"), QStringLiteral("冻结变动"), QStringLiteral("说明"), QStringLiteral("时间")};
    else if (section_ == kNotifications)
        headers = {QStringLiteral("状态"), QStringLiteral("标题"), QStringLiteral("内容"), QStringLiteral("时间")};
    else
        headers = {QStringLiteral("商品"), QStringLiteral("类型"), QStringLiteral("积分"), QStringLiteral("库存"),
                   QStringLiteral("说明")};
    for (QString& header : headers)
        header = translateCloudText(header);
    // clear also removes the header items but keeps the row and column counts, so the counts and
    // labels are set again for the new section.
    table_->clear();
    table_->setColumnCount(static_cast<int>(headers.size()));
    table_->setHorizontalHeaderLabels(headers);
    table_->setRowCount(static_cast<int>(rows_.size()));
    table_->setIconSize(QSize(56, 56));
    const auto field = [](const QJsonObject& row, const char* key) {
        return communityValueText(row.value(QLatin1String(key)));
    };
    // Times are shown local, as the other pages show them, not as the service writes them.
    const auto time = [&field](const QJsonObject& row) { return cloudLocalTimeText(field(row, "created_at")); };
    for (int r = 0; r < table_->rowCount(); ++r) {
        const QJsonObject row = rows_.at(r).toObject();
        // The cells must follow the order and number of the headers chosen above for the same
        // section.
        QStringList cells;
        if (section_ == kLedger) {
            cells = {field(row, "delta"), field(row, "frozen_delta"), field(row, "note"), time(row)};
        } else if (section_ == kShop) {
            cells = {field(row, "name"), communityProductKindLabel(field(row, "kind")), field(row, "points"),
                     field(row, "stock"), field(row, "description")};
        } else if (section_ == kOrders) {
            cells = {field(row, "product_name"), translateCloudText(field(row, "state_label")), field(row, "points"),
                     time(row)};
        } else {
            // A missing "read_at" counts as read; only null means unread.
            const bool unread = row.contains(QLatin1String("read_at")) && row.value(QLatin1String("read_at")).isNull();
            cells = {translateCloudText(unread ? QStringLiteral("未读") : QStringLiteral("已读")), field(row, "title"),
                     field(row, "body"), time(row)};
        }
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells.at(c));
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            // Cells repeat service texts; Qt would take markup in a tool tip as rich text.
            item->setToolTip(plainToolTip(cells.at(c)));
            // The table takes ownership of the item, so it is not deleted here.
            table_->setItem(r, c, item);
        }
        if (section_ == kShop) {
            const QPixmap picture = loadPicture(row.value(QLatin1String("image_file")).toString());
            if (!picture.isNull())
                table_->item(r, 0)->setIcon(QIcon(picture));
        }
        // Shop rows are taller to leave room for the 56-pixel icon.
        table_->setRowHeight(r, section_ == kShop ? 72 : 52);
    }
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The first call sets the mode for all columns, so the stretch for the last one has to come
    // second.
    header->setSectionResizeMode(table_->columnCount() - 1, QHeaderView::Stretch);
    previousButton_->setEnabled(page_ > 1);
    const QJsonValue next = answer.value(QLatin1String("next"));
    // A null, missing or empty "next" means this is the last page. Its value is only tested and
    // not followed, since loadSection builds the address from page_.
    nextButton_->setEnabled(!next.isNull() && !next.isUndefined() && !(next.isString() && next.toString().isEmpty()));
    const QJsonValue count = answer.value(QLatin1String("count"));
    // Without a "count" from the service, the total falls back to the number of rows on this page.
    pageLabel_->setText(translateCloudTextUtf8("第 %1 页 · 共 %2 项")
                            .arg(page_)
                            .arg(count.isUndefined() || count.isNull() ? rows_.size()
                                                                        : static_cast<qsizetype>(count.toDouble())));
    updateActionButton();
}

// Uses the shared editor if one is set, otherwise the built-in dialog, which needs a prompter;
// with neither, it only shows a message. The section is reloaded only after a save, so cancelling
// costs no request.
void CloudCommunityWidget::changeAvatar()
{
    const CommunityAvatarEditor& editor = communityAvatarEditor();
    bool saved = false;
    if (editor) {
        saved = editor(client_, this);
    } else if (prompter) {
        CloudAvatarDialog dialog(client_, prompter(), this);
        saved = run(dialog) == QDialog::Accepted;
    } else {
        statusLabel_->setText(translateCloudTextUtf8("此功能尚未完成迁移。"));
        return;
    }
    if (saved)
        refresh();
}

// Resolves the address, such as "/growth/", through the client, and opens nothing if the result is
// empty. An openUrl handler, when set, takes the place of the desktop's browser.
void CloudCommunityWidget::openLink(const QString& address)
{
    const QUrl url = client_->resolveServiceUrl(address);
    if (url.isEmpty())
        return;
    if (openUrl)
        openUrl(url);
    else
        QDesktopServices::openUrl(url);
}

} // namespace orvane
