/*
 * Gathers the pages into one array with a blocking request per page, stopping at the first failed
 * reply, broken limit or page without a "next".
 */
#include "cloud/workspace/CloudPagedFetch.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/WorkspaceJson.h"

#include <QJsonArray>

namespace orvane {

namespace {

// A runaway or malformed service can neither loop nor exhaust memory.
constexpr int kMaxPages = 334;
constexpr qsizetype kMaxRecords = 10'000;

CloudResponse limitFailure(const char* text)
{
    return CloudResponse::failure(0, translateCloudTextUtf8(text));
}

} // namespace

CloudResponse fetchAllPages(CloudClient& client, const QString& path)
{
    const QString pagePath = path + (path.contains(QLatin1Char('?')) ? QStringLiteral("&page=") : QStringLiteral("?page="));
    QJsonArray records;
    for (int page = 1; page <= kMaxPages; ++page) {
        CloudResponse reply = client.request("GET", pagePath + QString::number(page), QJsonObject());
        if (!reply.isSuccess())
            return reply;
        const QJsonArray results = reply.data.value(QLatin1String("results")).toArray();
        // Checked before anything is appended, so the array never grows past the limit: 9,990
        // records plus a page of 10 still pass, a page of 11 does not.
        if (records.size() + results.size() > kMaxRecords)
            return limitFailure("结果过多，请先缩小范围。");
        for (const QJsonValue& record : results)
            records.append(record);
        // Tested before the empty-page check below, so an empty list or an empty last page counts
        // as success; an empty page fails only when it still announces a "next".
        if (jsonFieldText(reply.data, QStringLiteral("next")).isEmpty()) {
            CloudResponse whole;
            whole.status = 200;
            whole.data = QJsonObject{{QStringLiteral("results"), records}};
            return whole;
        }
        if (results.isEmpty())
            return limitFailure("服务分页结果无效。");
    }
    return limitFailure("分页结果超过限制。");
}

} // namespace orvane
