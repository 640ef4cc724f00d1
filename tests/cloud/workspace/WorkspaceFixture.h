#pragma once

#include "cloud/workspace/CloudAssetCardDelegate.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "support/FakePrompter.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/ServerSeedsLists.h"

#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTableWidget>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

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
    QLabel* account() const { return d.accountLabel_; }
    QLabel* summary() const { return d.selectionSummary_; }
    QLabel* hint() const { return d.hintLabel_; }
    QPushButton* more() const { return d.moreActionsButton_; }
    CloudAssetCardDelegate* cards() const { return d.cardDelegate_; }
    CloudDashboardWidget* dashboard() const { return d.dashboard_; }
    QWidget* communications() const { return d.communicationsWidget_; }
    QHash<QString, QImage>& thumbnailCache() { return d.thumbnailCache_; }
    int thumbnailsRunning() const { return d.thumbnailsRunning_; }
    void setOverviewSelection(const QJsonObject& record) { d.overviewSelection_ = record; }
    QString categoryId() const { return d.categoryId_; }
    void setPageNumber(int page) { d.pageNumber_ = page; }
    void setCategoryId(const QString& id) { d.categoryId_ = id; }

    // The texts of the action menu's entries, "|" for a separator; empty when it would not open.
    QStringList menuEntries() const
    {
        QMenu menu;
        if (!d.fillActionMenu(menu))
            return {};
        QStringList entries;
        for (const QAction* action : menu.actions())
            entries.push_back(action->isSeparator() ? QStringLiteral("|") : action->text());
        return entries;
    }

    // The keys of the pages on offer, in order.
    QStringList pages() const
    {
        QStringList keys;
        for (int i = 0; i < d.scopeCombo_->count(); ++i)
            keys.push_back(d.scopeCombo_->itemData(i).toString());
        return keys;
    }

    // Overview and presence.
    const QJsonObject& overviewData() const { return d.overviewData_; }
    const QHash<qint64, QJsonObject>& presenceByUser() const { return d.presenceByUser_; }
    bool presenceRequestRunning() const { return d.presenceRequestRunning_; }
    bool processingRequestRunning() const { return d.processingRequestRunning_; }

private:
    CloudWorkspaceDialog& d;
};

namespace test {

// A picture of one colour as PNG bytes, as the service's covers come.
inline QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x20, 0x80, 0xc0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct WorkspaceOptions {
    bool picking = false;
    QString videoFolder = {}; // of a picker
    bool openProject = true;  // an open-project callback is given
};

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

    using Options = WorkspaceOptions;

    // Makes the dialog and waits until its first list has loaded.
    CloudWorkspaceDialog& open(bool picking = false) { return open(Options{picking, {}, true}); }
    CloudWorkspaceDialog& open(const Options& options)
    {
        dialog_.reset();
        CloudWorkspaceDialog::FileCallback picked;
        CloudWorkspaceDialog::FileCallback openProject;
        if (options.picking)
            picked = [](const QString&) { return true; };
        if (options.openProject)
            openProject = [](const QString&) { return true; };
        dialog_ = std::make_unique<CloudWorkspaceDialog>(client_, nullptr, openProject, picked, options.videoFolder,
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

    // A foreground request that waits under "busy" until releaseRequest(); `done` runs on its
    // success.
    void holdRequest(std::function<void()> done = {})
    {
        service().addRoute({"GET", "/api/v1/held/", CloudRouteAccess::Anyone,
                            [](CloudServiceState&, const CloudRouteCall&) { return CloudServiceReply::noContent(); }});
        service().addFault(CloudFault::on("GET", "/api/v1/held/").heldAs("busy"));
        dialog_->runRequest([client = client_] { return client->request("GET", "/api/v1/held/"); },
                            [done](const CloudResponse&) {
                                if (done)
                                    done();
                            });
        ASSERT_TRUE(service().waitForHeld("busy"));
        ASSERT_TRUE(dialog_->isBusy());
    }
    void releaseRequest()
    {
        service().release("busy");
        settle();
    }

    // Every login the service issued is revoked: the next token refresh fails.
    static void revokeEveryLogin()
    {
        service().revokeEveryLogin();
    }

    // Works in the server's store as `records` (records of the asset list) describe them, listed on
    // the signed-in viewer's page `list` ("mine", "all", "public", "shared", "trash") in this order,
    // after those stored before.
    void storeAssets(const QString& list, const QJsonArray& records)
    {
        for (const QJsonValue& record : records) {
            const std::optional<SeedWork> work = workOfRecord(record.toObject());
            ASSERT_TRUE(work.has_value()) << "the server's ids are UUIDs: "
                                          << QJsonDocument(record.toObject()).toJson().toStdString();
            storeWork(list, *work);
        }
    }

    // `work` on the viewer's page `list`, listed after those stored before; its id.
    QString storeWork(const QString& list, SeedWork work)
    {
        // The lists come last changed first: each work stored is a second older than the one before.
        if (!work.createdAt.isValid())
            work.createdAt = storedSince_.addSecs(-++storedCount_);
        const QString id = placeWork(service().server(), list, client_->accountId(), std::move(work));
        EXPECT_FALSE(id.isEmpty()) << "no work placed on " << list.toStdString();
        return id;
    }

    std::shared_ptr<CloudClient> client_;
    FakePrompter prompter_{PromptButton::Ok};
    std::unique_ptr<CloudWorkspaceDialog> dialog_;

private:
    QDateTime storedSince_ = QDateTime::currentDateTimeUtc();
    int storedCount_ = 0;
};

} // namespace test
} // namespace orvane
