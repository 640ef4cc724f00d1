#pragma once

#include "cloud/CloudResponse.h"
#include "interconnect/InterconnectDocumentService.h"

#include <QDialog>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace orvane {

class CloudClient;
class InterconnectController;
class ProjectDocument;
class ProjectSession;
class Prompter;

// The current or last file transfer, as the dialog and the communications page show it.
struct TransferProgressState {
    QString connectionId; // empty when there is none
    QString commandId;    // the sent offer's; empty before the offer and for receptions
    QString text;
    int percent = -1; // negative: no percentage yet (busy bar)
    bool active = false;
};

// Carries a worker job's progress to the GUI thread; one per transfer. Held by a shared pointer
// whose deleter calls deleteLater, since the last holder may be the worker.
class InterconnectFileProgressEmitter : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void progress(const QString& fileName, const QString& stage, qint64 done, qint64 total);
};

// The label shows the text when there is one; the bar shows only while active, busy without a
// percentage.
void showTransferProgress(QProgressBar* bar, QLabel* label, const TransferProgressState& state);

// The document-service calls of the file jobs; tests replace one to watch or break it. Each runs
// on a worker thread.
struct InterconnectFileServices {
    std::function<CloudResponse(CloudClient&, const QString& path, qint64 accountId, quint64 sessionSerial,
                                const QJsonObject& metadata, const InterconnectTransferProgress&,
                                const QString& connectionId)>
        uploadReference;
    std::function<CloudResponse(CloudClient&, const QJsonObject& reference, qint64 accountId, quint64 sessionSerial,
                                const QString& targetPath, const InterconnectTransferProgress&)>
        downloadReference;
    std::function<CloudResponse(ProjectDocument document, CloudClient&, qint64 accountId, quint64 sessionSerial,
                                const QString& projectFolder, const InterconnectTransferProgress&,
                                const QString& connectionId, QHash<QString, QJsonObject> uploadCache)>
        buildTransferPackage;
    std::function<CloudResponse(const QString& projectFilePath, const QJsonObject& designReference, CloudClient&,
                                qint64 accountId, quint64 sessionSerial, const InterconnectTransferProgress&)>
        receiveTransferPackage;

    // The interconnect document service itself.
    static InterconnectFileServices standard();
};

// The "设备互连" window: the endpoints and connections of the interconnect controller, and on
// three tabs the chat, the file exchange and the phone lamp control of the selected connection.
// It keeps no connection state of its own, only chat lines and offers per connection, its one
// file transfer and the endpoint it is focused on. GUI thread only.
class CloudInterconnectDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxChatLines = 500;
    static constexpr int kMaxOffers = 100;
    static constexpr int kMaxPendingCommands = 100;
    static constexpr int kMaxSceneNameLength = 120;

    CloudInterconnectDialog(InterconnectController* controller, std::shared_ptr<CloudClient> cloudClient,
                            ProjectSession* projectSession, QWidget* parent,
                            std::function<bool(const QString&)> openProject);
    ~CloudInterconnectDialog() override;

    // Questions, inputs and file choices; without one every question counts as declined.
    void setPrompter(std::function<Prompter&()> prompter);
    void setFileServices(InterconnectFileServices services);

    // Rebuilds the whole view from the controller; calls made while it runs return at once.
    void refreshView();
    // The selected connection joins this endpoint and the focused one (true when none is focused).
    bool currentConnectionMatchesPeer() const;
    // Sends the whole current work to the selected connection as a file.
    void sendCurrentProject();
    // Raised by every transfer start (and the sign-out reset): which transfer `transfer` tells.
    qint64 transferGeneration() const { return transferGeneration_; }
    // A send or receive runs, or a sent offer waits for the service: no other starts.
    bool isFileJobRunning() const { return fileJobRunning_; }
    // Asked first when the user opens a received project: takes the connection's editor's whole
    // work, saved at the path, to show it in the collaboration (true), or leaves the file to the
    // open function (false).
    void setWholeWorkViewer(
        std::function<bool(const QString& connectionId, const QJsonObject& offer, const QString& path)> viewer);

    QComboBox* deviceFilter() const { return deviceFilter_; }
    QTabWidget* tabs() const { return tabs_; }
    // The endpoint and connection lists, which the communications page takes into its sidebar.
    QWidget* leftPanel() const { return leftPanel_; }

    // Written by the communications page; picking a connection row clears it.
    QString focusedEndpointId;
    // Read by other views; changes are announced by fileTransferChanged.
    TransferProgressState transfer;

Q_SIGNALS:
    void fileTransferChanged();

private:
    void buildLayout();
    QWidget* buildMessageTab();
    QWidget* buildFileTab();
    QWidget* buildControlTab();
    void wire();
    QPushButton* makeButton(const char* caption, QWidget* parent);
    Prompter* prompter() const;
    QString ownEndpointId() const;
    bool joinsFocused(const QJsonObject& connection) const;
    QJsonObject endpointRecord(const QString& id) const;
    void showStatus(const QString& text);

    // The lists and the peer line.
    void rebuildEndpointList(const QString& rememberedId);
    void rebuildConnectionList();
    void rebuildDeviceCombo(const QString& rememberedDeviceId);
    void rebuildFileList(const QString& rememberedCommandId);
    void resetAfterSignOut();
    void refreshPeerLine();
    void connectSelected();
    void acceptSelectedConnection();
    void pickConnection();
    void disconnectPeer();

    // Chat and offers.
    void sendMessageText();
    void onMessageReceived(const QString& connectionId, const QJsonObject& message);
    void onFileOffered(const QString& connectionId, const QJsonObject& offer);
    void applyRemoteState(const QJsonObject& state);

    // Sending and receiving files.
    bool canStartFileJob() const;
    void chooseFileToSend();
    void sendFilePath(const QString& path, const QJsonObject& metadata);
    void sendFileJob(std::function<CloudResponse()> job, const QString& connectionId);
    void onSendFileFinished(const CloudResponse& result, qint64 generation, qint64 accountId, quint64 serial,
                            const QString& connectionId);
    void receiveSelectedFile();
    void receiveFileTo(const QString& path);
    void onReceiveFinished(const CloudResponse& result, qint64 generation, qint64 accountId, quint64 serial,
                           const QString& connectionId, const QJsonObject& offer, const QString& path,
                           bool thrown);
    void onFileOfferFinished(const QString& connectionId, const QString& commandId, bool success,
                             const QString& error);
    void onCommandResult(const QJsonObject& result);
    std::shared_ptr<InterconnectFileProgressEmitter> beginFileTransfer(const QString& connectionId,
                                                                        const QString& displayName);
    void onFileProgress(qint64 generation, const QString& fileName, const QString& stage, qint64 done, qint64 total);
    void finishTransfer(const QString& text);
    // The file tab shows the transfer record: this peer's conversation and its connection.
    bool transferShown() const;
    void updateTransferView();
    void updateReceiveButton();
    QJsonObject currentOffer() const;
    // A row of the file list: the file's name, what it is, who sent it and when.
    QString offerRowText(const QJsonObject& offer) const;
    bool sessionIs(qint64 accountId, quint64 serial) const;

    // The phone lamp control.
    void sendControl(const QString& action);
    void applyControlRule();

    InterconnectController* controller_;
    std::shared_ptr<CloudClient> cloudClient_;
    ProjectSession* projectSession_;
    std::function<bool(const QString&)> openProject_;
    std::function<bool(const QString&, const QJsonObject&, const QString&)> wholeWorkViewer_;
    std::function<Prompter&()> prompter_;
    InterconnectFileServices services_;
    QTabWidget* tabs_ = nullptr;
    QWidget* leftPanel_ = nullptr;
    QListWidget* endpointList_ = nullptr;
    QListWidget* connectionList_ = nullptr;
    QListWidget* fileList_ = nullptr;
    QComboBox* deviceFilter_ = nullptr;
    QComboBox* deviceCombo_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* peerLabel_ = nullptr;
    QPushButton* peerDisconnectButton_ = nullptr;
    QLabel* transferLabel_ = nullptr;
    QProgressBar* transferBar_ = nullptr;
    QHash<QString, QString> pendingFileCommands_;
    qint64 transferGeneration_ = 0;
    bool transferIsReceive_ = false; // which cancel text a sign-out shows
    QPlainTextEdit* messageView_ = nullptr;
    QPlainTextEdit* messageInput_ = nullptr;
    QLineEdit* sceneFileEdit_ = nullptr;
    QSpinBox* brightnessSpin_ = nullptr;
    QSpinBox* speedSpin_ = nullptr;
    QPushButton* connectButton_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
    QPushButton* rejectButton_ = nullptr;
    QPushButton* closeConnectionButton_ = nullptr;
    QPushButton* sendMessageButton_ = nullptr;
    QPushButton* sendFileButton_ = nullptr;
    QPushButton* sendProjectButton_ = nullptr;
    QPushButton* receiveButton_ = nullptr;
    QList<QPushButton*> controlButtons_;
    QHash<QString, QStringList> messageLogs_;
    QHash<QString, QJsonArray> fileOffers_;
    bool fileJobRunning_ = false;
    bool refreshing_ = false;
};

// A scene file name the phone may play from the controller's SD root: trimmed, 1 to 120 UTF-16
// units, no folder or drive part, no "..", ending ".bin" in any case.
bool isValidSceneFileName(const QString& trimmedName);

} // namespace orvane
