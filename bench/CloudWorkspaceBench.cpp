// The cloud workspace's paged fetching against the local test cloud service, and its list
// rendering offscreen, each paired run by run with its anchor in the same process:
// - BM_FetchAllPages/0: 100 pages of 100 share groups; /1: 334 pages of one group. Anchor: a bare
//   QNetworkAccessManager GET loop over the same URLs with the same bearer token, reading every
//   body whole. Figures: ms per page of both and "vs_anchor", the median ratio of the pairs.
// - BM_RenderList: 10,000 assets rendered into the table and the gallery. Anchor: the same number
//   of table items (seven texts a row) and gallery items (text, record and tool tip) filled into a
//   bare table and list from texts made beforehand. Figures: ms per render and "vs_anchor".
// - BM_LoadThumbnails: one cover pass over 10,000 rendered assets (no cover loaded yet, so every
//   table row gets the placeholder of its kind). Anchor: one cached image assigned as icon to the
//   first cell of each of the same rows. Figures: ms per pass and "vs_anchor".
// - BM_PlaceholderPerRow: the same rows given a placeholder rendered anew for each row, the cost
//   a pass would have without the per-kind cache. Figure: ms per pass and "vs_anchor" against the
//   same anchor.

#include "cloud/CloudClient.h"
#include "cloud/workspace/CloudAssetCardDelegate.h"
#include "cloud/workspace/CloudPagedFetch.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "model/Prompter.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/TestCloudService.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One service and one signed-in client for the whole run.
struct FetchRig {
    test::TestCloudService service;
    std::unique_ptr<CloudClient> client;
    QString token;
    QNetworkAccessManager manager;

    FetchRig() { signIn(); }

    void signIn()
    {
        test::CloudServiceUser user;
        user.username = QStringLiteral("bench");
        user.password = QStringLiteral("pw");
        const qint64 id = service.addUser(user);
        client = std::make_unique<CloudClient>(service.baseAddress(), nullptr);
        client->login(QStringLiteral("bench"), QStringLiteral("pw"));
        token = service.issueTokens(id).accessToken; // the bare loop's own login
    }

    // Groups in pages of `pageSize`, served by a route of the bench: the server's pages are of
    // one size. A new service each time, so that only this list answers.
    void storeGroups(int count, int pageSize)
    {
        service.reset();
        signIn();
        QJsonArray groups;
        for (int i = 0; i < count; ++i) {
            groups.append(QJsonObject{
                {"id", i + 1},
                {"name", QStringLiteral("分享组 %1").arg(i)},
                {"can_edit", i % 2 == 0},
                {"members", QJsonArray{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")}}});
        }
        test::servePagedList(service, QStringLiteral("/api/v1/groups/"), groups, pageSize);
    }

    // The anchor: the same GETs, each body read whole, on this thread.
    bool bareFetch(int pages)
    {
        for (int page = 1; page <= pages; ++page) {
            QNetworkRequest request(QUrl(service.baseAddress() + QStringLiteral("/api/v1/groups/?page=%1").arg(page)));
            request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
            request.setRawHeader("Accept", "application/json");
            QNetworkReply* reply = manager.get(request);
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished())
                loop.exec();
            const QByteArray body = reply->readAll();
            const bool ok = reply->error() == QNetworkReply::NoError && !body.isEmpty();
            reply->deleteLater();
            if (!ok)
                return false;
        }
        return true;
    }
};

FetchRig& fetchRig()
{
    static FetchRig rig;
    return rig;
}

// Runs `measured` against `anchor` (each answers its seconds; a negative time is a failure),
// each going first every other run so that neither always meets a warmer or colder machine.
// Reports ms per unit of both (`units` per run) and the median ratio of the pairs.
template <typename Measured, typename Anchor>
void pairWithAnchor(benchmark::State& state, const char* figure, const char* anchorFigure, double units,
                    Measured measured, Anchor anchor)
{
    double total = 0.0;
    double anchorTotal = 0.0;
    std::vector<double> ratios;
    bool anchorFirst = false;
    for (auto _ : state) {
        const double anchorBefore = anchorFirst ? anchor() : 0.0;
        const double run = measured();
        const double anchorRun = anchorFirst ? anchorBefore : anchor();
        anchorFirst = !anchorFirst;
        if (run < 0 || anchorRun < 0) {
            state.SkipWithError("run failed");
            return;
        }
        total += run;
        anchorTotal += anchorRun;
        ratios.push_back(run / anchorRun);
        state.SetIterationTime(run);
    }
    std::sort(ratios.begin(), ratios.end());
    const double runs = static_cast<double>(state.iterations()) * units;
    state.counters[figure] = total * 1000.0 / runs;
    state.counters[anchorFigure] = anchorTotal * 1000.0 / runs;
    state.counters["vs_anchor"] = ratios[ratios.size() / 2];
}

void BM_FetchAllPages(benchmark::State& state)
{
    const bool onePerPage = state.range(0) == 1;
    const int pages = onePerPage ? 334 : 100;
    const int pageSize = onePerPage ? 1 : 100;
    FetchRig& rig = fetchRig();
    rig.storeGroups(pages * pageSize, pageSize);
    pairWithAnchor(
        state, "ms/page", "anchor_ms/page", pages,
        [&] {
            const auto start = Clock::now();
            const CloudResponse all = fetchAllPages(*rig.client, QStringLiteral("/api/v1/groups/"));
            const double run = secondsSince(start);
            const bool complete =
                all.isSuccess() && all.data.value(QLatin1String("results")).toArray().size() == pages * pageSize;
            return complete ? run : -1.0;
        },
        [&] {
            const auto start = Clock::now();
            return rig.bareFetch(pages) ? secondsSince(start) : -1.0;
        });
}
BENCHMARK(BM_FetchAllPages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

class NoPrompts final : public Prompter {
public:
    PromptButton message(QWidget*, const MessageRequest&) override { return PromptButton::None; }
    std::optional<QString> inputText(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    std::optional<QString> inputMultiLineText(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }
    std::optional<int> inputInteger(QWidget*, const QString&, const QString&, int, int, int, int) override { return {}; }
    std::optional<QString> inputItem(QWidget*, const ItemRequest&) override { return {}; }
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QStringList openFileNames(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString existingDirectory(QWidget*, const QString&, const QString&) override { return {}; }
    std::optional<QColor> chooseColor(QWidget*, const QColor&, const QString&, bool) override { return {}; }
    std::optional<QFont> chooseFont(QWidget*, const QFont&) override { return {}; }
    int runDialog(QDialog&) override { return 0; }
};

constexpr int kAssets = 10'000;

QJsonObject assetRecord(int i)
{
    return QJsonObject{
        {"id", QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'))},
        {"title", QStringLiteral("灯光工程 %1").arg(i)},
        {"description", QStringLiteral("第 %1 号作品的说明").arg(i)},
        {"owner", QJsonObject{{"id", i % 50}, {"username", QStringLiteral("user%1").arg(i % 50)},
                              {"display_name", QStringLiteral("用户 %1").arg(i % 50)}}},
        {"public_preview", i % 3 == 0},
        {"permissions", QJsonObject{{"download", true}, {"edit", i % 2 == 0}, {"delete", i % 4 == 0}}},
        {"current_version", QJsonObject{{"id", QStringLiteral("10000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'))},
                                        {"number", 1 + i % 7},
                                        {"kind", i % 2 ? "video" : "project"},
                                        {"status", "ready"},
                                        {"byte_size", 1024.0 * (i + 1)}}}};
}

void BM_RenderList(benchmark::State& state)
{
    QJsonArray records;
    for (int i = 0; i < kAssets; ++i)
        records.append(assetRecord(i));
    const QJsonObject reply{{"results", records}, {"count", kAssets}, {"next", QJsonValue::Null}};

    // Signed out on a client that never sends: the public page lists assets like every asset page.
    auto client = std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:9"), nullptr);
    NoPrompts prompts;
    CloudWorkspaceDialog dialog(client, nullptr, {}, {}, QString(), [&]() -> Prompter& { return prompts; });
    dialog.showPage(QStringLiteral("public"));

    // The anchor's texts are made beforehand: it measures filling alone.
    QTableWidget table(0, 7);
    QListWidget gallery;
    gallery.setViewMode(QListView::IconMode);
    std::vector<QStringList> cells;
    std::vector<QString> tips;
    for (int i = 0; i < kAssets; ++i) {
        const QJsonObject record = records.at(i).toObject();
        const QString title = record.value("title").toString();
        cells.push_back({title, QStringLiteral("视频"), QStringLiteral("用户"), QStringLiteral("可播放"),
                         QStringLiteral("是"), QStringLiteral("1 / 1.0 KB"), QStringLiteral("下载 ")});
        tips.push_back(title + QLatin1Char('\n') + record.value("description").toString());
    }

    const auto renderOnce = [&] {
        dialog.renderList(QJsonObject());
        const auto start = Clock::now();
        dialog.renderList(reply);
        return secondsSince(start);
    };
    const auto fillAnchor = [&] {
        table.setRowCount(0);
        gallery.clear();
        const auto start = Clock::now();
        table.setRowCount(kAssets);
        for (int i = 0; i < kAssets; ++i) {
            const QStringList& row = cells[static_cast<std::size_t>(i)];
            for (int column = 0; column < 7; ++column)
                table.setItem(i, column, new QTableWidgetItem(row.at(column)));
            auto* item = new QListWidgetItem(row.at(0), &gallery);
            item->setData(Qt::UserRole, records.at(i).toObject());
            item->setToolTip(tips[static_cast<std::size_t>(i)]);
        }
        return secondsSince(start);
    };

    pairWithAnchor(
        state, "ms/render", "anchor_ms", 1.0,
        [&] {
            const double run = renderOnce();
            return dialog.items().size() == kAssets ? run : -1.0;
        },
        fillAnchor);
}
BENCHMARK(BM_RenderList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

// A signed-out dialog (its client never sends) showing the 10,000 assets on the public page.
struct CoverRig {
    std::shared_ptr<CloudClient> client =
        std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:9"), nullptr);
    NoPrompts prompts;
    CloudWorkspaceDialog dialog{client, nullptr, {}, {}, QString(), [this]() -> Prompter& { return prompts; }};
    QTableWidget* table = nullptr;
    QIcon cached{QPixmap::fromImage(renderCloudAssetPlaceholder(QStringLiteral("video"), QSize(96, 64)))};

    CoverRig()
    {
        QJsonArray records;
        for (int i = 0; i < kAssets; ++i)
            records.append(assetRecord(i));
        dialog.showPage(QStringLiteral("public"));
        dialog.renderList(QJsonObject{{"results", records}, {"count", kAssets}, {"next", QJsonValue::Null}});
        table = dialog.findChild<QTableWidget*>(QStringLiteral("cloudContentTable"));
    }

    double pass()
    {
        const auto start = Clock::now();
        dialog.loadThumbnails();
        return secondsSince(start);
    }

    double anchor()
    {
        const auto start = Clock::now();
        for (int i = 0; i < kAssets; ++i)
            table->item(i, 0)->setIcon(cached);
        return secondsSince(start);
    }

    // The placeholder rendered for every row, as a pass without the per-kind cache would.
    double renderedPerRow(const QJsonArray& items)
    {
        const auto start = Clock::now();
        for (int i = 0; i < kAssets; ++i) {
            const QString kind = items.at(i).toObject().value("current_version").toObject().value("kind").toString();
            table->item(i, 0)->setIcon(QIcon(QPixmap::fromImage(renderCloudAssetPlaceholder(kind, QSize(96, 64)))));
        }
        return secondsSince(start);
    }
};

void BM_LoadThumbnails(benchmark::State& state)
{
    CoverRig rig;
    if (!rig.table || rig.table->rowCount() != kAssets) {
        state.SkipWithError("render failed");
        return;
    }
    rig.pass(); // lays the gallery out once, as the render's own pass does on screen
    pairWithAnchor(state, "ms/pass", "anchor_ms", 1.0, [&] { return rig.pass(); }, [&] { return rig.anchor(); });
    if (rig.table->item(kAssets - 1, 0)->icon().isNull())
        state.SkipWithError("no placeholder");
}
BENCHMARK(BM_LoadThumbnails)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

void BM_PlaceholderPerRow(benchmark::State& state)
{
    CoverRig rig;
    const QJsonArray items = rig.dialog.items();
    pairWithAnchor(
        state, "ms/pass", "anchor_ms", 1.0, [&] { return rig.renderedPerRow(items); }, [&] { return rig.anchor(); });
}
BENCHMARK(BM_PlaceholderPerRow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace orvane
