// The workspace's colour themes: palette, style sheet, card, chart and rail colours.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/workspace/CloudAssetCardDelegate.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"

#include <QComboBox>
#include <QHash>
#include <QListWidget>
#include <QPalette>

namespace orvane {

namespace {

// The themes fill this struct by position, nine strings a row, so a new field needs a value at the
// same place in every row. A field added in the middle would shift the colours after it without a
// compile error.
struct WorkspaceTheme {
    // The sheet gives this to every QWidget as its background, so it shows wherever no narrower
    // rule sets another one, and in the scroll bar's track.
    QString bg;
    // Cards, inputs, buttons, menus and tables; also Base and Button in the palette.
    QString surface;
    // Table headers, alternate rows, unselected tabs, the navigation list and disabled buttons.
    QString field;
    // Besides outlines, this paints splitter handles, scroll bar handles and the unfilled part of
    // progress bars, and it is the dashboard's track colour.
    QString border;
    QString text;
    QString muted;
    // Fills primary buttons and progress chunks and also serves as a text colour for links and
    // selected entries, so it has to be readable on $surface and $soft as well as under $onAccent.
    QString accent;
    // Background of hovered and selected entries. The sheet writes both $text and $accent on it,
    // so it must stand apart from both.
    QString soft;
    // Captions of disabled buttons: the muted colour where that already stands apart from the
    // text, dimmer where it does not.
    QString disabled;
};

const QHash<QString, WorkspaceTheme>& workspaceThemes()
{
    // Built on the first call and shared afterwards. The keys are compared with the item data of
    // themeCombo_, so renaming one here without the combo box makes applyTheme() fall back to
    // "company".
    static const QHash<QString, WorkspaceTheme> themes{
        {QStringLiteral("company"),
         {"#f3f6fb", "#ffffff", "#f8fafd", "#d5deea", "#233344", "#788ba1", "#426b96", "#e5edf7", "#788ba1"}},
        {QStringLiteral("forest"),
         {"#f3f6f2", "#ffffff", "#f8faf6", "#d6e1d3", "#293a2e", "#788674", "#486b55", "#e4ede2", "#788674"}},
        {QStringLiteral("blue"),
         {"#eff5fa", "#ffffff", "#f4f9fc", "#cedfe9", "#283e50", "#768c9e", "#527fa0", "#deedf5", "#768c9e"}},
        {QStringLiteral("graphite"),
         {"#f2f3f5", "#ffffff", "#f7f8f9", "#d4d8de", "#303842", "#808994", "#626e7b", "#e4e7eb", "#808994"}},
        {QStringLiteral("dark"),
         {"#212121", "#252525", "#2e2e2e", "#3b3b3b", "#e8e8e8", "#aaaaaa", "#1686ed", "#373737", "#6e6e6e"}},
    };
    return themes;
}

// One rule a line; every "$name" is a colour of the theme.
constexpr const char* kStyleSheet = R"css(QWidget { background:$bg; color:$text; font-size:13px; }
QLabel { background:transparent; }
QLabel#CloudBrand { font-size:17px; font-weight:600; }
QLabel#CloudPageTitle { font-size:17px; font-weight:600; }
QLabel#CloudCardTitle { font-size:14px; font-weight:600; }
QLabel#CloudMuted, QLabel#cloudStatus { color:$muted; font-size:11px; }
QTabBar#cloudResourceCategories::tab { background:transparent; color:$muted; border:1px solid transparent; border-radius:6px; padding:9px 14px; margin-right:5px; }
QTabBar#cloudResourceCategories::tab:selected { background:$surface; color:$accent; border-color:$border; }
QTabBar#cloudResourceCategories::tab:hover { background:$soft; color:$text; }
QLabel#cloudAccountCount, QLabel#cloudResourceCount, QLabel#cloudVersionCount, QLabel#cloudWeekCount { font-size:28px; font-weight:600; }
QFrame#CloudCard { background:$surface; border:1px solid $border; border-radius:12px; }
QScrollArea, QStackedWidget, QWidget#CloudDashboardContent { border:0; background:$bg; }
QWidget#CloudChart { background:transparent; }
QLineEdit, QComboBox, QSpinBox, QTextEdit, QPlainTextEdit { background:$surface; border:1px solid $border; border-radius:5px; padding:6px; selection-background-color:$accent; }
QComboBox::drop-down { border:0; width:20px; }
QComboBox QAbstractItemView { background:$surface; color:$text; selection-background-color:$soft; }
QPushButton { background:$surface; border:1px solid $border; border-radius:5px; padding:6px 12px; color:$text; }
QPushButton:hover { background:$soft; border-color:$accent; }
QPushButton:pressed { background:$soft; }
QPushButton:disabled { color:$disabled; border-color:$border; background:$field; }
QPushButton[primary="true"] { background:$accent; color:$onAccent; font-weight:600; border-color:$accent; }
QPushButton[primary="true"]:disabled { color:$disabled; border-color:$border; background:$field; }
QPushButton#CloudTextLink { border:0; background:transparent; color:$accent; padding:0; text-align:left; }
QPushButton#CloudRecentAsset { text-align:left; padding:12px; }
QListWidget#cloudAssetGallery { background:$bg; border:0; outline:0; }
QWidget#CloudActionBar { background:$surface; border:1px solid $border; border-radius:7px; }
QListWidget#cloudNavigation { border:0; border-right:1px solid $border; background:$field; outline:0; }
QListWidget#cloudNavigation::item { border:0; padding:0; }
QListWidget#cloudNavigation::item:selected { background:$soft; color:$accent; font-weight:600; }
QListWidget#cloudNavigation::item:hover { background:$soft; }
QWidget#CloudContactsDock, QStackedWidget#CloudContactSidebar { background:$surface; border:0; }
QTreeWidget#ContactsTree, QListWidget#ContactsSearchResults, QListWidget#ContactsFriendRequests { background:$surface; border:0; outline:0; }
QTreeWidget#ContactsTree::item { padding:5px 2px; }
QTreeWidget#ContactsTree::item:selected { background:$soft; color:$text; border-radius:6px; }
QTreeWidget#ContactsTree::item:hover { background:$field; }
QTabWidget::pane { border:0; }
QTabBar::tab { padding:8px 10px; background:$field; color:$muted; }
QTabBar::tab:selected { background:$soft; color:$text; }
QLabel#CloudFriendAvatar { background:$soft; border-radius:35px; font-size:27px; }
QLabel#CloudFriendName { font-size:23px; font-weight:600; }
QLabel#CloudFriendPresence[online="true"] { color:#31cd8d; }
QLabel#CloudFriendPresence[online="false"], QLabel#CloudFriendHint, QLabel#CloudFriendMemberId { color:$muted; }
QWidget#CloudFriendField { border-bottom:1px solid $border; }
QLabel#CloudContactEmpty { font-size:19px; }
QSplitter::handle { background:$border; width:1px; }
QToolButton { background:transparent; color:$muted; border:0; padding:5px; }
QToolButton:hover { background:$soft; }
QTableWidget { background:$surface; alternate-background-color:$field; border:1px solid $border; border-radius:6px; selection-background-color:$soft; selection-color:$text; }
QHeaderView::section { background:$field; color:$muted; border:0; border-bottom:1px solid $border; padding:10px 6px; }
QProgressBar { border:0; border-radius:3px; background:$border; }
QProgressBar::chunk { border-radius:3px; background:$accent; }
QMenu { background:$surface; color:$text; border:1px solid $border; }
QMenu::item { padding:8px 20px; }
QMenu::item:selected { background:$soft; }
QMenu::item:disabled { color:$muted; }
QScrollBar:vertical { background:$bg; width:10px; }
QScrollBar::handle:vertical { background:$border; min-height:24px; border-radius:4px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0; }
)css";

} // namespace

// Takes the theme chosen in themeCombo_ and hands its colours to everything that draws: palette,
// card delegate, dashboard, style sheet, rail and icons. The order matters towards the end, where
// the rail's palette is read back after the sheet is set and the charts are rebuilt after the
// dashboard has its new colours.
void CloudWorkspaceDialog::applyTheme()
{
    const QString key = themeCombo_->currentData().toString();
    const auto& themes = workspaceThemes();
    const auto found = themes.constFind(key);
    // An empty or unknown key falls back to "company". The lookup by operator[] on a const hash
    // returns a value, so the whole expression is a copy, which this reference keeps alive until
    // the function ends.
    const WorkspaceTheme& theme = found != themes.constEnd() ? *found : themes[QStringLiteral("company")];
    // Text on accent-coloured areas. The choice depends on the key and not on the theme found, and
    // an unknown key gets white, which is also what "company" uses.
    const QString onAccent = key == QLatin1String("dark") ? QStringLiteral("#17212d") : QStringLiteral("#ffffff");

    // Starts with no role set, so the roles not named below are still inherited. Each setColor()
    // without a group covers active, inactive and disabled alike; the dimmer disabled captions
    // come from the sheet.
    QPalette colours;
    colours.setColor(QPalette::Window, QColor(theme.bg));
    colours.setColor(QPalette::WindowText, QColor(theme.text));
    colours.setColor(QPalette::Text, QColor(theme.text));
    colours.setColor(QPalette::Base, QColor(theme.surface));
    colours.setColor(QPalette::AlternateBase, QColor(theme.field));
    colours.setColor(QPalette::Button, QColor(theme.surface));
    colours.setColor(QPalette::ButtonText, QColor(theme.text));
    // Highlight and HighlightedText belong together: a new accent has to be checked against
    // onAccent.
    colours.setColor(QPalette::Highlight, QColor(theme.accent));
    colours.setColor(QPalette::HighlightedText, QColor(onAccent));
    colours.setColor(QPalette::Mid, QColor(theme.border));

    // These are plain fields, and assigning them repaints nothing, hence the explicit update of
    // the gallery's viewport below.
    cardDelegate_->cardColor = QColor(theme.surface);
    cardDelegate_->borderColor = QColor(theme.border);
    cardDelegate_->titleColor = QColor(theme.text);
    cardDelegate_->secondaryColor = QColor(theme.muted);
    cardDelegate_->accentColor = QColor(theme.accent);
    assetGallery_->viewport()->update();

    // Set before showStatistics() at the end of this function, which would otherwise build the
    // charts with the previous theme's colours.
    dashboard_->accentColor = QColor(theme.accent);
    dashboard_->trackColor = QColor(theme.border);
    dashboard_->textColor = QColor(theme.text);

    // "$onAccent" goes first: "$accent" is part of it.
    QString sheet = QString::fromUtf8(kStyleSheet);
    sheet.replace(QLatin1String("$onAccent"), onAccent);
    // Pointers into the theme avoid copying nine strings. A "$name" used in the sheet but absent
    // from this list would stay in the text as it is, so a new colour needs both a field and an
    // entry here.
    const std::pair<const char*, const QString*> names[] = {
        {"$bg", &theme.bg},         {"$surface", &theme.surface}, {"$field", &theme.field},
        {"$border", &theme.border}, {"$text", &theme.text},       {"$muted", &theme.muted},
        {"$accent", &theme.accent}, {"$soft", &theme.soft},       {"$disabled", &theme.disabled}};
    // Each pass replaces every occurrence, so with "company" all "$surface" become "#ffffff". The
    // values contain no "$", so a later pass cannot hit text that an earlier one put in.
    for (const auto& [name, colour] : names)
        sheet.replace(QLatin1String(name), *colour);
    // A style sheet keeps the palettes its widgets had when it was set, and gives them back when
    // it goes: the old sheet goes first, so the new palette reaches every widget.
    setStyleSheet(QString());
    setPalette(colours);
    setStyleSheet(sheet);
    // The rail's painter reads the plate and icon colours from the palette the sheet gave it,
    // which does not name them.
    QPalette rail = navigationList_->palette();
    // Only two roles change; the rest of the copy stays as the widget had it.
    rail.setColor(QPalette::Highlight, QColor(theme.accent));
    rail.setColor(QPalette::AlternateBase, QColor(theme.field));
    navigationList_->setPalette(rail);

    // The hook is optional, and without it the items keep the icons they have. The icons are
    // painted in the theme's text colour, so each one is drawn again, from the name kept in the
    // item's UserRole data.
    if (const auto& paintIcon = cloudWorkspaceHooks().paintNamedIcon) {
        const QColor text(theme.text);
        for (int i = 0; i < navigationList_->count(); ++i) {
            QListWidgetItem* item = navigationList_->item(i);
            item->setIcon(paintIcon(item->data(Qt::UserRole).toString(), text));
        }
    }

    // The charts copy their colours when built: the shown statistics are built again.
    if (!overviewData_.isEmpty())
        dashboard_->showStatistics(overviewData_);
}

} // namespace orvane
