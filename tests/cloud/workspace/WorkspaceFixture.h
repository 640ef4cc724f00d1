#pragma once

#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "support/FakePrompter.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QTabBar>
#include <QTableWidget>
#include <QThreadPool>

#include <memory>

namespace orvane {

// The dialog's own state, for checks the widgets do not show.
class CloudWorkspaceTestAccess {
public:
    explicit CloudWorkspaceTestAccess(CloudWorkspaceDialog& dialog) : d(dialog) {}

    QComboBox* scopes() const { return d.scopeCombo_; }
    QComboBox* theme() const { return d.themeCombo_; }
    QComboBox* sort() const { return d.sortCombo_; }
    QComboBox* view() const { return d.viewCombo_; }
    QTabBar* boards() const { return d.categoryBar_; }
    QListWidget* rail() const { return d.navigationList_; }
    QListWidget* gallery() const { return d.assetGallery_; }
    QTableWidget* table() const { return d.contentTable_; }
    QLineEdit* search() const { return d.searchEdit_; }
    QLabel* status() const { return d.statusLabel_; }
    QString categoryId() const { return d.categoryId_; }
    void setPageNumber(int page) { d.pageNumber_ = page; }
    void setCategoryId(const QString& id) { d.categoryId_ = id; }

    // The keys of the pages on offer, in order.
    QStringList pages() const
    {
        QStringList keys;
        for (int i = 0; i < d.scopeCombo_->count(); ++i)
            keys.push_back(d.scopeCombo_->itemData(i).toString());
        return keys;
    }

private:
    CloudWorkspaceDialog& d;
};

namespace test {

// A workspace over the test service, answering its boxes and dialogs through a fake prompter.
class WorkspaceTest : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        cloudWorkspaceHooks() = CloudWorkspaceHooks{};
        client_ = std::shared_ptr<CloudClient>(makeClient());
    }

    void TearDown() override
    {
        dialog_.reset();
        // No worker of this test may outlive it.
        QThreadPool::globalInstance()->waitForDone();
        cloudWorkspaceHooks() = CloudWorkspaceHooks{};
        CloudServiceTest::TearDown();
    }

    // Signs in a user with these account fields ("can_upload", "can_manage_users", ...).
    qint64 signInWith(const QJsonObject& extra) { return signIn(*client_, {}, extra); }

    static QJsonObject uploader() { return QJsonObject{{"can_upload", true}}; }
    static QJsonObject manager() { return QJsonObject{{"can_upload", true}, {"can_manage_users", true}}; }

    // Makes the dialog and waits until its first list has loaded.
    CloudWorkspaceDialog& open(bool picking = false)
    {
        CloudWorkspaceDialog::FileCallback picked;
        if (picking)
            picked = [](const QString&) { return true; };
        dialog_ = std::make_unique<CloudWorkspaceDialog>(
            client_, nullptr, [](const QString&) { return true; }, picked, QString(),
            [this]() -> Prompter& { return prompter_; });
        settle();
        return *dialog_;
    }

    // Lets the zero-delay timers fire and waits for the running request.
    void settle()
    {
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitFor([&] { return !dialog_->isBusy(); }));
        QCoreApplication::processEvents();
    }

    CloudWorkspaceTestAccess access() { return CloudWorkspaceTestAccess(*dialog_); }

    // Switches pages as the navigation does, and waits for the list.
    void choosePage(const QString& key)
    {
        QComboBox* scopes = access().scopes();
        const int index = scopes->findData(key);
        ASSERT_GE(index, 0) << key.toStdString();
        scopes->setCurrentIndex(index);
        settle();
    }

    // "path?query" of each request the service received under `prefix`, in order.
    static QStringList requestsUnder(const QString& prefix)
    {
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            const QString sent = request.query.isEmpty() ? request.path : request.path + '?' + request.query;
            if (sent.startsWith(prefix))
                found.push_back(sent);
        }
        return found;
    }

    // The next asset list answer waits under "list" until the test releases it.
    static void holdList() { service().addFault(CloudFault::on("GET", "/api/v1/assets/").heldAs("list")); }

    static void storeAssets(const QString& list, const QJsonArray& records)
    {
        service().withState([&](CloudServiceState& state) { state.workspace.assets[list] = records; });
    }

    std::shared_ptr<CloudClient> client_;
    FakePrompter prompter_{PromptButton::Ok};
    std::unique_ptr<CloudWorkspaceDialog> dialog_;
};

} // namespace test
} // namespace orvane
