/*
 * Asks the user for changes to members, boards, invitations and sharing, and turns the answers
 * into values for the caller to send. Each ask function builds a dialog on the stack, fills it
 * from service records, runs it through the Prompter and reads the widgets afterwards, while the
 * dialog still exists; a dialog that was not accepted gives nullopt. The profile and role dialogs
 * remember what they showed at first and answer with the differences. Record ids are compared as
 * normalized decimal text, and the small text functions word the sharing state that askSharing()
 * displays.
 */
#include "cloud/workspace/CloudMemberDialogs.h"

#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/PublicLinkButton.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/IsolatedText.h"
#include "model/Prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHash>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane {

namespace {

constexpr int kDisplayNameLimit = 80;
constexpr double kMebibyte = 1048576.0;
// QSpinBox holds an int, so this is the largest quota the profile dialog can show.
constexpr int kQuotaLimit = std::numeric_limits<int>::max();

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// A dialog child of `parent` with a vertical layout; the caller adds the rows.
QVBoxLayout* setUpDialog(QDialog& dialog, const char* objectName, const char* title)
{
    dialog.setObjectName(QString::fromLatin1(objectName));
    dialog.setWindowTitle(tr8(title));
    return new QVBoxLayout(&dialog);
}

QDialogButtonBox* addButtons(QDialog& dialog, QVBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return buttons;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The id as the decimal text of its number; the text unchanged when it is no id.
QString normalizedId(const QString& text)
{
    // "007" becomes "7" while "abc" stays "abc", so one id written in two ways still compares
    // equal as text.
    const std::optional<qint64> id = parseCloudRecordId(text);
    return id ? QString::number(*id) : text;
}

} // namespace

// Accepts a positive decimal number with blanks around it: " 42 " gives 42. "0", "-3", "12a",
// empty text and a number too large for qint64 give nullopt, so 0 is free to mean "no id".
std::optional<qint64> parseCloudRecordId(const QString& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value <= 0)
        return std::nullopt;
    return value;
}

// The full-width comma U+FF0C is turned into an ASCII one first, so both separate names. Blank
// parts are dropped, while order and duplicates are kept: "a, b,,a" gives a, b, a.
QStringList splitGroupMembers(const QString& text)
{
    QString unified = text;
    unified.replace(QChar(0xFF0C), QLatin1Char(','));
    QStringList names;
    for (const QString& part : unified.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.push_back(name);
    }
    return names;
}

// Rounds up to whole MiB and answers at least 1: 1572864 bytes are 1.5 MiB and give 2. A value
// that is no number, zero or negative gives 1. The result stays a double because it may exceed an
// int.
double quotaInMebibytes(const QJsonValue& bytes)
{
    const double value = bytes.isDouble() ? bytes.toDouble() : 0.0;
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // up here.
    if (!(value > 0.0) || !std::isfinite(value))
        return 1.0;
    return std::max(1.0, std::ceil(value / kMebibyte));
}

// The answer holds just the fields the user changed. Accepting without a change gives an empty
// object, which the caller must tell apart from the nullopt of a cancelled dialog.
std::optional<QJsonObject> askMemberProfile(QWidget* parent, const QJsonObject& member, bool mayChangeQuota,
                                            Prompter& prompter)
{
    QDialog dialog(parent);
    QVBoxLayout* layout = setUpDialog(dialog, "CloudMemberProfileDialog", "会员资料 / 空间配额");
    dialog.setMinimumWidth(420);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    const QString storedName = jsonFieldText(member, u"display_name");
    auto* name = new QLineEdit(&dialog);
    name->setObjectName(QStringLiteral("CloudMemberDisplayName"));
    name->setMaxLength(kDisplayNameLimit);
    name->setText(storedName);
    // A longer stored name shows cut short; that alone is no change.
    const QString shownName = name->text();
    form->addRow(tr8("昵称"), name);

    const double quota = quotaInMebibytes(member.value(QLatin1String("quota_bytes")));
    // A quota above the int range cannot be shown as it is: the box then stands at its maximum and
    // is disabled, and no quota is sent. The test also guards the casts to int below, which would
    // be undefined for such a value.
    const bool quotaFits = quota <= kQuotaLimit;
    const bool quotaEditable = mayChangeQuota && quotaFits;
    auto* quotaBox = new QSpinBox(&dialog);
    quotaBox->setObjectName(QStringLiteral("CloudMemberQuota"));
    quotaBox->setRange(1, kQuotaLimit);
    quotaBox->setSuffix(QStringLiteral(" MiB"));
    quotaBox->setValue(quotaFits ? static_cast<int>(quota) : kQuotaLimit);
    quotaBox->setEnabled(quotaEditable);
    form->addRow(tr8("空间配额"), quotaBox);
    addButtons(dialog, layout);

    if (prompter.runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    QJsonObject body;
    const QString typed = name->text().trimmed();
    // Differs from both the shown and the full stored name before it counts as a change. If the
    // stored name is two blanks and 80 letters, the box shows the blanks and 78 letters; typing
    // the 80 letters matches the trimmed stored name, so nothing is sent.
    if (typed != shownName.trimmed() && typed != storedName.trimmed())
        body.insert(QStringLiteral("display_name"), typed);
    // Compares with the rounded value the box opened with. A quota of 1.5 MiB shows as 2, and
    // leaving it alone must not raise it to 2.
    if (quotaEditable && quotaBox->value() != static_cast<int>(quota))
        body.insert(QStringLiteral("quota_mib"), quotaBox->value());
    return body;
}

// Deleting needs the account name typed exactly: the comparison is case-sensitive and does not
// trim. It uses the raw `username`, not the isolated form shown in the label.
std::optional<QJsonObject> askMemberDeletion(QWidget* parent, const QString& username, Prompter& prompter)
{
    QDialog dialog(parent);
    QVBoxLayout* layout = setUpDialog(dialog, "CloudMemberDeleteDialog", "删除会员");
    dialog.setMinimumWidth(430);
    layout->addWidget(wrappedLabel(tr8("此操作会永久删除会员。请输入完整账号名确认：") + isolatedText(username), &dialog));
    auto* confirmation = new QLineEdit(&dialog);
    confirmation->setObjectName(QStringLiteral("CloudMemberDeleteConfirmation"));
    layout->addWidget(confirmation);
    auto* resources = new QCheckBox(tr8("同时永久删除该会员的全部资源及历史版本"), &dialog);
    resources->setObjectName(QStringLiteral("CloudMemberDeleteResources"));
    layout->addWidget(resources);
    layout->addWidget(wrappedLabel(tr8("未勾选时，会员资源会转交到当前账号，并占用当前账号的空间配额。"), &dialog));
    QDialogButtonBox* buttons = addButtons(dialog, layout);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(tr8("永久删除"));
    ok->setEnabled(false);
    QObject::connect(confirmation, &QLineEdit::textChanged, ok,
                     [ok, username](const QString& text) { ok->setEnabled(text == username); });

    // The name is checked again here, so the result does not rest on the disabled button alone,
    // whatever way the dialog came to be accepted.
    if (prompter.runDialog(dialog) != QDialog::Accepted || confirmation->text() != username)
        return std::nullopt;
    return QJsonObject{{QStringLiteral("confirmation"), username},
                       {QStringLiteral("delete_resources"), resources->isChecked()}};
}

// Offers the roles the viewer may give and the managers handed in, and adds the member's present
// role or manager when it is missing from those lists. The boxes therefore open on the current
// state, and the comparison at the end yields just the user's changes.
std::optional<QJsonObject> askMemberRole(QWidget* parent, const QJsonObject& member, const QJsonArray& managers,
                                         const QString& viewerRole, Prompter& prompter)
{
    struct Role {
        const char* key;
        const char* label;
        bool superOnly;
    };
    static constexpr Role kRoles[] = {{"super_administrator", "超级管理员", true},
                                      {"administrator", "管理员", true},
                                      {"moderator", "版主", false},
                                      {"member", "会员", false},
                                      {"guest", "访客", false}};

    QDialog dialog(parent);
    QVBoxLayout* layout = setUpDialog(dialog, "CloudMemberRoleDialog", "账号身份与所属负责人");
    dialog.setMinimumWidth(520);
    QLabel* account = wrappedLabel(
        isolatedText(jsonFieldText(member, u"username")) + QStringLiteral(" / ")
            + isolatedText(jsonFieldText(member, u"display_name")),
        &dialog);
    account->setObjectName(QStringLiteral("CloudMemberRoleAccount"));
    layout->addWidget(account);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    auto* roleBox = new QComboBox(&dialog);
    roleBox->setObjectName(QStringLiteral("CloudMemberRole"));
    const bool superViewer = viewerRole == QLatin1String("super_administrator");
    for (const Role& role : kRoles) {
        // The two administrator roles are offered to a super administrator alone; other viewers
        // start at moderator.
        if (!role.superOnly || superViewer)
            roleBox->addItem(tr8(role.label), QString::fromLatin1(role.key));
    }
    const QString currentRole = jsonFieldText(member, u"forum_role", jsonFieldText(member, u"role"));
    // A role the viewer may not give still shows as it is, so an untouched box changes nothing.
    if (roleBox->findData(currentRole) < 0) {
        const QString label = currentRole.isEmpty()
                                  ? tr8("未记录")
                                  : cloudRoleLabel(currentRole, localizeCloudLabel(jsonFieldText(member, u"role_label")));
        roleBox->addItem(label, currentRole);
    }
    roleBox->setCurrentIndex(roleBox->findData(currentRole));
    form->addRow(tr8("账号身份"), roleBox);

    auto* managerBox = new QComboBox(&dialog);
    managerBox->setObjectName(QStringLiteral("CloudMemberManager"));
    managerBox->addItem(tr8("未指定"), QString());
    const std::optional<qint64> memberId = parseCloudRecordId(jsonFieldText(member, u"id"));
    for (const QJsonValue& value : managers) {
        const QJsonObject entry = value.toObject();
        const std::optional<qint64> id = parseCloudRecordId(jsonFieldText(entry, u"id"));
        // Leaves out entries without a usable id and the member itself, who cannot be its own
        // manager. If the member's id is unusable, memberId is empty and equals no parsed id, so
        // nobody is left out on that account.
        if (!id || id == memberId)
            continue;
        managerBox->addItem(isolatedText(jsonFieldText(entry, u"username")) + QStringLiteral(" · ")
                                + translateCloudText(jsonFieldText(entry, u"role_label")),
                            QString::number(*id));
    }
    const QString managerText = jsonFieldText(member, u"manager_id");
    // Brought to the form of the item data above, so a stored "007" selects the entry "7". No
    // manager becomes the empty text of the first item.
    const QString currentManager = managerText.isEmpty() ? QString() : normalizedId(managerText);
    // The present manager may be absent from `managers`; adding it by its raw id keeps the box
    // from opening on someone else.
    if (managerBox->findData(currentManager) < 0)
        managerBox->addItem(managerText, currentManager);
    managerBox->setCurrentIndex(managerBox->findData(currentManager));
    form->addRow(tr8("所属负责人"), managerBox);

    const bool wasActive = jsonFieldBool(member, u"is_active");
    auto* active = new QCheckBox(tr8("启用此账号"), &dialog);
    active->setObjectName(QStringLiteral("CloudMemberActive"));
    active->setChecked(wasActive);
    form->addRow(QString(), active);
    layout->addWidget(wrappedLabel(tr8("负责人须高于该账号的层级；停用账号会撤销其登录会话。"), &dialog));
    addButtons(dialog, layout);

    if (prompter.runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    // Only what the user changed: an untouched box must not demote, detach or disable anyone.
    QJsonObject body;
    const QString role = roleBox->currentData().toString();
    if (role != currentRole)
        body.insert(QStringLiteral("role"), role);
    if (active->isChecked() != wasActive)
        body.insert(QStringLiteral("active"), active->isChecked());
    const QString manager = managerBox->currentData().toString();
    if (manager != currentManager) {
        const std::optional<qint64> managerId = parseCloudRecordId(manager);
        // Choosing "not assigned" gives empty text, which is no id, and so an explicit null. That
        // differs from leaving the key out, which stands for an unchanged manager.
        body.insert(QStringLiteral("manager_id"), managerId ? QJsonValue(*managerId) : QJsonValue(QJsonValue::Null));
    }
    return body;
}

// Unlike the profile and role dialogs, this answers with the whole selection, not the changes:
// `category_ids` lists every ticked private board, and is an empty array when none is ticked.
// `joinedViaInvitation` affects the introductory text alone.
std::optional<QJsonObject> askMemberBoards(QWidget* parent, bool joinedViaInvitation, const QJsonArray& boards,
                                           Prompter& prompter)
{
    QDialog dialog(parent);
    QVBoxLayout* layout = setUpDialog(dialog, "CloudMemberBoardsDialog", "分配会员版块");
    dialog.resize(780, 440);
    layout->addWidget(wrappedLabel(joinedViaInvitation
                                       ? tr8("邀请码加入会员。勾选调整私人版块查看权限；公共版块保持原设置。")
                                       : tr8("未通过邀请码加入。服务器已确认分配权限；仅调整私人版块查看权限。"),
                                   &dialog));

    auto* table = new QTableWidget(0, 6, &dialog);
    table->setObjectName(QStringLiteral("CloudMemberBoardsTable"));
    table->setHorizontalHeaderLabels(
        {tr8("版块"), tr8("查看"), tr8("编辑"), tr8("上传"), tr8("下载"), tr8("删除本人")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call above, which sets the mode of all columns and would undo this one.
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(table, 1);

    struct PrivateBoard {
        QString id;
        QCheckBox* view;
    };
    std::vector<PrivateBoard> privateBoards;
    for (const QJsonValue& value : boards) {
        const QJsonObject board = value.toObject();
        const QString id = jsonFieldText(board, u"id");
        if (!isCloudUuid(id))
            continue;
        const int row = table->rowCount();
        table->insertRow(row);
        QString name = isolatedText(jsonFieldText(board, u"name"));
        if (!jsonFieldBool(board, u"is_active"))
            name += tr8("（已关闭）");
        table->setItem(row, 0, new QTableWidgetItem(name));
        const QJsonObject permissions = jsonFieldObject(board, u"permissions");
        auto* view = new QCheckBox(table);
        view->setObjectName(QStringLiteral("BoardView_") + id);
        view->setChecked(jsonFieldBool(permissions, u"view"));
        // A public board is shown with a disabled box and is not added to privateBoards, so its id
        // does not reach the answer even when the box is ticked.
        if (jsonFieldBool(board, u"public_view")) {
            view->setEnabled(false);
            view->setText(tr8("公共"));
        } else {
            privateBoards.push_back({id, view});
        }
        table->setCellWidget(row, 1, view);
        int column = 2;
        // The order of the keys has to match headers 2 to 5, because the column is counted up from
        // 2.
        for (const char16_t* key : {u"edit", u"upload", u"download", u"delete_own"})
            table->setItem(row, column++, new QTableWidgetItem(yesNoText(jsonFieldBool(permissions, key))));
    }
    layout->addWidget(wrappedLabel(tr8("编辑、上传、下载和删除权限独立保留，表中显示服务器的有效权限。"), &dialog));
    addButtons(dialog, layout);

    if (prompter.runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    QJsonArray ids;
    for (const PrivateBoard& board : privateBoards) {
        if (board.view->isChecked())
            ids.append(board.id);
    }
    return QJsonObject{{QStringLiteral("category_ids"), ids}};
}

// The spin boxes keep the answer within 1 to 90 days and 1 to 10000 uses; accepting untouched
// gives 7 days and 100 uses.
std::optional<QJsonObject> askInvitation(QWidget* parent, Prompter& prompter)
{
    QDialog dialog(parent);
    QVBoxLayout* layout = setUpDialog(dialog, "CloudInvitationDialog", "创建下属注册邀请码");
    auto* form = new QFormLayout;
    layout->addLayout(form);
    auto* days = new QSpinBox(&dialog);
    days->setObjectName(QStringLiteral("CloudInvitationDays"));
    days->setRange(1, 90);
    days->setValue(7);
    form->addRow(tr8("有效天数"), days);
    auto* uses = new QSpinBox(&dialog);
    uses->setObjectName(QStringLiteral("CloudInvitationUses"));
    uses->setRange(1, 10000);
    uses->setValue(100);
    form->addRow(tr8("使用人数上限"), uses);
    addButtons(dialog, layout);

    if (prompter.runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    return QJsonObject{{QStringLiteral("days"), days->value()}, {QStringLiteral("max_uses"), uses->value()}};
}

// `download` has no effect while public viewing is off.
QString publicSharingText(bool open, bool download)
{
    if (!open)
        return tr8("公开浏览已关闭。");
    return download ? tr8("公开浏览已开启，允许已认证会员下载原件。") : tr8("公开浏览已开启。");
}

QString shareTargetText(const QString& name, bool download)
{
    return download ? tr8("%1（允许下载）").arg(isolatedText(name)) : isolatedText(name);
}

QString sharedWithUsersText(const QStringList& targets)
{
    return tr8("已分享给用户：%1").arg(targets.join(tr8("、")));
}

QString sharedWithGroupsText(const QStringList& targets)
{
    return tr8("已分享给分享组：%1").arg(targets.join(tr8("、")));
}

// Sums up the present sharing, opens the dialog on it and returns the choice as the widgets hold
// it. Existing grants serve for display and for the starting values; the answer describes one way
// of sharing, not the full list of grants.
std::optional<ShareChoice> askSharing(QWidget* parent, const QJsonObject& asset, const QJsonArray& groups,
                                      const QJsonArray& grants, const QString& publicLink,
                                      const std::function<void(const QString&)>& linkCopied, Prompter& prompter)
{
    // What is set now: public viewing, then the grants in the service's order.
    const bool isPublic = jsonFieldBool(asset, u"public_preview");
    const bool publicDownload = jsonFieldBool(asset, u"public_download");
    QStringList users;
    QStringList usersShown;
    // Starts as true and is and-ed with each user grant, so one user without download rights
    // clears it: yes, no, yes gives false. It is read only when there are user grants.
    bool usersDownload = true;
    QStringList groupNames;
    QHash<QString, bool> groupDownload; // by group id
    for (const QJsonValue& value : grants) {
        const QJsonObject grant = value.toObject();
        const bool download = jsonFieldBool(grant, u"allow_download");
        const QString name = jsonFieldText(grant, u"username");
        // A grant with a username counts as a user grant even if it has a group id too; one with
        // neither is skipped.
        if (!name.isEmpty()) {
            users.push_back(name);
            usersShown.push_back(shareTargetText(name, download));
            usersDownload = usersDownload && download;
        } else if (const std::optional<qint64> group = parseCloudRecordId(jsonFieldText(grant, u"group_id"))) {
            groupNames.push_back(shareTargetText(jsonFieldText(grant, u"group_name"), download));
            groupDownload.insert(QString::number(*group), download);
        }
    }
    QStringList current{publicSharingText(isPublic, publicDownload)};
    if (!usersShown.isEmpty())
        current.push_back(sharedWithUsersText(usersShown));
    if (!groupNames.isEmpty())
        current.push_back(sharedWithGroupsText(groupNames));

    QDialog dialog(parent);
    QVBoxLayout* layout = setUpDialog(dialog, "CloudShareDialog", "内容分享设置");
    dialog.setMinimumWidth(540);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    QLabel* currentLabel = wrappedLabel(current.join(QLatin1Char('\n')), &dialog);
    currentLabel->setObjectName(QStringLiteral("CloudShareCurrent"));
    form->addRow(tr8("当前分享"), currentLabel);

    auto* method = new QComboBox(&dialog);
    method->setObjectName(QStringLiteral("CloudShareMethod"));
    method->addItems({tr8("关闭公开浏览"), tr8("公开浏览"), tr8("指定用户"), tr8("指定分享组")});
    // Several ways may be in force at once, so the first match in the order public, users, groups
    // decides. The numbers are positions in the list above: with user and group grants but no
    // public viewing, the dialog starts at 2.
    const int start = isPublic ? 1 : !users.isEmpty() ? 2 : !groupNames.isEmpty() ? 3 : 0;
    method->setCurrentIndex(start);
    form->addRow(tr8("分享方式"), method);

    // What public viewing gives: a page anyone with its address can open.
    auto* linkRow = new QWidget(&dialog);
    auto* linkLayout = new QHBoxLayout(linkRow);
    linkLayout->setContentsMargins(0, 0, 0, 0);
    auto* copyLink = new QPushButton(publicLinkCaption(), linkRow);
    copyLink->setObjectName(QStringLiteral("CloudSharePublicLink"));
    offerPublicLink(copyLink, publicLink);
    linkLayout->addWidget(copyLink);
    QLabel* linkNote = wrappedLabel(tr8("任何拿到链接的人都可以查看。"), linkRow);
    linkNote->setObjectName(QStringLiteral("CloudSharePublicLinkNote"));
    linkLayout->addWidget(linkNote, 1);
    form->addRow(QString(), linkRow);
    QLabel* linkStatus = wrappedLabel(QString(), &dialog);
    linkStatus->setObjectName(QStringLiteral("CloudSharePublicLinkStatus"));
    form->addRow(QString(), linkStatus);
    // The captured references are good because the dialog runs and ends within this function.
    // Copying takes effect at once, even if the dialog is cancelled later.
    QObject::connect(copyLink, &QPushButton::clicked, &dialog, [&publicLink, &linkCopied, linkStatus] {
        const QString status = copyPublicLink(publicLink);
        linkStatus->setText(status);
        if (linkCopied)
            linkCopied(status);
    });

    auto* user = new QLineEdit(users.join(QStringLiteral(", ")), &dialog);
    user->setObjectName(QStringLiteral("CloudShareUser"));
    form->addRow(tr8("指定用户账号"), user);

    auto* group = new QComboBox(&dialog);
    group->setObjectName(QStringLiteral("CloudShareGroup"));
    for (const QJsonValue& value : groups) {
        const QJsonObject entry = value.toObject();
        // Groups the viewer cannot edit are not offered, although their grants still appear in the
        // summary above.
        if (jsonFieldBool(entry, u"can_edit"))
            group->addItem(jsonFieldText(entry, u"name"), jsonFieldText(entry, u"id"));
    }
    // Selects the first offered group that has a grant. Without one the box stays on its first
    // item, or on none when it is empty.
    for (int i = 0; i < group->count(); ++i) {
        if (groupDownload.contains(normalizedId(group->itemData(i).toString()))) {
            group->setCurrentIndex(i);
            break;
        }
    }
    form->addRow(tr8("指定分享组"), group);

    auto* download = new QCheckBox(tr8("允许有浏览权限的已认证会员下载原件"), &dialog);
    download->setObjectName(QStringLiteral("CloudShareDownload"));
    // Opens on the download right of the starting way of sharing. With users it is the combined
    // flag; with groups it is that of the selected group, and false if that group has no grant, as
    // when the granted groups are not editable. Otherwise the public setting is used.
    download->setChecked(start == 2   ? usersDownload
                         : start == 3 ? groupDownload.value(normalizedId(group->currentData().toString()))
                                      : publicDownload);
    const bool openedWith = download->isChecked();
    form->addRow(QString(), download);

    // Naming an account or picking a group is choosing that way of sharing: what the user filled
    // in is what is sent.
    QObject::connect(user, &QLineEdit::textEdited, method, [method](const QString& text) {
        // Emptying the field leaves the method as it is. The signal is textEdited, which reports
        // typing and not text set by code.
        if (!text.trimmed().isEmpty())
            method->setCurrentIndex(2);
    });
    // `activated` comes from the user's own pick, even of the item already selected, so confirming
    // the preselected group also switches the method.
    QObject::connect(group, &QComboBox::activated, method, [method] { method->setCurrentIndex(3); });

    layout->addWidget(
        wrappedLabel(tr8("指定用户或组会增加授权；关闭公开浏览不撤销既有授权。") + tr8("请到“分享授权”逐项撤销。"), &dialog));
    addButtons(dialog, layout);

    if (prompter.runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    // The account text and the group id are passed on as they stand, neither split nor parsed. The
    // last value tells whether the download box differs from its opening state, so the caller can
    // tell a deliberate choice from a prefilled one.
    return ShareChoice{method->currentIndex(), user->text(), group->currentData().toString(), download->isChecked(),
                       download->isChecked() != openedWith};
}

} // namespace orvane
