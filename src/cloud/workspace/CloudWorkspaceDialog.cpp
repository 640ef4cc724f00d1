/*
 * Builds the cloud workspace window and ties its navigation, filters, resource views and action
 * buttons together. The constructor creates all widgets first, connects them, then applies the
 * theme, shows the first page and leaves the first list request to the event loop. Handlers write
 * the page, category and page number into shared fields before they call refreshList, which works
 * from that state. Action buttons register under a key and report to handleAction. While busy_ is
 * set, page and category changes are ignored and the window refuses to close; a session change
 * empties the lists and selections of the former account.
 */
#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudAssetCardDelegate.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "cloud/workspace/PlainPushButtons.h"
#include "model/ToolTipText.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Keys under which the theme and view choices are kept in QSettings. Changing one makes choices
// stored earlier unreachable.
constexpr const char* kThemeSetting = "cloud/workspaceTheme";
constexpr const char* kViewSetting = "cloud/resourceView";

// The caption is translated for display, while the key is what the code compares, stores and looks
// up, so captions can change freely and keys can't.
struct Choice {
    const char* caption;
    const char* key;
};

// The first entry is the fallback for a stored key that is no longer listed. The other entries can
// be reordered, because the stored value is the key and not the position.
constexpr Choice kThemes[] = {{"公司蓝白", "company"},
                              {"青绿经典", "forest"},
                              {"柔和雾蓝", "blue"},
                              {"石墨灰", "graphite"},
                              {"Orvane 深色", "dark"}};
// The first entry is the order a new window starts with.
constexpr Choice kSortOrders[] = {{"最近更新", "updated"},
                                  {"最新上传", "newest"},
                                  {"最早上传", "oldest"},
                                  {"浏览最多", "popular"},
                                  {"名称排序", "title"}};
// applyResourceView compares these keys: "list" selects the table, "small" the compact cards, and
// any other key the large cards.
constexpr Choice kViews[] = {{"大卡", "large"}, {"小卡", "small"}, {"列表", "list"}};

// The 24 buttons of the action area, in order of creation; the grid is five columns wide.
constexpr Choice kGridActions[] = {
    {"打开工程", "open"},           {"预览 / 播放", "preview"},      {"下载原件", "download"},
    {"下载控制器包", "package"},     {"历史版本", "history"},         {"更新版本", "version"},
    {"修改内容", "edit"},           {"分享设置", "share"},           {"分享授权", "grants"},
    {"置顶作品", "pin"},            {"移入回收站", "delete"},        {"恢复内容", "restore"},
    {"重试预览", "retry"},          {"审核通过", "approve"},         {"拒绝申请", "reject"},
    {"角色与负责人", "assign"},      {"分配版块", "boards"},          {"无邀请码分配权限", "boardAllocation"},
    {"会员资料 / 配额", "memberProfile"}, {"停用账号", "memberState"}, {"删除会员", "memberDelete"},
    {"创建邀请码", "invite"},        {"创建分享组", "group"},         {"查看详情", "details"},
};
// Moved from the grid into the visible action bar, in this order.
constexpr const char* kBarActions[] = {"open", "preview", "download", "restore", "memberProfile", "approve", "invite",
                                       "group"};
// Places the buttons row by row: the one with index 7 goes to row 1, column 2.
constexpr int kGridColumns = 5;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// A combo of fixed choices whose key is the item data; `stored` selects its entry, the first
// one when it is not among them.
QComboBox* makeChoiceCombo(QWidget* parent, const char* objectName, const Choice* choices, std::size_t count,
                           const QString& stored)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(objectName));
    for (std::size_t i = 0; i < count; ++i)
        combo->addItem(tr8(choices[i].caption), QString::fromLatin1(choices[i].key));
    // Selecting here happens before connectWidgets runs, so restoring a stored choice neither
    // writes it back nor starts a request.
    const int index = combo->findData(stored);
    combo->setCurrentIndex(index < 0 ? 0 : index);
    return combo;
}

QLabel* makePlainLabel(QWidget* parent, const QString& text, const char* objectName)
{
    auto* label = new QLabel(text, parent);
    // By default a QLabel guesses whether its text is rich text. Plain text shows angle brackets
    // in names and messages literally instead of reading them as markup.
    label->setTextFormat(Qt::PlainText);
    if (objectName)
        label->setObjectName(QLatin1String(objectName));
    return label;
}

} // namespace

bool isCommunicationsPage(const QString& key)
{
    return key == QLatin1String("contacts") || key == QLatin1String("chat");
}

bool isAssetListPage(const QString& key)
{
    // Built once, on the first call. Pages outside this list, such as "grants" or "invitations",
    // have no card view and appear in the table.
    static const QStringList pages{QStringLiteral("all"),    QStringLiteral("mine"), QStringLiteral("public"),
                                   QStringLiteral("shared"), QStringLiteral("team"), QStringLiteral("trash")};
    return pages.contains(key);
}

// The order of the steps matters: the pages need the stack, connectWidgets needs every widget, and
// picking mode changes a button that buildResourcePage has made. The cancel flag is shared so that
// work still running can read it after the dialog is gone.
CloudWorkspaceDialog::CloudWorkspaceDialog(std::shared_ptr<CloudClient> client, QWidget* parent,
                                           FileCallback openProject, FileCallback videoPicked, QString videoFolder,
                                           std::function<Prompter&()> prompter)
    : QDialog(parent),
      client_(std::move(client)),
      prompter_(std::move(prompter)),
      cancelFlag_(std::make_shared<std::atomic<bool>>(false)),
      openProjectCallback_(std::move(openProject)),
      videoPickedCallback_(std::move(videoPicked)),
      videoFolder_(std::move(videoFolder))
{
    setObjectName(QStringLiteral("LightCloudWorkspace"));
    setWindowTitle(tr8("Orvane 云工作台"));
    resize(1320, 860);
    setMinimumSize(1050, 680);

    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);
    buildHeader(main);

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    navigationList_ = new QListWidget(this);
    navigationList_->setObjectName(QStringLiteral("cloudNavigation"));
    navigationList_->setAccessibleName(tr8("工作台功能"));
    navigationList_->setFixedWidth(56);
    navigationList_->setSpacing(1);
    navigationList_->setIconSize(QSize(24, 24));
    navigationList_->setMouseTracking(true);
    navigationList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    navigationList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    navigationList_->setItemDelegate(makeCloudNavigationDelegate(navigationList_));
    body->addWidget(navigationList_);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(16, 12, 16, 12);
    content->setSpacing(12);
    auto* titleRow = new QHBoxLayout;
    pageTitle_ = makePlainLabel(this, QString(), "CloudPageTitle");
    titleRow->addWidget(pageTitle_, 1);
    titleRow->addWidget(makeActionButton(QStringLiteral("refresh"), tr8("刷新"), this));
    QPushButton* upload = makeActionButton(QStringLiteral("upload"), tr8("上传文件"), this);
    upload->setProperty("primary", true);
    titleRow->addWidget(upload);
    content->addLayout(titleRow);

    pageStack_ = new QStackedWidget(this);
    // The stack has to exist before buildResourcePage, which uses it as the parent of the page it
    // returns.
    dashboard_ = new CloudDashboardWidget(pageStack_);
    pageStack_->addWidget(dashboard_);
    pageStack_->addWidget(buildResourcePage());
    communityWidget_ = makeCommunityPage(client_, pageStack_);
    pageStack_->addWidget(communityWidget_);
    content->addWidget(pageStack_, 1);
    body->addLayout(content, 1);
    main->addLayout(body, 1);

    // This hidden combo holds the current page choice. The navigation list and the dashboard only
    // change its index, and its handler in connectWidgets does the actual switch.
    scopeCombo_ = new QComboBox(this);
    scopeCombo_->setObjectName(QStringLiteral("cloudScope"));
    scopeCombo_->hide();

    buildFooter(main);
    // Connected only after building, so tabs and entries added so far trigger no handler. The
    // handlers use the header, page and footer widgets, which therefore all have to exist.
    connectWidgets();
    // The window has no OK: Enter belongs to the text field it is typed in, here and on the
    // pages hosted later.
    keepPushButtonsPlain(this);

    // With a video callback the window becomes a picker: signed-in users start on "all", visitors
    // on "public", and the "open" button is relabelled for the video. The page is set before
    // showPage below reads the state.
    if (videoPickedCallback_) {
        setWindowTitle(tr8("选择云端视频"));
        currentPage_ = client_->isLoggedIn() ? QStringLiteral("all") : QStringLiteral("public");
        QPushButton* open = actionButtons_.value(QStringLiteral("open"));
        open->setText(tr8("用于视频采集"));
        open->setProperty("primary", true);
    }

    applyTheme();
    showPage(QString());

    // Repeats the presence check every 30 seconds for as long as the dialog lives.
    presenceTimer_ = new QTimer(this);
    presenceTimer_->setObjectName(QStringLiteral("CloudWorkspacePresenceTimer"));
    presenceTimer_->setInterval(30'000);
    connect(presenceTimer_, &QTimer::timeout, this, &CloudWorkspaceDialog::refreshPresence);
    presenceTimer_->start();

    // A worker's request can clear the session: its signals arrive queued.
    connect(client_.get(), &CloudClient::onlinePermissionsChanged, this, &CloudWorkspaceDialog::resetPresence,
            Qt::QueuedConnection);
    // The session signal has two receivers. Queued calls to the same object arrive in the order of
    // connection, so the presence state is reset before the lists are.
    connect(client_.get(), &CloudClient::sessionChanged, this, &CloudWorkspaceDialog::resetPresence,
            Qt::QueuedConnection);
    connect(client_.get(), &CloudClient::sessionChanged, this, &CloudWorkspaceDialog::resetForNewSession,
            Qt::QueuedConnection);

    // The filter goes on the viewports, since eventFilter compares the watched object with exactly
    // these two.
    contentTable_->viewport()->installEventFilter(this);
    assetGallery_->viewport()->installEventFilter(this);
    // Scrolling brings other rows into view, so both scroll bars ask for thumbnails again.
    connect(contentTable_->verticalScrollBar(), &QScrollBar::valueChanged, this, &CloudWorkspaceDialog::loadThumbnails);
    connect(assetGallery_->verticalScrollBar(), &QScrollBar::valueChanged, this, &CloudWorkspaceDialog::loadThumbnails);

    // Waits until the constructor has returned and the event loop runs. The busy check skips this
    // refresh if other work has started by then, and using the dialog as context drops the call if
    // it is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (!busy_)
            refreshList();
    });
}

CloudWorkspaceDialog::~CloudWorkspaceDialog()
{
    // Running work sees the cancel; the watchers die with the dialog, so no result arrives.
    cancelFlag_->store(true);
}

void CloudWorkspaceDialog::buildHeader(QVBoxLayout* main)
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 8, 16, 8);
    header->setSpacing(10);
    header->addWidget(makePlainLabel(this, tr8("Orvane 云工作台"), "CloudBrand"));
    header->addStretch(1);
    // "dark" applies only when nothing is stored. A stored key that is not in kThemes selects the
    // first theme, "company", instead.
    themeCombo_ = makeChoiceCombo(this, "cloudTheme", kThemes, std::size(kThemes),
                                  QSettings().value(QLatin1String(kThemeSetting), QStringLiteral("dark")).toString());
    themeCombo_->setAccessibleName(tr8("云工作台配色方案"));
    header->addWidget(themeCombo_);
    accountLabel_ = makePlainLabel(this, QString(), nullptr);
    header->addWidget(accountLabel_);
    header->addWidget(makeActionButton(QStringLiteral("profileCard"), tr8("资料卡"), this));
    header->addWidget(makeActionButton(QStringLiteral("profile"), tr8("修改资料"), this));
    header->addWidget(makeActionButton(QStringLiteral("session"), tr8("登录账号"), this));
    main->addLayout(header, 0);
}

// Builds the filters, the category tabs, the two resource views and the action bar. Gallery and
// table show the same items row for row, and connectWidgets keeps their selections in step.
QWidget* CloudWorkspaceDialog::buildResourcePage()
{
    auto* page = new QWidget(pageStack_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* filters = new QHBoxLayout;
    searchEdit_ = new QLineEdit(page);
    searchEdit_->setObjectName(QStringLiteral("cloudSearch"));
    // QLineEdit cuts longer input, pasted text included, to this length.
    searchEdit_->setMaxLength(150);
    searchEdit_->setClearButtonEnabled(true);
    searchEdit_->setPlaceholderText(tr8("输入名称，按 Enter 搜索"));
    filters->addWidget(searchEdit_, 1);
    // Unlike the theme and the view, this choice is not written to QSettings by its handler.
    sortCombo_ = makeChoiceCombo(page, "cloudSort", kSortOrders, std::size(kSortOrders), QString());
    filters->addWidget(sortCombo_);
    viewCombo_ = makeChoiceCombo(page, "cloudResourceView", kViews, std::size(kViews),
                                 QSettings().value(QLatin1String(kViewSetting), QStringLiteral("small")).toString());
    viewCombo_->setAccessibleName(tr8("资源显示方式"));
    filters->addWidget(viewCombo_);
    layout->addLayout(filters);

    categoryBar_ = new QTabBar(page);
    categoryBar_->setObjectName(QStringLiteral("cloudResourceCategories"));
    categoryBar_->setAccessibleName(tr8("资源分类"));
    categoryBar_->setExpanding(false);
    categoryBar_->setDrawBase(false);
    categoryBar_->setUsesScrollButtons(true);
    // The tab data carries the category id that connectWidgets copies into categoryId_; the first
    // tab stands for all resources and has none.
    categoryBar_->setTabData(categoryBar_->addTab(tr8("全部资源")), QString());
    layout->addWidget(categoryBar_);

    resourceStack_ = new QStackedWidget(page);
    assetGallery_ = new QListWidget(resourceStack_);
    assetGallery_->setObjectName(QStringLiteral("cloudAssetGallery"));
    assetGallery_->setViewMode(QListView::IconMode);
    // Icon mode lets users drag items around by default. Static keeps the cards in order, and
    // Adjust lays them out again when the width changes.
    assetGallery_->setMovement(QListView::Static);
    assetGallery_->setResizeMode(QListView::Adjust);
    assetGallery_->setWrapping(true);
    assetGallery_->setSelectionMode(QAbstractItemView::SingleSelection);
    assetGallery_->setMouseTracking(true);
    // Lets the view measure one item for all of them, which holds only while every card has the
    // same size.
    assetGallery_->setUniformItemSizes(true);
    assetGallery_->setContextMenuPolicy(Qt::CustomContextMenu);
    cardDelegate_ = new CloudAssetCardDelegate(assetGallery_);
    // The clicked card is made current before the menu opens, so the menu doesn't act on an
    // earlier selection.
    cardDelegate_->moreClicked = [this](const QModelIndex& index) {
        assetGallery_->setCurrentRow(index.row());
        showActionMenu(QCursor::pos());
    };
    assetGallery_->setItemDelegate(cardDelegate_);
    resourceStack_->addWidget(assetGallery_);

    contentTable_ = new QTableWidget(0, 7, resourceStack_);
    contentTable_->setObjectName(QStringLiteral("cloudContentTable"));
    contentTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
    contentTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    contentTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    contentTable_->setAlternatingRowColors(true);
    contentTable_->setShowGrid(false);
    contentTable_->verticalHeader()->hide();
    contentTable_->verticalHeader()->setDefaultSectionSize(40);
    // The call without an index sets every column, so the exception for column 0 has to follow it.
    // Only column 0 can then be dragged, starting at 300 pixels, and the others share the
    // remaining width.
    contentTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    contentTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    contentTable_->setColumnWidth(0, 300);
    contentTable_->setIconSize(QSize(48, 32));
    contentTable_->setContextMenuPolicy(Qt::CustomContextMenu);
    resourceStack_->addWidget(contentTable_);
    layout->addWidget(resourceStack_, 1);

    hintLabel_ = makePlainLabel(page, tr8("双击预览或打开工程 · 右键显示可用操作"), "CloudMuted");
    layout->addWidget(hintLabel_);

    // The grid is never shown in this function; it is the home of the action buttons that don't
    // move to the visible bar. They stay registered in actionButtons_ and can be found by key.
    actionGrid_ = new QWidget(page);
    actionGrid_->hide();
    auto* grid = new QGridLayout(actionGrid_);
    grid->setContentsMargins(0, 0, 0, 0);
    int index = 0;
    for (const Choice& action : kGridActions) {
        grid->addWidget(makeActionButton(QString::fromLatin1(action.key), tr8(action.caption), actionGrid_),
                        index / kGridColumns, index % kGridColumns);
        ++index;
    }

    auto* bar = new QWidget(page);
    bar->setObjectName(QStringLiteral("CloudActionBar"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 9, 12, 9);
    selectionSummary_ = makePlainLabel(bar, QString(), "cloudSelectionSummary");
    selectionSummary_->setWordWrap(true);
    barLayout->addWidget(selectionSummary_, 1);
    // Each key must also occur in kGridActions, because a missing one gives a null button that is
    // used right away. Moving the button to a new parent is what lets it appear, as a child of a
    // hidden widget stays hidden.
    for (const char* key : kBarActions) {
        QPushButton* button = actionButtons_.value(QString::fromLatin1(key));
        grid->removeWidget(button);
        button->setParent(bar);
        barLayout->addWidget(button);
    }
    // Not made by makeActionButton, so it has no key and never reaches handleAction; its click
    // opens the action menu.
    moreActionsButton_ = new QPushButton(tr8("更多操作 ▾"), bar);
    moreActionsButton_->setObjectName(QStringLiteral("cloudMoreActions"));
    barLayout->addWidget(moreActionsButton_);
    layout->addWidget(bar);
    return page;
}

void CloudWorkspaceDialog::buildFooter(QVBoxLayout* main)
{
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 6, 12, 6);
    statusLabel_ = makePlainLabel(this, QString(), "cloudStatus");
    statusLabel_->setWordWrap(true);
    footer->addWidget(statusLabel_, 1);
    uploadProgressBar_ = new QProgressBar(this);
    uploadProgressBar_->setObjectName(QStringLiteral("cloudUploadProgress"));
    uploadProgressBar_->setMinimumWidth(180);
    uploadProgressBar_->setMaximumWidth(240);
    // Hidden at first, so the footer shows only the status text and the paging buttons.
    uploadProgressBar_->hide();
    footer->addWidget(uploadProgressBar_);
    footer->addWidget(makeActionButton(QStringLiteral("previous"), tr8("上一页"), this));
    footer->addWidget(makeActionButton(QStringLiteral("next"), tr8("下一页"), this));
    main->addLayout(footer);
}

// Handlers that change the query set pageNumber_ back to 1 before refreshing, since a later page
// may not exist in the new result.
void CloudWorkspaceDialog::connectWidgets()
{
    // The index is -1 when the bar has no tab left. Changes made during a running request are
    // ignored as well.
    connect(categoryBar_, &QTabBar::currentChanged, this, [this](int index) {
        if (busy_ || index < 0)
            return;
        categoryId_ = categoryBar_->tabData(index).toString();
        pageNumber_ = 1;
        refreshList();
    });
    connect(moreActionsButton_, &QPushButton::clicked, this, [this] {
        showActionMenu(moreActionsButton_->mapToGlobal(QPoint(0, moreActionsButton_->height())));
    });
    // The single place where the page is switched from the navigation or dashboard. Search text
    // and dashboard selection belong to the former page, so they are cleared before showPage and
    // refreshList use the state. Clearing the field starts no search, which is bound to Enter.
    connect(scopeCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0 || busy_)
            return;
        currentPage_ = scopeCombo_->itemData(index).toString();
        pageNumber_ = 1;
        searchEdit_->clear();
        overviewSelection_ = QJsonObject();
        showPage(QString());
        refreshList();
    });
    // The row serves directly as the index in scopeCombo_, so both must hold the same entries in
    // the same order.
    connect(navigationList_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0 || busy_)
            return;
        scopeCombo_->setCurrentIndex(row);
    });
    connect(searchEdit_, &QLineEdit::returnPressed, this, [this] {
        pageNumber_ = 1;
        refreshList();
    });
    connect(sortCombo_, &QComboBox::currentIndexChanged, this, [this] {
        pageNumber_ = 1;
        refreshList();
    });
    connect(contentTable_, &QTableWidget::itemSelectionChanged, this, [this] {
        {
            // Without the blocker the gallery would answer with a selectRow on the table and run
            // updateActions an extra time. The inner scope ends the blocking before updateActions,
            // when both views agree.
            const QSignalBlocker blocker(assetGallery_);
            assetGallery_->setCurrentRow(contentTable_->currentRow());
        }
        updateActions();
    });
    // This direction needs no blocker: the table's own handler sets the gallery to the row it
    // already has, so the exchange ends there.
    connect(assetGallery_, &QListWidget::currentRowChanged, this, [this](int row) {
        contentTable_->selectRow(row);
        updateActions();
    });
    connect(assetGallery_, &QListWidget::itemDoubleClicked, this, [this] { activateItem(); });
    connect(assetGallery_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        const QModelIndex index = assetGallery_->indexAt(position);
        // A right click between or below the cards hits no item and opens no menu.
        if (!index.isValid())
            return;
        assetGallery_->setCurrentRow(index.row());
        // Item views report the position relative to their viewport, so it is mapped from there
        // and not from the outer widget.
        showActionMenu(assetGallery_->viewport()->mapToGlobal(position));
    });
    connect(viewCombo_, &QComboBox::currentIndexChanged, this, [this] {
        // Stored at once, so the next window opens in the same view.
        QSettings().setValue(QLatin1String(kViewSetting), viewCombo_->currentData().toString());
        applyResourceView();
    });
    connect(contentTable_, &QTableWidget::cellDoubleClicked, this, [this] { activateItem(); });
    connect(contentTable_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        const QModelIndex index = contentTable_->indexAt(position);
        if (!index.isValid())
            return;
        contentTable_->selectRow(index.row());
        showActionMenu(contentTable_->viewport()->mapToGlobal(position));
    });
    dashboard_->openSection = [this](const QString& key) {
        // "profile" is an action and not a page, so it is handled before the lookup in
        // scopeCombo_.
        if (key == QLatin1String("profile")) {
            editProfile();
            return;
        }
        if (busy_)
            return;
        const int index = scopeCombo_->findData(key);
        if (index < 0)
            return;
        // Setting the index a combo already has emits no signal, so a section that is already
        // current must be refreshed directly.
        if (index == scopeCombo_->currentIndex())
            refreshList();
        else
            scopeCombo_->setCurrentIndex(index);
    };
    // A dashboard record has no row in the table or gallery. It is kept in overviewSelection_, and
    // the actions are updated for it before the menu opens.
    dashboard_->openItem = [this](const QJsonObject& record) {
        if (busy_)
            return;
        overviewSelection_ = record;
        updateActions();
        showActionMenu(QCursor::pos());
    };
    // The community page's own work sets the dialog's busy state too, so navigation and closing
    // are held back for it as well.
    communityWidget_->busyChanged = [this](bool on) { setBusy(on); };
    communityWidget_->setPrompter(prompter_);
    communityWidget_->contentChanged = [this] {
        showPage(QString());
        showSessionStatus();
    };

    // With this context a shortcut fires only while its own view has the focus. Return typed in
    // the search field still reaches that field, and the two shortcuts don't compete.
    for (QWidget* view : {static_cast<QWidget*>(contentTable_), static_cast<QWidget*>(assetGallery_)}) {
        auto* activate = new QShortcut(QKeySequence(Qt::Key_Return), view);
        activate->setContext(Qt::WidgetShortcut);
        connect(activate, &QShortcut::activated, this, [this] { activateItem(); });
    }
    connect(themeCombo_, &QComboBox::currentIndexChanged, this, [this] {
        QSettings().setValue(QLatin1String(kThemeSetting), themeCombo_->currentData().toString());
        applyTheme();
    });
}

// Creates a button and registers it by key, so for example "open" gets the object name
// "Cloud_open". A key must be used once only: a second insert would replace the first button in
// the map, though both would still trigger the same action.
QPushButton* CloudWorkspaceDialog::makeActionButton(const QString& key, const QString& caption, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QStringLiteral("Cloud_") + key);
    button->setMinimumHeight(30);
    actionButtons_.insert(key, button);
    connect(button, &QPushButton::clicked, this, [this, key] { handleAction(key); });
    return button;
}

// Chooses between table and gallery from the page and the view key. The table serves every page
// that is not an asset list, whatever view is selected, and the combo is hidden there.
void CloudWorkspaceDialog::applyResourceView()
{
    const bool assetPage = isAssetListPage(currentPage_);
    viewCombo_->setVisible(assetPage);
    const QString view = viewCombo_->currentData().toString();
    if (!assetPage || view == QLatin1String("list")) {
        resourceStack_->setCurrentWidget(contentTable_);
        return;
    }
    const bool small = view == QLatin1String("small");
    // Card style and cell size change together, so that compact cards get the 244 by 224 grid and
    // large ones 320 by 280.
    cardDelegate_->compact = small;
    const QSize grid = small ? QSize(244, 224) : QSize(320, 280);
    if (assetGallery_->gridSize() != grid)
        assetGallery_->setGridSize(grid);
    resourceStack_->setCurrentWidget(assetGallery_);
    // The compact flag is a plain field that notifies nobody, so the cards are repainted
    // explicitly, also when the grid size stayed the same.
    assetGallery_->viewport()->update();
}

bool CloudWorkspaceDialog::eventFilter(QObject* watched, QEvent* event)
{
    const bool view = watched == contentTable_->viewport() || watched == assetGallery_->viewport();
    // The zero timer lets the view finish its show or resize first, so the visible rows are known
    // when thumbnails are chosen.
    if (view && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
        QTimer::singleShot(0, this, &CloudWorkspaceDialog::loadThumbnails);
    // Shown again: works that were processing meanwhile are looked at again.
    if (view && event->type() == QEvent::Show)
        QTimer::singleShot(0, this, &CloudWorkspaceDialog::watchProcessing);
    // The event is passed on in each case; the filter only observes it.
    return QDialog::eventFilter(watched, event);
}

// Refuses to close while a request or a presence check is running. Pending work is cancelled only
// once closing is certain, so a refused attempt changes nothing.
void CloudWorkspaceDialog::closeEvent(QCloseEvent* event)
{
    if (busy_ || presenceRequestRunning_) {
        event->ignore();
        return;
    }
    cancelPendingWork();
    QDialog::closeEvent(event);
}

// Escape ends a dialog through here without a close event, so the same conditions are needed
// again. A normal close can pass through both methods, and cancelPendingWork has to bear being
// called twice.
void CloudWorkspaceDialog::reject()
{
    if (busy_ || presenceRequestRunning_)
        return;
    cancelPendingWork();
    QDialog::reject();
}

// The items are emptied before the views, so a selection signal caused by clearing a view finds no
// old records. Thumbnails and the remembered path go as well, so nothing from the former list is
// reused.
void CloudWorkspaceDialog::clearLists()
{
    items_ = QJsonArray();
    listedPath_.clear();
    thumbnailCache_.clear();
    contentTable_->setRowCount(0);
    assetGallery_->clear();
    communityWidget_->reset();
}

// Reached through a queued connection after the session has changed. Pending work is cancelled
// first, then the ids and records of the former account are dropped, and only then is the page
// shown again.
void CloudWorkspaceDialog::resetForNewSession()
{
    cancelPendingWork();
    grantsAssetId_.clear();
    overviewSelection_ = QJsonObject();
    overviewData_ = QJsonObject();
    clearLists();
    // An interim text, to be replaced by the refresh that follows.
    dashboard_->showMessage(tr8("账号已更新"), tr8("正在刷新工作台…"));
    showPage(QString());
    // A running request's end says its own.
    if (busy_)
        return;
    // Nothing else would replace the refreshing text for a visitor: the overview welcomes them at
    // once, without a request. Elsewhere the line must not keep what the former session was told
    // (a sign-in hint, a notice about covers).
    if (!client_->isLoggedIn() && currentPage_ == QLatin1String("overview"))
        refreshOverview();
    else
        showSessionStatus();
}

void CloudWorkspaceDialog::setStatus(const QString& text)
{
    statusLabel_->setText(text);
    // An earlier tool tip belonged to the earlier text and must not outlive it.
    statusLabel_->setToolTip(QString());
    // Remembers which page the text was written for, since the user may have moved on by the time
    // it is looked at.
    statusPage_ = currentPage_;
}

void CloudWorkspaceDialog::showSessionStatus()
{
    // The page name comes from the hidden combo, so the line follows its current entry; without a
    // session the page is left out.
    setStatus(client_->isLoggedIn() ? tr8("已连接云服务 · ") + scopeCombo_->currentText() : tr8("已退出账号"));
}

} // namespace orvane
