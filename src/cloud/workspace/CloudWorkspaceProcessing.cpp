// Works the service is still processing: their previews are made after the upload, so while the
// list shows one as queued or processing, the list is read again quietly, now and then, and the
// news of those works replaces what their rows and cards say.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/workspace/WorkspaceJson.h"

#include <QHash>
#include <QTimer>

#include <algorithm>
#include <iterator>

namespace orvane {

namespace {

// Soon after an upload, then less and less often; after the last round the list waits for the
// user's own refresh.
constexpr int kProcessingDelaysMs[] = {2'000, 3'000, 5'000, 8'000, 13'000, 20'000};
constexpr int kProcessingRounds = 40;

bool isProcessing(const QJsonObject& record)
{
    const QString status = jsonFieldText(jsonFieldObject(record, u"current_version"), u"status");
    return status == QLatin1String("queued") || status == QLatin1String("processing");
}

bool anyProcessing(const QJsonArray& records)
{
    return std::any_of(records.begin(), records.end(),
                       [](const QJsonValue& value) { return isProcessing(value.toObject()); });
}

} // namespace

void CloudWorkspaceDialog::watchProcessing()
{
    if (!processingTimer_) {
        processingTimer_ = new QTimer(this);
        processingTimer_->setObjectName(QStringLiteral("CloudWorkspaceProcessingTimer"));
        processingTimer_->setSingleShot(true);
        connect(processingTimer_, &QTimer::timeout, this, &CloudWorkspaceDialog::refreshProcessing);
    }
    const bool wanted = !listedPath_.isEmpty() && isVisible() && client_->isLoggedIn()
                        && processingRounds_ < kProcessingRounds && anyProcessing(items_);
    if (!wanted) {
        processingTimer_->stop();
        return;
    }
    // One re-read at a time: the next is armed when the running one ends.
    if (processingRequestRunning_ || processingTimer_->isActive())
        return;
    const auto last = static_cast<int>(std::size(kProcessingDelaysMs)) - 1;
    processingTimer_->start(kProcessingDelaysMs[std::min(processingRounds_, last)]);
}

void CloudWorkspaceDialog::refreshProcessing()
{
    // A foreground request runs: try again after the next delay.
    if (busy_) {
        watchProcessing();
        return;
    }
    if (processingRequestRunning_ || listedPath_.isEmpty() || !isVisible() || !client_->isLoggedIn()
        || !anyProcessing(items_))
        return;
    ++processingRounds_;
    processingRequestRunning_ = true;
    const quint64 generation = thumbnailGeneration_;
    const qint64 accountId = client_->accountId();
    const quint64 epoch = client_->sessionEpoch();
    const QString path = listedPath_;
    runCloudTask(
        this, [client = client_, path] { return client->request("GET", path, QJsonObject()); },
        [this, generation, accountId, epoch, path](const CloudResponse& response) {
            processingRequestRunning_ = false;
            // Only for the list it was asked for, unchanged since (a new render and every
            // foreground request cancel), in the same session.
            if (generation == thumbnailGeneration_ && accountId == client_->accountId()
                && epoch == client_->sessionEpoch() && path == listedPath_ && !busy_)
                applyProcessing(response);
            watchProcessing();
        });
}

void CloudWorkspaceDialog::applyProcessing(const CloudResponse& response)
{
    // A failed re-read changes nothing; the next round tries again.
    if (!response.isSuccess())
        return;
    QHash<QString, QJsonObject> fresh;
    for (const QJsonValue& value : response.data.value(QLatin1String("results")).toArray()) {
        const QJsonObject record = value.toObject();
        const QString id = jsonFieldText(record, u"id");
        if (!id.isEmpty())
            fresh.insert(id, record);
    }
    bool changed = false;
    for (int row = 0; row < items_.size(); ++row) {
        const QJsonObject shown = items_.at(row).toObject();
        if (!isProcessing(shown))
            continue;
        // Only works already shown: a new one, or a new order, waits for the user's refresh.
        const auto found = fresh.constFind(jsonFieldText(shown, u"id"));
        if (found == fresh.constEnd() || *found == shown)
            continue;
        items_.replace(row, *found);
        updateAssetRow(row);
        changed = true;
    }
    if (!changed)
        return;
    // The covers are read anew from the records.
    coverRows_.clear();
    updateActions();
    loadThumbnails();
}

} // namespace orvane
