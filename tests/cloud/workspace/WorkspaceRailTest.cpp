// The navigation rail painted into pictures, and the communications page that the rail leads to,
// attached through a stand-in that records what the dialog asks of it.

#include "WorkspaceFixture.h"

#include <QDialogButtonBox>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

namespace orvane::test {
namespace {

// Records the dialog's calls; the test raises the page's callbacks itself.
class StandInCommunications final : public CloudCommunicationsPage {
public:
    using CloudCommunicationsPage::CloudCommunicationsPage;

    void openSection(const QString& scope) override { calls.push_back("section " + scope); }
    void openConversation(const QString& endpointId, int tabIndex) override
    {
        calls.push_back(QStringLiteral("peer %1 %2").arg(endpointId).arg(tabIndex));
    }
    void refresh() override { calls.push_back("refresh"); }

    QStringList calls;
};

class Rail : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloudWorkspaceHooks() = CloudWorkspaceHooks{};
        // Each icon is a square of its colour.
        cloudWorkspaceHooks().paintNamedIcon = [this](const QString& name, const QColor& colour) {
            painted.push_back({name, colour});
            QPixmap square(24, 24);
            square.fill(colour);
            return QIcon(square);
        };
    }
    void TearDown() override { cloudWorkspaceHooks() = CloudWorkspaceHooks{}; }

    // One entry painted on white into its 48 × 38 rectangle.
    QImage paint(const QVariant& count, QStyle::State state = {})
    {
        QStandardItemModel model;
        auto* item = new QStandardItem;
        item->setData(QStringLiteral("chat"), Qt::UserRole);
        item->setData(cloudWorkspaceHooks().paintNamedIcon("chat", QColor("#202020")), Qt::DecorationRole);
        if (count.isValid())
            item->setData(count, Qt::UserRole + 1);
        model.appendRow(item);
        painted.clear();

        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 48, 38);
        option.state = state;
        option.palette.setColor(QPalette::Highlight, QColor("#1686ed"));
        option.palette.setColor(QPalette::AlternateBase, QColor("#c0c0c0"));
        QImage image(48, 38, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        std::unique_ptr<QAbstractItemDelegate> delegate(makeCloudNavigationDelegate(nullptr));
        delegate->paint(&painter, option, model.index(0, 0));
        return image;
    }

    QList<QPair<QString, QColor>> painted;
};

TEST_F(Rail, BadgesCountUpToNinetyNine)
{
    const std::pair<qint64, const char*> counts[] = {{0, ""}, {-3, ""}, {1, "1"}, {99, "99"}, {100, "99+"},
                                                     {123456789012, "99+"}};
    for (const auto& [count, text] : counts)
        EXPECT_EQ(cloudNavigationBadgeText(count), QString::fromLatin1(text)) << count;

    const QImage none = paint(QVariant());
    EXPECT_EQ(paint(qint64(0)), none);
    const QImage five = paint(qint64(5));
    EXPECT_NE(five, none);
    // The red badge in the top right corner, right of its digit and the icon.
    EXPECT_EQ(five.pixelColor(40, 10), QColor("#de554d"));
    EXPECT_EQ(none.pixelColor(40, 10), QColor(Qt::white));
    EXPECT_EQ(paint(qint64(100)), paint(qint64(250)));
    EXPECT_NE(paint(qint64(100)), paint(qint64(99)));
}

TEST_F(Rail, TheSelectedEntryIsRepaintedInTheHighlightColour)
{
    const QImage plain = paint(QVariant());
    EXPECT_TRUE(painted.isEmpty()); // its own icon
    EXPECT_EQ(plain.pixelColor(24, 19), QColor("#202020"));
    EXPECT_EQ(plain.pixelColor(8, 19), QColor(Qt::white));

    const QImage selected = paint(QVariant(), QStyle::State_Selected);
    ASSERT_EQ(painted.size(), 1);
    EXPECT_EQ(painted.first().first, "chat");
    EXPECT_EQ(painted.first().second, QColor("#1686ed"));
    EXPECT_EQ(selected.pixelColor(24, 19), QColor("#1686ed"));
    // A translucent highlight plate behind it.
    const QColor plate = selected.pixelColor(8, 19);
    EXPECT_LT(plate.red(), 240);
    EXPECT_GT(plate.red(), 200);
    EXPECT_GT(plate.blue(), plate.red() + 20);

    // Hovered: the opaque alternate-base plate and its own icon.
    const QImage hovered = paint(QVariant(), QStyle::State_MouseOver);
    EXPECT_EQ(hovered.pixelColor(8, 19), QColor("#c0c0c0"));
    EXPECT_EQ(hovered.pixelColor(24, 19), QColor("#202020"));
}

class Communications : public WorkspaceTest {
protected:
    // Attaches a stand-in page; `made` counts the pages built.
    void attach()
    {
        dialog_->attachCommunications([this](QWidget* parent) {
            ++made;
            page = new StandInCommunications(parent);
            return page;
        });
    }

    StandInCommunications* page = nullptr;
    int made = 0;
};

TEST_F(Communications, ThePageIsBuiltOnceAndOffersContactsAndChat)
{
    signInWith(uploader());
    open();
    EXPECT_FALSE(access().pages().contains("chat"));
    attach();
    attach();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(access().communications(), page);
    EXPECT_EQ(access().pages().mid(0, 2), (QStringList{"chat", "contacts"}));
    EXPECT_EQ(dialog_->currentPage(), "contacts");
    EXPECT_TRUE(page->isVisibleTo(page->parentWidget()));

    // Loading a communications page opens and refreshes it instead of asking for a list.
    service().clearRequests();
    dialog_->refreshList();
    EXPECT_EQ(page->calls, (QStringList{"section contacts", "refresh"}));
    EXPECT_TRUE(service().requests().isEmpty());

    // A picker never gets it.
    open(true);
    const QString before = dialog_->currentPage();
    attach();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(access().communications(), nullptr);
    EXPECT_EQ(dialog_->currentPage(), before);
    EXPECT_FALSE(access().pages().contains("contacts"));

    // Signed out: built, but the public page stays and the rail offers neither page.
    client_ = std::shared_ptr<CloudClient>(makeClient());
    open();
    attach();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(dialog_->currentPage(), "public");
    EXPECT_FALSE(access().pages().contains("chat"));
}

TEST_F(Communications, APeerAskedForDuringARequestOpensAfterItTheLatestOnly)
{
    signInWith(uploader());
    open();
    attach();
    choosePage("mine");
    page->calls.clear();
    holdRequest();
    dialog_->showPeer("endpoint-1", 0);
    page->peerRequested("endpoint-2", 2); // the dock's request
    EXPECT_TRUE(page->calls.isEmpty());
    EXPECT_FALSE(dialog_->isVisible());
    releaseRequest();
    EXPECT_EQ(page->calls, QStringList{"peer endpoint-2 2"});
    EXPECT_EQ(dialog_->currentPage(), "contacts");
    EXPECT_TRUE(dialog_->isVisible());
}

TEST_F(Communications, ShowingASectionOpensContactsUnlessChat)
{
    signInWith(uploader());
    open();
    attach();
    choosePage("mine");
    page->calls.clear();
    dialog_->showCommunications("x");
    EXPECT_EQ(dialog_->currentPage(), "contacts");
    EXPECT_EQ(page->calls, (QStringList{"section contacts", "refresh"}));
    EXPECT_TRUE(dialog_->isVisible());
    dialog_->showCommunications("chat");
    EXPECT_EQ(dialog_->currentPage(), "chat");

    // Signed out when it runs: nothing at all.
    dialog_->hide();
    page->calls.clear();
    client_->logout();
    settle();
    dialog_->showCommunications("chat");
    dialog_->showPeer("endpoint-1", 1);
    EXPECT_TRUE(page->calls.isEmpty());
    EXPECT_FALSE(dialog_->isVisible());
}

// The contacts and chat pages have no line of their own: however they are reached, the list
// line of the page left behind goes with it.
TEST_F(Communications, TheirPagesDoNotKeepTheLineOfThePageLeft)
{
    signInWith(uploader());
    open();
    attach();
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"rail to chat", [this] { choosePage("chat"); }},
        {"rail to contacts", [this] { choosePage("contacts"); }},
        {"section asked for", [this] { dialog_->showCommunications("chat"); }},
        {"peer asked for", [this] { dialog_->showPeer("endpoint-1", 0); }},
        {"page's own request", [this] { page->sectionRequested("chat"); }},
    };
    for (const auto& [name, reach] : ways) {
        SCOPED_TRACE(name);
        choosePage("trash");
        ASSERT_EQ(access().status()->text(), "第 1 页 · 共 0 项 · 回收站");
        reach();
        ASSERT_TRUE(isCommunicationsPage(dialog_->currentPage()));
        EXPECT_EQ(access().status()->text(), "");
    }
}

TEST_F(Communications, SectionRequestsNeedAnIdleSignedInDialog)
{
    signInWith(uploader());
    open();
    attach();
    holdRequest();
    page->sectionRequested("chat");
    EXPECT_EQ(dialog_->currentPage(), "contacts");
    releaseRequest();
    page->sectionRequested("chat");
    EXPECT_EQ(dialog_->currentPage(), "chat");
    EXPECT_EQ(access().rail()->currentRow(), 0);

    client_->logout();
    settle();
    const QString before = dialog_->currentPage();
    page->sectionRequested("contacts");
    EXPECT_EQ(dialog_->currentPage(), before);
}

// Enter in a field of the window or a hosted page never clicks a button for it, also one made
// after the page was hosted; a dialog opened from the window keeps its OK as the default.
TEST_F(Communications, OnlyTheWindowsOwnDialogsHaveDefaultButtons)
{
    signInWith(uploader());
    open();
    attach();
    new QPushButton(QStringLiteral("稍后"), page);
    auto* field = new QLineEdit(page);
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(prompter_.dialogs.isEmpty()) << prompter_.dialogs.join(' ').toStdString();
    for (QPushButton* button : dialog_->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
    }

    QDialog form(dialog_.get());
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &form);
    form.show();
    EXPECT_TRUE(buttons->button(QDialogButtonBox::Ok)->autoDefault());
    EXPECT_TRUE(buttons->button(QDialogButtonBox::Ok)->isDefault());
}

TEST_F(Communications, TheChatBadgeKeepsTheLastCountAcrossRebuilds)
{
    signInWith(uploader());
    open();
    attach();
    QListWidget* rail = access().rail();
    ASSERT_EQ(rail->item(0)->data(Qt::UserRole).toString(), "chat");
    EXPECT_EQ(rail->item(0)->data(Qt::UserRole + 1).toLongLong(), 0);
    page->notificationCountChanged(7);
    EXPECT_EQ(rail->item(0)->data(Qt::UserRole + 1).toLongLong(), 7);
    EXPECT_FALSE(rail->item(1)->data(Qt::UserRole + 1).isValid());
    dialog_->showPage("mine");
    EXPECT_EQ(rail->item(0)->data(Qt::UserRole + 1).toLongLong(), 7);

    // Shown, the rail paints with the theme's highlight.
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    EXPECT_EQ(rail->palette().color(QPalette::Highlight), QColor("#1686ed"));
}

} // namespace
} // namespace orvane::test
