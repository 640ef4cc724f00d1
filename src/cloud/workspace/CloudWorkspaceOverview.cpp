// The overview page, the presence of the overview scope and of the members on screen, and the
// profile card.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudAccount.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/OnlinePermissions.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "cloud/workspace/CloudProfileCardDialog.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/Prompter.h"
#include "model/ToolTipText.h"

#include <QJsonArray>
#include <QLabel>
#include <QStringList>
#include <QTableWidget>

namespace orvane {

namespace {

// Position of the presence cell in the row that memberRow builds; it must follow if the member
// columns are reordered.
constexpr int kPresenceColumn = 6;
// The most ids put into one presence request. Members past that number are not asked about and
// show the text for an empty presence.
constexpr int kPresenceIdLimit = 100;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// "ip · country / region / city", the separators kept around empty values.
QString geoToolTip(const QJsonObject& geo)
{
    // Missing values become empty strings, so a record with only the country "X" reads " · X /  /
    // ". applyPresence does not call this for an empty geo object.
    const auto part = [&](const char* key) { return geo.value(QLatin1String(key)).toString(); };
    return part("ip_address") + QStringLiteral(" · ") + part("country") + QStringLiteral(" / ") + part("region")
           + QStringLiteral(" / ") + part("city");
}

} // namespace

void CloudWorkspaceDialog::refreshOverview()
{
    // Both are emptied before anything else, so that neither a signed-out page nor a failed
    // request leaves an old selection for selectedItem to return.
    overviewData_ = QJsonObject();
    overviewSelection_ = QJsonObject();
    if (!client_->isLoggedIn()) {
        dashboard_->showMessage(tr8("欢迎使用 Orvane 云工作台"),
                                tr8("登录后查看工作概览、空间用量和作品管理。也可以从左侧浏览公共资源。"));
        setStatus(tr8("点击右上角“登录账号”登录，或选择“公共资源”。"));
        updateActions();
        return;
    }
    dashboard_->showMessage(tr8("工作台概览"), tr8("正在读取云端统计…"));
    runRequest(
        [client = client_] {
            // The account is fetched first so that showPage, called on success, works with current
            // permissions. If this fails, its response ends the work and the statistics are not
            // requested.
            const CloudResponse me = client->fetchCurrentUser();
            if (!me.isSuccess())
                return me;
            return client->request("GET", QStringLiteral("/api/v1/dashboard/"), QJsonObject());
        },
        [this](const CloudResponse& response) {
            showPage(QString());
            QString error;
            if (!dashboard_->showStatistics(response.data, &error)) {
                dashboard_->showMessage(tr8("工作概览暂时不可用"), error);
                setStatus(error);
                return;
            }
            // Kept only after the dashboard accepted the statistics, and before the presence
            // request starts, whose reply is added to this object only when it is not empty.
            overviewData_ = response.data;
            refreshPresence();
            setStatus(tr8("已连接云服务 · ") + localizeCloudLabel(jsonFieldText(response.data, u"scope_label")));
        },
        [this](const CloudResponse& response) {
            dashboard_->showMessage(tr8("工作概览暂时不可用"), translateCloudText(response.error) + QLatin1Char('\n')
                                                                 + tr8("点击“刷新”重试，或从左侧继续管理资源。"));
        });
}

void CloudWorkspaceDialog::refreshPresence()
{
    // At most one presence request runs at a time. A call that comes while one is running, or
    // while the dialog is busy or hidden, is dropped and not queued.
    if (presenceRequestRunning_ || busy_ || !isVisible() || !client_->isLoggedIn())
        return;
    const QString page = currentPage_;
    QString path;
    if (page == QLatin1String("overview")) {
        path = QStringLiteral("/api/v1/dashboard/presence/");
    } else if (page == QLatin1String("users")) {
        const qint64 self = client_->accountId();
        QStringList ids;
        // The viewer's own id and ids below 1 are skipped without using up the limit. From 150
        // other members the first 100 are asked about.
        for (const QJsonValue& item : std::as_const(items_)) {
            if (ids.size() >= kPresenceIdLimit)
                break;
            const qint64 id = item.toObject().value(QLatin1String("id")).toInteger(0);
            if (id > 0 && id != self)
                ids.push_back(QString::number(id));
        }
        if (ids.isEmpty()) {
            // With nobody to ask about, an empty reply still clears old entries and refreshes the
            // column, without a request.
            applyPresence(QJsonObject());
            return;
        }
        path = QStringLiteral("/api/v1/team/presence/?ids=") + ids.join(QLatin1Char(','));
    } else {
        return;
    }

    // Remembered so the reply can be matched to its origin: a change of account, session or page
    // while it is under way makes it stale, and it is then ignored.
    const qint64 accountId = client_->accountId();
    const quint64 epoch = client_->sessionEpoch();
    presenceRequestRunning_ = true;
    runCloudTask(
        this, [client = client_, path] { return client->fetchStatus(path); },
        [this, page, accountId, epoch](const CloudResponse& response) {
            // Cleared before the stale check; if a dropped reply left it set, every later refresh
            // would return at once.
            presenceRequestRunning_ = false;
            if (client_->accountId() != accountId || client_->sessionEpoch() != epoch || currentPage_ != page)
                return;
            // A failed request shows as no presence, without a message.
            const QJsonObject reply = response.isSuccess() ? response.data : QJsonObject();
            if (page == QLatin1String("overview")) {
                // Only statistics that were kept carry their presence: a refused reply keeps none.
                if (!overviewData_.isEmpty())
                    overviewData_.insert(QStringLiteral("presence"), reply);
                dashboard_->updateOnlineCard(reply);
            } else {
                applyPresence(reply);
            }
        });
}

void CloudWorkspaceDialog::applyPresence(const QJsonObject& reply)
{
    // Starting from nothing means that members absent from the reply lose the state they had
    // before.
    presenceByUser_.clear();
    const CloudAccount account = client_->account();
    const QJsonObject viewer = account.onlinePermissions;
    // A viewer whose scope is "self" keeps only the entry with the viewer's own account id,
    // whatever else the reply lists.
    const bool selfOnly = viewer.value(QLatin1String("scope")).toString() == QLatin1String("self");
    for (const QJsonValue& value : reply.value(QLatin1String("results")).toArray()) {
        const QJsonObject entry = value.toObject();
        const qint64 id = entry.value(QLatin1String("user_id")).toInteger(0);
        if (id < 1 || (selfOnly && id != account.id))
            continue;
        // An entry either nests its state under "presence" or carries the fields directly; both
        // shapes are read.
        const QJsonObject record =
            entry.contains(QLatin1String("presence")) ? entry.value(QLatin1String("presence")).toObject() : entry;
        presenceByUser_.insert(id, parsePresenceReply(record, viewer));
    }
    // The map is filled on any page, but the cells only on the users page: in an asset list column
    // 6 holds the permission words, which must not be overwritten.
    if (currentPage_ != QLatin1String("users"))
        return;

    // One of the three rights is enough to show the column; with none of them it is hidden,
    // although its cells are still filled.
    const bool shown = jsonFieldBool(viewer, u"members") || jsonFieldBool(viewer, u"pc")
                       || jsonFieldBool(viewer, u"mobile");
    contentTable_->setColumnHidden(kPresenceColumn, !shown);
    for (qsizetype i = 0; i < items_.size(); ++i) {
        QTableWidgetItem* cell = contentTable_->item(static_cast<int>(i), kPresenceColumn);
        if (!cell)
            continue;
        const QJsonObject presence =
            presenceByUser_.value(items_.at(i).toObject().value(QLatin1String("id")).toInteger(0));
        cell->setText(presenceStatusText(presence));
        const QJsonObject geo = jsonFieldObject(presence, u"geo");
        // The empty text removes a tooltip left by an earlier reply that had a location.
        cell->setToolTip(geo.isEmpty() ? QString() : plainToolTip(geoToolTip(geo)));
    }
}

void CloudWorkspaceDialog::resetPresence()
{
    presenceByUser_.clear();
    applyPresence(QJsonObject());
    // Inserting into an empty object would make it look like kept statistics to the later isEmpty
    // checks.
    if (!overviewData_.isEmpty())
        overviewData_.insert(QStringLiteral("presence"), QJsonObject());
    dashboard_->updateOnlineCard(QJsonObject());
}

void CloudWorkspaceDialog::showProfileCard()
{
    if (!client_->isLoggedIn())
        return;
    // The card lives on the stack until this method returns, so it still exists, with its dialog
    // run finished, while editProfile runs.
    CloudProfileCardDialog card(client_, this);
    if (prompter().runDialog(card) == CloudProfileCardDialog::EditProfile)
        editProfile();
}

} // namespace orvane
