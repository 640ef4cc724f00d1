#pragma once

#include "WorkspaceFixture.h"

#include "cloud/workspace/CloudMemberDialogs.h"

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

    // A fresh client signed in with `account` (and these online permissions), showing `page`
    // with its first record selected.
    void openOn(const QString& page, const QJsonObject& account = administrator(),
                  const QJsonObject& onlinePermissions = {})
    {
        dialog_.reset();
        QThreadPool::globalInstance()->waitForDone();
        client_ = std::shared_ptr<CloudClient>(makeClient());
        viewerId_ = signIn(*client_, onlinePermissions, account);
        open();
        choosePage(page);
        access().table()->selectRow(0);
        service().clearRequests();
    }

    // Stores `record` as the only member and shows the members page with it selected.
    void showMember(const QJsonObject& record, const QJsonObject& account = administrator(),
                    const QJsonObject& onlinePermissions = {})
    {
        service().withState([&](CloudServiceState& state) { state.workspace.members = QJsonArray{record}; });
        openOn(QStringLiteral("users"), account, onlinePermissions);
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

    qint64 viewerId_ = 0;
};

} // namespace orvane::test
