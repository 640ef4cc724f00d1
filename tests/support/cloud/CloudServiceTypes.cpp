/*
 * Builds the values the test service works with: header lookups on a request, JSON and error
 * replies, and fault rules. A rule starts in CloudFault::on; each setter then changes that same
 * rule and returns it, so calls chain. The setters only record what should happen, and matches
 * reads the method, token and path alone.
 */
#include "support/cloud/CloudServiceTypes.h"

#include <QJsonDocument>

namespace orvane::test {

QByteArray CloudServiceRequest::header(QByteArrayView name) const
{
    // A header that is present with a null value comes back as an empty, non-null array, because
    // hasHeader takes null to mean absent.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value.isNull() ? QByteArray("") : value;
    }
    return {};
}

QString CloudServiceRequest::bearerToken() const
{
    const QByteArray authorization = header("Authorization");
    // The scheme is compared with case, and mid(7) skips "Bearer " with its space.
    return authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
}

CloudServiceReply CloudServiceReply::json(int status, const QJsonObject& object)
{
    return CloudServiceReply{status, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json", {}};
}

CloudServiceReply CloudServiceReply::json(int status, const QJsonArray& array)
{
    return CloudServiceReply{status, QJsonDocument(array).toJson(QJsonDocument::Compact), "application/json", {}};
}

CloudServiceReply CloudServiceReply::error(int status, const QString& detail, const QString& code)
{
    return json(status, QJsonObject{{QStringLiteral("detail"), detail}, {QStringLiteral("code"), code}});
}

CloudServiceReply CloudServiceReply::noContent()
{
    return CloudServiceReply{204, {}, {}, {}};
}

CloudFault CloudFault::on(QByteArray method, QString path)
{
    CloudFault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    return fault;
}

CloudFault& CloudFault::answer(int status_, QByteArray body_, QByteArray contentType_)
{
    status = status_;
    body = std::move(body_);
    contentType = std::move(contentType_);
    return *this;
}

CloudFault& CloudFault::redirectTo(int status_, QByteArray location)
{
    // The empty content type replaces the "application/json" default. Headers added earlier stay,
    // since answer does not touch them.
    answer(status_, {}, {});
    return withHeader("Location", std::move(location));
}

CloudFault& CloudFault::withHeader(QByteArray name, QByteArray value)
{
    // Appends without replacing, so adding one name twice keeps both values.
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

CloudFault& CloudFault::delayedBy(int ms)
{
    delayMs = ms;
    return *this;
}

CloudFault& CloudFault::heldAs(QString name)
{
    holdName = std::move(name);
    return *this;
}

CloudFault& CloudFault::trickled(int bytes, int intervalMs)
{
    trickleBytes = bytes;
    trickleIntervalMs = intervalMs;
    return *this;
}

CloudFault& CloudFault::dropped(qint64 afterBodyBytes)
{
    dropAfterBodyBytes = afterBodyBytes;
    return *this;
}

CloudFault& CloudFault::expiringToken()
{
    expiresToken = true;
    return *this;
}

CloudFault& CloudFault::withJsonFields(QJsonObject fields)
{
    jsonFields = std::move(fields);
    return *this;
}

CloudFault& CloudFault::times(int matches)
{
    count = matches;
    return *this;
}

CloudFault& CloudFault::from(QString token)
{
    accessToken = std::move(token);
    return *this;
}

bool CloudFault::matches(const CloudServiceRequest& request) const
{
    if (!method.isEmpty() && method != request.method)
        return false;
    if (!accessToken.isEmpty() && request.bearerToken() != accessToken)
        return false;
    if (path.endsWith(QLatin1Char('*')))
        return request.path.startsWith(QStringView(path).chopped(1));
    return path == request.path;
}

QByteArray jsonBodyOfSize(qint64 size)
{
    const QByteArray open = "{\"p\":\"";
    const QByteArray close = "\"}";
    // The wrapper takes 6 + 2 = 8 bytes, so size 20 gets 12 fill bytes; any size below 8 still
    // yields 8 bytes.
    const qint64 fill = std::max<qint64>(0, size - open.size() - close.size());
    return open + QByteArray(static_cast<qsizetype>(fill), 'x') + close;
}

} // namespace orvane::test
