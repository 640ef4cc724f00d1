#pragma once

#include "WorkspaceFixture.h"

#include "cloud/workspace/CloudMemberDialogs.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QSpinBox>

namespace orvane::test {

// A workspace on a members, groups or asset page, with helpers that fill the dialogs of member
// administration and sharing and read back what the service received.
class TeamTest : public WorkspaceTest {
protected:
    static QJsonObject administrator()
    {
        return QJsonObject{{"can_upload", true},
                           {"can_manage_users", true},
                           {"can_assign_roles", true},
                           {"forum_role", "administrator"}};
    }

    // A member record with every permission of the member actions.
    static QJsonObject member(const QJsonValue& id, const QJsonObject& extra = {})
    {
        QJsonObject record{{"id", id},
                           {"username", "alice"},
                           {"permissions", QJsonObject{{"edit_profile", true},
                                                       {"set_active", true},
                                                       {"delete", true},
                                                       {"allocate_boards", true},
                                                       {"set_board_allocation_permission", true},
                                                       {"review", true},
                                                       {"assign", true}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            record.insert(it.key(), it.value());
        return record;
    }

    // A fresh client signed in as a new viewer with `account` (and these online permissions), its
    // role on the server the account's "forum_role", showing `page` with its first record
    // selected; `seed` runs once the viewer exists, before the page loads.
    void openOn(const QString& page, const QJsonObject& account = administrator(),
                const QJsonObject& onlinePermissions = {}, const std::function<void(qint64 viewer)>& seed = {})
    {
        dialog_.reset();
        QThreadPool::globalInstance()->waitForDone();
        client_ = std::shared_ptr<CloudClient>(makeClient());
        CloudServiceUser viewer;
        viewer.username = QStringLiteral("viewer%1").arg(++viewers_);
        viewer.password = QStringLiteral("pw");
        viewer.role = account.value("forum_role").toString(QStringLiteral("member"));
        viewer.onlinePermissions = onlinePermissions;
        viewer.extra = account;
        viewerId_ = viewer.id = service().addUser(viewer);
        CloudClientTestAccess::signIn(*client_, service().issueTokens(viewer.id), viewer.accountJson());
        if (seed)
            seed(viewerId_);
        open();
        choosePage(page);
        access().table()->selectRow(0);
        service().clearRequests();
    }

    // On a fresh service, a member the server keeps (named, shown, approved and enabled as
    // `record` says where it says so with the types the server keeps), and the members page of a
    // new viewer with it selected; the member's id. The page lists `record` itself as it stands,
    // with the member's id for a number 42 and in place of "%1" in a text id, and the managers
    // `arrange` answers, which may seed more and change the record: the client reads what it is
    // given, and its actions reach the server, which checks them against the member it keeps.
    qint64 showMember(QJsonObject record, const QJsonObject& account = administrator(),
                      const QJsonObject& onlinePermissions = {},
                      const std::function<QJsonArray(qint64 member, QJsonObject& record)>& arrange = {})
    {
        dialog_.reset();
        QThreadPool::globalInstance()->waitForDone();
        service().reset();
        TeamMemberSeed seed;
        seed.username = record.value("username").toString(QStringLiteral("alice"));
        seed.displayName = record.value("display_name").toString();
        seed.approval = record.value("approval").toString(QStringLiteral("approved"));
        seed.active = record.value("is_active").toBool();
        seed.joinedViaInvitation = record.value("joined_via_invitation").toBool();
        if (record.value("quota_bytes").isDouble())
            seed.quotaBytes = record.value("quota_bytes").toInteger();
        const qint64 id = addTeamMember(service(), seed);
        const QJsonValue listed = record.value("id");
        if (listed.isString() && listed.toString().contains("%1"))
            record.insert("id", listed.toString().arg(id));
        else if (listed.isDouble() && listed.toDouble() == 42)
            record.insert("id", id);
        const QJsonArray managers = arrange ? arrange(id, record) : QJsonArray();
        answerTeamWith(service(), QJsonArray{record}, managers);
        openOn(QStringLiteral("users"), account, onlinePermissions);
        return id;
    }

    // "/api/v1/team/<id>/<action>/"
    static QString teamPath(qint64 id, const char* action)
    {
        return QStringLiteral("/api/v1/team/%1/%2/").arg(id).arg(QLatin1String(action));
    }

    // Runs an action and waits for what it started, the reload included.
    void run(const QString& key)
    {
        dialog_->handleAction(key);
        settle();
        settle();
    }
    // The same on the first row, selected again after a reload cleared the selection.
    void runOnFirst(const QString& key)
    {
        access().table()->selectRow(0);
        run(key);
    }

    // "METHOD path body" of every request but the GETs, in order.
    static QStringList changes()
    {
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method != "GET")
                found.push_back(QString::fromLatin1(request.method) + ' ' + request.path + ' '
                                + QString::fromUtf8(request.body));
        }
        return found;
    }

    // The next dialog run is handled by `script`, which returns its result code.
    void whenDialog(std::function<int(QDialog&)> script) { prompter_.dialogScripts.push_back(std::move(script)); }

    template <typename T>
    static T* child(QDialog& dialog, const char* name)
    {
        T* found = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    static QStringList comboTexts(const QComboBox* box)
    {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts.push_back(box->itemText(i));
        return texts;
    }

    static QString compact(const QJsonObject& object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    // An approved account of this name, on the stand-in and the server; its id.
    static qint64 addAccount(const QString& username)
    {
        CloudServiceUser user;
        user.username = username;
        user.password = QStringLiteral("pw");
        return service().addUser(user);
    }

    qint64 viewerId_ = 0;
    int viewers_ = 0;
};

} // namespace orvane::test
