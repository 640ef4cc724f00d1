// "复制公开链接": the address of a work's public page onto the clipboard, from the details, the
// action menu and the sharing dialog, against the test service.

#include "TeamFixture.h"

#include "cloud/workspace/PublicViewLink.h"
#include "support/NamedChild.h"
#include "support/cloud/ServerSeedsContent.h"
#include "support/cloud/ServerSeedsLists.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace orvane::test {
namespace {

const QString kId = QStringLiteral("5b8e2d1c-3a4f-4e6b-9c7d-8e9f0a1b2c3d");
const QString kCaption = QStringLiteral("复制公开链接");
const QString kCopied = QStringLiteral("公开链接已复制。");
const QString kNotPublic = QStringLiteral("作品未公开浏览，无法复制公开链接。");
const QString kUntouched = QStringLiteral("(clipboard before)");

TEST(PublicViewLink, TheServicesAddressWinsElseThePageOnTheServiceAddress)
{
    const QUrl base(QStringLiteral("http://127.0.0.1:8123"));
    const QString built = "http://127.0.0.1:8123/view/" + kId + "/";
    const QString given = "https://lights.example.org/orvane/view/" + kId + "/";
    struct Case {
        const char* name;
        QJsonObject record;
        QString link;
    };
    const std::vector<Case> cases{
        {"public", {{"public_preview", true}}, built},
        {"private", {{"public_preview", false}}, {}},
        {"public only as text", {{"public_preview", "true"}}, {}},
        {"the service's address", {{"public_preview", true}, {"public_view_url", given}}, given},
        {"the service's address decides alone", {{"public_view_url", given}}, given},
        {"a null address", {{"public_preview", true}, {"public_view_url", QJsonValue()}}, built},
        {"a relative address", {{"public_preview", true}, {"public_view_url", "/view/" + kId + "/"}}, built},
        {"a script address", {{"public_preview", true}, {"public_view_url", "javascript:alert(1)"}}, built},
        {"another scheme", {{"public_preview", true}, {"public_view_url", "ftp://example.org/view/"}}, built},
        {"a user in the address",
         {{"public_preview", true}, {"public_view_url", "https://a:b@example.org/view/"}},
         built},
        {"a number", {{"public_preview", true}, {"public_view_url", 5}}, built},
        {"a bad address of a private work", {{"public_view_url", "javascript:alert(1)"}}, {}},
        {"in the trash", {{"public_preview", true}, {"public_view_url", given}, {"deleted_at", "2026-01-01T00:00:00Z"}},
         {}},
        {"no UUID", {{"id", "42"}, {"public_preview", true}, {"public_view_url", given}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject record{{"id", kId}};
        for (auto it = c.record.begin(); it != c.record.end(); ++it)
            record.insert(it.key(), it.value());
        EXPECT_EQ(publicViewLink(record, base), c.link);
    }
    // A service on https and its own port.
    EXPECT_EQ(publicViewLink({{"id", kId}, {"public_preview", true}}, QUrl("https://cloud.example.org:8443")),
              "https://cloud.example.org:8443/view/" + kId + "/");
}

// What one place offered, and what using it did.
struct Offer {
    bool listed = false;
    bool enabled = false;
    QString toolTip;
    QString status; // the status once used; empty when it did not change
};

class WorkspacePublicLink : public TeamTest {
protected:
    void SetUp() override
    {
        TeamTest::SetUp();
        QGuiApplication::clipboard()->setText(kUntouched);
    }

    // The viewer's page `page` with one work of `work`'s flags placed there by the server.
    QString showWork(const QString& page, SeedWork work)
    {
        work.id = kId;
        work.versions = {SeedVersion{}};
        QString id;
        openOn(page, administrator(), {},
               [&](qint64 viewer) { id = placeWork(service().server(), page, viewer, work); });
        return id;
    }

    // The entry of the real action menu, chosen when it is enabled.
    Offer viaMenu()
    {
        Offer offer;
        const QString before = access().status()->text();
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            QAction* entry = nullptr;
            for (QAction* action : menu->actions()) {
                if (action->text() == kCaption)
                    entry = action;
            }
            if (entry) {
                offer.listed = true;
                offer.enabled = entry->isEnabled();
            }
            if (entry && entry->isEnabled()) {
                menu->setActiveAction(entry);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                QTest::keyClick(menu, Qt::Key_Escape);
            }
        });
        access().table()->selectRow(0);
        dialog_->showActionMenu(QPoint(20, 20));
        settle();
        offer.status = changed(before, access().status()->text());
        return offer;
    }

    // The action's key, as the menu's entry runs it; run anyway on a work that is not public, it
    // says why.
    Offer viaAction()
    {
        access().table()->selectRow(0);
        const QString before = access().status()->text();
        dialog_->handleAction("publicLink");
        const QString status = changed(before, access().status()->text());
        return Offer{true, status == kCopied, {}, status};
    }

    // The button of the work's details.
    Offer viaDetails()
    {
        Offer offer;
        whenDialog([&](QDialog& dialog) {
            auto* status = namedChild<QLabel>(dialog, "ResourceInteractionStatus");
            // The rating loads first; the row waits for it.
            EXPECT_TRUE(waitFor([&] { return status->text() != "正在连接云服务…"; }));
            auto* button = namedChild<QPushButton>(dialog, "ResourceCopyPublicLink");
            if (!button)
                return int(QDialog::Rejected);
            const QString before = status->text();
            offer = Offer{!button->isHidden(), button->isEnabled(), button->toolTip(), {}};
            EXPECT_EQ(button->text(), kCaption);
            button->click();
            offer.status = changed(before, status->text());
            return int(QDialog::Rejected);
        });
        access().table()->selectRow(0);
        run("details");
        EXPECT_EQ(prompter_.dialogs.value(prompter_.dialogs.size() - 1), "CloudAssetDetails");
        return offer;
    }

    // The button of the sharing dialog, which also tells the workspace's status line; the dialog
    // is cancelled.
    Offer viaSharing()
    {
        Offer offer;
        const QString before = access().status()->text();
        whenDialog([&](QDialog& dialog) {
            auto* button = namedChild<QPushButton>(dialog, "CloudSharePublicLink");
            auto* note = namedChild<QLabel>(dialog, "CloudSharePublicLinkNote");
            auto* status = namedChild<QLabel>(dialog, "CloudSharePublicLinkStatus");
            if (!button || !note || !status)
                return int(QDialog::Rejected);
            // What public viewing means is said whether or not the work is public now.
            EXPECT_EQ(note->text(), "任何拿到链接的人都可以查看。");
            EXPECT_EQ(note->textFormat(), Qt::PlainText);
            EXPECT_EQ(button->text(), kCaption);
            offer = Offer{true, button->isEnabled(), button->toolTip(), {}};
            button->click();
            offer.status = status->text();
            return int(QDialog::Rejected);
        });
        access().table()->selectRow(0);
        run("share");
        EXPECT_EQ(prompter_.dialogs.value(prompter_.dialogs.size() - 1), "CloudShareDialog");
        EXPECT_EQ(changes(), QStringList());
        EXPECT_EQ(changed(before, access().status()->text()), offer.status);
        return offer;
    }

    Offer in(const QString& place)
    {
        QGuiApplication::clipboard()->setText(kUntouched);
        prompter_.dialogs.clear();
        access().status()->clear();
        if (place == "menu")
            return viaMenu();
        if (place == "action")
            return viaAction();
        if (place == "details")
            return viaDetails();
        return viaSharing();
    }

    static QString changed(const QString& before, const QString& after) { return after == before ? QString() : after; }

    // The address a public work's page has: the service's own when its record carries one, else
    // the page on the program's service address.
    QString expectedLink(const QString& id) const
    {
        const QJsonObject listed = dialog_->items().at(0).toObject();
        if (listed.contains("public_view_url"))
            return listed.value("public_view_url").toString();
        return client_->baseUrl().toString() + "/view/" + id + "/";
    }
};

const QStringList kPlaces{"menu", "action", "details", "sharing"};

TEST_F(WorkspacePublicLink, APublicWorkCopiesItsPageAddressEverywhere)
{
    SeedWork own;
    own.publicPreview = true;
    // The viewer's own public work, and another account's on the public page (no sharing there).
    for (const auto& [page, places] : {std::pair{QStringLiteral("mine"), kPlaces},
                                       std::pair{QStringLiteral("public"), QStringList{"menu", "action", "details"}}}) {
        const QString id = showWork(page, own);
        ASSERT_EQ(dialog_->items().size(), 1);
        // The page on the server's address, as the program reaches it.
        const QString link = expectedLink(id);
        ASSERT_TRUE(link.startsWith("http://127.0.0.1:")) << link.toStdString();
        EXPECT_EQ(QUrl(link).path(), "/view/" + id + "/");
        for (const QString& place : places) {
            SCOPED_TRACE((page + " · " + place).toStdString());
            const Offer offer = in(place);
            EXPECT_TRUE(offer.listed);
            EXPECT_TRUE(offer.enabled);
            EXPECT_EQ(offer.toolTip, "");
            EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
            EXPECT_EQ(offer.status, kCopied);
        }
    }
}

TEST_F(WorkspacePublicLink, APrivateWorkSaysWhyItHasNoLink)
{
    struct Case {
        const char* name;
        const char* page;
        bool publicPreview;
        QStringList places;
    };
    const Case cases[] = {
        {"private", "mine", false, kPlaces},
        // Public, but in the trash: nobody can view it there.
        {"in the trash", "trash", true, {"menu", "action", "details"}},
    };
    for (const Case& c : cases) {
        SeedWork work;
        work.publicPreview = c.publicPreview;
        showWork(QString::fromLatin1(c.page), work);
        ASSERT_EQ(dialog_->items().size(), 1);
        for (const QString& place : c.places) {
            SCOPED_TRACE((QString::fromLatin1(c.name) + " · " + place).toStdString());
            const Offer offer = in(place);
            // The menu lists what can be done; the details and the sharing dialog show the
            // button greyed with the reason.
            EXPECT_EQ(offer.listed, place != "menu");
            EXPECT_FALSE(offer.enabled);
            EXPECT_EQ(offer.toolTip, place == "details" || place == "sharing" ? kNotPublic : QString());
            EXPECT_EQ(QGuiApplication::clipboard()->text(), kUntouched);
            // Only the key itself, run anyway, answers in the status line.
            EXPECT_EQ(offer.status, place == "action" ? kNotPublic : QString());
        }
    }
}

TEST_F(WorkspacePublicLink, TheAddressTheServiceSendsWins)
{
    // The service's public address differs from the one the program uses to reach it.
    const QString given = "https://lights.example.org/orvane/view/" + kId + "/";
    const QJsonObject version{{"id", "6c9f3e2d-4b5a-4f7c-8d8e-9fa0b1c2d3e4"}, {"kind", "image"}, {"status", "ready"}};
    struct Case {
        const char* name;
        QJsonObject flags;
        QString link; // empty: the page on the program's service address
    };
    const std::vector<Case> cases{
        {"public", {{"public_preview", true}, {"public_view_url", given}}, given},
        {"a service that knows better", {{"public_preview", false}, {"public_view_url", given}}, given},
        {"an address that is none", {{"public_preview", true}, {"public_view_url", "javascript:alert(1)"}}, {}},
    };
    for (const Case& c : cases) {
        QJsonObject record{{"id", kId},
                           {"title", "灯光秀"},
                           {"permissions", QJsonObject{{"edit", true}}},
                           {"current_version", version}};
        for (auto it = c.flags.begin(); it != c.flags.end(); ++it)
            record.insert(it.key(), it.value());
        listWorksAs(service(), "mine", QJsonArray{record});
        // The work's own record says the same: the sharing dialog reads it afresh.
        service().clearFaults();
        service().addFault(CloudFault::on("GET", "/api/v1/assets/" + kId + "/").withJsonFields(c.flags).times(-1));
        showWork("mine", SeedWork{});
        const QString link = c.link.isEmpty() ? client_->baseUrl().toString() + "/view/" + kId + "/" : c.link;
        for (const QString& place : kPlaces) {
            SCOPED_TRACE((QString::fromLatin1(c.name) + " · " + place).toStdString());
            const Offer offer = in(place);
            EXPECT_TRUE(offer.enabled);
            EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
            EXPECT_EQ(offer.status, kCopied);
        }
    }
}

TEST_F(WorkspacePublicLink, NotOfferedOffTheWorksOrWithoutASelection)
{
    SeedWork work;
    work.publicPreview = true;
    showWork("mine", work);
    // Nothing selected: the key does nothing.
    access().table()->setCurrentCell(-1, -1);
    access().status()->clear();
    dialog_->handleAction("publicLink");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kUntouched);
    EXPECT_EQ(access().status()->text(), "");

    // While a request runs the menu offers nothing.
    access().table()->selectRow(0);
    EXPECT_TRUE(access().menuEntries().contains(kCaption));
    holdRequest();
    EXPECT_EQ(access().menuEntries(), QStringList());
    releaseRequest();
}

} // namespace
} // namespace orvane::test
