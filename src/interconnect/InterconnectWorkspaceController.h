#pragma once

#include "storage/ProjectFile.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

template <typename T> class QFutureWatcher;

namespace orvane {

class CloudClient;
class InterconnectController;
class ProjectSession;

// Brings the shared state of the selected sync connection into the open project: rebuilds it off
// the GUI thread, backs up unsaved local work once, and shows it as the peer's document; gives the
// user's own project back when the connection ends. An editor that restarted takes its last
// shared state up as its own work. GUI thread only.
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

    QString workFolder() const { return workFolder_; }
    QString connectionId() const { return connectionId_; }
    qint64 appliedRevision() const { return appliedRevision_; }
    bool isLoading() const { return loading_; }

Q_SIGNALS:
    void workspaceReady();
    void statusChanged(const QString& text);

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
};

} // namespace orvane
