// Member administration: profile and quota, enabling and deleting accounts, roles and managers,
// registration review, member boards and the board-allocation right.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudAccount.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudMemberDialogs.h"
#include "cloud/workspace/CloudPagedFetch.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/IsolatedText.h"
#include "model/Prompter.h"
#include "model/ToolTipText.h"

#include <QLabel>

namespace orvane {

namespace {

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// The selected member's id when it is one and, where a key is named, the member's permission
// for the action is true.
std::optional<qint64> memberIdFor(const QJsonObject& member, const char* permission = nullptr)
{
    // A record whose id text does not parse gives no id, and each caller then returns before it
    // asks anything or sends a request.
    const std::optional<qint64> id = parseCloudRecordId(jsonFieldText(member, u"id"));
    if (!id)
        return std::nullopt;
    // Without a key this test is skipped; assignUser() and review() call it that way. With a key,
    // the flag is read from the member's own "permissions" object, not from the signed-in account.
    if (permission && !jsonFieldBool(jsonFieldObject(member, u"permissions"), QString::fromLatin1(permission)))
        return std::nullopt;
    return id;
}

// "/api/v1/team/<id>/<action>/" with the id's number, whatever text it came as.
QString teamPath(qint64 id, const char* action)
{
    // The first arg() fills "%1" with digits only, so "%2" is still there for the action: id 7 and
    // "state" give "/api/v1/team/7/state/".
    return QStringLiteral("/api/v1/team/%1/%2/").arg(id).arg(QLatin1String(action));
}

} // namespace

// Sends nothing itself: it packs one request into a callable that runRequest() is given to run.
// The members below all build their writes with it.
std::function<CloudResponse()> CloudWorkspaceDialog::requestWork(QByteArray method, QString path,
                                                                QJsonObject body) const
{
    // The callable holds its own client_ handle, method, path and body and does not capture the
    // dialog, so it depends on neither the selection nor the caller's locals when it runs.
    return [client = client_, method = std::move(method), path = std::move(path), body = std::move(body)] {
        return client->request(method, path, body);
    };
}

void CloudWorkspaceDialog::reportInvalidReply()
{
    const QString error = tr8("服务返回的数据格式无效。");
    setStatus(error);
    statusLabel_->setToolTip(plainToolTip(error));
    prompter().warning(this, tr8("Orvane 云服务"), error);
}

void CloudWorkspaceDialog::editMember()
{
    const QJsonObject member = selectedItem();
    const std::optional<qint64> id = memberIdFor(member, "edit_profile");
    if (!id)
        return;
    const std::optional<QJsonObject> body =
        askMemberProfile(this, member, client_->account().canAssignRoles, prompter());
    // No answer and an empty object both end here, since a PATCH without fields would change
    // nothing.
    if (!body || body->isEmpty())
        return;
    // The list is reloaded in the follow-up, after the reply, so that it shows the server's state
    // and not the values typed here.
    runRequest(requestWork("PATCH", teamPath(*id, "profile"), *body),
               [this](const CloudResponse&) { refreshList(); });
}

void CloudWorkspaceDialog::setMemberActive()
{
    const QJsonObject member = selectedItem();
    const std::optional<qint64> id = memberIdFor(member, "set_active");
    if (!id)
        return;
    // The state is read once, before the question, and serves both the wording and the request. A
    // member with is_active true is asked about "停用", and Yes sends {"active": false}.
    const bool active = jsonFieldBool(member, u"is_active");
    MessageRequest question;
    question.icon = PromptIcon::Question;
    question.title = active ? tr8("停用账号") : tr8("启用账号");
    // One pass, so a "%2" inside the account name stays as it is.
    question.text =
        tr8("确定%1账号 %2？").arg(active ? tr8("停用") : tr8("启用"), isolatedText(jsonFieldText(member, u"username")));
    question.buttons = PromptButton::Yes | PromptButton::No;
    // No is the default, so Enter alone does not switch an account.
    question.defaultButton = PromptButton::No;
    if (prompter().message(this, question) != PromptButton::Yes)
        return;
    runRequest(requestWork("POST", teamPath(*id, "state"), QJsonObject{{"active", !active}}),
               [this](const CloudResponse&) { refreshList(); });
}

void CloudWorkspaceDialog::deleteMember()
{
    const QJsonObject member = selectedItem();
    const std::optional<qint64> id = memberIdFor(member, "delete");
    if (!id)
        return;
    const std::optional<QJsonObject> body = askMemberDeletion(this, jsonFieldText(member, u"username"), prompter());
    if (!body)
        return;
    runRequest(requestWork("POST", teamPath(*id, "delete"), *body), [this](const CloudResponse& reply) {
        const bool cleanupPending = jsonFieldBool(reply.data, u"cleanup_pending");
        refreshList();
        // After the reload, whose own status line would replace the notice at once.
        if (cleanupPending)
            runWhenIdle([this] { setStatus(tr8("会员已删除，资源清理待服务器完成。")); });
    });
}

// Works in two requests: first all pages of managers, then, once the role dialog is answered, a
// PATCH to the member's "review" path. review() uses the same path with POST, so the method alone
// tells the two actions apart.
void CloudWorkspaceDialog::assignUser()
{
    const QJsonObject member = selectedItem();
    const std::optional<qint64> id = memberIdFor(member);
    if (!id)
        return;
    runRequest(
        [client = client_] { return fetchAllPages(*client, QStringLiteral("/api/v1/team/?managers=1")); },
        [this, member, id = *id](const CloudResponse& managers) {
            // The member and id were copied when the action began, so a selection that changes
            // while the managers load does not redirect the edit. A reply without a "results"
            // array gives the dialog an empty list of managers.
            const std::optional<QJsonObject> body =
                askMemberRole(this, member, managers.data.value(QLatin1String("results")).toArray(),
                              client_->account().forumRole, prompter());
            if (!body || body->isEmpty())
                return;
            runRequest(requestWork("PATCH", teamPath(id, "review"), *body),
                       [this](const CloudResponse&) { refreshList(); });
        });
}

void CloudWorkspaceDialog::review(bool approve)
{
    const std::optional<qint64> id = memberIdFor(selectedItem());
    if (!id)
        return;
    const std::optional<QString> note =
        prompter().inputText(this, approve ? tr8("审核通过") : tr8("拒绝申请"), tr8("审核说明"), QString());
    // Only a missing note stops here; an empty one is still sent, as "note": "".
    if (!note)
        return;
    const QJsonObject body{{"decision", approve ? QStringLiteral("approve") : QStringLiteral("reject")},
                           {"note", *note}};
    runRequest(requestWork("POST", teamPath(*id, "review"), body),
               [this](const CloudResponse&) { refreshList(); });
}

void CloudWorkspaceDialog::assignBoards()
{
    const std::optional<qint64> id = memberIdFor(selectedItem(), "allocate_boards");
    if (!id)
        return;
    // One path serves both the GET and the later PUT, so the boards are saved to the member they
    // were loaded for, whatever is selected by then.
    const QString path = teamPath(*id, "boards");
    runRequest(requestWork("GET", path, QJsonObject()), [this, path](const CloudResponse& reply) {
        // A reply without its board list must not read as "no boards": saving that would take
        // every private board away.
        const QJsonValue boards = reply.data.value(QLatin1String("boards"));
        if (!boards.isArray()) {
            reportInvalidReply();
            return;
        }
        const std::optional<QJsonObject> body = askMemberBoards(
            this, jsonFieldBool(reply.data, u"joined_via_invitation"), boards.toArray(), prompter());
        if (!body)
            return;
        runRequest(requestWork("PUT", path, *body), [this](const CloudResponse&) { refreshList(); });
    });
}

// A question with three outcomes: Yes sends "allowed": true, No sends "allowed": false, and
// anything else sends nothing. Here No is a real change, unlike in setMemberActive(), where it
// leaves things as they are.
void CloudWorkspaceDialog::setBoardAllocationPermission()
{
    const std::optional<qint64> id = memberIdFor(selectedItem(), "set_board_allocation_permission");
    if (!id)
        return;
    MessageRequest question;
    question.icon = PromptIcon::Question;
    question.title = tr8("无邀请码会员版块分配权限");
    question.text = tr8("是否允许该管理员为未通过邀请码加入的会员分配版块？") + QLatin1Char('\n')
                    + tr8("选择“否”撤销该权限。");
    question.buttons = PromptButton::Yes | PromptButton::No | PromptButton::Cancel;
    // Since Yes and No both write to the server, the default has to be the one button that does
    // not.
    question.defaultButton = PromptButton::Cancel;
    const PromptButton answer = prompter().message(this, question);
    if (answer != PromptButton::Yes && answer != PromptButton::No)
        return;
    runRequest(requestWork("PUT", teamPath(*id, "board-allocation-permission"),
                                QJsonObject{{"allowed", answer == PromptButton::Yes}}),
               [this](const CloudResponse&) { refreshList(); });
}

} // namespace orvane
