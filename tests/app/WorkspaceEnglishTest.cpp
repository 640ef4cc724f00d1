// The cloud workspace as the program wires it, in the English interface: no page, menu or dialog
// of it shows a Chinese text when the service's own data is plain ASCII.

#include "app/SubsystemWiring.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/WorkspaceFixture.h"
#include "support/cloud/TestCloudSeeds.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Opens the workspace in English, goes through its pages, presses the enabled action buttons and
// gathers the texts that hold a CJK character. A fixture owns the collector and fills it from
// several sides: the widget tree of the workspace, the dialogs while they are being answered,
// other windows an action leaves open, and the prompter's records read at the end. Language,
// seeded account, sign-in and prompter answers have to be in place before the first window opens.
// Nothing is judged until the last line, so one run reports the offending texts together with
// their places.
bool isCjk(QChar c)
{
    const char16_t u = c.unicode();
    // Punctuation and full-width forms count as well as ideographs: "Name：" with the full-width
    // colon U+FF1A is caught although its letters are Latin.
    return (u >= 0x3000 && u <= 0x303f) || (u >= 0x3400 && u <= 0x4dbf) || (u >= 0x4e00 && u <= 0x9fff)
           || (u >= 0xf900 && u <= 0xfaff) || (u >= 0xff00 && u <= 0xffef);
}

// Collects every shown or announced text that holds a CJK character, with where it stands.
class ChineseTexts {
public:
    void check(const QString& where, const QString& text)
    {
        // The place is part of the entry, so a text repeated at one place is kept once while the
        // same text at two places gives two entries.
        if (std::any_of(text.begin(), text.end(), isCjk))
            found_.insert(where + QStringLiteral(": ") + text);
    }

    void actions(const QString& where, const QList<QAction*>& list)
    {
        for (QAction* action : list) {
            check(where + QStringLiteral(" action"), action->text());
            check(where + QStringLiteral(" action tip"), action->toolTip());
            // Submenus are followed without being opened, and the place grows with the path, as in
            // "File > Export". An action without a menu ends the recursion.
            if (QMenu* menu = action->menu())
                actions(where + QStringLiteral(" > ") + action->text(), menu->actions());
        }
    }

    // `root` and everything under it, shown or not.
    void tree(QWidget* root, const QString& context)
    {
        // findChildren() searches the whole depth but leaves out the root itself, which is
        // therefore put in front.
        QList<QWidget*> widgets = root->findChildren<QWidget*>();
        widgets.prepend(root);
        for (QWidget* widget : widgets)
            one(widget, context + QStringLiteral(" / ") + QString::fromLatin1(widget->metaObject()->className())
                            + QLatin1Char('#') + widget->objectName());
    }

    QStringList found() const { return QStringList(found_.begin(), found_.end()); }

private:
    void one(QWidget* widget, const QString& where)
    {
        // Child widgets have no title bar, so a window title matters just for real windows.
        if (widget->isWindow())
            check(where + QStringLiteral(" title"), widget->windowTitle());
        check(where + QStringLiteral(" tip"), widget->toolTip());
        check(where + QStringLiteral(" status tip"), widget->statusTip());
        check(where + QStringLiteral(" what's this"), widget->whatsThis());
        check(where + QStringLiteral(" accessible name"), widget->accessibleName());
        check(where + QStringLiteral(" accessible description"), widget->accessibleDescription());
        actions(where, widget->actions());
        // The casts below are separate tests and no else chain, because one widget can match
        // several: a QPushButton is checked as a button and again for its menu.
        if (auto* label = qobject_cast<QLabel*>(widget))
            check(where, label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            check(where, button->text());
        if (auto* button = qobject_cast<QPushButton*>(widget); button && button->menu())
            actions(where, button->menu()->actions());
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            check(where, edit->text());
            check(where + QStringLiteral(" placeholder"), edit->placeholderText());
        }
        if (auto* edit = qobject_cast<QTextEdit*>(widget)) {
            check(where, edit->toPlainText());
            check(where + QStringLiteral(" placeholder"), edit->placeholderText());
        }
        // QPlainTextEdit does not derive from QTextEdit, so the cast above misses it.
        if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
            check(where, edit->toPlainText());
            check(where + QStringLiteral(" placeholder"), edit->placeholderText());
        }
        if (auto* box = qobject_cast<QGroupBox*>(widget))
            check(where, box->title());
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
            check(where, spin->text());
            // Qt shows the special value in place of the number at the minimum alone; text() would
            // miss it at another value.
            check(where + QStringLiteral(" special value"), spin->specialValueText());
        }
        if (auto* bar = qobject_cast<QProgressBar*>(widget))
            check(where, bar->text());
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i) {
                check(where + QStringLiteral(" item"), combo->itemText(i));
                // A role without data gives an invalid QVariant, whose string is empty and so
                // passes the check.
                check(where + QStringLiteral(" item tip"), combo->itemData(i, Qt::ToolTipRole).toString());
            }
        }
        if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) {
                check(where + QStringLiteral(" tab"), tabs->tabText(i));
                check(where + QStringLiteral(" tab tip"), tabs->tabToolTip(i));
            }
        }
        if (auto* list = qobject_cast<QListWidget*>(widget)) {
            for (int i = 0; i < list->count(); ++i) {
                check(where + QStringLiteral(" item"), list->item(i)->text());
                check(where + QStringLiteral(" item tip"), list->item(i)->toolTip());
                check(where + QStringLiteral(" item name"), list->item(i)->data(Qt::AccessibleTextRole).toString());
            }
        }
        if (auto* table = qobject_cast<QTableWidget*>(widget)) {
            for (int column = 0; column < table->columnCount(); ++column) {
                // Header and cell items are null where none was set. Widgets placed in cells are
                // descendants of the table, so tree() visits them by itself.
                if (QTableWidgetItem* header = table->horizontalHeaderItem(column))
                    check(where + QStringLiteral(" header"), header->text());
                for (int row = 0; row < table->rowCount(); ++row) {
                    if (QTableWidgetItem* item = table->item(row, column)) {
                        check(where + QStringLiteral(" cell"), item->text());
                        check(where + QStringLiteral(" cell tip"), item->toolTip());
                    }
                }
            }
        }
        if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            for (int column = 0; column < tree->columnCount(); ++column)
                check(where + QStringLiteral(" header"), tree->headerItem()->text(column));
            // The iterator walks nested items at any depth, those in collapsed branches included.
            for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                for (int column = 0; column < tree->columnCount(); ++column)
                    check(where + QStringLiteral(" item"), (*it)->text(column));
            }
        }
    }

    QSet<QString> found_;
};

class WorkspaceEnglish : public WorkspaceTest {
protected:
    void SetUp() override
    {
        // The base goes first: the lines below use its service, client and prompter.
        WorkspaceTest::SetUp();
        wireCloudWorkspace();
        // Switched before a window is built, so texts set during construction are already English.
        setEnglishUi(true);
        seedManualRunContent(service(), {QStringLiteral("tester"), QStringLiteral("pw")}, true);
        // The credentials are those seeded above. A failed sign-in ends SetUp here, and GoogleTest
        // then skips the test body but still runs TearDown.
        ASSERT_TRUE(client_->login(QStringLiteral("tester"), QStringLiteral("pw")).isSuccess());
        // Every question is declined, so nothing is changed or signed out on the way.
        prompter_.setDefaultAnswer(PromptButton::Cancel);
        // The dialog is read inside the answer callback, while it certainly exists, and then
        // rejected so that its action goes no further.
        prompter_.dialogAnswer = [this](QDialog& dialog) {
            texts.tree(&dialog, QStringLiteral("dialog ") + dialog.objectName());
            return int(QDialog::Rejected);
        };
    }
    void TearDown() override
    {
        // The language outlives this fixture's windows, so it is set back for later tests in the
        // same process.
        setEnglishUi(false);
        WorkspaceTest::TearDown();
    }

    // Windows other than the workspace that an action left open: checked, then closed.
    void sweepOtherWindows(const QString& context)
    {
        // The workspace is left out because the test sweeps it under its own context. Closing the
        // others keeps them from being reported again after the next action.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window == dialog_.get() || !window->isVisible())
                continue;
            texts.tree(window, context);
            window->close();
        }
    }

    // What the prompter was asked to show.
    void sweepPrompts()
    {
        for (const MessageRequest& message : prompter_.messages) {
            texts.check(QStringLiteral("message title"), message.title);
            texts.check(QStringLiteral("message"), message.text);
            texts.check(QStringLiteral("message details"), message.detailedText);
            texts.check(QStringLiteral("message button"), message.okText);
        }
        for (const ItemRequest& request : prompter_.items) {
            for (const QString& text : QStringList{request.title, request.label, request.okText, request.cancelText}
                                           + request.items)
                texts.check(QStringLiteral("choice ") + request.objectName, text);
        }
        for (const QString& text : prompter_.inputs + prompter_.inputLabels + prompter_.fileChoices)
            texts.check(QStringLiteral("input"), text);
    }

    ChineseTexts texts;
};

TEST_F(WorkspaceEnglish, NoPageMenuOrDialogShowsChinese)
{
    open().show();
    // Actions that would leave the page under test: opening a project closes the workspace and
    // the session button signs out; both are swept as buttons and run nowhere.
    const QSet<QString> kept{QStringLiteral("open"), QStringLiteral("session")};
    const QStringList pages = access().pages();
    // Guards against an empty pass: with few or no pages the loop below would find nothing and
    // prove nothing.
    ASSERT_GE(pages.size(), 8) << pages.join(',').toStdString();
    for (const QString& page : pages) {
        choosePage(page);
        // A selected row gives buttons that depend on a selection the chance to be enabled. An
        // empty table has no row 0 to select.
        if (access().table()->rowCount() > 0)
            access().table()->selectRow(0);
        // Lets queued updates from the page change and the selection reach the widgets before they
        // are read.
        QCoreApplication::processEvents();
        texts.tree(dialog_.get(), page);
        for (const QString& entry : access().menuEntries())
            texts.check(page + QStringLiteral(" action menu"), entry);

        // The button list is taken once per page, but hidden and enabled are asked when a button's
        // turn comes, since an earlier action may have changed them.
        for (QPushButton* button : dialog_->findChildren<QPushButton*>()) {
            // The prefix "Cloud_" has six characters, so "Cloud_open" gives the key "open", which
            // is in the kept set. Other buttons get an empty key and are skipped.
            const QString key = button->objectName().startsWith(QLatin1String("Cloud_"))
                                    ? button->objectName().mid(6)
                                    : QString();
            if (key.isEmpty() || kept.contains(key) || button->isHidden() || !button->isEnabled())
                continue;
            dialog_->handleAction(key);
            settle();
            sweepOtherWindows(page + QStringLiteral(" after ") + key);
            // An action may move on to another page; the sweep goes on from this one.
            if (dialog_->currentPage() != page)
                choosePage(page);
            // The action or the page change may have refilled the table, so the selection is made
            // anew for the next button.
            if (access().table()->rowCount() > 0)
                access().table()->selectRow(0);
            texts.tree(dialog_.get(), page + QStringLiteral(" after ") + key);
        }
    }
    // The picker, and the workspace of somebody browsing public content without signing in.
    open(Options{true, QDir::tempPath(), false}).show();
    texts.tree(dialog_.get(), QStringLiteral("picker"));
    // Signing out waits until here because the page sweeps above need the session.
    ASSERT_TRUE(client_->logout().isSuccess());
    open().show();
    texts.tree(dialog_.get(), QStringLiteral("signed out"));

    sweepPrompts();
    // Shows that the actions really brought up dialogs; otherwise an empty list of findings would
    // say little about them.
    EXPECT_GT(prompter_.dialogs.size(), 3) << prompter_.dialogs.join(',').toStdString();
    EXPECT_TRUE(texts.found().isEmpty()) << texts.found().join('\n').toStdString();
}

} // namespace
} // namespace orvane::test
