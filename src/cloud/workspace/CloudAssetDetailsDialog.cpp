/*
 * Runs the details dialog of one cloud asset, where the user can preview it, rate it, copy its
 * public link or offer it as a contribution. Server calls pass through runRequest, which admits
 * one at a time, locks the controls and calls the follow-up step only on success. Follow-ups may
 * start the next request: a submitted rating or a shown preview leads back to loadRating, whose
 * answer decides whether rating is allowed. showVersion sets the controls that depend on the
 * current version, at opening and again when the watch timer sees a new one.
 */
#include "cloud/workspace/CloudAssetDetailsDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudPreviewDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "cloud/workspace/PublicLinkButton.h"
#include "cloud/workspace/PublicViewLink.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/Prompter.h"
#include "storage/BusyDialog.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>

namespace orvane {

namespace {

// Both bounds are inclusive and count UTF-16 units of the trimmed note, so 10 and 500 pass while 9
// and 501 are refused. The prompt and the refusal message in contribute() spell the same figures
// out and must change with them.
constexpr qsizetype kLicenceNoteMin = 10;
constexpr qsizetype kLicenceNoteMax = 500;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// Lives on the stack of showCloudAssetDetails while its callbacks capture `this`, so the dialog
// has to be finished before run() returns. The widget pointers don't own anything: the widgets are
// children of `dialog_` and go with it.
class AssetDetails {
public:
    // `client` and `latest` are moved into the members, so the body must use `client_` and
    // `latest_`.
    AssetDetails(std::shared_ptr<CloudClient> client, const QJsonObject& asset, QWidget* parent, Prompter& prompter,
                 CloudAssetSource latest)
        : client_(std::move(client)), prompter_(prompter), dialog_(parent), latest_(std::move(latest))
    {
        assetId_ = jsonFieldText(asset, u"id");
        version_ = jsonFieldObject(asset, u"current_version");
        // Decided once at opening and not renewed by showVersion. An owner without a numeric id
        // reads as -1, and ids are compared only when logged in.
        owned_ = client_->isLoggedIn()
                 && jsonFieldObject(asset, u"owner").value(QLatin1String("id")).toInteger(-1) == client_->accountId();

        dialog_.setObjectName(QStringLiteral("CloudAssetDetails"));
        dialog_.setWindowTitle(tr8("作品详情"));
        dialog_.resize(580, 440);
        auto* layout = new QVBoxLayout(&dialog_);

        auto* heading = new QLabel(jsonFieldText(asset, u"title") + QStringLiteral("\n\n")
                                       + jsonFieldText(asset, u"description"),
                                   &dialog_);
        // Title and description are data from the service; without this QLabel would guess the
        // format and could render markup in them.
        heading->setTextFormat(Qt::PlainText);
        heading->setWordWrap(true);
        heading->setStyleSheet(QStringLiteral("font-size:18px;"));
        layout->addWidget(heading);

        summary_ = new QLabel(&dialog_);
        summary_->setObjectName(QStringLiteral("ResourceRatingSummary"));
        summary_->setTextFormat(Qt::PlainText);
        summary_->setWordWrap(true);
        layout->addWidget(summary_);

        // Groups the preview, link, score and rating controls so that runRequest can lock them
        // with one call. Qt remembers a child's own disabled state, so unlocking the row doesn't
        // enable a button that was switched off by itself.
        row_ = new QWidget(&dialog_);
        auto* rowLayout = new QHBoxLayout(row_);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        previewButton_ = new QPushButton(tr8("预览作品"), row_);
        previewButton_->setObjectName(QStringLiteral("ResourcePreview"));
        rowLayout->addWidget(previewButton_);
        linkButton_ = new QPushButton(publicLinkCaption(), row_);
        linkButton_->setObjectName(QStringLiteral("ResourceCopyPublicLink"));
        rowLayout->addWidget(linkButton_);
        score_ = new QSpinBox(row_);
        score_->setObjectName(QStringLiteral("ResourceScore"));
        score_->setRange(1, 5);
        score_->setValue(5);
        score_->setSuffix(tr8(" 星"));
        rowLayout->addWidget(score_);
        rateButton_ = new QPushButton(tr8("提交评分"), row_);
        rateButton_->setObjectName(QStringLiteral("ResourceRate"));
        // Stays off until showRating finds can_rate in the service's answer.
        rateButton_->setEnabled(false);
        rowLayout->addWidget(rateButton_);
        layout->addWidget(row_);

        contributeButton_ = new QPushButton(tr8("参与贡献"), &dialog_);
        contributeButton_->setObjectName(QStringLiteral("ResourceContribute"));
        layout->addWidget(contributeButton_);
        // Why the work has no preview (or part of one): the bound its making met, with figures.
        previewDetail_ = new QLabel(&dialog_);
        previewDetail_->setObjectName(QStringLiteral("ResourcePreviewDetail"));
        previewDetail_->setTextFormat(Qt::PlainText);
        previewDetail_->setWordWrap(true);
        layout->addWidget(previewDetail_);
        // Must follow the creation of the link, preview and contribute buttons and the detail
        // label, since it writes to all of them.
        showVersion(asset);

        status_ = new QLabel(&dialog_);
        status_->setObjectName(QStringLiteral("ResourceInteractionStatus"));
        status_->setTextFormat(Qt::PlainText);
        status_->setWordWrap(true);
        layout->addWidget(status_, 1);
        auto* close = new QPushButton(tr8("关闭"), &dialog_);
        layout->addWidget(close);

        QObject::connect(close, &QPushButton::clicked, &dialog_, &QDialog::reject);
        QObject::connect(previewButton_, &QPushButton::clicked, &dialog_, [this] { preview(); });
        QObject::connect(linkButton_, &QPushButton::clicked, &dialog_,
                         [this] { status_->setText(copyPublicLink(publicLink_)); });
        QObject::connect(rateButton_, &QPushButton::clicked, &dialog_, [this] { rate(); });
        QObject::connect(contributeButton_, &QPushButton::clicked, &dialog_, [this] { contribute(); });

        // The caller reads the service again while the work is processing; this only looks at
        // what it has read, so it asks the service nothing itself.
        if (latest_ && processing()) {
            auto* watch = new QTimer(&dialog_);
            watch->setInterval(1000);
            QObject::connect(watch, &QTimer::timeout, &dialog_, [this, watch] {
                const QJsonObject now = latest_();
                // The id check ignores an empty answer or another asset's record, and the
                // comparison skips ticks that bring nothing new. Going from queued to processing
                // to ready thus updates the controls twice, and the timer stops at ready.
                if (jsonFieldText(now, u"id") == assetId_ && jsonFieldObject(now, u"current_version") != version_)
                    showVersion(now);
                if (!processing())
                    watch->stop();
            });
            watch->start();
        }
    }

    void run()
    {
        // Started before the dialog is shown, so it opens with the rating request under way or,
        // when logged out, with the login hint.
        loadRating();
        prompter_.runDialog(dialog_);
    }

private:
    using Done = std::function<void(const CloudResponse&)>;

    // One request at a time; its work holds the shared client and copies only.
    void runRequest(CloudWork work, Done done)
    {
        // A call made during a running request is dropped, not queued.
        if (dialog_.isBusy())
            return;
        dialog_.setBusy(true);
        row_->setEnabled(false);
        contributeButton_->setEnabled(false);
        status_->setText(tr8("正在连接云服务…"));
        runCloudTask(&dialog_, std::move(work), [this, done = std::move(done)](const CloudResponse& response) {
            // The lock is released before `done` runs because `done` may start another request, as
            // rate() does through loadRating; while still busy, that one would be dropped.
            dialog_.setBusy(false);
            row_->setEnabled(true);
            contributeButton_->setEnabled(true);
            if (response.isSuccess()) {
                // Cleared before `done`, so that a message written there, such as the one in
                // contribute(), stays visible.
                status_->clear();
                done(response);
                return;
            }
            // On failure `done` is skipped and the error stays in the status line. If the client
            // is no longer logged in afterwards, rating is switched off as well.
            status_->setText(translateCloudText(response.error));
            if (!client_->isLoggedIn())
                rateButton_->setEnabled(false);
        });
    }

    // The preview and the contribution as the asset's current version allows them.
    void showVersion(const QJsonObject& asset)
    {
        version_ = jsonFieldObject(asset, u"current_version");
        const bool ready = jsonFieldText(version_, u"status") == QLatin1String("ready");
        // Only the owner sees the button, and only while the asset is open to both public preview
        // and download and its version is ready.
        contributeButton_->setVisible(owned_ && jsonFieldBool(asset, u"public_preview")
                                      && jsonFieldBool(asset, u"public_download") && ready);
        previewButton_->setEnabled(jsonFieldBool(version_, u"has_preview") && ready);
        const QString detail = jsonFieldText(version_, u"preview_detail");
        previewDetail_->setText(translateCloudText(detail));
        previewDetail_->setVisible(!detail.isEmpty());
        publicLink_ = publicViewLink(asset, client_->baseUrl());
        offerPublicLink(linkButton_, publicLink_);
    }

    // Any other status, an empty one included, counts as finished and ends the watch.
    bool processing() const
    {
        const QString status = jsonFieldText(version_, u"status");
        return status == QLatin1String("queued") || status == QLatin1String("processing");
    }

    // The id goes into the path unescaped; showCloudAssetDetails has checked it with isCloudUuid
    // before this object exists.
    QString assetPath(const char* tail) const
    {
        return QStringLiteral("/api/v1/assets/") + assetId_ + QLatin1String(tail);
    }

    void loadRating()
    {
        if (!client_->isLoggedIn()) {
            summary_->setText(tr8("登录后可评分；请先预览作品。"));
            rateButton_->setEnabled(false);
            return;
        }
        runRequest([client = client_, path = assetPath("/rating/")] { return client->request("GET", path); },
                   [this](const CloudResponse& response) { showRating(response.data); });
    }

    void showRating(const QJsonObject& rating)
    {
        const QJsonValue mine = rating.value(QLatin1String("my_score"));
        // A null or absent my_score means that the user has not rated yet; it is shown in words
        // and leaves the spin box alone.
        const bool rated = !mine.isNull() && !mine.isUndefined();
        // The three values go into one arg() call, which replaces the markers in a single pass, so
        // a percent sign within a value is not expanded. An average of 4.37 shows as 4.4, and a
        // missing one as 0.0.
        summary_->setText(tr8("平均 %1 星 · %2 人评分 · 我的评分：%3")
                              .arg(QString::number(rating.value(QLatin1String("average")).toDouble(), 'f', 1),
                                   jsonFieldText(rating, u"count", QStringLiteral("0")),
                                   rated ? jsonFieldText(rating, u"my_score") : tr8("未评分")));
        const bool canRate = jsonFieldBool(rating, u"can_rate");
        rateButton_->setEnabled(canRate);
        if (rated)
            score_->setValue(mine.toInt(score_->value()));
        if (!canRate)
            status_->setText(owned_ ? tr8("不能评价自己的作品。") : tr8("实际预览后可评分；账号也需符合服务端资格。"));
    }

    void rate()
    {
        const int score = score_->value();
        runRequest(
            [client = client_, path = assetPath("/rating/"), score] {
                return client->request("POST", path, QJsonObject{{QStringLiteral("score"), score}});
            },
            [this](const CloudResponse&) { loadRating(); });
    }

    void preview()
    {
        if (!folder_.isValid())
            return;
        // Kind and path are fixed here and captured, because the watch timer may replace
        // `version_` during the download.
        const QString kind = jsonFieldText(version_, u"kind");
        const QString local = QDir(folder_.path()).filePath(QStringLiteral("preview.") + previewFileSuffix(kind));
        runRequest(
            [client = client_, path = assetPath("/files/preview/"), local] {
                return client->downloadAssetFile(path, local, -1, QString());
            },
            [this, kind, local](const CloudResponse&) { showPreview(kind, local); });
    }

    void showPreview(const QString& kind, const QString& local)
    {
        // Video goes to an outside player, so the rating is read again as soon as opening
        // succeeds, without waiting for playback to end.
        if (kind == QLatin1String("video")) {
            if (!openCloudPreviewUrl(QUrl::fromLocalFile(local)))
                status_->setText(tr8("无法打开系统视频播放器。"));
            else
                loadRating();
            return;
        }
        // No client: a paged preview is refused here.
        CloudPreviewDialog player(&dialog_);
        QString error;
        // Every kind other than project and video is loaded as an image. A failed load shows its
        // error and doesn't read the rating again.
        const bool loaded = kind == QLatin1String("project") ? player.loadProjectPreview(local, &error)
                                                             : player.loadImagePreview(local, &error);
        if (!loaded) {
            status_->setText(error);
            return;
        }
        prompter_.runDialog(player);
        // Rating becomes possible after an actual preview.
        loadRating();
    }

    void contribute()
    {
        const std::optional<QString> answer = prompter_.inputMultiLineText(
            &dialog_, tr8("提交贡献审核"), tr8("说明作品来源及使用许可（10–500 字）。审核通过后奖励进入待结算。"),
            QString());
        // No value means that the user cancelled, which leaves the status line as it was; an empty
        // note is a value and fails the length check below.
        if (!answer)
            return;
        // Trimmed before counting, so spaces alone can't reach the minimum.
        const QString note = answer->trimmed();
        if (note.size() < kLicenceNoteMin || note.size() > kLicenceNoteMax) {
            status_->setText(tr8("许可说明须为 10–500 字。"));
            return;
        }
        runRequest(
            [client = client_, path = assetPath("/contribute/"), note] {
                return client->request("POST", path, QJsonObject{{QStringLiteral("license_note"), note}});
            },
            [this](const CloudResponse& response) {
                status_->setText(tr8("贡献已提交 · %1。审核后再结算奖励，本次未立即发放积分。")
                                     .arg(jsonFieldText(response.data, u"state")));
            });
    }

    std::shared_ptr<CloudClient> client_;
    Prompter& prompter_;
    // Deletes itself and the downloaded previews when this object ends. Declared before `dialog_`,
    // it outlives the dialog and its widgets.
    QTemporaryDir folder_;
    BusyDialog dialog_; // refuses closing while a request runs, so no result outlives its widgets
    CloudAssetSource latest_;
    QString assetId_;
    // The version the controls now show; the watch timer compares new records with it.
    QJsonObject version_;
    bool owned_ = false;
    QLabel* summary_ = nullptr;
    QWidget* row_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    QPushButton* linkButton_ = nullptr;
    QString publicLink_;
    QSpinBox* score_ = nullptr;
    QPushButton* rateButton_ = nullptr;
    QPushButton* contributeButton_ = nullptr;
    QLabel* previewDetail_ = nullptr;
    QLabel* status_ = nullptr;
};

} // namespace

void showCloudAssetDetails(std::shared_ptr<CloudClient> client, const QJsonObject& asset, QWidget* parent,
                           Prompter& prompter, CloudAssetSource latest)
{
    // With no client or a malformed id nothing is shown, and the caller isn't told.
    if (!client || !isCloudUuid(jsonFieldText(asset, u"id")))
        return;
    AssetDetails details(std::move(client), asset, parent, prompter, std::move(latest));
    details.run();
}

} // namespace orvane
