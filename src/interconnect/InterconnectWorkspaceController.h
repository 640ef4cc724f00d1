#pragma once

#include "storage/ProjectFile.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

template <typename T> class QFutureWatcher;
class QTimer;

namespace orvane {

class CloudClient;
class InterconnectController;
class ProjectSession;

// Brings the shared state of the selected sync connection into the open project: rebuilds it off
// the GUI thread, backs up unsaved local work once, and shows it as the peer's document; gives the
// user's own project back when the connection ends. An editor that restarted takes its last
// shared state up as its own work. While the editor's live sync is stopped (its project too large,
// or paused), the whole work it sends is shown in the same place on request, and stays until the
// editor shares a state again. GUI thread only.
class InterconnectWorkspaceController : public QObject {
    Q_OBJECT

public:
    InterconnectWorkspaceController(InterconnectController* interconnect, std::shared_ptr<CloudClient> cloudClient,
                                    ProjectSession* session, QObject* parent = nullptr);
    ~InterconnectWorkspaceController() override;

    void receive(const QJsonObject& state);
    void onConnectionChanged();
    void onSyncPauseChanged(bool paused);
    void returnToLocal();
    void applyLoadedProject();

    // The whole work the connection's editor sent to this viewer: its file offer names the design
    // container of a transfer package ("dependencies" beside it).
    bool isEditorsWholeWork(const QString& connectionId, const QJsonObject& offer) const;
    // The editor's live sync is stopped and the whole work it sent waits to be shown.
    bool wholeWorkWaiting() const;
    // The editor's live sync is stopped and the project shown is the whole work it sent.
    bool showsWholeWork() const;
    // The whole work is being fetched or read.
    bool isLoadingWholeWork() const { return wholeLoad_ != nullptr; }
    // Fetches the whole work that waits, with its media, into the cache and shows it as the peer's
    // project in place of the last shared state; says how it goes on the status line.
    void showWholeWork();
    // The same for the editor's whole work received to `path` (its media beside it); false, doing
    // nothing, for a file that is not the editor's whole work for this viewer.
    bool showWholeWorkFile(const QString& connectionId, const QJsonObject& offer, const QString& path);

    QString workFolder() const { return workFolder_; }
    QString connectionId() const { return connectionId_; }
    qint64 appliedRevision() const { return appliedRevision_; }
    bool isLoading() const { return loading_; }

Q_SIGNALS:
    void workspaceReady();
    void statusChanged(const QString& text);
    // What wholeWorkWaiting or showsWholeWork tell may have changed.
    void wholeWorkChanged();

private:
    struct Load {
        quint64 generation = 0;
        quint64 sessionSerial = 0;
        qint64 accountId = 0;
        QString connectionId;
        QJsonObject state;
        qint64 revision = 0;
        QString workspaceId;
        QString transportId;
        qint64 streamSeq = 0;
    };

    bool gateOpen() const;
    bool isSyncConnection() const;
    // Before a peer's work is shown in place of the user's own: the own work, when unsaved, is
    // backed up in "local-drafts", and what it published is remembered. `wasPeer` tells whether a
    // peer's work was shown already. False, having said why, when the backup failed.
    bool setOwnWorkAside(bool& wasPeer);
    // The editor's live sync is stopped (too large or paused): it shares nothing newer meanwhile.
    bool peerStopped() const;
    void onFileOffered(const QString& connectionId, const QJsonObject& offer);
    // Fetches (when `download`) and reads the whole work of `offer` at `path` off the GUI thread.
    void loadWholeWork(const QJsonObject& offer, const QString& path, bool download);
    void applyWholeWork();
    void sayWholeWorkProgress();
    // Tells the viewer what it has of the whole work, on the status line, once per change.
    void sayWholeWork();
    QString wholeWorkLine() const;
    // Forgets the whole work offered and shown; a whole-work load in flight is dropped.
    void dropWholeWork();

    InterconnectController* interconnect_;
    std::shared_ptr<CloudClient> cloudClient_;
    ProjectSession* session_;
    QString connectionId_;
    QString workspaceId_;
    QString workFolder_;
    QJsonObject pendingState_;
    qint64 appliedRevision_ = 0;
    qint64 appliedStreamSeq_ = 0;
    QString appliedTransportId_;
    // What this side had published of its own work when a peer's work first replaced it.
    QJsonObject ownPublication_;
    quint64 generation_ = 0;
    bool loading_ = false;
    // The viewer resumed: the next state it is handed is told as synced, even one it shows already.
    bool resumed_ = false;
    Load load_;
    QFutureWatcher<ProjectLoadResult>* watcher_ = nullptr;

    // The editor's whole work: the newest offer that waits, and the one shown.
    QJsonObject wholeOffer_;
    QJsonObject shownWholeOffer_;
    // Raised by whatever makes a whole-work load in flight stale.
    quint64 wholeGeneration_ = 0;
    // What was last said of the whole work, so that each change is told once.
    QString wholeWorkSaid_;
    struct WholeLoad;
    std::shared_ptr<WholeLoad> wholeLoad_;
    QFutureWatcher<ProjectLoadResult>* wholeWatcher_ = nullptr;
    QTimer* wholeProgressTimer_ = nullptr;
};

} // namespace orvane
