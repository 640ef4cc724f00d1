/*
 * Decides which public address a work record yields: it refuses first, then prefers the address in
 * the record, then builds one from the service base.
 */
#include "cloud/workspace/PublicViewLink.h"

#include "cloud/CloudRequest.h"
#include "cloud/workspace/WorkspaceJson.h"

#include <QJsonValue>
#include <QUrl>

namespace orvane {

namespace {

// An address others can open: absolute http(s) with a host and no user name in it.
bool isShareableAddress(const QString& text)
{
    // Strict parsing rejects malformed text instead of repairing it, so the text returned
    // unchanged is the text that was checked.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        && !url.host().isEmpty() && url.userInfo().isEmpty();
}

} // namespace

QString publicViewLink(const QJsonObject& asset, const QUrl& serviceBase)
{
    const QJsonValue deleted = asset.value(QLatin1String("deleted_at"));
    const QString id = jsonFieldText(asset, u"id");
    if (!(deleted.isUndefined() || deleted.isNull()) || !isCloudUuid(id))
        return {};
    const QJsonValue given = asset.value(QLatin1String("public_view_url"));
    if (given.isString() && isShareableAddress(given.toString()))
        return given.toString();
    if (!jsonFieldBool(asset, u"public_preview") || !serviceBase.isValid() || serviceBase.host().isEmpty())
        return {};
    // The leading slash replaces any path of the base: one ending in /api/ still gives /view/ at
    // the host's root.
    return serviceBase.resolved(QUrl(QStringLiteral("/view/") + id + QLatin1Char('/'))).toString(QUrl::FullyEncoded);
}

} // namespace orvane
