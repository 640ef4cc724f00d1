// The message and file tabs of the interconnect window: chat lines, offers, the shared project as
// a receivable file, and one file transfer at a time run on the thread pool.

#include "interconnect/CloudInterconnectDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectDialogText.h"
#include "interconnect/InteropRequest.h"
#include "model/IsolatedText.h"
#include "model/ProjectDocument.h"
#include "model/IsolatedText.h"
#include "model/ProjectSession.h"
#include "model/Prompter.h"
#include "storage/LocalSave.h"

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace orvane {

namespace {

using interconnect_dialog::endpointLabel;
using interconnect_dialog::text;
using interconnect_dialog::tr_;

// Fallback text for a job that breaks off with an exception that carries no readable message.
const char* const kTransferFailed = "文件传送失败。";

// An exception escaping a file job becomes its failed result, so none crosses the event loop;
// `thrown`, when given, tells the completion that the job broke off rather than failed.
CloudWork guardedFileJob(std::function<CloudResponse()> job, std::shared_ptr<bool> thrown = {})
{
    return [job = std::move(job), thrown]() -> CloudResponse {
        try {
            return job();
        } catch (const std::exception& failure) {
            // The flag is set before the failure result is returned, so a completion that reads it
            // after the job has ended sees the final value. Send jobs pass no pointer and skip
            // this step.
            if (thrown)
                *thrown = true;
            // An exception with an empty what() would otherwise yield a failure with nothing to
            // show, so the general text replaces it.
            const QString message = QString::fromUtf8(failure.what());
            return CloudResponse::failure(0, message.isEmpty() ? QString::fromUtf8(kTransferFailed) : message);
        } catch (...) {
            if (thrown)
                *thrown = true;
            return CloudResponse::failure(0, QString::fromUtf8(kTransferFailed));
        }
    };
}

InterconnectTransferProgress progressTo(const std::shared_ptr<InterconnectFileProgressEmitter>& emitter)
{
    // The lambda holds a shared reference, so the emitter lives as long as the job that reports
    // through it. It runs on the worker and touches no widget; it only emits the signal that
    // beginFileTransfer has connected.
    return [emitter](const QString& fileName, const QString& stage, qint64 done, qint64 total) {
        Q_EMIT emitter->progress(fileName, stage, done, total);
    };
}

// When this window heard of an offer: the service tells no time of its own for it.
const char* const kReceivedAt = "received_at";

// The local time a row names: the time of day for today, else the date too.
QString rowTime(qint64 msSinceEpoch)
{
    // Both the day comparison and the printed time use the local zone. A row heard at 23:59 reads
    // "23:59:00" until midnight and then gains its date the next time the list is rebuilt.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toLocalTime();
    return when.date() == QDate::currentDate() ? when.toString(QStringLiteral("HH:mm:ss"))
                                               : when.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// An offer may be received only before its "expires_at", written as ISO 8601 with milliseconds.
bool offerExpired(const QJsonObject& offer)
{
    // The pattern demands exactly three fractional digits and an explicit zone.
    // "2030-01-02T03:04:05.000Z" passes, while the same time without ".000" or without "Z" counts
    // as expired, as does a missing value.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})$)"));
    const QString value = text(offer, "expires_at");
    if (!form.match(value).hasMatch())
        return true;
    const QDateTime expires = QDateTime::fromString(value, Qt::ISODateWithMs);
    // A value can fit the pattern and still be no date, such as month 13, so validity is tested as
    // well. The comparison is between instants, whatever offset the text used, and an offer
    // expiring exactly now is already expired.
    return !expires.isValid() || expires <= QDateTime::currentDateTimeUtc();
}

} // namespace

InterconnectFileServices InterconnectFileServices::standard()
{
    InterconnectFileServices services;
    services.uploadReference = InterconnectDocumentService::uploadReference;
    services.downloadReference = InterconnectDocumentService::downloadReference;
    // The document and the cache arrive by value and are moved on, so this wrapper adds no further
    // copy of either.
    services.buildTransferPackage = [](ProjectDocument document, CloudClient& client, qint64 accountId,
                                       quint64 sessionSerial, const QString& projectFolder,
                                       const InterconnectTransferProgress& progress, const QString& connectionId,
                                       QHash<QString, QJsonObject> uploadCache) {
        return InterconnectDocumentService::buildTransferPackage(std::move(document), client, accountId, sessionSerial,
                                                                 projectFolder, progress, connectionId,
                                                                 std::move(uploadCache));
    };
    services.receiveTransferPackage = InterconnectDocumentService::receiveTransferPackage;
    return services;
}

void showTransferProgress(QProgressBar* bar, QLabel* label, const TransferProgressState& state)
{
    // The label is set before the early return because it outlives the bar: a finished transfer is
    // inactive but still shows its outcome text.
    label->setText(state.text);
    label->setVisible(!state.text.isEmpty());
    bar->setVisible(state.active);
    if (!state.active)
        return;
    // A negative percent means the amount is unknown. Qt draws a bar with the range 0 to 0 as a
    // busy indicator, so the fixed range has to be restored as soon as a real percentage arrives.
    if (state.percent < 0) {
        bar->setRange(0, 0);
        bar->setFormat(QString());
    } else {
        bar->setRange(0, 100);
        bar->setValue(std::clamp(state.percent, 0, 100));
        bar->setFormat(QStringLiteral("%p%"));
    }
}

// --- Chat -------------------------------------------------------------------------------------

void CloudInterconnectDialog::sendMessageText()
{
    const QString message = messageInput_->toPlainText();
    // The size counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two. A message that is too long stays in the input, where the user can shorten it.
    if (message.size() > InterconnectController::kMaxMessageLength) {
        showStatus(tr_("消息最多 4000 字符。"));
        return;
    }
    controller_->sendMessage(message);
    messageInput_->clear();
}

void CloudInterconnectDialog::onMessageReceived(const QString& connectionId, const QJsonObject& message)
{
    // Without the test for an empty own id, a message lacking "endpoint_id" would equal an unknown
    // own id and be shown as the user's.
    const bool own = !ownEndpointId().isEmpty() && text(message, "endpoint_id") == ownEndpointId();
    // Lines are filed under the connection they came from, selected or not, and the first message
    // creates its log. Beyond kMaxChatLines the oldest lines go first.
    QStringList& log = messageLogs_[connectionId];
    log << (own ? tr_("我") : tr_("对方")) + QStringLiteral(": ") + text(message, "text");
    if (log.size() > kMaxChatLines)
        log.erase(log.begin(), log.begin() + (log.size() - kMaxChatLines));
    refreshView();
}

// --- Offers -----------------------------------------------------------------------------------

void CloudInterconnectDialog::onFileOffered(const QString& connectionId, const QJsonObject& offer)
{
    QJsonArray& offers = fileOffers_[connectionId];
    QJsonObject heard = offer;
    // The insert replaces any value the offer itself carried under this key, so the row shows the
    // time measured here and not one chosen by the peer.
    heard.insert(QLatin1String(kReceivedAt), QDateTime::currentMSecsSinceEpoch());
    offers.append(heard);
    // The list is in order of arrival, so dropping from the front removes the oldest offers and
    // keeps the one just added.
    while (offers.size() > kMaxOffers)
        offers.removeFirst();
    refreshView();
    showStatus(tr_("对方发来文件，请在文件页接收。"));
}

void CloudInterconnectDialog::rebuildFileList(const QString& rememberedCommandId)
{
    // Clearing the list also loses the selection, which is why the caller passes the remembered
    // command id. Offers made by applyRemoteState have no "command_id", so a selected row of that
    // kind is not selected again.
    fileList_->clear();
    for (const QJsonValue& value : fileOffers_.value(controller_->selectedConnectionId())) {
        const QJsonObject offer = value.toObject();
        auto* item = new QListWidgetItem(offerRowText(offer), fileList_);
        // The row stores the whole offer. currentOffer reads it back from here, so receiving works
        // on exactly what the selected row shows, not on a position in fileOffers_.
        item->setData(Qt::UserRole, offer);
        if (!rememberedCommandId.isEmpty() && text(offer, "command_id") == rememberedCommandId)
            fileList_->setCurrentItem(item);
    }
}

QString CloudInterconnectDialog::offerRowText(const QJsonObject& offer) const
{
    // Several sends of one work share its name: the row says what each is, who sent it and when.
    const QJsonObject reference = offer.value(QLatin1String("reference")).toObject();
    const QString name = text(reference, "original_name");
    // The parts are joined at the end, so a detail that is unknown leaves no stray separator.
    // Comparing "state_file" with a JSON true accepts only the boolean; the text "true" or the
    // number 1 does not mark a state file.
    QStringList parts{name.isEmpty() ? tr_("文件") : isolatedText(name)};
    if (offer.value(QLatin1String("state_file")) == QJsonValue(true))
        parts << tr_("同步作品版本 %1").arg(offer.value(QLatin1String("revision")).toInteger());
    else if (text(reference, "component") == QLatin1String("design")
             && reference.value(QLatin1String("dependencies")).isArray())
        parts << tr_("完整作品");
    const QString sender = text(offer, "endpoint_id");
    const QJsonObject record = endpointRecord(sender);
    // A sender without an endpoint record is shown by the first eight characters of its id, and
    // one without an id gets no sender part at all.
    const QString senderName = record.isEmpty() ? sender.left(8) : endpointLabel(record);
    const qint64 heard = offer.value(QLatin1String(kReceivedAt)).toInteger();
    if (!senderName.isEmpty() && heard > 0)
        parts << tr_("%1 于 %2 发送").arg(isolatedText(senderName), rowTime(heard));
    else if (!senderName.isEmpty())
        parts << tr_("来自 %1").arg(isolatedText(senderName));
    return parts.join(QStringLiteral(" · "));
}

void CloudInterconnectDialog::applyRemoteState(const QJsonObject& state)
{
    // A missing revision reads as 0, so a state that has no version yet leaves the list as it is.
    if (state.value(QLatin1String("revision")).toInteger() <= 0)
        return;
    const QString connectionId = controller_->selectedConnectionId();
    // Earlier state rows are left out of the copy and offers sent by the peer are kept. Applying
    // the state again therefore replaces its rows instead of piling them up.
    QJsonArray offers;
    for (const QJsonValue& value : fileOffers_.value(connectionId))
        if (value.toObject().value(QLatin1String("state_file")) != QJsonValue(true))
            offers.append(value);
    const QJsonArray references = state.value(QLatin1String("references")).toArray();
    // The materials are collected in a pass of their own because they may stand after the
    // reference that needs them. With references [sampled A, material M1, material M2], the result
    // is one row for A whose dependencies are [M1, M2].
    QJsonArray materials;
    for (const QJsonValue& value : references)
        if (text(value.toObject(), "component") == QLatin1String("material"))
            materials.append(value);
    for (const QJsonValue& value : references) {
        QJsonObject reference = value.toObject();
        if (text(reference, "component") != QLatin1String("sampled"))
            continue;
        reference.insert(QStringLiteral("dependencies"), materials);
        // This offer is built locally in the shape of a received one so that the same list and
        // receive path serve both. It carries neither "command_id" nor "expires_at", and
        // receiveFileTo exempts state files from those two checks.
        offers.append(QJsonObject{{QStringLiteral("reference"), reference},
                                  {QStringLiteral("state_file"), true},
                                  {QStringLiteral("purpose"), QStringLiteral("open")},
                                  {QStringLiteral("endpoint_id"), state.value(QLatin1String("editor_endpoint_id"))},
                                  {QStringLiteral("revision"), state.value(QLatin1String("revision"))},
                                  {QLatin1String(kReceivedAt), QDateTime::currentMSecsSinceEpoch()}});
    }
    fileOffers_.insert(connectionId, offers);
    refreshView();
}

QJsonObject CloudInterconnectDialog::currentOffer() const
{
    const QListWidgetItem* row = fileList_->currentItem();
    // With no row selected the result is an empty object, whose lookups all come back undefined.
    return row ? row->data(Qt::UserRole).toJsonObject() : QJsonObject();
}

// --- Sending ----------------------------------------------------------------------------------

bool CloudInterconnectDialog::canStartFileJob() const
{
    // This one gate guards both sending and receiving. fileJobRunning_ covers more than the
    // worker's run: for a sent file it stays set until the offer is confirmed or answered, so a
    // second transfer cannot take over the shared transfer state.
    return currentConnectionMatchesPeer() && controller_->connectionAllows(QStringLiteral("file")) && !fileJobRunning_;
}

bool CloudInterconnectDialog::sessionIs(qint64 accountId, quint64 serial) const
{
    // Jobs capture both values before they start. Comparing the epoch as well as the account
    // catches a session that changed while the account id stayed the same.
    return cloudClient_->accountId() == accountId && cloudClient_->sessionEpoch() == serial;
}

void CloudInterconnectDialog::chooseFileToSend()
{
    Prompter* ask = prompter();
    if (!canStartFileJob() || !ask)
        return;
    const QString path = ask->openFileName(
        this, tr_("发送文件"), QString(),
        QStringLiteral("Orvane (*.vdx *.vd *.mp4 *.mov *.avi *.webm *.mkv *.png *.jpg *.jpeg *.bmp *.bin *.wav *.mp3 "
                       "*.m4a *.aac *.flac *.ogg)"));
    if (path.isEmpty())
        return;
    // The suffix is compared in lower case, so "LAMP.BIN" also asks for the controller facts,
    // while other types are sent at once with empty metadata.
    if (QFileInfo(path).suffix().toLower() != QLatin1String("bin")) {
        sendFilePath(path, {});
        return;
    }
    // A controller protocol file travels with the facts the peer needs to use it.
    QDialog facts(this);
    facts.setObjectName(QStringLiteral("InterconnectControllerFileDialog"));
    facts.setWindowTitle(tr_("控制器文件"));
    auto* layout = new QVBoxLayout(&facts);
    auto* form = new QFormLayout;
    auto* model = new QLineEdit(&facts);
    model->setObjectName(QStringLiteral("InterconnectControllerModel"));
    auto* profile = new QLineEdit(&facts);
    profile->setObjectName(QStringLiteral("InterconnectProfileId"));
    auto* version = new QLineEdit(&facts);
    version->setObjectName(QStringLiteral("InterconnectFormatVersion"));
    form->addRow(tr_("控制器型号"), model);
    form->addRow(tr_("格式 Profile"), profile);
    form->addRow(tr_("格式版本"), version);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &facts);
    buttons->button(QDialogButtonBox::Ok)->setText(tr_("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tr_("取消"));
    connect(buttons, &QDialogButtonBox::accepted, &facts, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &facts, &QDialog::reject);
    layout->addWidget(buttons);
    if (ask->runDialog(facts) != QDialog::Accepted)
        return;
    const QString modelText = model->text().trimmed();
    const QString profileText = profile->text().trimmed();
    const QString versionText = version->text().trimmed();
    // All three facts are required, and input of blanks alone counts as missing after trimming. In
    // that case nothing is sent.
    if (modelText.isEmpty() || profileText.isEmpty() || versionText.isEmpty())
        return;
    sendFilePath(path, QJsonObject{{QStringLiteral("controller_model"), modelText},
                                   {QStringLiteral("profile_id"), profileText},
                                   {QStringLiteral("format_version"), versionText}});
}

void CloudInterconnectDialog::sendFilePath(const QString& path, const QJsonObject& metadata)
{
    // The gate is tested again because the connection or the running job may have changed while
    // the file dialogs were open.
    if (!canStartFileJob() || path.isEmpty())
        return;
    // The worker gets its own shared reference, so the client stays alive until the upload ends,
    // even if the window is closed first. Account and serial are fixed here, so the job belongs to
    // the session in which it was started.
    const std::shared_ptr<CloudClient> client = cloudClient_;
    const qint64 accountId = client->accountId();
    const quint64 serial = client->sessionEpoch();
    const QString connectionId = controller_->selectedConnectionId();
    const QString scope = controller_->referenceConnectionId();
    // This must come before sendFileJob, which reads the generation that beginFileTransfer has
    // just raised and binds the completion to it.
    const auto emitter = beginFileTransfer(connectionId, QFileInfo(path).fileName());
    const auto upload = services_.uploadReference;
    sendFileJob(
        [client, accountId, serial, path, metadata, scope, upload, progress = progressTo(emitter)] {
            return upload(*client, path, accountId, serial, metadata, progress, scope);
        },
        connectionId);
}

void CloudInterconnectDialog::sendCurrentProject()
{
    if (!canStartFileJob() || !projectSession_)
        return;
    // Pending edits are awaited before the document is copied, since the package is built from
    // that copy and later changes do not reach it.
    awaitPendingEdits(*projectSession_, this);
    ProjectDocument document = projectSession_->document();
    const QString source = projectSession_->sourcePath();
    // A project without a source path gives an empty folder; "/work/a/lamp.vdx" gives "/work/a".
    const QString folder = source.isEmpty() ? QString() : QFileInfo(source).absolutePath();
    const std::shared_ptr<CloudClient> client = cloudClient_;
    const qint64 accountId = client->accountId();
    const quint64 serial = client->sessionEpoch();
    const QString connectionId = controller_->selectedConnectionId();
    const QString scope = controller_->referenceConnectionId();
    // The cache is copied on this thread, so the worker reads its own copy and never reaches into
    // the controller.
    QHash<QString, QJsonObject> cache = controller_->uploadCache();
    const auto emitter = beginFileTransfer(connectionId, QStringLiteral("Orvane.vdx"));
    const auto build = services_.buildTransferPackage;
    sendFileJob(
        [document = std::move(document), client, accountId, serial, folder, scope, cache = std::move(cache), build,
         progress = progressTo(emitter)] {
            return build(document, *client, accountId, serial, folder, progress, scope, cache);
        },
        connectionId);
}

std::shared_ptr<InterconnectFileProgressEmitter>
CloudInterconnectDialog::beginFileTransfer(const QString& connectionId, const QString& displayName)
{
    // Each transfer takes a new number. Progress and completions carry the number they started
    // with, so late events of an earlier transfer are recognised and dropped.
    const qint64 generation = ++transferGeneration_;
    transfer = TransferProgressState{connectionId, QString(), tr_("准备传送：") + isolatedText(displayName), -1, true};
    // Sending is the default; receiveFileTo sets the flag to true after this call, so the order
    // there matters.
    transferIsReceive_ = false;
    // Deleted on the GUI thread whichever holder lets go last, the worker included.
    std::shared_ptr<InterconnectFileProgressEmitter> emitter(new InterconnectFileProgressEmitter,
                                                             [](QObject* object) { object->deleteLater(); });
    // The worker emits while the widgets belong to the GUI thread, so the connection is queued and
    // the slot runs in the window's event loop. With the window as context, Qt drops the
    // connection when the window is destroyed.
    connect(
        emitter.get(), &InterconnectFileProgressEmitter::progress, this,
        [this, generation](const QString& fileName, const QString& stage, qint64 done, qint64 total) {
            onFileProgress(generation, fileName, stage, done, total);
        },
        Qt::QueuedConnection);
    updateTransferView();
    Q_EMIT fileTransferChanged();
    return emitter;
}

void CloudInterconnectDialog::onFileProgress(qint64 generation, const QString& fileName, const QString& stage,
                                             qint64 done, qint64 total)
{
    // Queued progress can arrive after the transfer has ended. The test of the active flag keeps
    // it from overwriting the outcome text.
    if (generation != transferGeneration_ || !transfer.active)
        return;
    transfer.text = tr_("当前文件：") + fileName + QStringLiteral(" · ") + translateCloudText(stage);
    // A total of zero or less cannot be divided by and shows the busy bar. Otherwise the ratio is
    // clamped and cut down to a whole percent: 1 of 3 gives 33, and 5 of 4 gives 100.
    if (total > 0) {
        const double ratio = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
        transfer.percent = static_cast<int>(100.0 * ratio);
    } else {
        transfer.percent = -1;
    }
    updateTransferView();
    Q_EMIT fileTransferChanged();
}

void CloudInterconnectDialog::sendFileJob(std::function<CloudResponse()> job, const QString& connectionId)
{
    if (fileJobRunning_)
        return;
    // The flag is set before refreshView so that the refreshed controls already see a running job.
    fileJobRunning_ = true;
    refreshView();
    showStatus(tr_("正在传送文件…"));
    const qint64 accountId = cloudClient_->accountId();
    const quint64 serial = cloudClient_->sessionEpoch();
    const qint64 generation = transferGeneration_;
    runCloudTask(this, guardedFileJob(std::move(job)),
                 [this, generation, accountId, serial, connectionId](const CloudResponse& result) {
                     onSendFileFinished(result, generation, accountId, serial, connectionId);
                 });
}

void CloudInterconnectDialog::onSendFileFinished(const CloudResponse& result, qint64 generation, qint64 accountId,
                                                 quint64 serial, const QString& connectionId)
{
    // The generation is checked before anything is changed, because a stale completion must not
    // clear the flag or the text of a newer transfer.
    if (generation != transferGeneration_)
        return;
    if (!sessionIs(accountId, serial)) {
        fileJobRunning_ = false;
        finishTransfer(tr_("账号已改变，传送已取消。"));
        refreshView();
        return;
    }
    if (!result.isSuccess()) {
        fileJobRunning_ = false;
        finishTransfer(translateCloudText(result.error));
        refreshView();
        return;
    }
    const bool stillThere =
        controller_->selectedConnectionId() == connectionId && controller_->connectionAllows(QStringLiteral("file"));
    // A finished upload is only half of a send; the peer learns of the file through this offer. It
    // is skipped when the user has moved to another connection, and an empty id from offerFile
    // ends the transfer in the same way.
    const QString commandId = stillThere ? controller_->offerFile(result.data, QStringLiteral("open")) : QString();
    if (commandId.isEmpty()) {
        fileJobRunning_ = false;
        finishTransfer(tr_("连接已改变，文件未发送。"));
        refreshView();
        return;
    }
    transfer.commandId = commandId;
    // The table is bounded, so one entry gives way when it is full. A later answer to the removed
    // offer is then no longer recognised as a file result.
    if (pendingFileCommands_.size() >= kMaxPendingCommands)
        pendingFileCommands_.erase(pendingFileCommands_.begin());
    pendingFileCommands_.insert(commandId, connectionId);
    // fileJobRunning_ stays set on this path. It is cleared by onFileOfferFinished, or by
    // onCommandResult if the peer's answer comes first.
    transfer.percent = -1;
    transfer.text = tr_("等待服务器确认");
    updateTransferView();
    Q_EMIT fileTransferChanged();
}

void CloudInterconnectDialog::onFileOfferFinished(const QString& connectionId, const QString& commandId, bool success,
                                                  const QString& error)
{
    if (connectionId != transfer.connectionId || commandId != transfer.commandId || !transfer.active)
        return;
    fileJobRunning_ = false;
    // After a success the entry stays, since onCommandResult needs it to match the peer's later
    // answer. A failed offer will get no such match, so its entry goes.
    if (!success)
        pendingFileCommands_.remove(commandId);
    finishTransfer(success ? tr_("文件已发送，等待对方接收。") : translateCloudText(error));
    refreshView();
}

void CloudInterconnectDialog::onCommandResult(const QJsonObject& result)
{
    const QString commandId = text(result, "command_id");
    const QString connectionId = text(result, "connection_id");
    const auto pending = pendingFileCommands_.constFind(commandId);
    // Both the command id and the connection must fit, so a result from another connection cannot
    // settle this offer.
    if (pending != pendingFileCommands_.constEnd() && !connectionId.isEmpty() && pending.value() == connectionId) {
        // The removal invalidates the iterator, so `pending` must not be read after this line. For
        // an offer older than the current transfer, removing the entry is all that happens.
        pendingFileCommands_.remove(commandId);
        if (commandId != transfer.commandId || connectionId != transfer.connectionId)
            return; // an older offer's answer
        const QString outcome = text(result, "status") == QLatin1String("success")
            ? tr_("对方已收到并保存文件。")
            : tr_("对方接收失败：") + text(result, "detail");
        // The answer may come before the server's confirmation. finishTransfer then makes the
        // transfer inactive, and onFileOfferFinished ignores the confirmation when it arrives.
        fileJobRunning_ = false;
        finishTransfer(outcome);
        refreshView();
        return;
    }
    // The phone's answer to a lamp command of the selected connection.
    if (!connectionId.isEmpty() && connectionId == controller_->selectedConnectionId())
        showStatus(tr_("指令结果：") + text(result, "status") + QStringLiteral(" · ") + text(result, "detail"));
}

// --- Receiving --------------------------------------------------------------------------------

void CloudInterconnectDialog::receiveSelectedFile()
{
    Prompter* ask = prompter();
    if (!canStartFileJob() || !fileList_->currentItem() || !ask)
        return;
    const QString original =
        text(currentOffer().value(QLatin1String("reference")).toObject(), "original_name");
    // Only the name part: an offer never chooses the folder.
    QString suggested = QFileInfo(QString(original).replace(QLatin1Char('\\'), QLatin1Char('/'))).fileName();
    // Backslashes were turned into slashes first, so "C:\tmp\a.vdx" is cut to "a.vdx" on every
    // platform. A name that ends in a slash, or no name, leaves nothing and gets the default.
    if (suggested.isEmpty())
        suggested = QStringLiteral("Orvane.vdx");
    const QString path = ask->saveFileName(this, tr_("接收文件"), suggested, QString());
    if (!path.isEmpty())
        receiveFileTo(path);
}

void CloudInterconnectDialog::receiveFileTo(const QString& path)
{
    // The conditions are tested again because the selection and the connection can change while
    // the save dialog is open. The offer is read from the row that is current now.
    if (!canStartFileJob() || !fileList_->currentItem() || path.isEmpty())
        return;
    const QJsonObject offer = currentOffer();
    const bool stateFile = offer.value(QLatin1String("state_file")) == QJsonValue(true);
    if (!stateFile && offerExpired(offer)) {
        showStatus(tr_("文件传送邀请已过期，请重新发送。"));
        return;
    }
    const QString connectionId = controller_->selectedConnectionId();
    const QJsonObject reference = offer.value(QLatin1String("reference")).toObject();
    // An offer must name its own connection and a pinned version the service can hand out;
    // anything else is refused before a request or an acknowledgement leaves.
    const QString referenceConnection = text(reference, "connection_id");
    // A state file has no command id to check. A reference that names no connection is accepted,
    // but one that names a different connection is refused.
    if ((!stateFile && !isCanonicalUuid(text(offer, "command_id")))
        || (!referenceConnection.isEmpty() && referenceConnection != connectionId)
        || !InterconnectDocumentService::isDownloadableReference(*cloudClient_, reference)) {
        showStatus(tr_("文件版本或下载权限无效，未接收文件。"));
        return;
    }
    const auto emitter = beginFileTransfer(connectionId, QFileInfo(path).fileName());
    // This has to follow beginFileTransfer, which resets the flag to false.
    transferIsReceive_ = true;
    fileJobRunning_ = true;
    refreshView();
    const std::shared_ptr<CloudClient> client = cloudClient_;
    const qint64 accountId = client->accountId();
    const quint64 serial = client->sessionEpoch();
    const qint64 generation = transferGeneration_;
    const auto download = services_.downloadReference;
    const auto receivePackage = services_.receiveTransferPackage;
    CloudWork job = [client, accountId, serial, reference, path, download, receivePackage,
                     progress = progressTo(emitter)] {
        CloudResponse result = download(*client, reference, accountId, serial, path, progress);
        // Only a ".vdx" file takes the second step, and only after a successful download. The
        // result of that step replaces the first, so a package that cannot be completed is
        // reported as a failed receive.
        if (result.isSuccess() && QFileInfo(path).suffix().toLower() == QLatin1String("vdx"))
            result = receivePackage(path, reference, *client, accountId, serial, progress);
        return result;
    };
    // Written by the worker before its result is handed over, read only after.
    auto thrown = std::make_shared<bool>(false);
    runCloudTask(this, guardedFileJob(std::move(job), thrown),
                 [this, generation, accountId, serial, connectionId, offer, path, thrown](const CloudResponse& result) {
                     onReceiveFinished(result, generation, accountId, serial, connectionId, offer, path, *thrown);
                 });
}

void CloudInterconnectDialog::onReceiveFinished(const CloudResponse& result, qint64 generation, qint64 accountId,
                                                quint64 serial, const QString& connectionId, const QJsonObject& offer,
                                                const QString& path, bool thrown)
{
    if (generation != transferGeneration_)
        return;
    // The flag is cleared once for all the branches below, since each of them ends the job.
    // Nothing further is awaited from the server, unlike after a send.
    fileJobRunning_ = false;
    if (!sessionIs(accountId, serial)) {
        finishTransfer(tr_("账号已改变，接收已取消。"));
        refreshView();
        return;
    }
    if (thrown) {
        // A job that broke off says nothing to the peer: what it left behind is unknown.
        finishTransfer(translateCloudText(result.error));
        refreshView();
        return;
    }
    const bool saved = result.isSuccess();
    // The peer is told of success and failure alike. It gets the error as the service worded it,
    // while the local line shows the translated text.
    controller_->acknowledge(connectionId, text(offer, "command_id"),
                             saved ? QStringLiteral("success") : QStringLiteral("failed"),
                             saved ? QStringLiteral("文件已保存") : result.error);
    finishTransfer(saved ? tr_("文件已保存：") + path : translateCloudText(result.error));
    refreshView();
    if (!saved || QFileInfo(path).suffix().toLower() != QLatin1String("vdx") || !openProject_)
        return;
    Prompter* ask = prompter();
    // The viewer is tried only after the user agrees, and openProject_ runs only when there is no
    // viewer or it returns false. The transfer is already finished here, so an open question does
    // not block it.
    if (ask && ask->confirm(this, tr_("打开作品"), tr_("文件已保存，是否打开？"))
        && !(wholeWorkViewer_ && wholeWorkViewer_(connectionId, offer, path)))
        openProject_(path);
}

void CloudInterconnectDialog::finishTransfer(const QString& outcome)
{
    // The connection id is kept, so the outcome reappears when the user returns to that
    // connection.
    transfer.active = false;
    transfer.text = outcome;
    // The outcome stands on the transfer line; the status line below it repeats it only while
    // that line is not shown, and no longer says a transfer runs.
    showStatus(transferShown() ? QString() : outcome);
    updateTransferView();
    Q_EMIT fileTransferChanged();
}

bool CloudInterconnectDialog::transferShown() const
{
    return currentConnectionMatchesPeer() && !transfer.connectionId.isEmpty()
        && controller_->selectedConnectionId() == transfer.connectionId;
}

void CloudInterconnectDialog::updateTransferView()
{
    // While another connection is selected, a default state is passed instead of the real one. The
    // transfer itself goes on unchanged.
    showTransferProgress(transferBar_, transferLabel_, transferShown() ? transfer : TransferProgressState());
}

void CloudInterconnectDialog::updateReceiveButton()
{
    // This only sets the button. The receive methods test canStartFileJob themselves, which also
    // requires the connection to match the peer.
    receiveButton_->setEnabled(controller_->connectionAllows(QStringLiteral("file")) && !fileJobRunning_
                               && fileList_->currentItem() != nullptr);
}

} // namespace orvane
