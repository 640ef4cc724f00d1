#pragma once

// Files between two instances travel as pinned cloud asset versions: the sender uploads and hands
// over a reference record, the receiver downloads exactly that version and checks its length and
// digest. On top of that, the live-sync document: the design as JSON plus references to the media
// and to a composite container that carries the frame colours. Every function here blocks its
// worker thread; none runs on the GUI thread.

#include "cloud/CloudResponse.h"
#include "interconnect/LanProjectDocument.h"
#include "storage/ProjectFile.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace orvane {

class CloudClient;
class ProjectDocument;

// (file name, stage text, done, total); called on the worker thread.
using InterconnectTransferProgress =
    std::function<void(const QString& fileName, const QString& stageText, qint64 done, qint64 total)>;

inline constexpr int kLiveSyncMaxReferences = 64;
// The design size a transfer package passes to the preparation: the container's index limit.
inline constexpr qint64 kTransferPackageMaxDesignBytes = 134217728;

// "." and the lower-case suffix when it is 1 to 12 of [a-z0-9], else empty.
QString safeMediaSuffix(const QString& fileName);
// 64 lower-case hex digits.
bool isSha256Hex(const QString& text);
// The regular file (never a symbolic link) at `path` has that size and SHA-256.
bool fileMatchesDigest(const QString& path, qint64 expectedSize, const QString& expectedSha256);

// What the frames of a project were when its composite was made. Buffer and source addresses are
// compared only while the objects are provably the same: a freed buffer's address can come back
// for other colours, so an expired one counts as a change.
struct SampledFrameFingerprint {
    QByteArray digest; // SHA-256 of the fingerprint text; empty when no frames were considered
    std::vector<std::weak_ptr<const void>> identities;

    bool isEmpty() const { return digest.isEmpty(); }
    // Same frames: equal digests and every identity still alive.
    bool matches(const SampledFrameFingerprint& current) const;
    void clear()
    {
        digest.clear();
        identities.clear();
    }
};

SampledFrameFingerprint sampledFrameFingerprint(const ProjectDocument& document);

struct InterconnectPreparedDocument {
    CloudResponse response; // data {"project", "references"} on success
    QHash<QString, QJsonObject> uploadCache;
    QJsonObject sampledReference;
    SampledFrameFingerprint sampledFingerprint;
    // The material references gathered so far, kept when the design turned out too large: a
    // transfer package still needs them.
    QJsonArray references;
    // {"project": ...} as compact text, what the LAN channel sends; null on failure.
    LanProjectDocument document;
};

namespace InterconnectDocumentService {

CloudResponse uploadReference(CloudClient& client, const QString& filePath, qint64 accountId, quint64 sessionSerial,
                              const QJsonObject& uploadMetadata, const InterconnectTransferProgress& progress,
                              const QString& connectionId);
// The reference names a pinned version by canonical ids, its download path follows from them and
// the service, and it carries a digest and a length: what downloadReference checks before asking.
bool isDownloadableReference(const CloudClient& client, const QJsonObject& reference);
CloudResponse downloadReference(CloudClient& client, const QJsonObject& reference, qint64 accountId,
                                quint64 sessionSerial, const QString& targetPath,
                                const InterconnectTransferProgress& progress);

InterconnectPreparedDocument prepareLiveDocument(ProjectDocument document, CloudClient& client, qint64 accountId,
                                                 quint64 sessionSerial, qint64 maxDocumentBytes,
                                                 QHash<QString, QJsonObject> uploadCache,
                                                 const QString& projectFolder, bool withSampledFrames,
                                                 const SampledFrameFingerprint& previousFingerprint,
                                                 const QJsonObject& previousSampledReference,
                                                 const InterconnectTransferProgress& progress,
                                                 const QString& connectionId);

ProjectLoadResult receiveLiveState(const QJsonObject& state, CloudClient& client, qint64 accountId,
                                   quint64 sessionSerial, const QString& cacheFolder);

// The whole project as "Orvane.vdx" with its frames, uploaded; data is its design reference with
// the material references of its media in "dependencies". Cache entries made here are not handed
// back. maxDesignBytes only changes in tests.
CloudResponse buildTransferPackage(ProjectDocument document, CloudClient& client, qint64 accountId,
                                   quint64 sessionSerial, const QString& projectFolder,
                                   const InterconnectTransferProgress& progress, const QString& connectionId,
                                   QHash<QString, QJsonObject> uploadCache,
                                   qint64 maxDesignBytes = kTransferPackageMaxDesignBytes);
// Fetches the media of the project already downloaded to projectFilePath into its folder's
// "media"; never overwrites a different file there.
CloudResponse receiveTransferPackage(const QString& projectFilePath, const QJsonObject& designReference,
                                     CloudClient& client, qint64 accountId, quint64 sessionSerial,
                                     const InterconnectTransferProgress& progress);

} // namespace InterconnectDocumentService

} // namespace orvane
