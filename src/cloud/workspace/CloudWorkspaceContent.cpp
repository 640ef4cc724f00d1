// The content actions: opening a cloud project (or picking a video), downloading a fixed version
// or its controller package, the version history, preview, editing, deleting and restoring.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudPagedFetch.h"
#include "cloud/workspace/CloudPreviewDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "cloud/workspace/WorkspaceForm.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/Prompter.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <optional>

namespace orvane {

namespace {

// Both limits count UTF-16 units, because editContent compares them with QString::size(): a title
// of 160 units passes and one of 161 is refused.
constexpr qsizetype kTitleLimit = 160;
constexpr qsizetype kDescriptionLimit = 3000;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// The text after the last dot, lower-cased; empty without a dot.
QString lowerSuffix(const QString& name)
{
    // The last dot decides: "scene.v2.VDX" gives "vdx", and a name that ends in a dot gives an
    // empty suffix.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// A length the service published: any value its variant reads as a number ("1024" too).
qint64 publishedLength(const QJsonValue& value)
{
    // Missing or unreadable values become 0. A negative number passes through unchanged, so
    // callers have to test for less than 1 and not just for 0.
    bool ok = false;
    const qint64 length = value.toVariant().toLongLong(&ok);
    return ok ? length : 0;
}

// A member, invitation, share-group or grant id: a decimal integer above 0, written back in
// plain digits so that nothing else of the text reaches the path.
std::optional<qint64> positiveId(const QString& text)
{
    // Base 10 is fixed, so "0x1F" fails instead of being read as hexadecimal. "007" comes back as
    // 7, while "0", "-3", "12a" and a number too large for 64 bits give no id.
    bool ok = false;
    const qint64 id = text.toLongLong(&ok, 10);
    if (!ok || id < 1)
        return std::nullopt;
    return id;
}

} // namespace

// Serves two modes with one flow: check the selected item, download its current version to a local
// path, then hand that path to a callback. The checks on mode, permission, kind, folder, ids and
// suffix return silently, while missing version data and a folder that can't be created are
// reported.
void CloudWorkspaceDialog::openCloudProject()
{
    const QJsonObject item = selectedItem();
    const QString assetId = jsonFieldText(item, u"id");
    const QJsonObject version = jsonFieldObject(item, u"current_version");
    const QString versionId = jsonFieldText(version, u"id");
    // A set video callback decides the mode, even when a project callback is set as well.
    const bool picking = static_cast<bool>(videoPickedCallback_);
    if (!picking && !openProjectCallback_)
        return;
    if (!jsonFieldBool(jsonFieldObject(item, u"permissions"), u"download") || currentPage_ == QLatin1String("trash"))
        return;
    // The kind has to match the mode, so a project never reaches the video callback, nor a video
    // the project callback.
    if (jsonFieldText(version, u"kind") != (picking ? QLatin1String("video") : QLatin1String("project")))
        return;
    // Videos go into the caller's folder, which must be absolute because a relative one would
    // depend on the process's working directory. Projects go into the dialog's own temporary
    // folder.
    if (picking ? !QDir::isAbsolutePath(videoFolder_) : !temporaryFolder_.isValid())
        return;
    // Both ids become part of the request path, and the version id also names a local folder, so
    // neither is used before this check.
    if (!isCloudUuid(assetId) || !isCloudUuid(versionId))
        return;

    const QString name = safeDownloadFileName(jsonFieldText(version, u"original_name"),
                                              picking ? QStringLiteral("cloud-video.mp4")
                                                      : QStringLiteral("Orvane-cloud.vdx"));
    if (!picking) {
        // The suffix is tested on the name that will be written to disk. Case doesn't matter:
        // "A.VDX" passes, "A.zip" stops here.
        const QString suffix = lowerSuffix(name);
        if (suffix != QLatin1String("vd") && suffix != QLatin1String("vdx"))
            return;
    }
    const QString title = picking ? tr8("云端视频") : tr8("打开云端工程");
    // Only a whole JSON number counts here.
    const QJsonValue size = version.value(QLatin1String("byte_size"));
    // A size sent as the text "1024" or as 10.5 ends up as 0 and leads to the warning below,
    // whereas downloadVersion accepts the text form.
    const qint64 length = size.isDouble() ? size.toInteger(0) : 0;
    const QString sha256 = jsonFieldText(version, u"sha256");
    if (length < 1 || sha256.isEmpty()) {
        prompter().warning(this, title, tr8("服务未提供完整的文件版本信息，请刷新后重试。"));
        return;
    }
    const QDir base(picking ? videoFolder_ : temporaryFolder_.path());
    // One folder for each version keeps two versions with the same file name apart. mkpath also
    // succeeds when the folder exists already, so a version can be opened again.
    const QString folder = base.filePath(versionId);
    if (!QDir().mkpath(folder)) {
        prompter().warning(this, title, tr8("无法建立文件下载目录。"));
        return;
    }
    const QString local = QDir(folder).filePath(name);
    const QString path = QStringLiteral("/api/v1/assets/%1/files/original/?version=%2").arg(assetId, versionId);
    // The work captures copies and its own share of the client, not the dialog, so it doesn't
    // depend on the dialog still being there.
    runRequest(
        [client = client_, path, local, length, sha256] {
            return client->downloadAssetFile(path, local, length, sha256);
        },
        [this, picking, local](const CloudResponse&) {
            // The callback has the last word: true closes the dialog, false leaves it open with a
            // status text so that another item can be tried.
            const FileCallback& callback = picking ? videoPickedCallback_ : openProjectCallback_;
            if (callback && callback(local))
                accept();
            else
                setStatus(tr8("未切换工程，当前工作保持。可再次打开或选择其他作品。"));
        });
}

// Saves one given version to a place the user picks, either the original file or its package. The
// version data is checked before the save prompt, so nobody is asked for a target that can't be
// used.
void CloudWorkspaceDialog::downloadVersion(const QString& assetId, const QJsonObject& version, bool package)
{
    const QString versionId = jsonFieldText(version, u"id");
    if (!isCloudUuid(assetId) || !isCloudUuid(versionId))
        return;
    QString name = safeDownloadFileName(jsonFieldText(version, u"original_name"), QStringLiteral("Orvane-download"));
    qint64 length = publishedLength(version.value(QLatin1String("byte_size")));
    QString sha256 = jsonFieldText(version, u"sha256");
    QString part = QStringLiteral("original");
    // The package is a different file from the original, so its length and hash come from the
    // metadata. Keeping the original's values would check the archive against the wrong file.
    if (package) {
        const QJsonObject metadata = jsonFieldObject(version, u"metadata");
        length = publishedLength(metadata.value(QLatin1String("package_byte_size")));
        sha256 = jsonFieldText(metadata, u"package_sha256");
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Only the last suffix is replaced: "scene.v2.vdx" becomes "scene.v2.zip", and "scene"
        // without a dot becomes "scene.zip".
        name = (dot < 0 ? name : name.left(dot)) + QStringLiteral(".zip");
        part = QStringLiteral("package");
    }
    if (length < 1 || sha256.isEmpty()) {
        prompter().warning(this, tr8("下载文件"), tr8("服务未提供固定版本的长度或 SHA-256，无法安全下载。"));
        return;
    }
    const QString target =
        prompter().saveFileName(this, package ? tr8("下载控制器压缩包") : tr8("下载原始文件"), name, QString());
    // An empty target ends the action before a request is made.
    if (target.isEmpty())
        return;
    // The query names the version whose record supplied the length and hash, so the file asked for
    // and the values it is checked against belong together.
    const QString path = QStringLiteral("/api/v1/assets/%1/files/%2/?version=%3").arg(assetId, part, versionId);
    runRequest(
        [client = client_, path, target, length, sha256] {
            return client->downloadAssetFile(path, target, length, sha256);
        },
        [this, target](const CloudResponse&) { setStatus(tr8("下载完成并通过文件校验：%1").arg(target)); });
}

// Collects all versions of the selected asset, shows one text line for each, and passes the chosen
// entry to downloadVersion, which starts a request of its own.
void CloudWorkspaceDialog::versionHistory()
{
    const QString assetId = jsonFieldText(selectedItem(), u"id");
    if (!isCloudUuid(assetId))
        return;
    runRequest(
        [client = client_, path = QStringLiteral("/api/v1/assets/%1/versions/").arg(assetId)] {
            return fetchAllPages(*client, path);
        },
        [this, assetId](const CloudResponse& response) {
            // A reply without a "results" array reads as an empty one and ends in the status text
            // below.
            const QJsonArray versions = response.data.value(QLatin1String("results")).toArray();
            if (versions.isEmpty()) {
                setStatus(tr8("没有可下载的历史版本。"));
                return;
            }
            const QString pattern = tr8("版本 %1");
            QStringList lines;
            for (const QJsonValue& entry : versions) {
                const QJsonObject version = entry.toObject();
                // A field the service left out takes its separator with it.
                QStringList line{pattern.arg(jsonFieldText(version, u"number")),
                                 jsonFieldText(version, u"original_name"),
                                 cloudLocalTimeText(jsonFieldText(version, u"created_at"))};
                // A version 3 without a name thus reads "版本 3 · " followed by its time, with no
                // doubled separator.
                line.removeAll(QString());
                lines.push_back(line.join(QStringLiteral(" · ")));
            }
            ItemRequest request;
            request.objectName = QStringLiteral("CloudVersionChooser");
            request.title = tr8("下载历史版本");
            request.label = tr8("选择固定版本");
            request.items = lines;
            const std::optional<QString> chosen = prompter().inputItem(this, request);
            if (!chosen)
                return;
            // Each entry added exactly one line, so a position in lines is also a position in
            // versions. Skipping an entry in the loop above would break that link.
            const qsizetype index = lines.indexOf(*chosen);
            if (index >= 0)
                downloadVersion(assetId, versions.at(index).toObject(), false);
        });
}

// Downloads the asset's preview into the temporary folder, then lets the kind choose how to show
// it: videos leave the dialog, the others open in a CloudPreviewDialog.
void CloudWorkspaceDialog::preview()
{
    const QJsonObject item = selectedItem();
    const QString assetId = jsonFieldText(item, u"id");
    const QString kind = jsonFieldText(jsonFieldObject(item, u"current_version"), u"kind");
    if (!isCloudUuid(assetId) || !temporaryFolder_.isValid()) {
        prompter().warning(this, tr8("云端预览"), tr8("无法创建安全的临时预览目录。"));
        return;
    }
    // The name is built from the asset id, so previewing the same asset again uses the same path
    // as long as its kind stays the same.
    const QString local = QDir(temporaryFolder_.path()).filePath(assetId + QLatin1Char('.') + previewFileSuffix(kind));
    runRequest(
        [client = client_, path = QStringLiteral("/api/v1/assets/%1/files/preview/").arg(assetId), local] {
            // No published length or hash goes with a preview; -1 and an empty text take the
            // places that the version downloads fill.
            return client->downloadAssetFile(path, local, -1, QString());
        },
        [this, kind, local](const CloudResponse&) {
            if (kind == QLatin1String("video")) {
                if (!openCloudPreviewUrl(QUrl::fromLocalFile(local)))
                    prompter().warning(this, tr8("云端预览"), tr8("无法打开系统视频播放器。"));
                return;
            }
            // The dialog lives on this handler's stack, so it exists only until the handler
            // returns, and runDialog has to be finished with it by then.
            CloudPreviewDialog player(this);
            player.client = client_;
            QString error;
            // Any kind other than "project" is loaded as an image here, since videos have already
            // returned. The error text is shown only when loading fails.
            const bool loaded = kind == QLatin1String("project") ? player.loadProjectPreview(local, &error)
                                                                 : player.loadImagePreview(local, &error);
            if (loaded)
                prompter().runDialog(player);
            else
                prompter().warning(this, tr8("云端预览"), error);
        });
}

void CloudWorkspaceDialog::editContent()
{
    const QJsonObject item = selectedItem();
    const QString assetId = jsonFieldText(item, u"id");
    if (!isCloudUuid(assetId))
        return;
    const QString title = tr8("修改内容");
    const std::optional<QStringList> values =
        askFormValues(this, title, {tr8("名称"), tr8("说明")},
                      {jsonFieldText(item, u"title"), jsonFieldText(item, u"description")}, false, prompter());
    if (!values)
        return;
    // The title is trimmed before it is checked and sent, so one made of spaces is refused. The
    // description goes out as typed and may be empty.
    const QString name = values->value(0).trimmed();
    const QString description = values->value(1);
    if (name.isEmpty() || name.size() > kTitleLimit || description.size() > kDescriptionLimit) {
        prompter().warning(this, title, tr8("名称或说明无效。"));
        return;
    }
    runRequest(
        [client = client_, path = QStringLiteral("/api/v1/assets/%1/").arg(assetId), name, description] {
            // Both fields are sent even if only one was changed.
            return client->request("PATCH", path,
                                   QJsonObject{{QStringLiteral("title"), name},
                                               {QStringLiteral("description"), description}});
        },
        [this](const CloudResponse&) { refreshList(); });
}

// Builds the path from the current page, asks for a reason where one is needed, confirms, then
// sends DELETE or POST and reloads the list.
void CloudWorkspaceDialog::deleteOrRestore(bool restore)
{
    const QJsonObject item = selectedItem();
    const QString id = jsonFieldText(item, u"id");
    const bool invitations = currentPage_ == QLatin1String("invitations");
    const bool grants = currentPage_ == QLatin1String("grants");
    const std::optional<qint64> number = positiveId(id);
    QString path;
    // Invitations and grants use decimal ids and assets use UUIDs, so the page is looked at
    // together with the form of the id. A grant also needs the id of the asset it belongs to. An
    // id that fits no branch ends the action.
    if (invitations && number)
        path = QStringLiteral("/api/v1/invitations/%1/").arg(*number);
    else if (grants && number && isCloudUuid(grantsAssetId_))
        path = QStringLiteral("/api/v1/assets/%1/grants/%2/").arg(grantsAssetId_).arg(*number);
    else if (isCloudUuid(id))
        path = QStringLiteral("/api/v1/assets/%1/").arg(id);
    else
        return;

    QString reason;
    QString action;
    if (restore) {
        // Restoring extends the same path, for example "/api/v1/assets/<id>/restore/".
        path += QStringLiteral("restore/");
        action = tr8("恢复该内容");
    } else {
        const QString owner = jsonFieldText(jsonFieldObject(item, u"owner"), u"id");
        // Content of another owner needs a written reason; invitations and grants are exempt. The
        // account id is turned into text for the comparison, so an item without an owner id counts
        // as someone else's.
        if (!invitations && !grants && owner != QString::number(client_->accountId())) {
            const QString title = tr8("删除下属内容");
            const std::optional<QString> answer = prompter().inputText(this, title, tr8("管理删除理由（必填）"), QString());
            if (!answer)
                return;
            reason = answer->trimmed();
            if (reason.isEmpty()) {
                prompter().warning(this, title, tr8("请填写管理删除理由。"));
                return;
            }
        }
        // The question repeats the delete button's current caption. This relies on the "delete"
        // button that buildResourcePage registers, as a missing key would give a null pointer.
        action = actionButtons_.value(QStringLiteral("delete"))->text();
    }
    if (!prompter().confirm(this, tr8("确认操作"), tr8("确认%1？").arg(action)))
        return;
    runRequest(
        [client = client_, method = QByteArray(restore ? "POST" : "DELETE"), path, reason] {
            // The note is sent in every case and stays empty unless a reason was asked for above.
            return client->request(method, path, QJsonObject{{QStringLiteral("note"), reason}});
        },
        [this](const CloudResponse&) { refreshList(); });
}

} // namespace orvane
