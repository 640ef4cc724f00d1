#pragma once

#include "cloud/CloudResponse.h"
#include "cloud/CloudTransfer.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "model/PoolShutdown.h"

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QAbstractItemDelegate;
class QCloseEvent;
class QMenu;
template <typename T>
class QFutureWatcher;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPoint;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace orvane {

class CloudAssetCardDelegate;
class CloudClient;
class CloudDashboardWidget;
class Prompter;

// The pages of the communications page: exactly "contacts" and "chat".
bool isCommunicationsPage(const QString& key);
// The pages that list assets (with boards, sort order and cards): "all", "mine", "public",
// "shared", "team" and "trash".
bool isAssetListPage(const QString& key);
// The rail's count badge: empty below 1, "99+" from 100 on.
QString cloudNavigationBadgeText(qint64 count);
// The painter of the rail's entries.
QAbstractItemDelegate* makeCloudNavigationDelegate(QObject* parent);

// The cloud workbench: one window over the shared client in which the user browses and manages
// what the service holds. Requests run one at a time on the global thread pool; their work
// functions hold the shared client and copies only, so a request still running when the dialog
// goes away reaches nothing of it.
class CloudWorkspaceDialog : public QDialog {
    Q_OBJECT

public:
    using FileCallback = std::function<bool(const QString& path)>;
    using ResponseCallback = std::function<void(const CloudResponse&)>;

    // `videoPicked` set: the dialog picks a video into `videoFolder`. `prompter` answers the
    // prompter in use at the time of each box or dialog.
    CloudWorkspaceDialog(std::shared_ptr<CloudClient> client, QWidget* parent, FileCallback openProject,
                         FileCallback videoPicked, QString videoFolder, std::function<Prompter&()> prompter);
    ~CloudWorkspaceDialog() override;

    // --- Requests ------------------------------------------------------------------------------
    // The one way to start a foreground request; dropped silently while one runs. `done` runs on
    // success, `failure` (when set) in place of the warning box; a result of an earlier session
    // is dropped unless `skipEpochCheck`.
    void runRequest(std::function<CloudResponse()> work, ResponseCallback done, ResponseCallback failure = {},
                    bool skipEpochCheck = false);
    // At once when idle, else once the running request has ended (the latest call wins).
    void runWhenIdle(std::function<void()> action);
    void setBusy(bool on);
    // Tells running background work to stop; work started later gets a fresh flag.
    void cancelPendingWork();

    // --- Pages and lists -----------------------------------------------------------------------
    // Rebuilds the pages on offer and shows `key` (empty: the current page); loads nothing.
    void showPage(const QString& key);
    QString listPath() const;
    // Loads the current page; `notice` (what the change before it did) leads the status the
    // list then shows.
    void refreshList(const QString& notice = QString());
    // The board tabs from the "boards" object of a list reply.
    void applyCategories(const QJsonObject& listData);
    // The grants page of the selected asset.
    void showGrants();
    void renderList(const QJsonObject& listData);
    // The selected record, or an empty object.
    QJsonObject selectedItem() const;
    void applyResourceView();
    void resetForNewSession();

    // --- Actions ------------------------------------------------------------------------------
    // Shows, enables and names every action button for the page, the selection and the account.
    void updateActions();
    void setActionState(const QString& key, bool shown, bool enabled);
    // Runs one action; nothing while a request runs.
    void handleAction(const QString& key);
    // Signs out, or runs the account dialog when signed out.
    void sessionAction();
    void resetAfterSignOut();
    // The signed-in user's own display name.
    void editProfile();
    // The enabled actions of the selection, grouped; nothing while busy or without a selection.
    void showActionMenu(const QPoint& globalPosition);
    // Double-click or Return: open, else preview, else the details.
    void activateItem();

    // Actions carried out elsewhere; until they are, each says so in the status line.
    void openCloudProject();
    void downloadVersion(const QString& assetId, const QJsonObject& version, bool package);
    void versionHistory();
    void upload(bool newVersion);
    // Picks the file, asks what its format needs and uploads it with progress.
    void uploadToBoard(bool newVersion, const QString& boardId, const QJsonObject& fileType,
                       const QString& extension);
    void preview();
    void editContent();
    void deleteOrRestore(bool restore);
    void shareContent();
    void editMember();
    void setMemberActive();
    void deleteMember();
    void review(bool approve);
    void assignUser();
    void assignBoards();
    void setBoardAllocationPermission();
    void createInvitation();
    void editGroup(bool create);
    void showDetails();
    void showProfileCard();

    // --- Overview, presence, theme, thumbnails, communications ---------------------------------
    void refreshOverview();
    void refreshPresence();
    // Keeps a presence reply per user and shows it in the members table.
    void applyPresence(const QJsonObject& reply);
    void applyTheme();
    // Starts the covers of the records on screen, at most four at a time; gives every table row
    // its cover or the placeholder of its kind.
    void loadThumbnails();
    // While a shown work waits for the service to make its previews, arms the next quiet re-read
    // of the list; stops once none waits, after a bounded number of rounds, or when hidden.
    void watchProcessing();
    // Re-reads the shown list in the background and takes the news of the waiting works.
    void refreshProcessing();

    // Builds the communications page once (not in pick mode) and offers "contacts" and "chat".
    void attachCommunications(const CloudCommunicationsMaker& makePage);
    // Opens the communications page on a section ("contacts" unless "chat"), once idle.
    void showCommunications(const QString& section);
    // Opens the contacts page on one endpoint, once idle; a later call replaces an earlier one.
    void showPeer(const QString& endpointId, int tabIndex);

    QString currentPage() const { return currentPage_; }
    int pageNumber() const { return pageNumber_; }
    int itemCount() const { return itemCount_; }
    bool hasNextPage() const { return hasNextPage_; }
    bool isBusy() const { return busy_; }
    const QJsonArray& items() const { return items_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public Q_SLOTS:
    void reject() override;

private:
    friend class CloudWorkspaceTestAccess;

    // What a cover pass needs of one record, read once per list.
    struct CoverRow {
        QString key;  // asset id "/" version id
        QString path; // the cover request; empty when the record has no cover to load
        QIcon placeholder;
    };

    struct RequestRecord {
        ResponseCallback done;
        ResponseCallback failure;
        quint64 epoch = 0;
        bool skipEpochCheck = false;
    };

    void buildHeader(QVBoxLayout* main);
    QWidget* buildResourcePage();
    void buildFooter(QVBoxLayout* main);
    void connectWidgets();
    QPushButton* makeActionButton(const QString& key, const QString& caption, QWidget* parent);
    void finishRequest(const CloudResponse& response, const RequestRecord& record);
    void applyThumbnail(QFutureWatcher<CloudThumbnailResult>* watcher, const QString& key, quint64 generation,
                        qint64 accountId, quint64 sessionEpoch);
    // The re-read list's records in place of the shown ones of the same works that wait.
    void applyProcessing(const CloudResponse& response);
    // Row `row` of the table and its card anew from items_, which changed in place.
    void updateAssetRow(int row);
    // The placeholder icon of an asset kind, rendered once.
    const QIcon& placeholderIcon(const QString& kind);
    // The cover rows of the current list, read anew after every cancel.
    const std::vector<CoverRow>& coverRows();
    // The action menu's entries into `menu`; false when there is none.
    bool fillActionMenu(QMenu& menu);
    void pinSelected();
    void retrySelected();
    // The selected work's public page, when anyone may view it; empty otherwise.
    QString selectedPublicLink() const;
    // The selected work's public address onto the clipboard; the status line says what happened.
    void copySelectedPublicLink();
    // Empties the lists, their thumbnails and the community page.
    void clearLists();
    void resetPresence();
    // The status line, said for the current page.
    void setStatus(const QString& text);
    // "Connected · page" when signed in, else "signed out".
    void showSessionStatus();
    Prompter& prompter() const { return prompter_(); }

    // Member administration, invitations, share groups, sharing and details.
    // A request of the shared client as a work function, everything captured by value.
    std::function<CloudResponse()> requestWork(QByteArray method, QString path, QJsonObject body) const;
    // The status line and a warning box for a reply that lacks what the action needs.
    void reportInvalidReply();
    // The asset details of a record with a current version.
    void openAssetDetails(const QJsonObject& asset);

    std::shared_ptr<CloudClient> client_;
    std::function<Prompter&()> prompter_;
    QTemporaryDir temporaryFolder_;
    QComboBox* scopeCombo_ = nullptr;
    QComboBox* themeCombo_ = nullptr;
    QComboBox* sortCombo_ = nullptr;
    QComboBox* viewCombo_ = nullptr;
    QTabBar* categoryBar_ = nullptr;
    QString categoryId_;
    QListWidget* navigationList_ = nullptr;
    QListWidget* assetGallery_ = nullptr;
    QStackedWidget* resourceStack_ = nullptr;
    QLabel* selectionSummary_ = nullptr;
    QPushButton* moreActionsButton_ = nullptr;
    QHash<QString, QImage> thumbnailCache_;
    QSet<QString> thumbnailsInFlight_;
    QSet<QString> thumbnailsFailed_;
    std::shared_ptr<std::atomic<bool>> cancelFlag_;
    // The program's end cancels running thumbnails as closing the dialog would.
    PoolShutdownHook cancelAtShutdown_{[this] { cancelFlag_->store(true); }};
    quint64 thumbnailGeneration_ = 0;
    int thumbnailsRunning_ = 0;
    QStackedWidget* pageStack_ = nullptr;
    CloudCommunicationsPage* communicationsWidget_ = nullptr;
    CloudAssetCardDelegate* cardDelegate_ = nullptr;
    QHash<QString, QIcon> placeholderIcons_;
    std::vector<CoverRow> coverRows_;
    quint64 coverRowsGeneration_ = 0;
    std::function<void()> pendingAction_;
    qint64 unreadChatCount_ = 0;
    CloudDashboardWidget* dashboard_ = nullptr;
    CloudCommunityPage* communityWidget_ = nullptr;
    QWidget* actionGrid_ = nullptr;
    QLabel* pageTitle_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QLineEdit* searchEdit_ = nullptr;
    QLabel* accountLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    // The page the status line speaks for.
    QString statusPage_;
    QProgressBar* uploadProgressBar_ = nullptr;
    QTableWidget* contentTable_ = nullptr;
    QHash<QString, QPushButton*> actionButtons_;
    QJsonArray items_;
    QJsonObject overviewData_;
    QJsonObject overviewSelection_;
    FileCallback openProjectCallback_;
    FileCallback videoPickedCallback_;
    QString videoFolder_;
    QString currentPage_ = QStringLiteral("overview");
    QString grantsAssetId_;
    int pageNumber_ = 1;
    int itemCount_ = 0;
    bool hasNextPage_ = false;
    bool busy_ = false;
    bool presenceRequestRunning_ = false;
    QTimer* presenceTimer_ = nullptr;
    // The request of the list shown (board included) while it is an asset list; else empty.
    QString listedPath_;
    QTimer* processingTimer_ = nullptr;
    bool processingRequestRunning_ = false;
    int processingRounds_ = 0;
    QHash<qint64, QJsonObject> presenceByUser_;
};

} // namespace orvane
