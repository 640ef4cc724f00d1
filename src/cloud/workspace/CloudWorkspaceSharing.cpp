// Invitations, share groups, sharing an asset, and the details of a list row.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudAssetDetailsDialog.h"
#include "cloud/workspace/CloudMemberDetailsDialog.h"
#include "cloud/workspace/CloudMemberDialogs.h"
#include "cloud/workspace/CloudPagedFetch.h"
#include "cloud/workspace/PublicViewLink.h"
#include "cloud/workspace/WorkspaceForm.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/IsolatedText.h"
#include "model/Prompter.h"

#include <QHash>
#include <QSet>
#include <QTableWidget>

namespace orvane {

namespace {

// Both limits are also written out in the warnings of editGroup, so a changed number has to be
// changed in those texts too.
constexpr qsizetype kGroupNameLimit = 80;
constexpr qsizetype kGroupMemberLimit = 200;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

} // namespace

// Asks first and sends afterwards; an empty answer from the form ends the action before any
// request is made.
void CloudWorkspaceDialog::createInvitation()
{
    const std::optional<QJsonObject> body = askInvitation(this, prompter());
    if (!body)
        return;
    runRequest(requestWork("POST", QStringLiteral("/api/v1/invitations/"), *body), [this](const CloudResponse& reply) {
        const QString code = jsonFieldText(reply.data, u"code");
        if (code.isEmpty()) {
            // The service made a code nobody can read; the list below lets the user disable it.
            prompter().warning(this, tr8("创建下属注册邀请码"), tr8("服务未返回邀请码，请停用新建的邀请码后重试。"));
        } else {
            // The form only presents the code here, so what it returns is not used.
            askFormValues(this, tr8("邀请码仅显示这一次，请复制保存"), {tr8("下属注册邀请码")}, {code}, true,
                          prompter());
        }
        // Reached with or without a readable code, because the invitation exists in both cases.
        // finishRequest clears the busy state before it calls this, so the refresh can start its
        // own request.
        showPage(QStringLiteral("invitations"));
        pageNumber_ = 1;
        refreshList();
    });
}

void CloudWorkspaceDialog::editGroup(bool create)
{
    // For a new group the empty object makes both form fields start blank, through the same code
    // that fills them for an existing one.
    const QJsonObject group = create ? QJsonObject() : selectedItem();
    std::optional<qint64> id;
    if (!create) {
        // The id becomes part of the request path, so a selection without a valid record id stops
        // here, before the form opens.
        id = parseCloudRecordId(jsonFieldText(group, u"id"));
        if (!id)
            return;
    }
    QStringList members;
    for (const QJsonValue& member : group.value(QLatin1String("members")).toArray())
        members.push_back(member.toString());
    const QString title = tr8("分享组");
    const std::optional<QStringList> values =
        askFormValues(this, title, {tr8("组名称"), tr8("成员账号（英文逗号分隔）")},
                      {jsonFieldText(group, u"name"), members.join(QLatin1Char(','))}, false, prompter());
    if (!values)
        return;
    // Trimmed before the check, so a name of blanks counts as empty. The size counts UTF-16 units:
    // a character outside the basic plane, such as most emoji, takes two of the 80.
    const QString name = values->value(0).trimmed();
    if (name.isEmpty() || name.size() > kGroupNameLimit) {
        prompter().warning(this, title, tr8("组名称须为 1–80 个字符。"));
        return;
    }
    const QStringList names = splitGroupMembers(values->value(1));
    if (names.size() > kGroupMemberLimit) {
        prompter().warning(this, title, tr8("分享组最多 200 名成员。"));
        return;
    }
    // Carries the full member list as edited, not the difference from the old one.
    const QJsonObject body{{"name", name}, {"members", QJsonArray::fromStringList(names)}};
    // Only the chosen branch is evaluated, so *id is read just when editing, where it was checked
    // above; for a new group it is empty.
    runRequest(create ? requestWork("POST", QStringLiteral("/api/v1/groups/"), body)
                      : requestWork("PATCH", QStringLiteral("/api/v1/groups/%1/").arg(*id), body),
               [this](const CloudResponse&) {
                   showPage(QStringLiteral("groups"));
                   pageNumber_ = 1;
                   refreshList();
               });
}

namespace {

// An account name as the service compares them: compatibility form, case folded, no blanks
// around it.
QString accountKey(const QString& name)
{
    // For example, " Bob " and the full-width "ＢＯＢ" both become "bob". The key serves comparison
    // only; requests carry the name as typed.
    return name.trimmed().normalized(QString::NormalizationForm_KC).toCaseFolded();
}

// The work as the service holds it now, its grants and the viewer's share groups, as
// {"asset", "grants", "groups"}; the first failing reply as it came. On a worker thread.
CloudResponse sharingState(CloudClient& client, const QString& id)
{
    // The three reads run one after the other, and a failure skips those that follow. The caller's
    // success callback can therefore count on all three parts having been fetched.
    const CloudResponse asset = client.request("GET", QStringLiteral("/api/v1/assets/%1/").arg(id), QJsonObject());
    if (!asset.isSuccess())
        return asset;
    const CloudResponse grants = fetchAllPages(client, QStringLiteral("/api/v1/assets/%1/grants/").arg(id));
    if (!grants.isSuccess())
        return grants;
    CloudResponse groups = fetchAllPages(client, QStringLiteral("/api/v1/groups/"));
    if (!groups.isSuccess())
        return groups;
    // The last reply serves as the envelope: its success state stays and its data is replaced by
    // the combined object, so runRequest treats the three reads as one result.
    groups.data = QJsonObject{{"asset", asset.data},
                              {"grants", grants.data.value(QLatin1String("results"))},
                              {"groups", groups.data.value(QLatin1String("results"))}};
    return groups;
}

} // namespace

// Works in two foreground requests with a dialog between them: the first reads the current sharing
// state, the user chooses, and the second sends only what differs from that state.
void CloudWorkspaceDialog::shareContent()
{
    const QString id = jsonFieldText(selectedItem(), u"id");
    if (!isCloudUuid(id))
        return;
    // The work gets copies of the client pointer and the id and does not touch the dialog, since
    // it runs on a worker thread.
    runRequest(
        [client = client_, id] { return sharingState(*client, id); },
        [this, id](const CloudResponse& state) {
            const QJsonObject asset = state.data.value(QLatin1String("asset")).toObject();
            const QJsonArray grants = state.data.value(QLatin1String("grants")).toArray();
            const std::optional<ShareChoice> choice =
                askSharing(this, asset, state.data.value(QLatin1String("groups")).toArray(), grants,
                           publicViewLink(asset, client_->baseUrl()),
                           [this](const QString& status) { setStatus(status); }, prompter());
            if (!choice)
                return;
            const QString title = tr8("内容分享");
            const QString grantsPath = QStringLiteral("/api/v1/assets/%1/grants/").arg(id);
            const bool download = choice->allowDownload;
            // What the service holds already is not sent again (a grant made anew would be
            // recorded as one more), and a grant there keeps its download right unless the user
            // changed the box: the box opens on one value for grants that may differ.
            const auto keeps = [&](bool grantDownload) { return !choice->downloadChanged || grantDownload == download; };
            // Each branch below either fills both of these or returns, so the final runRequest
            // never gets an empty function.
            std::function<CloudResponse()> work;
            QString said;
            if (choice->method == 0 || choice->method == 1) {
                // Method 0 closes public access and method 1 opens it. The download right is sent
                // as open && download, so closing also clears it, even with the box ticked.
                const bool open = choice->method == 1;
                if (open == jsonFieldBool(asset, u"public_preview")
                    && (open && download) == jsonFieldBool(asset, u"public_download")) {
                    setStatus(tr8("分享设置没有变化。"));
                    return;
                }
                work = requestWork("PATCH", QStringLiteral("/api/v1/assets/%1/").arg(id),
                                   QJsonObject{{"public_preview", open}, {"public_download", open && download}});
                said = publicSharingText(open, open && download);
            } else if (choice->method == 2) {
                const QStringList typed = splitGroupMembers(choice->username);
                if (typed.isEmpty()) {
                    prompter().warning(this, title, tr8("请填写指定用户账号。"));
                    return;
                }
                QHash<QString, bool> granted; // download right by account key
                // Grants without a user name, such as those to a group, are left out of this
                // table.
                for (const QJsonValue& value : grants) {
                    const QString name = jsonFieldText(value.toObject(), u"username");
                    if (!name.isEmpty())
                        granted.insert(accountKey(name), jsonFieldBool(value.toObject(), u"allow_download"));
                }
                // Keeps the typed spelling and order while seen compares by key: "Bob" followed by
                // "bob" gives one request, for "Bob".
                QStringList names;
                QSet<QString> seen;
                for (const QString& name : typed) {
                    const QString key = accountKey(name);
                    if (seen.contains(key))
                        continue;
                    seen.insert(key);
                    const auto found = granted.constFind(key);
                    // Say bob already holds a grant with download. With the box untouched he is
                    // skipped; if the user switched it off, keeps(true) is false and he is sent
                    // again without download.
                    if (found == granted.constEnd() || !keeps(*found))
                        names.push_back(name);
                }
                if (names.isEmpty()) {
                    setStatus(tr8("分享设置没有变化。"));
                    return;
                }
                // Runs parallel to names, index by index; the error text below relies on that to
                // list the users already served.
                QStringList targets;
                for (const QString& name : names)
                    targets.push_back(shareTargetText(name, download));
                said = sharedWithUsersText(targets);
                // Sends one request per user and stops at the first refusal. Grants made before it
                // stay in place, and the names after it are not tried.
                work = [client = client_, grantsPath, names, targets, download] {
                    CloudResponse reply;
                    for (qsizetype i = 0; i < names.size(); ++i) {
                        reply = client->request("POST", grantsPath,
                                                QJsonObject{{"username", names[i]}, {"allow_download", download}});
                        if (reply.isSuccess())
                            continue;
                        // Among several, the one the service refused is named, after those it took.
                        if (names.size() > 1)
                            reply.error = QStringLiteral("%1：%2").arg(isolatedText(names[i]), reply.error);
                        // With a, b and c typed and c refused, i is 2: the error names c, and
                        // mid(0, 2) puts a and b in front as already shared.
                        if (i > 0)
                            reply.error = sharedWithUsersText(targets.mid(0, i)) + QStringLiteral(" · ") + reply.error;
                        return reply;
                    }
                    return reply;
                };
            } else if (choice->method == 3) {
                const std::optional<qint64> group = parseCloudRecordId(choice->groupId);
                if (!group) {
                    prompter().warning(this, title, tr8("请先创建可编辑的分享组。"));
                    return;
                }
                for (const QJsonValue& value : grants) {
                    const QJsonObject grant = value.toObject();
                    // Compares two optionals. group holds a value here, so a grant to a user,
                    // whose group_id does not parse, is empty and cannot match.
                    if (parseCloudRecordId(jsonFieldText(grant, u"group_id")) == group
                        && keeps(jsonFieldBool(grant, u"allow_download"))) {
                        setStatus(tr8("分享设置没有变化。"));
                        return;
                    }
                }
                // Needed only for the message; the request itself goes by id.
                QString groupName;
                for (const QJsonValue& value : state.data.value(QLatin1String("groups")).toArray()) {
                    if (parseCloudRecordId(jsonFieldText(value.toObject(), u"id")) == group)
                        groupName = jsonFieldText(value.toObject(), u"name");
                }
                work = requestWork("POST", grantsPath, QJsonObject{{"group_id", *group}, {"allow_download", download}});
                said = sharedWithGroupsText({shareTargetText(groupName, download)});
            } else {
                // An unknown method sends nothing.
                return;
            }
            // The message travels with the refresh instead of being set here, because starting the
            // refresh request puts the connecting text in the status line.
            runRequest(std::move(work), [this, said](const CloudResponse&) { refreshList(said); });
        });
}

// Picks the view by kind of row: members by the current page, works by a non-empty
// current_version, and anything else as plain text taken from the table.
void CloudWorkspaceDialog::showDetails()
{
    const QJsonObject item = selectedItem();
    if (item.isEmpty())
        return;
    if (currentPage_ == QLatin1String("users")) {
        // Presence is passed as a lookup rather than a value, so each call reads what
        // presenceByUser_ holds at that moment.
        CloudMemberDetailsDialog dialog(
            item, client_, [this](qint64 memberId) { return presenceByUser_.value(memberId); }, this);
        prompter().runDialog(dialog);
        return;
    }
    if (!jsonFieldObject(item, u"current_version").isEmpty()) {
        openAssetDetails(item);
        return;
    }
    QStringList lines;
    // The text comes from the cells, so it matches what the row shows. Qt returns null for a
    // header or cell that was never set, and columns without a title are left out.
    const int row = contentTable_->currentRow();
    for (int column = 0; column < contentTable_->columnCount(); ++column) {
        const QTableWidgetItem* header = contentTable_->horizontalHeaderItem(column);
        const QTableWidgetItem* cell = contentTable_->item(row, column);
        // The two-argument form of arg fills both places in one pass, so a "%1" or "%2" inside a
        // header or cell stays as it is.
        if (header && cell && !header->text().isEmpty())
            lines.push_back(tr8("%1：%2").arg(header->text(), cell->text()));
    }
    prompter().information(this, tr8("云端内容详情"), lines.join(QLatin1Char('\n')));
}

void CloudWorkspaceDialog::openAssetDetails(const QJsonObject& asset)
{
    // The list follows works the service is processing; the details follow the list.
    const QString id = jsonFieldText(asset, u"id");
    // Looks the work up by id at each call, since applyProcessing replaces records in items_ and a
    // captured one would go stale. An empty object means the list no longer holds the work.
    showCloudAssetDetails(client_, asset, this, prompter(), [this, id] {
        // as_const keeps the loop from detaching the shared array, which would copy it just for
        // reading.
        for (const QJsonValue& value : std::as_const(items_)) {
            if (jsonFieldText(value.toObject(), u"id") == id)
                return value.toObject();
        }
        return QJsonObject();
    });
}

} // namespace orvane
