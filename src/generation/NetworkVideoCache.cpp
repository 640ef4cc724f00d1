/*
 * Fetches a network video into a local cache file, either by an HTTP download or by letting ffmpeg
 * record a live source for a number of seconds. cacheNetworkVideo checks the address and chooses
 * the path: 0 seconds downloads, a positive number records. Both paths return an empty string on
 * success and a text for the user on failure, watch the same GenerationControl for cancellation
 * and hold the file to kCacheLimit. Both also write under a temporary name first and give the file
 * its target name as the last step, so a run that stops early leaves no half-written target.
 */
#include "generation/FfmpegFrameDecoder.h"

#include "generation/FfmpegTools.h"
#include "model/ProjectLimits.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <exception>
#include <memory>

namespace orvane {

namespace {

// Counts time without any data, not the whole transfer, so a long download may run on as long as
// bytes keep coming.
constexpr int kTransferTimeoutMs = 15'000;
constexpr int kCancelPollMs = 50;
constexpr qint64 kDownloadChunkBytes = 65'536;
// The same 15 seconds as kTransferTimeoutMs, in microseconds and as text because it goes straight
// into ffmpeg's options; change the two together.
constexpr const char* kNetworkTimeoutUs = "15000000";
// Signed, to compare directly with Qt's qint64 sizes. The messages below spell the limit out as 2
// GiB and have to follow it.
constexpr auto kCacheLimit = static_cast<qint64>(kMaxNetworkVideoBytes);

QString cancelledText() { return QStringLiteral("已取消"); }

// The trust store ffmpeg checks HTTPS live sources against.
QString systemCaFile()
{
    static const char* const candidates[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                             "/etc/ssl/cert.pem"};
    // The first readable file wins. An empty result makes captureLive refuse an HTTPS source
    // instead of recording it unverified.
    for (const char* candidate : candidates) {
        const QFileInfo info(QString::fromLatin1(candidate));
        if (info.isFile() && info.isReadable())
            return info.absoluteFilePath();
    }
    return {};
}

// A failure text that names no address: ffmpeg quotes the source, and with it any user name,
// password or token, in its messages.
QString maskedAddresses(QString text, const QUrl& url)
{
    static const QRegularExpression address(QStringLiteral(R"((?:https?|rtsp)://[^\s]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The match runs to the next white space, so punctuation right behind an address goes with it.
    // Below, user info is replaced before the password alone; the other way round the pair would
    // no longer match and the user name would stay.
    text.replace(address, QStringLiteral("[视频地址]"));
    // A password quoted without its address; one or two characters would only garble the text.
    for (const QString& secret : {url.userInfo(QUrl::FullyEncoded), url.userInfo(QUrl::PrettyDecoded),
                                  url.password(QUrl::FullyEncoded), url.password(QUrl::FullyDecoded)})
        if (secret.size() >= 3)
            text.replace(secret, QStringLiteral("[视频地址]"));
    return text;
}

// Runs the asynchronous request to its end in a local event loop, writing chunks as they arrive,
// then judges status and length before the file gets its name.
QString downloadVideo(const QUrl& url, const QString& targetPath, GenerationControl& control)
{
    // A playlist address would yield only the playlist's text, and RTSP is not an HTTP transfer;
    // both belong to captureLive.
    if (url.scheme() == QLatin1String("rtsp") || url.path().endsWith(QLatin1String(".m3u8"), Qt::CaseInsensitive))
        return QStringLiteral("请将 RTSP / HLS 地址的来源类型设为摄像头 / 直播流。");

    // QSaveFile collects the bytes in a temporary file and replaces the target in commit();
    // leaving without a commit discards them.
    QSaveFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入网络视频缓存。");

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    // Redirects are followed, but not from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Byte for byte: no transparent decompression, so the stated length is the length on disk.
    request.setRawHeader("Accept-Encoding", "identity");
    // Declared after the manager, so the reply is destroyed first; the manager would otherwise
    // delete its child and the pointer would delete it again.
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // At most 256 KiB wait in memory (4 × 65,536 bytes) when the disk is slower than the network.
    reply->setReadBufferSize(4 * kDownloadChunkBytes);

    QString error;
    qint64 received = 0;
    // 0 when the server states no length, which passes the limit check and skips the final
    // comparison.
    const auto statedLength = [&reply] { return reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(); };
    // The first reason stands. It is set before abort(), which gives the reply an error of its own
    // that would otherwise be reported as a failed download.
    const auto stop = [&reply, &error](const QString& text) {
        if (error.isEmpty())
            error = text;
        reply->abort();
    };
    // Drains what the reply holds now; an empty read means wait for the next readyRead. After an
    // error it does nothing.
    const auto readAvailable = [&] {
        while (error.isEmpty()) {
            if (statedLength() > kCacheLimit)
                return stop(QStringLiteral("网络视频超过2 GiB缓存上限。"));
            const QByteArray chunk = reply->read(kDownloadChunkBytes);
            if (chunk.isEmpty())
                return;
            // Tested before the write, so the file never grows past the limit even when no length
            // was stated or the stated one was too small.
            if (received + chunk.size() > kCacheLimit)
                return stop(QStringLiteral("网络视频超过2 GiB缓存上限。"));
            if (file.write(chunk) != chunk.size())
                return stop(QStringLiteral("网络视频缓存写入失败，请检查磁盘空间。"));
            received += chunk.size();
        }
    };

    // The loop is also the context object of the connections below. It is destroyed before the
    // reply, which cuts them before the locals they capture go away.
    QEventLoop loop;
    QTimer cancelPoll;
    cancelPoll.setInterval(kCancelPollMs);
    QObject::connect(&cancelPoll, &QTimer::timeout, &loop, [&] {
        if (control.isCancelled()) {
            reply->abort();
            loop.quit();
        }
    });
    // The stated length is judged as soon as the headers arrive, before any byte is written.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        if (error.isEmpty() && statedLength() > kCacheLimit)
            stop(QStringLiteral("网络视频超过2 GiB缓存上限。"));
    });
    QObject::connect(reply.get(), &QIODevice::readyRead, &loop, readAvailable);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    cancelPoll.start();
    // A reply that has already finished will not emit finished again, so entering the loop then
    // would wait for a signal that never comes.
    if (!reply->isFinished())
        loop.exec();
    cancelPoll.stop();

    if (control.isCancelled()) {
        reply->abort();
        file.cancelWriting();
        return cancelledText();
    }
    // The loop may end with bytes still in the reply's buffer; they must be on file before the
    // lengths are compared.
    readAvailable();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No range was asked for, so 206 means only part of the video. The status is 0 when no HTTP
    // answer arrived at all.
    if (error.isEmpty() && (reply->error() != QNetworkReply::NoError || status < 200 || status > 299 || status == 206))
        error = QStringLiteral("网络视频下载失败（HTTP %1），请检查地址、权限和网络连接。").arg(status);
    // A stated length of 1,000 with 900 received is refused; without a stated length any non-empty
    // body passes.
    if (error.isEmpty() && (received == 0 || (statedLength() > 0 && statedLength() != received)))
        error = QStringLiteral("网络视频下载不完整。");
    if (!error.isEmpty()) {
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return QStringLiteral("无法保存网络视频缓存。");
    return {};
}

// Input options of a live source as name and value pairs, in the order ffmpeg receives them.
QList<QPair<QString, QString>> liveInputOptions(const QString& scheme, const QString& caFile)
{
    QList<QPair<QString, QString>> options;
    if (scheme == QLatin1String("rtsp")) {
        // TCP carries the media over the RTSP connection instead of separate UDP packets, and
        // frames are stamped with their arrival time rather than the source's clock.
        options << qMakePair(QStringLiteral("rtsp_transport"), QStringLiteral("tcp"))
                << qMakePair(QStringLiteral("timeout"), QString::fromLatin1(kNetworkTimeoutUs))
                << qMakePair(QStringLiteral("use_wallclock_as_timestamps"), QStringLiteral("1"));
        return options;
    }
    options << qMakePair(QStringLiteral("rw_timeout"), QString::fromLatin1(kNetworkTimeoutUs));
    // ffmpeg does not check server certificates unless told to.
    if (scheme == QLatin1String("https"))
        options << qMakePair(QStringLiteral("tls_verify"), QStringLiteral("1")) << qMakePair(QStringLiteral("ca_file"), caFile);
    return options;
}

// Nothing can be escaped inside ffmpeg's single quotes, so each quote closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
QString concatQuoted(const QString& value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

const QString& liveProtocols()
{
    // The file protocol is left out, so a playlist from the source cannot make ffmpeg open local
    // paths.
    static const QString protocols = QStringLiteral("http,https,tcp,tls,crypto,rtp,udp");
    return protocols;
}

// An address with a user name or password never goes on ffmpeg's command line, which every local
// user can read: it goes into a private (0600) concat script that ffmpeg reads instead, with the
// input options beside it. The script keeps the source to the network protocols.
std::unique_ptr<QTemporaryFile> writePrivateSource(const QString& encodedUrl,
                                                   const QList<QPair<QString, QString>>& options)
{
    // The returned object owns the script and deletes it when destroyed, so the caller must keep
    // it until ffmpeg has ended.
    auto script = std::make_unique<QTemporaryFile>();
    script->setFileTemplate(QDir::temp().filePath(QStringLiteral("orvane-live-XXXXXX.ffconcat")));
    if (!script->open())
        return nullptr;
    // Option lines apply to the file line before them, so the address has to come first.
    QString text = QStringLiteral("ffconcat version 1.0\nfile %1\n").arg(concatQuoted(encodedUrl));
    text += QStringLiteral("option protocol_whitelist %1\n").arg(liveProtocols());
    for (const auto& option : options)
        text += QStringLiteral("option %1 %2\n").arg(option.first, concatQuoted(option.second));
    const QByteArray bytes = text.toUtf8();
    // A script cut short by a full disk is dropped here rather than handed to ffmpeg.
    if (script->write(bytes) != bytes.size() || !script->flush())
        return nullptr;
    script->close();
    return script;
}

// Lets ffmpeg copy the video stream into a part file next to the target, then renames it; in the
// same directory the rename stays within one file system.
QString captureLive(const QUrl& url, const QString& targetPath, int seconds, GenerationControl& control)
{
    const QString ffmpeg = ffmpegToolPath();
    if (ffmpeg.isEmpty())
        return QStringLiteral("内置视频组件缺失，请重新安装完整的 Orvane 软件包。");
    const QString scheme = url.scheme();
    const QString caFile = scheme == QLatin1String("https") ? systemCaFile() : QString();
    if (scheme == QLatin1String("https") && caFile.isEmpty())
        return QStringLiteral("系统缺少受信任证书列表，无法验证 HTTPS 直播源。");

    // Absolute, so that no name can read as an ffmpeg option or protocol.
    const QString target = QFileInfo(targetPath).absoluteFilePath();
    QTemporaryFile part(target + QStringLiteral(".XXXXXX.part"));
    if (!part.open())
        return QStringLiteral("无法建立直播缓存文件。");
    // The random name exists only after open(). Closing keeps the empty file, which -y lets ffmpeg
    // overwrite.
    const QString partName = part.fileName();
    part.close();

    const QString encodedUrl = url.toString(QUrl::FullyEncoded);
    const QList<QPair<QString, QString>> options = liveInputOptions(scheme, caFile);
    QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"), QStringLiteral("-y")};
    std::unique_ptr<QTemporaryFile> privateSource;
    if (url.userInfo().isEmpty()) {
        arguments << QStringLiteral("-protocol_whitelist") << liveProtocols();
        for (const auto& option : options)
            arguments << QLatin1Char('-') + option.first << option.second;
        arguments << QStringLiteral("-i") << encodedUrl;
    } else {
        privateSource = writePrivateSource(encodedUrl, options);
        if (!privateSource)
            return QStringLiteral("无法建立直播缓存文件。");
        // Here ffmpeg itself opens only the script, hence the file protocol; the script's own
        // option line admits the network ones. With -safe at its default, concat would refuse both
        // full addresses and option lines.
        arguments << QStringLiteral("-protocol_whitelist") << QStringLiteral("file") << QStringLiteral("-f")
                  << QStringLiteral("concat") << QStringLiteral("-safe") << QStringLiteral("0") << QStringLiteral("-i")
                  << privateSource->fileName();
    }
    // V skips cover pictures and thumbnails, and the stream is copied without re-encoding. The
    // format is named because the .part suffix tells ffmpeg nothing, and make_zero shifts the
    // timestamps to start at 0.
    arguments << QStringLiteral("-map") << QStringLiteral("0:V:0") << QStringLiteral("-an") << QStringLiteral("-sn")
              << QStringLiteral("-dn") << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-t")
              << QString::number(seconds) << QStringLiteral("-avoid_negative_ts") << QStringLiteral("make_zero")
              << QStringLiteral("-f") << QStringLiteral("matroska") << QStringLiteral("-progress")
              << QStringLiteral("pipe:1") << QStringLiteral("-nostats") << partName;

    try {
        // The callback ignores the output it is given and measures the part file instead.
        runToolProcess(ffmpeg, arguments, control, [&partName](const QByteArray&) {
            if (QFileInfo(partName).size() > kCacheLimit)
                raiseRuntimeError(QStringLiteral("直播超过2 GiB缓存上限。"));
        });
    } catch (const std::exception& failure) {
        // Asked first, so that a run ended by the user reads as cancelled and not as a failed
        // recording.
        if (control.isCancelled())
            return cancelledText();
        return QStringLiteral("直播录制失败：%1").arg(maskedAddresses(QString::fromUtf8(failure.what()), url));
    }

    // Measured again, because the file may have grown after the last callback or have stayed
    // empty.
    const qint64 size = QFileInfo(partName).size();
    if (size <= 0 || size > kCacheLimit)
        return QStringLiteral("直播缓存为空或超过2 GiB上限。");
    if (control.isCancelled())
        return cancelledText();
    // This rename does not replace an existing file, so the target name must be free by now.
    if (!part.rename(target))
        return QStringLiteral("无法保存直播缓存。");
    // The object now carries the target's name, and its destructor would delete the finished
    // recording.
    part.setAutoRemove(false);
    return {};
}

} // namespace

// Checks everything before any file or connection is opened, and turns standard exceptions into
// the returned text.
QString FfmpegFrameDecoder::cacheNetworkVideo(const QString& url, const QString& targetPath, int seconds,
                                              GenerationControl& control)
{
    try {
        const QUrl source(url, QUrl::StrictMode);
        const QString scheme = source.scheme().toLower();
        // StrictMode leaves a malformed address invalid instead of repairing it. A number of
        // seconds out of range gets the same message.
        if (!source.isValid() || source.host().isEmpty() || source.hasFragment()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("rtsp"))
            || seconds < 0 || seconds > kMaxLiveCaptureSeconds)
            return QStringLiteral("请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。");
        if (control.isCancelled())
            return cancelledText();
        return seconds == 0 ? downloadVideo(source, targetPath, control)
                            : captureLive(source, targetPath, seconds, control);
    } catch (const std::exception& failure) {
        return control.isCancelled() ? cancelledText() : QString::fromUtf8(failure.what());
    }
}

} // namespace orvane
