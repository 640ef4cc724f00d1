/*
 * Answers what a program asks before anyone signs in: the presence capabilities, the
 * announcements, whether an update exists, and the installer itself. addProgramRoutes ties each
 * path to its handler, and the handlers read the path's placeholders by position through
 * call.params. The update check picks a release from state.releases and answers with a download
 * address that leads back to the installer route registered here. That address, the route's path
 * and the parameter order therefore have to change together. The handlers here read the state and
 * change nothing in it.
 */
#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QUrlQuery>

#include <algorithm>
#include <array>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

// Four numbers, missing ones 0; anything unreadable counts as 0.
std::array<int, 4> versionNumbers(const QString& text)
{
    // Arrays compare number by number from the left, which is what callers rely on: "1.10" gives
    // {1,10,0,0} and beats "1.9" with {1,9,0,0}, where a text comparison would decide the other
    // way.
    std::array<int, 4> numbers{0, 0, 0, 0};
    const QStringList parts = text.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < parts.size() && i < 4; ++i)
        numbers[static_cast<std::size_t>(i)] = parts[i].toInt();
    return numbers;
}

Reply capabilities(CloudServiceState& state, const CloudRouteCall&)
{
    return Reply::json(200, state.presenceCapabilities);
}

Reply announcements(CloudServiceState& state, const CloudRouteCall&)
{
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), state.announcements}});
}

// The newest release of the product for the platform, or null.
const CloudUpdateRelease* newestRelease(const CloudServiceState& state, const QString& product, const QString& platform)
{
    const CloudUpdateRelease* newest = nullptr;
    for (const CloudUpdateRelease& release : state.releases) {
        // The comparison is strict, so of equal versions, such as "1.2" and "1.2.0", the one
        // earlier in the list stays. The returned pointer refers into state.releases.
        if (release.product == product && release.channel == platform
            && (!newest || versionNumbers(release.version) > versionNumbers(newest->version)))
            newest = &release;
    }
    return newest;
}

// The answer of the update check: the newest release with its download on this same service.
Reply updateCheck(CloudServiceState& state, const CloudRouteCall& call)
{
    const QString product = call.params.value(0);
    const QString platform = call.params.value(1);
    const QString current = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("current_version"));
    QJsonObject answer{{QStringLiteral("protocol"), QStringLiteral("software-updates1")},
                       {QStringLiteral("product"), product},
                       {QStringLiteral("platform"), platform}};
    const CloudUpdateRelease* release = newestRelease(state, product, platform);
    if (!release) {
        answer.insert(QStringLiteral("available"), false);
        answer.insert(QStringLiteral("update_available"), false);
        return Reply::json(200, answer);
    }
    // The address is built from the Host header, so the download goes to the same host and port
    // the client used for this request.
    const QString host = QString::fromLatin1(call.request.header("Host"));
    answer.insert(QStringLiteral("available"), true);
    answer.insert(QStringLiteral("update_available"), versionNumbers(release->version) > versionNumbers(current));
    answer.insert(QStringLiteral("version"), release->version);
    answer.insert(QStringLiteral("release_notes"), QStringLiteral("Orvane %1").arg(release->version));
    answer.insert(QStringLiteral("file_name"), QStringLiteral("Orvane_Setup_%1.exe").arg(release->version));
    answer.insert(QStringLiteral("download_url"), QStringLiteral("http://%1/api/v1/software/%2/%3/releases/%4/download/")
                                                      .arg(host, product, platform, release->version));
    answer.insert(QStringLiteral("sha256"), release->sha256());
    answer.insert(QStringLiteral("byte_size"), static_cast<qint64>(release->installer.size()));
    // The extra fields go in last because insert replaces an existing key: a test can override any
    // field computed above, for instance to send a wrong checksum.
    for (auto it = release->extra.constBegin(); it != release->extra.constEnd(); ++it)
        answer.insert(it.key(), it.value());
    return Reply::json(200, answer);
}

Reply installerDownload(CloudServiceState& state, const CloudRouteCall& call)
{
    for (const CloudUpdateRelease& release : state.releases) {
        // The version is compared as text here, not as numbers: a release "1.2" is not found under
        // "1.2.0".
        if (release.product == call.params.value(0) && release.channel == call.params.value(1)
            && release.version == call.params.value(2))
            return Reply{200, release.installer, "application/octet-stream", {}};
    }
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

} // namespace

void addProgramRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"GET", QStringLiteral("/api/v1/client/presence/capabilities/"), Anyone, capabilities, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/announcements/"), Anyone, announcements, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/software/{product}/{platform}/update/"), Anyone, updateCheck, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/software/{product}/{platform}/releases/{version}/download/"),
                      Anyone, installerDownload, false});
}

} // namespace orvane::test
