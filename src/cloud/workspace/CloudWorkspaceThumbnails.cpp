// Asset covers: fetched lazily for the records on screen, four at a time, each on a worker with
// its own client copy; applied only to the list, account and session they were started for.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/CoverThumbnail.h"
#include "cloud/workspace/CloudAssetCardDelegate.h"
#include "cloud/workspace/WorkspaceJson.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QStackedWidget>
#include <QTableWidget>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace orvane {

namespace {

// Also the number of leading rows whose covers may load while the window is not visible.
constexpr int kThumbnailLoads = 4;
constexpr qsizetype kThumbnailCacheSize = 128;
const QSize kPlaceholderSize(96, 64);

// On other pages loadThumbnails() returns before it touches a list or starts a load.
bool thumbnailPage(const QString& page)
{
    return page == QLatin1String("all") || page == QLatin1String("mine") || page == QLatin1String("public")
           || page == QLatin1String("shared") || page == QLatin1String("team");
}

// On a worker: only the copies it was given.
CloudThumbnailResult loadThumbnail(const std::shared_ptr<CloudClient>& client, const QString& path,
                                   const CloudCancelFlag& cancel)
{
    try {
        return loadCoverThumbnail(client, path, cancel);
    } catch (const std::exception& error) {
        // A thrown error becomes an ordinary failed result, so applyThumbnail() has one failure
        // path and result() does not rethrow on the dialog's thread.
        CloudThumbnailResult failed;
        failed.error = QString::fromUtf8(error.what());
        return failed;
    }
}

} // namespace

const QIcon& CloudWorkspaceDialog::placeholderIcon(const QString& kind)
{
    // Each kind is rendered once and then served from the map. The returned reference points into
    // that map, so it should not be held across another call, which may insert.
    auto found = placeholderIcons_.constFind(kind);
    if (found == placeholderIcons_.constEnd())
        found = placeholderIcons_.insert(kind,
                                         QIcon(QPixmap::fromImage(renderCloudAssetPlaceholder(kind, kPlaceholderSize))));
    return *found;
}

const std::vector<CloudWorkspaceDialog::CoverRow>& CloudWorkspaceDialog::coverRows()
{
    // Every new list is rendered after a cancel, which raises the generation.
    const auto count = static_cast<std::size_t>(items_.size());
    // The rows are reused while both the generation and the record count match; otherwise all are
    // built anew, because the key, path and placeholder come from the record.
    if (coverRowsGeneration_ == thumbnailGeneration_ && coverRows_.size() == count)
        return coverRows_;
    coverRows_.clear();
    coverRows_.reserve(count);
    for (const QJsonValue& value : std::as_const(items_)) {
        // An entry that is no object still gets a row, with an empty path, so that row i keeps
        // matching table row i and gallery card i.
        const QJsonObject record = value.toObject();
        const QJsonObject version = jsonFieldObject(record, u"current_version");
        const QString assetId = jsonFieldText(record, u"id");
        const QString versionId = jsonFieldText(version, u"id");
        // The version is part of the key, so a new version of an asset does not show the old
        // version's cached cover.
        CoverRow row{assetId + QLatin1Char('/') + versionId, QString(),
                     placeholderIcon(jsonFieldText(version, u"kind"))};
        // A row keeps its empty path, and so its placeholder, unless the version has a ready
        // thumbnail. Both ids must be UUIDs before they are put into the request path.
        if (jsonFieldBool(version, u"has_thumbnail") && jsonFieldText(version, u"status") == QLatin1String("ready")
            && isCloudUuid(assetId) && isCloudUuid(versionId))
            row.path = QStringLiteral("/api/v1/assets/%1/files/thumbnail/?version=%2").arg(assetId, versionId);
        coverRows_.push_back(std::move(row));
    }
    coverRowsGeneration_ = thumbnailGeneration_;
    return coverRows_;
}

void CloudWorkspaceDialog::loadThumbnails()
{
    if (busy_ || !thumbnailPage(currentPage_))
        return;
    // These three values travel with each load, and applyThumbnail() compares them with the
    // current ones to tell whether the result still belongs to what is shown.
    const quint64 generation = thumbnailGeneration_;
    const qint64 accountId = client_->accountId();
    const quint64 epoch = client_->sessionEpoch();
    const bool galleryShown = resourceStack_->currentWidget() == assetGallery_;
    const QRect viewport = galleryShown ? assetGallery_->viewport()->rect() : contentTable_->viewport()->rect();
    const bool visible = isVisible();
    const int rows = contentTable_->rowCount();
    const int cards = assetGallery_->count();

    // A pass runs on every scroll step over every row: the records are read once per list, and
    // the tests that cost least come first.
    const std::vector<CoverRow>& covers = coverRows();
    for (int i = 0; i < static_cast<int>(covers.size()); ++i) {
        const CoverRow& row = covers[static_cast<std::size_t>(i)];
        const QImage cached = thumbnailCache_.isEmpty() ? QImage() : thumbnailCache_.value(row.key);
        QTableWidgetItem* cell = i < rows ? contentTable_->item(i, 0) : nullptr;
        if (cell)
            cell->setIcon(cached.isNull() ? row.placeholder : QIcon(QPixmap::fromImage(cached)));
        // Skips rows that have a cover, have none to fetch, are being fetched or have failed. When
        // all slots are taken the loop still goes on, since later table rows need their icons set.
        if (!cached.isNull() || row.path.isEmpty() || thumbnailsRunning_ >= kThumbnailLoads
            || thumbnailsInFlight_.contains(row.key) || thumbnailsFailed_.contains(row.key))
            continue;
        QRect area;
        if (galleryShown) {
            if (i < cards)
                area = assetGallery_->visualItemRect(assetGallery_->item(i));
        } else if (cell) {
            area = contentTable_->visualItemRect(cell);
        }
        // An empty rectangle intersects nothing, so a row without a card or cell counts as off
        // screen. While the window is hidden, rows 0 to 3 are loaded regardless of position.
        if (!area.intersects(viewport) && (visible || i >= kThumbnailLoads))
            continue;

        thumbnailsInFlight_.insert(row.key);
        ++thumbnailsRunning_;
        auto* watcher = new QFutureWatcher<CloudThumbnailResult>(this);
        // Connected before setFuture(), so that a load which ends at once is not missed.
        connect(watcher, &QFutureWatcher<CloudThumbnailResult>::finished, this,
                [this, watcher, key = row.key, generation, accountId, epoch] {
                    applyThumbnail(watcher, key, generation, accountId, epoch);
                });
        // The client is cloned here, on the dialog's thread, and run() stores copies of its
        // arguments, so the worker does not depend on the row, which may be rebuilt meanwhile.
        watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), loadThumbnail, client_->cloneForWorker(),
                                             row.path, cancelFlag_));
    }
}

void CloudWorkspaceDialog::applyThumbnail(QFutureWatcher<CloudThumbnailResult>* watcher, const QString& key,
                                          quint64 generation, qint64 accountId, quint64 sessionEpoch)
{
    const CloudThumbnailResult result = watcher->result();
    watcher->deleteLater();
    // The slot is given back for every result, even an outdated one; otherwise four outdated loads
    // would block all later ones. The sets and the cache change only when the result is still
    // current.
    --thumbnailsRunning_;
    if (generation == thumbnailGeneration_ && accountId == client_->accountId()
        && sessionEpoch == client_->sessionEpoch()) {
        thumbnailsInFlight_.remove(key);
        const bool loaded =
            result.error.isEmpty() && result.status >= 200 && result.status <= 299 && !result.image.isNull();
        if (!loaded) {
            thumbnailsFailed_.insert(key);
            if (!busy_)
                setStatus(translateCloudTextUtf8("部分封面显示默认图，可继续操作或刷新重试。"));
        } else {
            // At 128 entries the container's first one goes, not the least recently used; its
            // cover is fetched again when its row is next on screen.
            if (thumbnailCache_.size() >= kThumbnailCacheSize)
                thumbnailCache_.erase(thumbnailCache_.begin());
            thumbnailCache_.insert(key, result.image);
            const QIcon icon(QPixmap::fromImage(result.image));
            // The rows are searched by key instead of using an index remembered from the start,
            // and every row with that key gets the cover.
            const std::vector<CoverRow>& covers = coverRows();
            for (int i = 0; i < static_cast<int>(covers.size()); ++i) {
                if (covers[static_cast<std::size_t>(i)].key != key)
                    continue;
                if (QListWidgetItem* card = assetGallery_->item(i))
                    card->setData(Qt::UserRole + 1, result.image);
                if (QTableWidgetItem* cell = contentTable_->item(i, 0))
                    cell->setIcon(icon);
            }
        }
    }
    // Runs after success, failure and outdated results alike, to put the free slot to use; this is
    // how more than four covers get loaded without further scrolling.
    loadThumbnails();
}

} // namespace orvane
