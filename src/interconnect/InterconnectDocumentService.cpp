/*
 * Carries a project between two endpoints through the cloud service, either as a live state or as
 * one container file. Sending uploads the media first, gives them neutral paths under "media/",
 * then serialises or saves the project. Receiving reads the project, finds each medium's reference
 * by its authoring asset id, and downloads it unless a file with the same digest is already there.
 * Nothing about a project is kept between calls: the upload cache, the earlier fingerprint and the
 * earlier sampled reference come in as arguments. Account id and session number go along through
 * the steps, and a change of either ends the work with a failure.
 */
#include "interconnect/InterconnectDocumentService.h"

#include "cloud/CloudClient.h"
#include "interconnect/InteropRequest.h"
#include "interconnect/Sha256.h"
#include "model/AnimationModel.h"
#include "model/LampIdentity.h"
#include "model/ProjectDocument.h"
#include "storage/JsonView.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectJsonText.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <stdexcept>
#include <unordered_map>

namespace orvane {

namespace {

// 1 << 20 is 1,048,576 bytes; files are hashed in pieces of this size, so a large medium is not
// held in memory whole.
constexpr qint64 kDigestChunkBytes = 1 << 20;

// A missing key and a value that is no string both read as empty, so the format checks on ids and
// digests turn them away without a test of their own.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// An id of 0 or below counts as changed, so work begun without an account stops at the first
// check. The session number is compared too: the same account under another session does not pass.
bool accountUnchanged(const CloudClient& client, qint64 accountId, quint64 sessionSerial)
{
    return accountId > 0 && client.accountId() == accountId && client.sessionEpoch() == sessionSerial;
}

// Status 0 stands for a failure found on this side. Two others are set here as well: 409 when the
// account changed around a transfer, and 413 for a design above the size limit, which
// buildTransferPackage tells apart from the rest.
CloudResponse failure(int status, const QString& error)
{
    return CloudResponse::failure(status, error);
}

QString uploadStageText(CloudUploadStage stage)
{
    switch (stage) {
    case CloudUploadStage::CheckingAccount:
        return QStringLiteral("检查上传权限");
    case CloudUploadStage::Hashing:
        return QStringLiteral("计算文件摘要");
    case CloudUploadStage::Uploading:
        return QStringLiteral("上传中");
    case CloudUploadStage::AwaitingServer:
        return QStringLiteral("等待服务器确认");
    }
    // The switch has no default label, so a compiler can warn when a stage is added without a
    // text; a value outside the list ends here with an empty one.
    return {};
}

// The name is made of the asset's id and the filtered suffix alone: "/home/a/Clip.MP4" of asset X
// becomes "media/X.mp4". receiveTransferPackage forms the same name again and compares, so both
// must change together.
QString mediaPathInMessage(const std::string& id, const QString& path)
{
    return QStringLiteral("media/") + QString::fromStdString(id) + safeMediaSuffix(path);
}

} // namespace

// Returns the suffix with its dot, in lower case, or nothing when it is not 1 to 12 letters or
// digits: "Clip.MP4" gives ".mp4", "a.tar.gz" gives ".gz", and "name." gives nothing.
QString safeMediaSuffix(const QString& fileName)
{
    // Anchored to the whole text: "$" alone would let a trailing line break through.
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]{1,12}")));
    // The folders are cut off first, so that a dot in a folder's name, as in "a.b/clip", is not
    // taken for the start of a suffix.
    const QString name = QFileInfo(fileName).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString suffix = name.mid(dot + 1).toLower();
    return allowed.match(suffix).hasMatch() ? QStringLiteral(".") + suffix : QString();
}

// Lower-case digits only: toHex() writes lower case and the digests are compared as plain text, so
// an upper-case digest would never match a file.
bool isSha256Hex(const QString& text)
{
    static const QRegularExpression digest(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    return digest.match(text).hasMatch();
}

// Size and file type are tested before anything is read, which spares hashing a file that cannot
// match. A symbolic link is refused even when its target would match, and an expected size of -1,
// which callers pass for an unreadable size, matches no file.
bool fileMatchesDigest(const QString& path, qint64 expectedSize, const QString& expectedSha256)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() != expectedSize)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 read = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kDigestChunkBytes);
        // An empty piece before the end is a failed read; without this return the loop could go on
        // forever, since atEnd() need not become true.
        if (chunk.isEmpty())
            return false;
        read += chunk.size();
        hash.addData(chunk);
    }
    // The bytes read are counted again because the file may have grown or shrunk since its size
    // was looked up.
    return read == expectedSize && QString::fromLatin1(hash.result().toHex()) == expectedSha256;
}

// Called on the earlier fingerprint with the current one as argument, since it is the earlier
// objects that may be gone. A fingerprint that was never filled has an empty digest and matches
// nothing, not even another empty one.
bool SampledFrameFingerprint::matches(const SampledFrameFingerprint& current) const
{
    if (digest.isEmpty() || digest != current.digest)
        return false;
    // The digest contains addresses, and the address of a freed object can be given to a new one.
    // Equal digests therefore mean the same frames only while all the earlier objects are still
    // alive.
    for (const std::weak_ptr<const void>& identity : identities)
        if (identity.expired())
            return false;
    return true;
}

// Describes the frames by ids, durations and the addresses of their colour objects, without
// reading a colour, so that it stays cheap for long timelines. An edit shows through another
// object, index, id, duration or order.
SampledFrameFingerprint sampledFrameFingerprint(const ProjectDocument& document)
{
    SampledFrameFingerprint fingerprint;
    QByteArray text;
    for (const TimelineEffect& effect : document.effects) {
        // Effect 7 with two frames starts as "7:2;", and each frame follows as id, duration,
        // address and index, such as "3:40:<address>:0;". The order of effects and frames is part
        // of the digest.
        text += QByteArray::number(effect.id) + ':' + QByteArray::number(static_cast<qulonglong>(effect.frames.size()))
            + ';';
        for (const AnimationFrame& frame : effect.frames) {
            const FramePayload& payload = frame.payload;
            const void* identity = nullptr;
            // A source takes precedence over held colours, and the index counts only with a
            // source. A frame with neither is written with address 0 and adds no identity to
            // watch.
            if (payload.source) {
                identity = payload.source.get();
                // The conversion to a pointer to void still shares ownership with the payload, so
                // the weak pointer expires when the real object does and does not keep it alive.
                fingerprint.identities.emplace_back(std::shared_ptr<const void>(payload.source));
            } else if (payload.heldColors) {
                identity = payload.heldColors.get();
                fingerprint.identities.emplace_back(std::shared_ptr<const void>(payload.heldColors));
            }
            text += QByteArray::number(frame.id) + ':' + QByteArray::number(frame.durationMs) + ':'
                + QByteArray::number(reinterpret_cast<quintptr>(identity)) + ':'
                + QByteArray::number(static_cast<qulonglong>(payload.source ? payload.index : 0)) + ';';
        }
    }
    fingerprint.digest = sha256(text);
    return fingerprint;
}

namespace InterconnectDocumentService {

// Uploads one file and returns a reference to the exact version stored, not merely to the asset. A
// failed upload's response goes back unchanged, so callers still see the service's own status.
CloudResponse uploadReference(CloudClient& client, const QString& filePath, qint64 accountId, quint64 sessionSerial,
                              const QJsonObject& uploadMetadata, const InterconnectTransferProgress& progress,
                              const QString& connectionId)
{
    const QString cancelled = QStringLiteral("账号已改变，传送已取消。");
    if (!accountUnchanged(client, accountId, sessionSerial))
        return failure(409, cancelled);
    const QString fileName = QFileInfo(filePath).fileName();
    // Stays empty when the caller wants no progress. The callback is captured by reference, so the
    // wrapper must not be used after this function has returned.
    CloudUploadProgress wrapper;
    if (progress)
        wrapper = [&progress, fileName](CloudUploadStage stage, qint64 done, qint64 total) {
            progress(fileName, uploadStageText(stage), done, total);
        };
    const CloudResponse uploaded =
        client.backgroundUploadFile(filePath, uploadMetadata, accountId, sessionSerial, wrapper, connectionId);
    // Tested before the outcome of the upload, so that a change of account is told as such even
    // when the upload failed as well.
    if (!accountUnchanged(client, accountId, sessionSerial))
        return failure(409, cancelled);
    if (!uploaded.isSuccess())
        return uploaded;
    const QString assetId = text(uploaded.data, "id");
    const QJsonObject version = uploaded.data.value(QLatin1String("current_version")).toObject();
    const QString versionId = text(version, "id");
    if (!isCanonicalUuid(assetId) || !isCanonicalUuid(versionId))
        return failure(0, QStringLiteral("上传成功但缺少固定版本编号，文件尚未发送。"));
    CloudResponse result;
    result.status = 200;
    // Anything but a project counts as material. prepareLiveDocument overwrites this component for
    // media and sampled frames; the container of buildTransferPackage keeps it.
    result.data = QJsonObject{
        {QStringLiteral("asset_id"), assetId},
        {QStringLiteral("version_id"), versionId},
        {QStringLiteral("component"),
         text(version, "kind") == QLatin1String("project") ? QStringLiteral("design") : QStringLiteral("material")},
        {QStringLiteral("purpose"), QStringLiteral("open")}};
    return result;
}

bool isDownloadableReference(const CloudClient& client, const QJsonObject& reference)
{
    const QString assetId = text(reference, "asset_id");
    const QString versionId = text(reference, "version_id");
    const QString originalUrl = text(reference, "original_url");
    const QJsonValue sizeValue = reference.value(QLatin1String("byte_size"));
    // A size that is missing, a text or a fraction such as 12.5 becomes -1 and is refused below; a
    // size of 0 passes.
    const qint64 length = sizeValue.isDouble() ? sizeValue.toInteger(-1) : -1;
    const QString connectionId = text(reference, "connection_id");
    // The path follows from the ids alone, so a reference can never send the receiver elsewhere.
    const QString expected = connectionId.isEmpty()
        ? QStringLiteral("/api/v1/assets/%1/files/original/?version=%2").arg(assetId, versionId)
        : QStringLiteral("/api/v1/interop/connections/%1/references/%2/%3/original/")
              .arg(connectionId, assetId, versionId);
    return isCanonicalUuid(assetId) && isCanonicalUuid(versionId)
        && (connectionId.isEmpty() || isCanonicalUuid(connectionId)) && originalUrl == expected
        && !client.resolveServiceUrl(originalUrl).isEmpty() && isSha256Hex(text(reference, "sha256")) && length >= 0;
}

// The order matters: account, then reference, then the local file, and only then the network. A
// file that already has the right size and digest counts as received, so repeated states cost no
// download.
CloudResponse downloadReference(CloudClient& client, const QJsonObject& reference, qint64 accountId,
                                quint64 sessionSerial, const QString& targetPath,
                                const InterconnectTransferProgress& progress)
{
    const QString cancelled = QStringLiteral("账号已改变，接收已取消。");
    if (!accountUnchanged(client, accountId, sessionSerial))
        return failure(409, cancelled);
    if (!isDownloadableReference(client, reference))
        return failure(0, QStringLiteral("文件版本或下载权限无效，未接收文件。"));
    const QString originalUrl = text(reference, "original_url");
    const QString digest = text(reference, "sha256");
    const qint64 length = reference.value(QLatin1String("byte_size")).toInteger(-1);

    const QString fileName = QFileInfo(targetPath).fileName();
    // Progress is reported as complete with the full length, so a display does not wait for a
    // transfer that will not start.
    if (fileMatchesDigest(targetPath, length, digest)) {
        if (progress)
            progress(fileName, QStringLiteral("文件校验完成"), length, length);
        CloudResponse done;
        done.status = 200;
        return done;
    }
    CloudDownloadProgress wrapper;
    if (progress)
        wrapper = [&progress, fileName](CloudDownloadStage stage, qint64 done, qint64 total) {
            progress(fileName,
                     stage == CloudDownloadStage::Receiving ? QStringLiteral("接收中") : QStringLiteral("校验并保存"),
                     done, total);
        };
    const CloudResponse downloaded =
        client.downloadVerifiedFile(originalUrl, targetPath, length, digest, accountId, sessionSerial, wrapper);
    // Even a finished download is reported as a failure when the account changed meanwhile, so the
    // caller does not go on with it.
    if (!accountUnchanged(client, accountId, sessionSerial))
        return failure(409, cancelled);
    return downloaded;
}

// Works on its own copy of the document, because the media paths are rewritten along the way. On
// failure the result still carries the upload cache and the references gathered so far: a caller
// can keep them, and buildTransferPackage needs them after a 413.
InterconnectPreparedDocument prepareLiveDocument(ProjectDocument document, CloudClient& client, qint64 accountId,
                                                 quint64 sessionSerial, qint64 maxDocumentBytes,
                                                 QHash<QString, QJsonObject> uploadCache,
                                                 const QString& projectFolder, bool withSampledFrames,
                                                 const SampledFrameFingerprint& previousFingerprint,
                                                 const QJsonObject& previousSampledReference,
                                                 const InterconnectTransferProgress& progress,
                                                 const QString& connectionId)
{
    InterconnectPreparedDocument result;
    result.uploadCache = std::move(uploadCache);
    // Moves the whole result out and leaves it empty behind, so each use has to be a return from
    // the function.
    const auto fail = [&result](int status, const QString& error) {
        result.response = failure(status, error);
        return std::move(result);
    };
    try {
        QJsonArray references;
        if (document.animationAuthoring) {
            // Media leave the design as "media/<id><suffix>": no local path reaches the peer.
            AnimationAuthoring& authoring = document.editableAnimationAuthoring();
            for (AnimationMediaAsset& asset : authoring.assets) {
                const QString id = QString::fromStdString(asset.id);
                // The id is checked before the empty path is skipped, so a medium without a file
                // needs a valid id too.
                if (!isCanonicalUuid(id))
                    return fail(0, QStringLiteral("素材编号无效，无法同步。"));
                if (asset.path.empty())
                    continue;
                // Refused before the upload, once the list is full. Media without a path take no
                // place in it.
                if (references.size() >= kLiveSyncMaxReferences)
                    return fail(0, QStringLiteral("实时同步最多支持 64 个外部素材，请传送完整作品。"));
                const QString path = QString::fromStdString(asset.path);
                const QFileInfo info(QDir::isAbsolutePath(path) ? path : QDir(projectFolder).absoluteFilePath(path));
                // An empty file is refused like an unreadable one; the message falls back to the
                // id when the medium has no name.
                if (!info.isFile() || !info.isReadable() || info.size() <= 0) {
                    const QString name = asset.name.empty() ? id : QString::fromStdString(asset.name);
                    return fail(0, QStringLiteral("素材无法读取：%1。实时同步尚未完成。").arg(name));
                }
                const QString canonical = info.canonicalFilePath();
                // A file that was edited gets another size or time, hence another key and a new
                // upload. The canonical path lets two spellings of one path share an entry. The id
                // belongs in the key because the stored reference names its asset: one file used
                // by two assets needs two entries.
                const QString key = id + QLatin1Char('|') + canonical + QLatin1Char('|') + QString::number(info.size())
                    + QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch());
                auto cached = result.uploadCache.constFind(key);
                QJsonObject reference;
                if (cached != result.uploadCache.constEnd()) {
                    reference = cached.value();
                } else {
                    const CloudResponse uploaded =
                        uploadReference(client, canonical, accountId, sessionSerial, {}, progress, connectionId);
                    if (!uploaded.isSuccess()) {
                        result.response = uploaded;
                        return result;
                    }
                    reference = uploaded.data;
                    // The receiver looks for media by "authoring_asset_id", so the reference has
                    // to carry it. Both fields are set before caching, so a cached reference is
                    // complete.
                    reference.insert(QStringLiteral("component"), QStringLiteral("material"));
                    reference.insert(QStringLiteral("authoring_asset_id"), id);
                    result.uploadCache.insert(key, reference);
                }
                references.append(reference);
                // Kept up to date after each medium, not at the end, so that the early returns
                // below still hand over what was uploaded.
                result.references = references;
                asset.path = mediaPathInMessage(asset.id, path).toStdString();
            }
        }

        // The compact text straight from the model; its size is what the service and the LAN
        // channel will count.
        QByteArray documentText = QByteArrayLiteral("{\"project\":");
        documentText += writeProjectJsonText(document, false, JsonFormat::Compact);
        documentText += '}';
        // The wrapper counts too: {"project": and the closing brace are 12 bytes, so with a limit
        // of 2,097,152 a project text of 2,097,140 bytes just fits. The status must stay 413, as
        // buildTransferPackage carries on for that one alone.
        if (documentText.size() > maxDocumentBytes)
            return fail(413, QStringLiteral("工程超过实时同步容量，请传送完整作品。实时同步尚未完成。"));
        // When all media came from the cache, no upload has compared the account yet; this check
        // covers that case.
        if (!accountUnchanged(client, accountId, sessionSerial))
            return fail(0, QStringLiteral("账号已改变，同步已取消。"));

        result.document = LanProjectDocument::fromCompactJson(documentText);
        // Parsed back from the very bytes the LAN document was made of, so that both routes carry
        // the same project.
        const QJsonObject project = QJsonDocument::fromJson(documentText).object().value(QLatin1String("project")).toObject();
        // Held in a local until the sampled frames are settled, so that a failure below cannot
        // leave a success in the result.
        CloudResponse ready;
        ready.status = 200;
        ready.data = QJsonObject{{QStringLiteral("project"), project}, {QStringLiteral("references"), references}};

        if (!withSampledFrames || document.effects.empty()) {
            result.response = ready;
            return result;
        }
        result.sampledFingerprint = sampledFrameFingerprint(document);
        // Both conditions are needed: a failed upload leaves a fingerprint but no reference, and
        // then the frames must be sent again although they have not changed.
        if (!previousSampledReference.isEmpty() && previousFingerprint.matches(result.sampledFingerprint)) {
            result.sampledReference = previousSampledReference;
            result.response = ready;
            return result;
        }
        // The folder and its file are deleted when this object goes out of scope, so it has to
        // live until the upload has returned.
        QTemporaryDir folder;
        if (!folder.isValid())
            return fail(0, QStringLiteral("无法创建综合作品传送文件。"));
        const QString compositePath = folder.filePath(QStringLiteral("Orvane-sampled.vdx"));
        const ProjectSaveResult saved = saveProjectFile(compositePath, document, QJsonObject());
        if (!saved.ok)
            return fail(0, saved.error);
        const CloudResponse uploaded =
            uploadReference(client, compositePath, accountId, sessionSerial, {}, progress, connectionId);
        if (!uploaded.isSuccess()) {
            result.response = uploaded;
            return result;
        }
        result.sampledReference = uploaded.data;
        // receiveLiveState finds the composite by this component.
        result.sampledReference.insert(QStringLiteral("component"), QStringLiteral("sampled"));
        result.response = ready;
        return result;
    } catch (const std::exception& error) {
        // An exception leaves as an ordinary failure; the cache entries of finished uploads are
        // still in the result.
        return fail(0, QString::fromUtf8(error.what()));
    }
}

// Builds the whole document before returning it: if a medium, the composite or the account check
// fails, the caller gets an error and no half-finished project. Files already downloaded stay in
// the cache folder, where the next attempt finds them by digest.
ProjectLoadResult receiveLiveState(const QJsonObject& state, CloudClient& client, qint64 accountId,
                                   quint64 sessionSerial, const QString& cacheFolder)
{
    try {
        const QJsonObject project =
            state.value(QLatin1String("document")).toObject().value(QLatin1String("project")).toObject();
        ProjectLoadResult read = readProjectJsonSafely(QtJsonView(project));
        if (!read.document)
            return read;
        // The folder must be absolute because the media paths written into the document are made
        // from it; a relative one would depend on the working directory.
        if (!QDir::isAbsolutePath(cacheFolder) || !QDir().mkpath(cacheFolder))
            return ProjectLoadResult::failure(QStringLiteral("无法创建素材缓存。"));
        const QDir cache(cacheFolder);

        QHash<QString, QJsonObject> byAsset;
        QJsonObject composite;
        const QJsonArray references = state.value(QLatin1String("references")).toArray();
        for (const QJsonValue& value : references) {
            const QJsonObject reference = value.toObject();
            if (!text(reference, "authoring_asset_id").isEmpty())
                byAsset.insert(text(reference, "authoring_asset_id"), reference);
            // Media may be listed directly or below another reference's dependencies, the form
            // buildTransferPackage produces. Both go into one table, where a later entry for the
            // same asset replaces an earlier one.
            for (const QJsonValue& dependency : reference.value(QLatin1String("dependencies")).toArray()) {
                const QJsonObject inner = dependency.toObject();
                if (!text(inner, "authoring_asset_id").isEmpty())
                    byAsset.insert(text(inner, "authoring_asset_id"), inner);
            }
            if (composite.isEmpty() && text(reference, "component") == QLatin1String("sampled"))
                composite = reference;
        }

        ProjectDocument& document = *read.document;
        if (document.animationAuthoring) {
            for (AnimationMediaAsset& asset : document.editableAnimationAuthoring().assets) {
                if (asset.path.empty())
                    continue;
                const QString path = QString::fromStdString(asset.path);
                const QString id = QString::fromStdString(asset.id);
                // Accepts the form mediaPathInMessage writes, such as "media/<id>.mp4", and
                // refuses parent steps, backslashes and colons. Of this path only the filtered
                // suffix goes into the local name.
                if (!path.startsWith(QLatin1String("media/")) || QDir::isAbsolutePath(path)
                    || path.contains(QLatin1String("..")) || path.contains(QLatin1Char('\\'))
                    || path.contains(QLatin1Char(':')) || !byAsset.contains(id))
                    return ProjectLoadResult::failure(QStringLiteral("动画素材引用缺失或路径无效，未完成同步。"));
                const QJsonObject reference = byAsset.value(id);
                const QString digest = text(reference, "sha256");
                // Checked before the digest becomes part of a file name.
                if (!isSha256Hex(digest))
                    return ProjectLoadResult::failure(QStringLiteral("素材摘要无效。"));
                // Named by content: assets with the same bytes and suffix share one file, and a
                // changed medium gets a new name instead of overwriting one that an earlier
                // document still uses.
                const QString target = cache.absoluteFilePath(digest + safeMediaSuffix(path));
                const CloudResponse downloaded =
                    downloadReference(client, reference, accountId, sessionSerial, target, {});
                if (!downloaded.isSuccess())
                    return ProjectLoadResult::failure(downloaded.error);
                const QFileInfo info(target);
                if (!info.isFile() || !info.isReadable() || info.isSymLink()
                    || info.size() != reference.value(QLatin1String("byte_size")).toInteger(-1)
                    || !info.lastModified().isValid())
                    return ProjectLoadResult::failure(QStringLiteral("已接收素材无法读取或大小不符，未完成同步。"));
                // From here the asset describes the local copy. Size and time are taken from it as
                // well, since the sender's time would not fit the file just written.
                asset.path = info.absoluteFilePath().toStdString();
                asset.sourceBytes = info.size();
                asset.sourceModifiedMs = info.lastModified().toMSecsSinceEpoch();
            }
        }

        if (!composite.isEmpty()) {
            const QString digest = text(composite, "sha256");
            if (!isSha256Hex(digest))
                return ProjectLoadResult::failure(QStringLiteral("综合作品摘要无效。"));
            const QString target = cache.absoluteFilePath(digest + QStringLiteral(".vdx"));
            const CloudResponse downloaded = downloadReference(client, composite, accountId, sessionSerial, target, {});
            if (!downloaded.isSuccess())
                return ProjectLoadResult::failure(downloaded.error);
            ProjectLoadResult loaded = loadProjectFile(target);
            if (!loaded.document)
                return loaded;
            // Maps each lamp to its place in the composite. With the order 10, 20, 30 there and
            // 30, 10, 20 in this document, the mapping below becomes 2, 0, 1.
            std::unordered_map<std::uint64_t, std::uint64_t> slotOf;
            std::uint64_t slot = 0;
            for (const std::uint64_t lampId : graphLampOrder(*loaded.document))
                slotOf.emplace(lampId, slot++);
            auto mapping = std::make_shared<LampSlotMapping>();
            for (const std::uint64_t lampId : graphLampOrder(document)) {
                const auto found = slotOf.find(lampId);
                // Each lamp of this document needs colours in the composite, so one it does not
                // know ends the receipt. Lamps found only in the composite are ignored.
                if (found == slotOf.end())
                    return ProjectLoadResult::failure(QStringLiteral("综合帧与最新布灯不匹配，请重新采集。"));
                mapping->push_back(found->second);
            }
            // Each frame reads the composite's colours in this document's lamp order, uncopied.
            const PreparedSlotMapping prepared = PreparedSlotMapping::prepare(std::move(mapping));
            // The composite's effects replace the document's own; everything else, the lamp layout
            // included, stays as the live state brought it.
            document.effects = std::move(loaded.document->effects);
            for (TimelineEffect& effect : document.effects)
                for (AnimationFrame& frame : effect.frames)
                    frame.payload = frame.payload.mapLampSlots(prepared);
            // Checked once more because effects and layout now come from two files, a combination
            // neither reading has seen.
            const std::vector<std::string> messages = document.validate();
            if (!messages.empty())
                return ProjectLoadResult::failure(QString::fromStdString(messages.front()));
        }
        // A state without media and composite has made no download, so this is its only account
        // check.
        if (!accountUnchanged(client, accountId, sessionSerial))
            return ProjectLoadResult::failure(QStringLiteral("账号已改变，同步已取消。"));
        read.error.clear();
        return read;
    } catch (const std::exception& error) {
        return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
}

// Sends the media one by one and then the project as a container, and returns the container's
// reference with the media listed as its dependencies. The cache passed in spares uploads, but
// additions to it are not handed back.
CloudResponse buildTransferPackage(ProjectDocument document, CloudClient& client, qint64 accountId,
                                   quint64 sessionSerial, const QString& projectFolder,
                                   const InterconnectTransferProgress& progress, const QString& connectionId,
                                   QHash<QString, QJsonObject> uploadCache, qint64 maxDesignBytes)
{
    const QString packageName = QStringLiteral("Orvane.vdx");
    try {
        if (progress)
            progress(packageName, QStringLiteral("准备作品及素材"), 0, 0);
        // Called for its uploads and references; the JSON it prepares is not used here. It gets a
        // copy, so the document here still has its local paths afterwards.
        const InterconnectPreparedDocument prepared =
            prepareLiveDocument(document, client, accountId, sessionSerial, maxDesignBytes, std::move(uploadCache),
                                projectFolder, false, {}, {}, progress, connectionId);
        // A design too large for a live state still travels in the container; its media were
        // uploaded before the size check and must go along, or the receiver cannot open it.
        if (!prepared.response.isSuccess() && prepared.response.status != 413)
            return prepared.response;

        // The same renaming once more, on this copy. It follows from id and suffix alone, so the
        // container names the media just as the references expect.
        if (document.animationAuthoring)
            for (AnimationMediaAsset& asset : document.editableAnimationAuthoring().assets)
                if (!asset.path.empty())
                    asset.path = mediaPathInMessage(asset.id, QString::fromStdString(asset.path)).toStdString();

        QTemporaryDir folder;
        if (!folder.isValid())
            return failure(0, QStringLiteral("无法创建传送文件。"));
        const QString packagePath = folder.filePath(packageName);
        const ProjectSaveResult saved = saveProjectFile(packagePath, std::move(document), QJsonObject());
        if (!saved.ok)
            return failure(0, saved.error);
        CloudResponse uploaded =
            uploadReference(client, packagePath, accountId, sessionSerial, {}, progress, connectionId);
        // receiveTransferPackage can open the project only with this list; it is attached even
        // when empty.
        if (uploaded.isSuccess())
            uploaded.data.insert(QStringLiteral("dependencies"), prepared.references);
        return uploaded;
    } catch (const std::exception& error) {
        return failure(0, QString::fromUtf8(error.what()));
    }
}

// Expects the project file already on disk and fills the "media" folder beside it. The project
// file is read but not changed, and the first medium that fails ends the receipt.
CloudResponse receiveTransferPackage(const QString& projectFilePath, const QJsonObject& designReference,
                                     CloudClient& client, qint64 accountId, quint64 sessionSerial,
                                     const InterconnectTransferProgress& progress)
{
    try {
        ProjectLoadResult loaded = loadProjectFile(projectFilePath);
        if (!loaded.document)
            return failure(0, loaded.error);
        QHash<QString, QJsonObject> byAsset;
        for (const QJsonValue& value : designReference.value(QLatin1String("dependencies")).toArray()) {
            const QJsonObject dependency = value.toObject();
            byAsset.insert(text(dependency, "authoring_asset_id"), dependency);
        }
        const QDir media(QFileInfo(projectFilePath).absoluteDir().filePath(QStringLiteral("media")));
        // The folder is made for the first medium written; one this receipt made and left empty goes.
        const bool mediaExisted = media.exists();
        // Runs on every way out, exceptions included. rmdir removes only an empty folder, so media
        // already received stay.
        const auto dropEmptyMedia = qScopeGuard([&media, mediaExisted] {
            if (!mediaExisted)
                QDir().rmdir(media.path());
        });

        const ProjectDocument& document = *loaded.document;
        if (document.animationAuthoring) {
            for (const AnimationMediaAsset& asset : document.animationAuthoring->assets) {
                if (asset.path.empty())
                    continue;
                const QString id = QString::fromStdString(asset.id);
                const QString path = QString::fromStdString(asset.path);
                if (!isCanonicalUuid(id) || !byAsset.contains(id))
                    return failure(0, QStringLiteral("作品素材缺失，原件已保存但不能完整打开。"));
                // The name comes from the asset's identity, never from the received path.
                const QString target = media.absoluteFilePath(id + safeMediaSuffix(path));
                // The loaded path must be exactly the place the medium will be written to, or the
                // project would look for it elsewhere. cleanPath evens out doubled separators and
                // "." steps; a suffix in capitals still differs, as the target's is in lower case.
                if (QDir::cleanPath(path) != QDir::cleanPath(target))
                    return failure(0, QStringLiteral("作品素材路径不符，未打开作品。"));
                const QJsonObject dependency = byAsset.value(id);
                const QJsonValue size = dependency.value(QLatin1String("byte_size"));
                // exists() follows links and is false for a dangling one, hence the second test;
                // fileMatchesDigest then refuses any link. A file that matches is kept, and
                // downloadReference accepts it without a transfer.
                if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
                    if (!fileMatchesDigest(target, size.isDouble() ? size.toInteger(-1) : -1,
                                           text(dependency, "sha256")))
                        return failure(0, QStringLiteral("接收目录已有不同版本素材，请选择新目录。"));
                }
                if (!QDir().mkpath(media.path()))
                    return failure(0, QStringLiteral("无法创建作品素材目录。"));
                // Media received before a failure remain, and another attempt into the same folder
                // recognises them by digest.
                const CloudResponse downloaded =
                    downloadReference(client, dependency, accountId, sessionSerial, target, progress);
                if (!downloaded.isSuccess())
                    return downloaded;
            }
        }
        CloudResponse done;
        done.status = 200;
        return done;
    } catch (const std::exception& error) {
        return failure(0, QString::fromUtf8(error.what()));
    }
}

} // namespace InterconnectDocumentService

} // namespace orvane
