/*
 * Builds the cloud client's requests, waits for their replies and turns them into a CloudResponse.
 * A request from buildCloudRequest yields a reply that readCloudReply drains and deletes, and
 * toCloudResponse then sorts the result into data or an error text. Waiting goes through
 * waitForReply, which pumps events on the calling thread and gives up on cancel, quit or timeout.
 * The quit flag is shared by all waiting threads. Address checks, path anonymizing for the trace
 * and multipart helpers complete it.
 */
#include "cloud/CloudRequest.h"

#include "cloud/CloudTrust.h"
#include "model/PerformanceTrace.h"
#include "model/PoolShutdown.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace orvane {

namespace {

// Atomic because it is set on one thread while requests wait on others.
std::atomic<bool> shutdownFlag{false};
// Also where no event loop quits (the test mains): requests still waiting on the pool end at once.
const PoolShutdownHook endWaitingRequests([] { setCloudShuttingDown(true); });

// How often a waiting request looks at its cancel flag, the quit flag and its deadline.
constexpr int kWaitCheckIntervalMs = 5;

// Unanchored, so it can find ids inside a path; isCloudUuid anchors the same pattern to test a
// whole text.
const QRegularExpression& uuidPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
    return pattern;
}

// Qt's parser takes only objects and arrays at the top; a scalar is found by reading it as the
// one element of an array. The error text is the parser's own for the body as it came.
std::optional<QJsonValue> parseJsonValue(const QByteArray& body, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError)
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + body + ']');
    // The size check refuses a body such as 1,2, which would become a valid array of two, and an
    // empty body, which becomes an array of none.
    if (wrapped.isArray() && wrapped.array().size() == 1)
        return wrapped.array().first();
    if (error)
        *error = parseError.errorString();
    return std::nullopt;
}

// Gathers string values depth first. Keys, numbers, booleans and nulls are left out.
void collectStrings(const QJsonValue& value, QStringList& strings)
{
    if (value.isString()) {
        strings.push_back(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            collectStrings(element, strings);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            collectStrings(it.value(), strings);
    }
}

// Reads what the reply holds unless the body would pass the limit; false then.
bool appendWithinLimit(QNetworkReply* reply, QByteArray& body)
{
    // Compared before reading, so the body never grows past the limit; a body of exactly the limit
    // is accepted.
    if (body.size() + reply->bytesAvailable() > kCloudReplyLimit)
        return false;
    body += reply->readAll();
    return true;
}

// A Retry-After of whole seconds as the service sends it (a date, which it never sends, counts as
// none), at most a day.
int retryAfterSeconds(const QByteArray& header)
{
    const QByteArray text = header.trimmed();
    // Nine digits at most keep the conversion from overflowing. "120" gives 120, "999999999" is
    // cut to 86400, and "-5" or "1.5" gives 0.
    bool number = !text.isEmpty() && text.size() <= 9;
    for (const char c : text)
        number = number && c >= '0' && c <= '9';
    return number ? static_cast<int>(std::min(text.toLongLong(), 86'400LL)) : 0;
}

// An address as the user typed it, blanks and trailing slashes removed.
QString withoutTrailingSlashes(const QString& address)
{
    QString text = address.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

QString cloudServiceUrl()
{
    return QSettings().value(QLatin1String(kCloudServiceUrlSetting), QLatin1String(kDefaultCloudServiceUrl)).toString();
}

// Returns an empty text for an acceptable address, otherwise the message to show. Trailing slashes
// are dropped first, so they do not count as a path.
QString cloudBaseUrlProblem(const QString& address)
{
    const QString text = withoutTrailingSlashes(address);
    if (text.isEmpty())
        return QStringLiteral("请填写服务器地址。");
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Comes before the host check so that an address typed without a scheme gets the hint about
    // https rather than a general one.
    if (url.isValid() && scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return QStringLiteral("服务器地址须以 https:// 开头（本机上的服务器也可用 http://）。");
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (!url.isValid() || host.isEmpty())
        return QStringLiteral("服务器地址不是有效的网址。");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("服务器地址不能包含用户名或密码。");
    if (!url.path().isEmpty() || url.hasQuery() || url.hasFragment())
        return QStringLiteral("服务器地址只能包含协议、主机和端口，不能带路径、查询或“#”部分。");
    // Only these two spellings count as local; the IPv6 loopback address is refused with http.
    const bool local = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
    if (scheme == QLatin1String("http") && !local)
        return QStringLiteral("http:// 只能用于本机上的服务器（localhost 或 127.0.0.1），其他服务器须使用 https://。");
    return {};
}

QUrl acceptedCloudBaseUrl(const QString& address)
{
    if (!cloudBaseUrlProblem(address).isEmpty())
        return {};
    // Parses the same trimmed text that was checked, so the address used is the address that
    // passed.
    return QUrl(withoutTrailingSlashes(address), QUrl::StrictMode);
}

bool cloudShuttingDown()
{
    // A missing application object counts as quitting too, so requests end early before it exists
    // and after it is gone.
    return shutdownFlag.load() || !QCoreApplication::instance() || QCoreApplication::closingDown();
}

void setCloudShuttingDown(bool shuttingDown)
{
    shutdownFlag.store(shuttingDown);
}

QNetworkRequest buildCloudRequest(const QUrl& url, const QString& token, const QByteArray& accept)
{
    QNetworkRequest request(url);
    // A redirect comes back as its 3xx status instead of being followed, so the bearer token is
    // not sent on to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Manual cookie handling means no stored cookie is sent and none from the reply is kept; the
    // token alone identifies the session.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Accept", accept);
    if (url.scheme() == QLatin1String("https"))
        request.setSslConfiguration(cloudSslConfiguration());
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}

// Returns an empty text once the reply has finished, otherwise the reason for stopping. It does
// not abort the reply; the callers do that. A reply that is already finished wins over a cancel or
// an expired timeout, as the loop is then never entered.
QString waitForReply(QNetworkReply* reply, QEventLoop& loop, int timeoutMs, const std::atomic<bool>* cancel)
{
    QElapsedTimer clock;
    clock.start();
    const auto stopReason = [&]() -> QString {
        if (cancel && cancel->load())
            return QStringLiteral("封面加载已取消。");
        if (cloudShuttingDown())
            return QStringLiteral("软件正在退出，云端请求已结束。");
        if (clock.elapsed() >= timeoutMs)
            return QStringLiteral("服务请求超时。");
        return {};
    };
    // Sleeps until the next event (the reply's own, or the check timer's every few milliseconds)
    // instead of polling. Processing events rather than running the loop keeps working after the
    // application was told to quit, when a nested loop would return at once.
    QTimer check;
    // Without this timer a silent connection would produce no event, and the wait below could
    // sleep past the timeout or a cancel.
    check.start(kWaitCheckIntervalMs);
    while (!reply->isFinished()) {
        const QString reason = stopReason();
        if (!reason.isEmpty())
            return reason;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return {};
}

ReplyReadResult readCloudReply(QNetworkReply* reply, int timeoutMs)
{
    ReplyReadResult result;
    QElapsedTimer total;
    total.start();
    qint64 firstByteMs = -1;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        if (firstByteMs < 0)
            firstByteMs = total.elapsed();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [&] {
        // After the limit was exceeded the abort may signal more data, which must not be added.
        if (!result.error.isEmpty())
            return;
        if (!appendWithinLimit(reply, result.body)) {
            result.error = QStringLiteral("服务响应超过大小限制。");
            reply->abort();
        }
    });

    QEventLoop loop;
    const QString waitError = waitForReply(reply, loop, timeoutMs, nullptr);
    // A limit error recorded by the handler is not replaced by the wait's reason.
    if (!waitError.isEmpty() && result.error.isEmpty())
        result.error = waitError;
    if (!result.error.isEmpty()) {
        // Either stops a reply that failed, or picks up bytes left in the buffer when it finished.
        reply->abort();
    } else if (reply->bytesAvailable() > 0 && !appendWithinLimit(reply, result.body)) {
        result.error = QStringLiteral("服务响应超过大小限制。");
    }
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.retryAfterSeconds = retryAfterSeconds(reply->rawHeader("Retry-After"));
    // A status of 0 means no HTTP answer arrived, so Qt's error is the only explanation. For 4xx
    // and 5xx the service's body explains more, and toCloudResponse uses that.
    const bool statusOk = result.status == 0 || (result.status >= 200 && result.status <= 299);
    if (result.error.isEmpty() && statusOk && reply->error() != QNetworkReply::NoError)
        result.error = cloudTransportError(reply);
    traceNetworkRequest(reply->url(), result.status, result.body.size(), firstByteMs, total.elapsed());
    // The handlers above write to locals of this function, so the reply must not outlive it.
    delete reply;
    return result;
}

// The order decides the outcome: a read error comes first, then a status outside 2xx, then an
// empty body, which is a success without data, and only then the JSON.
CloudResponse toCloudResponse(const ReplyReadResult& read)
{
    CloudResponse response;
    response.status = read.status;
    response.retryAfterSeconds = read.retryAfterSeconds;
    if (!read.error.isEmpty()) {
        response.error = read.error;
        return response;
    }
    if (read.status < 200 || read.status > 299) {
        const QJsonDocument document = QJsonDocument::fromJson(read.body);
        if (document.isObject())
            response.data = document.object();
        response.error = cloudErrorText(read.body, read.status);
        return response;
    }
    if (read.status == 204 || read.body.trimmed().isEmpty())
        return response;
    QString parseError;
    const std::optional<QJsonValue> value = parseJsonValue(read.body, &parseError);
    // Data is always an object: an array is placed under "results", while a lone string, number,
    // boolean or null is an error even though it is valid JSON.
    if (!value)
        response.error = QStringLiteral("服务返回无效 JSON：%1").arg(parseError);
    else if (value->isObject())
        response.data = value->toObject();
    else if (value->isArray())
        response.data = QJsonObject{{QStringLiteral("results"), value->toArray()}};
    else
        response.error = QStringLiteral("服务返回的数据格式无效。");
    return response;
}

// A non-empty "detail" is returned as it is, without the status. Otherwise the strings are joined:
// {"code":"x","name":["too long","taken"]} with 400 gives "too long taken" followed by the status.
// A body that is not JSON, such as an HTML page, gives the general text and the status.
QString cloudErrorText(const QByteArray& body, int status)
{
    const std::optional<QJsonValue> value = parseJsonValue(body, nullptr);
    // The service's own refusal: its message is for the user, its code and the status are not.
    if (value && value->isObject()) {
        // A detail that is not a string reads as empty here, and its nested strings are collected
        // below instead.
        const QString detail = value->toObject().value(QLatin1String("detail")).toString().trimmed();
        if (!detail.isEmpty())
            return detail.left(1000);
    }
    QStringList strings;
    if (value && value->isObject()) {
        // Its code is a key for programs, no word for the user.
        QJsonObject object = value->toObject();
        // Removes the code at the top level only; one inside a nested object is still collected.
        object.remove(QLatin1String("code"));
        collectStrings(object, strings);
    } else if (value) {
        collectStrings(*value, strings);
    }
    QString text = strings.join(QLatin1Char(' ')).trimmed();
    text = text.isEmpty() ? QStringLiteral("服务请求失败") : text.left(1000);
    return QStringLiteral("%1（HTTP %2）").arg(text).arg(status);
}

QString anonymizedCloudPath(const QString& path)
{
    // The lookahead leaves the following slash unconsumed, so neighbouring numbers both match:
    // /a/12/34 becomes /a/:id/:id. A segment like v1 is kept, as it is not all digits.
    static const QRegularExpression numericSegment(QStringLiteral("/[0-9]+(?=/|$)"));
    QString anonymized = path;
    anonymized.replace(uuidPattern(), QStringLiteral(":id"));
    anonymized.replace(numericSegment, QStringLiteral("/:id"));
    return anonymized;
}

void traceNetworkRequest(const QUrl& url, int status, qint64 bytes, qint64 firstByteMs, qint64 totalMs)
{
    if (!performanceTraceEnabled())
        return;
    // Only the anonymized path is recorded; the query is left out.
    logPerformanceRecord(QJsonObject{
        {QStringLiteral("stage"), QStringLiteral("network")},
        {QStringLiteral("host"), url.host()},
        {QStringLiteral("path"), anonymizedCloudPath(url.path(QUrl::FullyDecoded))},
        {QStringLiteral("status"), status},
        {QStringLiteral("bytes"), bytes},
        {QStringLiteral("first_byte_ms"), firstByteMs},
        {QStringLiteral("total_ms"), totalMs},
    });
}

bool isCloudUuid(const QString& text)
{
    static const QRegularExpression whole(QRegularExpression::anchoredPattern(uuidPattern().pattern()));
    return whole.match(text).hasMatch();
}

QString multipartFileName(const QString& name)
{
    QString safe = name;
    for (QChar& c : safe) {
        // These characters could end the quoted file name or the header line it stands in, so each
        // becomes an underscore: a"b.png turns into a_b.png.
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('"') || c == QLatin1Char('\\'))
            c = QLatin1Char('_');
    }
    return safe;
}

void addFormField(QHttpMultiPart* multipart, const QByteArray& name, const QByteArray& value)
{
    QHttpPart part;
    // The name goes between the quotes unescaped, so callers must pass a plain Latin-1 name
    // without quotes or line breaks.
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(QString::fromLatin1(name)));
    part.setBody(value);
    multipart->append(part);
}

} // namespace orvane
