// The workspace's request runner: one request at a time, the busy lock, stale results of an
// earlier session, failures shown as plain text, and a dialog destroyed under a running request.

#include "support/NamedChild.h"
#include "WorkspaceFixture.h"

#include <QJsonDocument>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

namespace orvane::test {
namespace {

using WorkspaceRunner = WorkspaceTest;

TEST_F(WorkspaceRunner, AHeldRequestLocksTheWindowAndASecondOneIsDropped)
{
    open();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    choosePage("public");
    holdList();
    service().clearRequests();
    dialog_->refreshList();
    ASSERT_TRUE(service().waitForHeld("list"));
    EXPECT_TRUE(dialog_->isBusy());
    EXPECT_FALSE(access().rail()->isEnabled());
    EXPECT_FALSE(access().search()->isEnabled());
    EXPECT_FALSE(access().table()->isEnabled());
    EXPECT_FALSE(namedChild<QPushButton>(*dialog_, "Cloud_refresh")->isEnabled());
    EXPECT_EQ(access().status()->text(), "正在连接云服务…");

    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    dialog_->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog_->isVisible());

    bool ran = false;
    dialog_->runRequest([client = client_] { return client->request("GET", "/api/v1/audit/?page=1"); },
                        [&](const CloudResponse&) { ran = true; });
    service().release("list");
    ASSERT_TRUE(waitFor([&] { return !dialog_->isBusy(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_EQ(countRequests("/api/v1/audit/"), 0);
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_TRUE(access().rail()->isEnabled());
    EXPECT_TRUE(namedChild<QPushButton>(*dialog_, "Cloud_refresh")->isEnabled());

    dialog_->close();
    EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(WorkspaceRunner, SuccessAndFailureAreShownOnceAndFailuresAsPlainText)
{
    open();
    const auto run = [&](std::function<CloudResponse()> work) {
        dialog_->runRequest(std::move(work), {});
        settle();
    };
    const auto get = [client = client_](const char* path) {
        return [client, path] { return client->request("GET", QString::fromLatin1(path)); };
    };

    // No done function: a success is only reported.
    service().addRoute({"GET", "/api/v1/nothing/", CloudRouteAccess::Anyone,
                        [](CloudServiceState&, const CloudRouteCall&) { return CloudServiceReply::noContent(); }});
    run(get("/api/v1/nothing/"));
    EXPECT_EQ(access().status()->text(), "操作完成。");
    EXPECT_TRUE(prompter_.messages.empty());

    // A reply the client cannot read is a failure: in the status line and in one box.
    service().addFault(CloudFault::on("GET", "/api/v1/broken/").answer(200, "{"));
    run(get("/api/v1/broken/"));
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0].title, "Orvane 云服务");
    EXPECT_EQ(prompter_.messages[0].icon, PromptIcon::Warning);
    EXPECT_FALSE(access().status()->text().isEmpty());
    EXPECT_EQ(prompter_.messages[0].text, access().status()->text());

    // The service's words are shown as they are, never as markup.
    const QString link = QStringLiteral("<a href='http://127.0.0.1:9/x'>x</a>");
    service().addFault(CloudFault::on("GET", "/api/v1/linked/")
                           .answer(400, QJsonDocument(QJsonObject{{"detail", link}}).toJson()));
    run(get("/api/v1/linked/"));
    ASSERT_EQ(prompter_.messages.size(), 2u);
    EXPECT_TRUE(prompter_.messages[1].text.contains(link)) << prompter_.messages[1].text.toStdString();
    EXPECT_EQ(access().status()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(access().status()->text().contains(link));
    EXPECT_FALSE(access().status()->toolTip().contains("<a href")) << access().status()->toolTip().toStdString();

    // A failure function replaces the box; a throwing work arrives as a failure.
    QString handled;
    dialog_->runRequest([]() -> CloudResponse { throw std::runtime_error("崩溃了"); }, {},
                        [&](const CloudResponse& response) { handled = response.error; });
    settle();
    EXPECT_EQ(handled, "崩溃了");
    EXPECT_EQ(access().status()->text(), "崩溃了");
    EXPECT_EQ(prompter_.messages.size(), 2u);
}

TEST_F(WorkspaceRunner, AResultOfAnEarlierSessionIsDroppedAndThePublicPageReloadsOnce)
{
    signInWith(uploader());
    storeAssets("mine", QJsonArray{QJsonObject{{"title", "private"}}});
    storeAssets("public", QJsonArray{QJsonObject{{"title", "public"}}});
    open();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    choosePage("mine");
    ASSERT_EQ(dialog_->items().size(), 1);

    // The access token runs out while the list is held and the login is revoked meanwhile, so the
    // refresh fails and the client signs out.
    service().addFault(CloudFault::on("GET", "/api/v1/assets/").heldAs("list").expiringToken());
    service().clearRequests();
    dialog_->refreshList();
    ASSERT_TRUE(service().waitForHeld("list"));
    revokeEveryLogin();
    service().release("list");
    ASSERT_TRUE(waitFor([&] { return !client_->isLoggedIn() && !dialog_->isBusy(); }));
    // The reload of the public page follows by itself.
    ASSERT_TRUE(waitFor([&] { return requestsUnder("/api/v1/assets/?scope=public").size() == 1; }));
    // A second reload would start from a zero-delay timer once the first has ended.
    settle();
    settle();

    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_EQ(dialog_->currentPage(), "public");
    EXPECT_EQ(access().pages(), (QStringList{"overview", "public"}));
    EXPECT_EQ(requestsUnder("/api/v1/assets/?scope=public").size(), 1);
    ASSERT_EQ(dialog_->items().size(), 1);
    EXPECT_EQ(dialog_->items().at(0).toObject().value("title").toString(), "public");
}

TEST_F(WorkspaceRunner, WorkDeferredUntilIdleRunsOnceTheLatestOnly)
{
    open();
    choosePage("public");
    holdList();
    dialog_->refreshList();
    ASSERT_TRUE(service().waitForHeld("list"));
    QStringList ran;
    dialog_->runWhenIdle([&] { ran.push_back("first"); });
    dialog_->runWhenIdle([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.isEmpty());
    service().release("list");
    settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, QStringList{"second"});

    dialog_->runWhenIdle([&] { ran.push_back("idle"); });
    EXPECT_EQ(ran, (QStringList{"second", "idle"}));
}

// A community page whose requests the test starts and ends by hand.
class HandDrivenCommunity final : public CloudCommunityPage {
public:
    using CloudCommunityPage::CloudCommunityPage;
    void reset() override {}
    void showSection(const QString&) override {}
};

class NoCommunications final : public CloudCommunicationsPage {
public:
    using CloudCommunicationsPage::CloudCommunicationsPage;
    void openSection(const QString&) override {}
    void openConversation(const QString&, int) override {}
    void refresh() override {}
};

// The line says "connecting" only while the request that said so runs, also where its end
// shows nothing of its own: on the contacts and chat pages, for a dropped result of an earlier
// session and for the community page's own requests.
TEST_F(WorkspaceRunner, TheConnectingLineEndsWithTheRequestThatSetIt)
{
    HandDrivenCommunity* community = nullptr;
    cloudWorkspaceHooks().makeCommunityPage = [&community](std::shared_ptr<CloudClient>, QWidget* parent) {
        return community = new HandDrivenCommunity(parent);
    };
    const QString connecting = QStringLiteral("正在连接云服务…");

    signInWith(uploader());
    for (const char* page : {"contacts", "chat"}) {
        open();
        dialog_->attachCommunications([](QWidget* parent) { return new NoCommunications(parent); });
        dialog_->showPage(QString::fromLatin1(page));
        ASSERT_EQ(dialog_->currentPage(), QString::fromLatin1(page));
        // As after a profile change made there: the page reloads and has nothing to say.
        holdRequest([this] { dialog_->refreshList(); });
        EXPECT_EQ(access().status()->text(), connecting);
        releaseRequest();
        EXPECT_NE(access().status()->text(), connecting) << page;
    }

    // The login is revoked while it runs: the result is dropped without a word.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").heldAs("busy").expiringToken());
    dialog_->runRequest([client = client_] { return client->request("GET", "/api/v1/auth/me/"); },
                        [](const CloudResponse&) {});
    ASSERT_TRUE(service().waitForHeld("busy"));
    revokeEveryLogin();
    releaseRequest();
    ASSERT_FALSE(client_->isLoggedIn());
    EXPECT_NE(access().status()->text(), connecting);
    EXPECT_TRUE(prompter_.messages.empty());

    ASSERT_NE(community, nullptr);
    community->busyChanged(true);
    EXPECT_EQ(access().status()->text(), connecting);
    community->busyChanged(false);
    EXPECT_NE(access().status()->text(), connecting);
}

// Work functions hold the shared client and copies only: a dialog destroyed under a running
// request leaves nothing for the worker or its completion to reach, even when the worker holds
// the last reference to the client.
TEST_F(WorkspaceRunner, ADialogDestroyedUnderARunningRequestGetsNoCallback)
{
    signInWith(uploader());
    std::shared_ptr<CloudClient> shared = client_;
    for (const bool ownList : {false, true}) {
        client_ = shared;
        open();
        choosePage("mine");
        service().clearRequests();
        bool called = false;
        if (ownList) {
            // Held at its board step, so that the list itself is asked for after the dialog is gone.
            service().addFault(CloudFault::on("GET", "/api/v1/resource-categories/").heldAs("list"));
            dialog_->refreshList();
        } else {
            holdList();
            dialog_->runRequest(
                [client = client_] { return client->request("GET", "/api/v1/assets/?scope=mine&page=1"); },
                [&](const CloudResponse&) { called = true; }, [&](const CloudResponse&) { called = true; });
        }
        ASSERT_TRUE(service().waitForHeld("list"));
        dialog_.reset();
        if (ownList) {
            client_.reset();
            shared.reset();
        }
        service().release("list");
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_FALSE(called) << ownList;
        if (ownList) {
            EXPECT_EQ(countRequests("/api/v1/assets/"), 1); // the worker went on without the dialog
        }
    }
}

} // namespace
} // namespace orvane::test
