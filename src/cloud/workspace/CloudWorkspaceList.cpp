// Rendering one page of a list into the table and the gallery, and the selection both share.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudText.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/IsolatedText.h"
#include "model/ToolTipText.h"

#include <QComboBox>
#include <QHash>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QStringBuilder>
#include <QTableWidget>

#include <array>
#include <cmath>

namespace orvane {

namespace {

// Every list page uses the same seven columns. A page that needs fewer leaves the remaining
// headers as empty strings, and renderList hides those columns.
constexpr int kColumns = 7;
using Row = std::array<QString, kColumns>;
using Headers = std::array<const char*, kColumns>;

// Headers and cells are matched by position only, so a column moved here must also move in
// assetRow; the same holds for the tables below and their row functions.
constexpr Headers kAssetHeaders{"名称", "类型", "所有者", "处理状态", "公开浏览", "版本 / 大小", "您的操作权限"};
// The presence column has to stay at index 6, because applyPresence addresses it by that number
// when it rewrites cells or hides the column.
constexpr Headers kMemberHeaders{"账号 / 昵称", "身份", "邮箱", "所属负责人", "邮箱验证", "审核", "在线 / 软件状态"};
constexpr Headers kInvitationHeaders{"邀请码前缀", "状态", "已使用", "人数上限", "到期时间", "", ""};
constexpr Headers kGroupHeaders{"分享组", "编辑权限", "成员账号", "", "", "", ""};
constexpr Headers kAuditHeaders{"操作", "操作者", "目标", "时间", "", "", ""};
constexpr Headers kGrantHeaders{"分享对象", "类别", "允许下载", "授权编号", "", "", ""};

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

QString text(const QJsonObject& record, QStringView key)
{
    return jsonFieldText(record, key);
}

// A stored text (a title, a name) in a cell: in its own direction, apart from the words beside it.
QString stored(const QJsonObject& record, QStringView key)
{
    return isolatedText(jsonFieldText(record, key));
}

// The words that rows repeat, translated once per render: a list of thousands of rows then
// shares them instead of making each anew.
class RowWords {
public:
    RowWords()
        : yes_(yesNoText(true)),
          no_(yesNoText(false)),
          notSpecified_(tr8("未指定"))
    {
        // All eight combinations are built up front, with bit 1 for download, bit 2 for edit and
        // bit 4 for delete. Mask 5, for example, joins the download and delete words, while mask 0
        // adds nothing and becomes the preview-only word. The trailing spaces separate the words
        // when they are joined.
        const QString download = tr8("下载 ");
        const QString edit = tr8("编辑 分享 ");
        const QString remove = tr8("删除");
        for (std::size_t mask = 0; mask < permissions_.size(); ++mask) {
            QString words;
            if (mask & 1)
                words += download;
            if (mask & 2)
                words += edit;
            if (mask & 4)
                words += remove;
            permissions_[mask] = words.isEmpty() ? tr8("仅预览") : words;
        }
    }

    const QString& yesNo(const QJsonObject& record, QStringView key) const
    {
        return jsonFieldBool(record, key) ? yes_ : no_;
    }
    const QString& permissions(const QJsonObject& permissions) const
    {
        // The bit values must match those the constructor tests. Download and edit without delete
        // give 1 | 2 = 3, the index of the text made for that pair.
        const std::size_t mask = (jsonFieldBool(permissions, u"download") ? 1u : 0u)
                                 | (jsonFieldBool(permissions, u"edit") ? 2u : 0u)
                                 | (jsonFieldBool(permissions, u"delete") ? 4u : 0u);
        return permissions_[mask];
    }
    // The kind, processing and review words.
    const QString& label(const QString& key)
    {
        // The reference points into the hash, and a later insert may move its entries, so copy the
        // text before asking for another label. assetRow does: each cell of its braced list is
        // finished before the next one is evaluated.
        auto found = labels_.constFind(key);
        if (found == labels_.constEnd())
            found = labels_.insert(key, cloudKindStatusLabel(key));
        return *found;
    }
    const QString& notSpecified() const { return notSpecified_; }

private:
    QString yes_;
    QString no_;
    QString notSpecified_;
    std::array<QString, 8> permissions_;
    QHash<QString, QString> labels_;
};

Row assetRow(const QJsonObject& asset, RowWords& words)
{
    const QJsonObject version = jsonFieldObject(asset, u"current_version");
    const QJsonObject owner = jsonFieldObject(asset, u"owner");
    const QJsonValue size = version.value(u"byte_size");
    const double bytes = size.toDouble();
    // Only a whole JSON number counts as a size: 1536 is passed on, while 1536.5, a string or a
    // missing field becomes 0 bytes.
    const qint64 byteSize = size.isDouble() && std::trunc(bytes) == bytes ? size.toInteger() : 0;
    const QJsonValue displayName = owner.value(u"display_name");
    // The owner's username steps in only when display_name is missing or null. A display name that
    // is present but empty is kept as it is.
    return {stored(asset, u"title"),
            words.label(text(version, u"kind")),
            displayName.isUndefined() || displayName.isNull() ? stored(owner, u"username") : stored(owner, u"display_name"),
            words.label(text(version, u"status")),
            words.yesNo(asset, u"public_preview"),
            text(version, u"number") % u" / " % formatByteSize(byteSize),
            words.permissions(jsonFieldObject(asset, u"permissions"))};
}

Row memberRow(const QJsonObject& member, const QJsonObject& presence, RowWords& words)
{
    // The last cell comes from the presence known at render time. When a presence reply arrives
    // later, applyPresence rewrites that cell without rendering the list again.
    return {stored(member, u"username") + QStringLiteral(" / ") + stored(member, u"display_name"),
            cloudRoleLabel(text(member, u"forum_role"), localizeCloudLabel(text(member, u"role_label"))),
            stored(member, u"email"),
            isolatedText(jsonFieldText(member, u"manager_username", words.notSpecified())),
            words.yesNo(member, u"email_verified"),
            words.label(text(member, u"approval")),
            presenceStatusText(presence)};
}

Row invitationRow(const QJsonObject& invitation)
{
    return {text(invitation, u"prefix"),
            jsonFieldBool(invitation, u"active") ? tr8("可使用") : tr8("已停用"),
            text(invitation, u"uses"),
            text(invitation, u"max_uses"),
            cloudLocalTimeText(text(invitation, u"expires_at")),
            {},
            {}};
}

Row groupRow(const QJsonObject& group)
{
    // Each name is isolated before joining, so that a right-to-left name cannot reorder the commas
    // and the names around it. An entry that is not a string is read as empty text.
    QStringList members;
    for (const QJsonValue& member : group.value(u"members").toArray())
        members.push_back(isolatedText(member.toString()));
    return {stored(group, u"name"),
            jsonFieldBool(group, u"can_edit") ? tr8("我创建的") : tr8("我加入的"),
            members.join(QStringLiteral(", ")),
            {},
            {},
            {},
            {}};
}

Row auditRow(const QJsonObject& entry)
{
    return {text(entry, u"action"), stored(entry, u"actor"), stored(entry, u"target"),
            cloudLocalTimeText(text(entry, u"created_at")), {}, {}, {}};
}

Row grantRow(const QJsonObject& grant, const RowWords& words)
{
    // An empty username marks a grant made to a group: the kind cell then says group, and
    // group_name is handed over as the fallback for the first cell.
    const QString user = text(grant, u"username");
    return {isolatedText(jsonFieldText(grant, u"username", text(grant, u"group_name"))),
            user.isEmpty() ? tr8("分享组") : tr8("用户"),
            words.yesNo(grant, u"allow_download"),
            text(grant, u"id"),
            {},
            {},
            {}};
}

} // namespace

void CloudWorkspaceDialog::renderList(const QJsonObject& listData)
{
    cancelPendingWork();
    // Cleared because the rows below replace the list this path described. refreshList sets it
    // again after this method returns, and only for asset pages.
    listedPath_.clear();
    processingRounds_ = 0;
    const bool assetPage = isAssetListPage(currentPage_);
    // Rebuilds the board tabs from the "boards" object that loadList put into the reply. This can
    // also change categoryId_, which refreshList reads once rendering is done.
    if (assetPage)
        applyCategories(listData);
    items_ = listData.value(u"results").toArray();
    const QJsonValue count = listData.value(u"count");
    const double countValue = count.toDouble();
    // The range test comes before the cast because converting a double outside the range of int is
    // undefined. A count of 12.5, of 3000000000 or of a non-number type is replaced by the number
    // of rows on this page.
    itemCount_ = count.isDouble() && std::trunc(countValue) == countValue && std::fabs(countValue) <= 2147483647.0
                     ? static_cast<int>(countValue)
                     : static_cast<int>(items_.size());
    // Only whether "next" holds text matters here; the address itself is not kept, since
    // refreshList builds each request from pageNumber_.
    hasNextPage_ = !jsonFieldText(listData, u"next").isEmpty();

    const QString& page = currentPage_;
    // Any key not named here counts as an asset page. The choice of row function below has the
    // same cases and the same default, and both must change together or cells land under the wrong
    // headers.
    const Headers& headers = page == QLatin1String("users")         ? kMemberHeaders
                             : page == QLatin1String("invitations") ? kInvitationHeaders
                             : page == QLatin1String("groups")      ? kGroupHeaders
                             : page == QLatin1String("audit")       ? kAuditHeaders
                             : page == QLatin1String("grants")      ? kGrantHeaders
                                                                    : kAssetHeaders;
    QStringList headerTexts;
    for (int column = 0; column < kColumns; ++column) {
        const bool empty = *headers[static_cast<std::size_t>(column)] == '\0';
        headerTexts.push_back(empty ? QString() : tr8(headers[static_cast<std::size_t>(column)]));
        // Set for every column on every render, so one hidden for the former page comes back.
        // Invitations hide columns 5 and 6, and a following asset list shows them again. On the
        // users page applyPresence may hide column 6 afterwards.
        contentTable_->setColumnHidden(column, empty);
    }
    contentTable_->setHorizontalHeaderLabels(headerTexts);

    const int rows = static_cast<int>(items_.size());
    contentTable_->setRowCount(rows);
    // Keeps the gallery from announcing selection changes while its cards are removed and added.
    // The blocker lasts until the method returns, so it also covers the calls after the loop.
    const QSignalBlocker galleryBlocker(assetGallery_);
    assetGallery_->clear();
    const bool trash = page == QLatin1String("trash");
    RowWords words;
    for (int i = 0; i < rows; ++i) {
        const QJsonObject record = items_.at(i).toObject();
        Row cells;
        if (page == QLatin1String("users")) {
            const QJsonValue id = record.value(QLatin1String("id"));
            // An id that is not a number becomes 0. applyPresence stores no id below 1, so such a
            // member gets an empty presence object.
            cells = memberRow(record, presenceByUser_.value(id.isDouble() ? id.toInteger() : 0), words);
        } else if (page == QLatin1String("invitations")) {
            cells = invitationRow(record);
        } else if (page == QLatin1String("groups")) {
            cells = groupRow(record);
        } else if (page == QLatin1String("audit")) {
            cells = auditRow(record);
        } else if (page == QLatin1String("grants")) {
            cells = grantRow(record, words);
        } else {
            cells = assetRow(record, words);
        }
        // The table takes ownership of each new item and deletes the one it replaces.
        for (int column = 0; column < kColumns; ++column)
            contentTable_->setItem(i, column, new QTableWidgetItem(cells[static_cast<std::size_t>(column)]));

        if (assetPage) {
            // Filled before it joins the gallery, so the view hears of each card once.
            const QString& title = cells[0];
            auto* card = new QListWidgetItem(title);
            // Qt::UserRole carries the whole record and the role after it the cover image.
            // updateAssetRow writes the same two roles.
            card->setData(Qt::UserRole, record);
            card->setToolTip(plainToolTip(title % u'\n' % stored(record, u"description")));
            // Covers are cached under "asset id/version id", so after a new upload the old cover
            // no longer matches. Trash cards are left without one.
            if (!trash && !thumbnailCache_.isEmpty()) {
                const auto cached = thumbnailCache_.constFind(
                    text(record, u"id") + QLatin1Char('/') + text(jsonFieldObject(record, u"current_version"), u"id"));
                if (cached != thumbnailCache_.constEnd())
                    card->setData(Qt::UserRole + 1, *cached);
            }
            assetGallery_->addItem(card);
        }
    }

    // The three texts go in with a single arg call, which replaces the markers in one pass; a
    // scope name that contains "%1" is therefore not filled in a second time.
    setStatus(tr8("第 %1 页 · 共 %2 项 · %3")
                  .arg(QString::number(pageNumber_), QString::number(itemCount_), scopeCombo_->currentText()));
    updateActions();
    applyResourceView();
    loadThumbnails();
}

void CloudWorkspaceDialog::updateAssetRow(int row)
{
    // The row has to exist in both the records and the table. What is painted is the record items_
    // already holds, so a changed record must be stored there before this call.
    if (row < 0 || row >= items_.size() || row >= contentTable_->rowCount())
        return;
    const QJsonObject record = items_.at(row).toObject();
    RowWords words;
    const Row cells = assetRow(record, words);
    // Texts in place: the items, and with them the selection, stay.
    for (int column = 0; column < kColumns; ++column) {
        const QString& cell = cells[static_cast<std::size_t>(column)];
        if (QTableWidgetItem* item = contentTable_->item(row, column))
            item->setText(cell);
        else
            contentTable_->setItem(row, column, new QTableWidgetItem(cell));
    }
    // Cards share the index of their record because renderList adds one for each row in order. On
    // pages without cards the gallery is empty and item() returns null.
    if (QListWidgetItem* card = assetGallery_->item(row)) {
        card->setText(cells[0]);
        card->setData(Qt::UserRole, record);
        card->setToolTip(plainToolTip(cells[0] % u'\n' % stored(record, u"description")));
        // A new current version has a cover of its own.
        const QImage cached =
            currentPage_ == QLatin1String("trash")
                ? QImage()
                : thumbnailCache_.value(text(record, u"id") + QLatin1Char('/')
                                        + text(jsonFieldObject(record, u"current_version"), u"id"));
        // An empty value is written when no cover is cached, since otherwise the card would go on
        // showing the cover of the former version.
        card->setData(Qt::UserRole + 1, cached.isNull() ? QVariant() : QVariant(cached));
    }
}

QJsonObject CloudWorkspaceDialog::selectedItem() const
{
    // These page tests must come before the table is read: refreshList returns early for such
    // pages without clearing items_ or the table, so a row of the list shown earlier may still be
    // current there.
    if (isCommunicationsPage(currentPage_))
        return QJsonObject();
    if (currentPage_ == QLatin1String("overview"))
        return overviewSelection_;
    if (isCommunitySection(currentPage_))
        return QJsonObject();
    // The row is used directly as an index into items_, which holds only as long as the table
    // keeps the order in which renderList filled it. With no current row it is -1, and the result
    // is an empty object.
    const int row = contentTable_->currentRow();
    if (row < 0 || row >= items_.size())
        return QJsonObject();
    return items_.at(row).toObject();
}

} // namespace orvane
