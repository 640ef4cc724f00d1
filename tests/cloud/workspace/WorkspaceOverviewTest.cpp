// The overview page against the test service: what it asks and shows signed out and signed in,
// failures, incomplete replies, theme changes, and the dashboard's links and recent works.

#include "WorkspaceFixture.h"

#include "model/InterfaceLanguage.h"
#include "support/NamedChild.h"
#include "support/cloud/CloudDashboardSample.h"

#include <QApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace orvane::test {
namespace {

const QString kIncomplete = QStringLiteral("云端统计格式不完整，请刷新后重试。原有资源操作仍可使用。");

class WorkspaceOverview : public WorkspaceTest {
protected:
    QStringList dashboardTexts()
    {
        QStringList texts;
        for (const QLabel* label : access().dashboard()->widget()->findChildren<QLabel*>())
            texts.push_back(label->text());
        return texts;
    }

    // The service answers the overview with `reply`, as one that misdescribes it would.
    static void answerWith(const QJsonObject& reply)
    {
        service().addFault(CloudFault::on("GET", "/api/v1/dashboard/").answer(200, QJsonDocument(reply).toJson()).times(-1));
    }
};

TEST_F(WorkspaceOverview, SignedOutItWelcomesAndAsksNothing)
{
    open();
    EXPECT_EQ(dialog_->currentPage(), "overview");
    EXPECT_TRUE(requestsUnder("/api/v1/auth/").isEmpty());
    EXPECT_TRUE(requestsUnder("/api/v1/dashboard/").isEmpty());
    EXPECT_EQ(dashboardTexts(),
              (QStringList{"欢迎使用 Orvane 云工作台", "登录后查看工作概览、空间用量和作品管理。也可以从左侧浏览公共资源。"}));
    EXPECT_EQ(access().status()->text(), "点击右上角“登录账号”登录，或选择“公共资源”。");
    EXPECT_TRUE(access().overviewData().isEmpty());
}

// A login that ends outside the window (another request's refresh refused) leaves a visitor:
// the overview welcomes them instead of saying it refreshes for good.
TEST_F(WorkspaceOverview, ALoginThatEndsElsewhereLeavesTheVisitorWelcome)
{
    const QStringList welcome{"欢迎使用 Orvane 云工作台", "登录后查看工作概览、空间用量和作品管理。也可以从左侧浏览公共资源。"};
    for (const char* page : {"overview", "mine"}) {
        SCOPED_TRACE(page);
        signInWith(uploader());
        open();
        choosePage(QString::fromLatin1(page));
        ASSERT_NE(dashboardTexts(), welcome);
        service().clearRequests();

        revokeEveryLogin();
        ASSERT_FALSE(client_->fetchCurrentUser().isSuccess());
        ASSERT_FALSE(client_->isLoggedIn());
        ASSERT_TRUE(waitFor([&] { return access().pages() == QStringList({"overview", "public"}); }));
        settle();
        EXPECT_EQ(dialog_->currentPage(), "overview");
        EXPECT_EQ(dashboardTexts(), welcome);
        EXPECT_EQ(access().status()->text(), "点击右上角“登录账号”登录，或选择“公共资源”。");
        EXPECT_TRUE(requestsUnder("/api/v1/dashboard/").isEmpty());
        EXPECT_TRUE(prompter_.messages.empty());
    }
}

// A sign-in through the session the main window shares reaches the open window: its line no
// longer asks for one.
TEST_F(WorkspaceOverview, ASignInElsewhereEndsTheSignInHint)
{
    open();
    ASSERT_EQ(access().status()->text(), "点击右上角“登录账号”登录，或选择“公共资源”。");
    const CloudServiceUser user = addUser();
    ASSERT_TRUE(client_->login(user.username, user.password).isSuccess());
    settle();
    EXPECT_EQ(dialog_->currentPage(), "overview");
    EXPECT_EQ(access().status()->text(), "已连接云服务 · 工作概览");
}

TEST_F(WorkspaceOverview, AFailedAccountCheckSendsNoDashboardRequest)
{
    signInWith({});
    service().addFault(
        CloudFault::on("GET", "/api/v1/auth/me/").answer(500, R"({"detail":"服务暂停","code":"down"})").times(-1));
    open();
    EXPECT_EQ(requestsUnder("/api/v1/auth/me/").size(), 1);
    EXPECT_TRUE(requestsUnder("/api/v1/dashboard/").isEmpty());
    EXPECT_TRUE(client_->isLoggedIn());
    const QString error = access().status()->text();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_NE(error, "正在连接云服务…");
    EXPECT_EQ(dashboardTexts(), (QStringList{"工作概览暂时不可用", error + "\n点击“刷新”重试，或从左侧继续管理资源。"}));
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_TRUE(access().overviewData().isEmpty());
}

TEST_F(WorkspaceOverview, AFailedDashboardRequestShowsItsError)
{
    signInWith({});
    service().addFault(CloudFault::on("GET", "/api/v1/dashboard/").answer(503, R"({"detail":"统计繁忙","code":"busy"})"));
    open();
    const QString error = access().status()->text();
    EXPECT_TRUE(error.contains("统计繁忙")) << error.toStdString();
    EXPECT_EQ(dashboardTexts(), (QStringList{"工作概览暂时不可用", error + "\n点击“刷新”重试，或从左侧继续管理资源。"}));
    EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(WorkspaceOverview, AReplyIsShownWithItsScopeAndRenderedAgainOnATheme)
{
    // A moderator's overview covers its team.
    const qint64 id = signInWith({});
    service().withState([&](CloudServiceState& state) { state.user(id)->role = "moderator"; });
    service().server().addWork(id, "Stage", "stage.png", 2048);
    open();
    EXPECT_EQ(requestsUnder("/api/v1/"), (QStringList{"/api/v1/auth/me/", "/api/v1/dashboard/"}));
    EXPECT_EQ(access().status()->text(), "已连接云服务 · 团队统计");
    const QJsonObject shown = access().overviewData();
    EXPECT_EQ(shown.value("scope_label"), "Team overview");
    EXPECT_EQ(shown.value("resource_count"), 1);
    const QJsonArray recent = shown.value("recent_assets").toArray();
    ASSERT_EQ(recent.size(), 1);
    EXPECT_EQ(recent.at(0).toObject().value("title"), "Stage");
    EXPECT_TRUE(dashboardTexts().contains("团队统计"));

    // A theme change builds the charts again in its colours, without asking the service.
    service().clearRequests();
    const QWidget* before = access().dashboard()->widget();
    QComboBox* themes = access().theme();
    themes->setCurrentIndex(themes->currentIndex() == 0 ? 1 : 0);
    EXPECT_NE(access().dashboard()->widget(), before);
    EXPECT_TRUE(dashboardTexts().contains("团队统计"));
    EXPECT_TRUE(service().requests().isEmpty());
}

// Kinds, states and roles read in the interface's language whether a reply names them by the
// service's English labels or by their keys; roles follow the rule of every role shown.
TEST_F(WorkspaceOverview, KindsStatesAndRolesReadInTheInterfaceLanguage)
{
    QJsonObject byKey = sampleDashboardReply();
    byKey.insert("roles", QJsonArray{QJsonObject{{"label", "member"}, {"count", 3}},
                                     QJsonObject{{"role", "moderator"}, {"role_label", "Moderator"},
                                                 {"label", "Moderator"}, {"count", 1}},
                                     QJsonObject{{"role", "lighting"}, {"role_label", "Lighting crew"},
                                                 {"label", "Lighting crew"}, {"count", 2}}});
    QJsonObject byLabel = byKey;
    byLabel.insert("types", QJsonArray{QJsonObject{{"label", "Orvane projects"}, {"count", 3}},
                                       QJsonObject{{"label", "Videos"}, {"count", 2}}});
    byLabel.insert("statuses", QJsonArray{QJsonObject{{"label", "Ready"}, {"count", 4}},
                                          QJsonObject{{"label", "Processing failed"}, {"count", 1}}});
    const struct {
        const char* what;
        QJsonObject reply;
        bool english;
        QStringList words; // the legend, the states, the role line
    } cases[] = {
        {"keys", byKey, false, {"工程", "图片", "可播放", "处理失败", "会员 3 · 版主 1 · Lighting crew 2"}},
        {"keys in English", byKey, true,
         {"Project", "Images", "Playable", "Processing failed", "Member 3 · Moderator 1 · Lighting crew 2"}},
        {"labels", byLabel, false, {"Orvane 工程", "视频素材", "可用", "处理失败", "会员 3 · 版主 1 · Lighting crew 2"}},
    };
    signInWith({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setEnglishUi(c.english);
        service().clearFaults();
        answerWith(c.reply);
        open();
        const QStringList texts = dashboardTexts();
        setEnglishUi(false);
        for (const QString& word : c.words)
            EXPECT_TRUE(texts.contains(word)) << word.toStdString() << " in " << texts.join(" | ").toStdString();
        for (const char* key : {"project", "image", "ready", "failed", "member", "moderator", "lighting"}) {
            for (const QString& text : texts)
                EXPECT_FALSE(text == QLatin1String(key) || text.startsWith(QLatin1String(key) + QLatin1Char(' '))
                             || text.contains(QLatin1String(" · ") + QLatin1String(key)))
                    << key << " in " << text.toStdString();
        }
    }
}

TEST_F(WorkspaceOverview, AnIncompleteReplyIsNotKept)
{
    signInWith({});
    QJsonObject reply = sampleDashboardReply();
    reply.remove("recent_assets");
    answerWith(reply);
    open();
    EXPECT_EQ(dashboardTexts(), (QStringList{"工作概览暂时不可用", kIncomplete}));
    EXPECT_EQ(access().status()->text(), kIncomplete);
    EXPECT_TRUE(access().overviewData().isEmpty());

    // Nothing to draw again after a theme change.
    QComboBox* themes = access().theme();
    themes->setCurrentIndex(themes->currentIndex() == 0 ? 1 : 0);
    EXPECT_EQ(dashboardTexts(), (QStringList{"工作概览暂时不可用", kIncomplete}));
}

// While a request runs only the profile link works; afterwards the links choose their pages.
TEST_F(WorkspaceOverview, LinksAndRecentWorksWaitForTheRunningRequest)
{
    signInWith(manager());
    open();
    CloudDashboardWidget* dashboard = access().dashboard();
    holdRequest();
    dashboard->openSection("all");
    dashboard->openItem(QJsonObject{{"id", "x"}, {"title", "t"}});
    EXPECT_EQ(dialog_->currentPage(), "overview");
    EXPECT_TRUE(dialog_->selectedItem().isEmpty());
    dashboard->openSection("profile");
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudFormDialog"});
    releaseRequest();

    dashboard->openSection("nope");
    EXPECT_EQ(dialog_->currentPage(), "overview");
    dashboard->openSection("all");
    settle();
    EXPECT_EQ(dialog_->currentPage(), "all");
}

// A recent work's menu runs a nested event loop; a session change arriving meanwhile replaces the
// dashboard's content, button included, while that button is still inside its click.
TEST_F(WorkspaceOverview, ASessionChangeDuringARecentWorksMenuLeavesItsButtonAlive)
{
    service().server().addWork(signInWith(uploader()), "Stage", "stage.png", 2048);
    open();
    dialog_->show();
    const QList<QPushButton*> works =
        access().dashboard()->widget()->findChildren<QPushButton*>("CloudRecentAsset");
    ASSERT_EQ(works.size(), 1);
    QPointer<QPushButton> work = works.first();

    bool menuShown = false;
    bool aliveAfterMenu = false;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup)
            return;
        if (!menuShown) {
            menuShown = true;
            Q_EMIT client_->sessionChanged();
            return;
        }
        popup->close();
        closer.stop();
    });
    closer.start();
    QObject::connect(work.data(), &QPushButton::clicked, [&] { aliveAfterMenu = !work.isNull(); });
    work->click();
    EXPECT_TRUE(menuShown);
    EXPECT_TRUE(aliveAfterMenu);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(work.isNull());
    EXPECT_EQ(dashboardTexts(), (QStringList{"账号已更新", "正在刷新工作台…"}));
}

} // namespace
} // namespace orvane::test
