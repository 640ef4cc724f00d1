// Uploading to a board: the types and boards on offer, the file checks, the details some formats
// need, the multipart request, the progress bar and the page afterwards.

#include "ContentFixture.h"

#include "cloud/workspace/CloudUploadBoardDialog.h"
#include "support/cloud/CloudMultipart.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace orvane::test {
namespace {

// Entries in `extra` win over the defaults for label and is_active, while kind and
// allowed_extensions are always set from the arguments. The test is for the key, not the value, so
// a label given as JSON null stays null instead of becoming "controller-label".
QJsonObject fileType(const char* kind, const QJsonArray& suffixes, const QJsonObject& extra = {})
{
    QJsonObject type = extra;
    type.insert("kind", kind);
    if (!type.contains("label"))
        type.insert("label", QString::fromLatin1(kind) + "-label");
    if (!type.contains("is_active"))
        type.insert("is_active", true);
    type.insert("allowed_extensions", suffixes);
    return type;
}

QJsonObject board(const QString& id, const char* name, bool active = true, bool upload = true)
{
    return QJsonObject{
        {"id", id}, {"name", name}, {"is_active", active}, {"permissions", QJsonObject{{"upload", upload}}}};
}

// What the target dialog offered.
struct Offer {
    QStringList boards;
    QStringList types;
    QStringList categories;
    // Starts as true, so a test that expects a locked board fails if the target dialog never
    // opened.
    bool boardEnabled = true;
};

// Each test starts with an uploader signed in, three upload types and one board. A test then
// queues its answers in prompter_ before it triggers the action, because the dialogs open and are
// answered while the action runs.
class WorkspaceUpload : public ContentTest {
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        ASSERT_TRUE(folder_.isValid());
        // The id is kept because the tests also act on the server directly, as the owner of a
        // stored work or to find the works this user uploaded.
        userId_ = signInWith(uploader());
        serve({fileType("project", {"vdx", "vd", "zkt"}), fileType("controller", {"bin", "zip"}),
               fileType("video", {"mp4", "gif"})},
              {board(kBoardId, "灯光秀")});
    }

    // The upload types and the boards as an administrator puts them in the server's catalogue.
    static void serve(const QJsonArray& types, const QJsonArray& boards)
    {
        loadFileTypes(service().server(), types);
        putBoards(service().server(), boards);
    }
    // A type and board list the server never sends (suffixes with dots or capitals, a type
    // without a label, boards one may not upload to or with an id in braces), answered by rules:
    // the client reads what it is given.
    static void describe(const QJsonArray& types, const QJsonArray& boards)
    {
        // Both rules stay in force for the whole test, so they hide the catalogue that SetUp
        // loaded into the server.
        service().addFault(CloudFault::on("GET", "/api/v1/file-types/")
                               .answer(200, QJsonDocument(QJsonObject{{"results", types}}).toJson())
                               .times(-1));
        service().addFault(CloudFault::on("GET", "/api/v1/resource-categories/")
                               .answer(200, QJsonDocument(QJsonObject{{"results", boards}}).toJson())
                               .times(-1));
    }

    QString file(const QString& name, qsizetype size = 64)
    {
        const QString path = folder_.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        // The contents depend on the size alone, so a test can work out the expected digest from
        // patternBytes(64) without reading the file. The file is closed, and so written out, when
        // `out` goes out of scope.
        out.write(patternBytes(size));
        return path;
    }

    // The next target dialog: records what it offers, chooses the type of `kind` (when given) and
    // the category `category` (when given), and answers OK.
    void chooseTarget(Offer* offer, const QString& kind = {}, const QString& category = {})
    {
        // The script runs later, when the dialog opens, so it captures by value. Of `offer` only
        // the pointer is copied: the Offer must outlive the action that opens the dialog.
        prompter_.dialogScripts.push_back([=](QDialog& dialog) {
            auto* boards = namedChild<QComboBox>(dialog, "CloudUploadBoard");
            auto* types = namedChild<QComboBox>(dialog, "CloudUploadType");
            auto* categories = namedChild<QComboBox>(dialog, "CloudUploadFileCategory");
            // The type is chosen before anything is recorded, because the categories on offer
            // depend on it. Without `kind` the dialog's own preselection stays, which the
            // new-version test relies on.
            if (!kind.isEmpty()) {
                for (int i = 0; i < types->count(); ++i) {
                    if (types->itemData(i).toJsonObject().value("kind").toString() == kind)
                        types->setCurrentIndex(i);
                }
            }
            // The lists are appended to, so use a fresh Offer for each dialog.
            if (offer) {
                for (int i = 0; i < boards->count(); ++i)
                    offer->boards.push_back(boards->itemText(i));
                for (int i = 0; i < types->count(); ++i)
                    offer->types.push_back(types->itemText(i));
                for (int i = 0; i < categories->count(); ++i)
                    offer->categories.push_back(categories->itemText(i));
                offer->boardEnabled = boards->isEnabled();
            }
            // The category is looked up by its data, such as "bin", not by the text "BIN" it
            // shows. An unknown one gives index -1, which leaves the box without a selection.
            if (!category.isEmpty())
                categories->setCurrentIndex(categories->findData(category));
            return QDialog::Accepted;
        });
    }

    // The parts of the one upload the service received, by name in order, with their bodies.
    static QList<MultipartPart> uploadedParts()
    {
        // Returns the first upload found, so a test with several must not expect the latest. A
        // body that cannot be parsed and no upload at all both give an empty list.
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method == "POST" && request.path == "/api/v1/assets/")
                return parseMultipartFormData(request.header("Content-Type"), request.body).value_or(QList<MultipartPart>());
        }
        return {};
    }

    static int uploads()
    {
        int count = 0;
        // The method has to be checked too, since the page listings are GET requests on the same
        // path.
        for (const CloudServiceRequest& request : service().requests())
            count += request.method == "POST" && request.path == "/api/v1/assets/" ? 1 : 0;
        return count;
    }

    QProgressBar* progress() { return namedChild<QProgressBar>(*dialog_, "cloudUploadProgress"); }

    QTemporaryDir folder_;
    qint64 userId_ = 0;
};

TEST_F(WorkspaceUpload, OnlyActiveKnownTypesAndTheirKnownSuffixesAreOffered)
{
    describe({fileType("video", {".MP4", "mp4", "gif"}), fileType("image", {"gif", "tiff"}),
           fileType("project", {"vdx"}, {{"is_active", false}}), fileType("font", {"ttf"}),
           fileType("controller", {"BIN"}, {{"label", QJsonValue()}})},
          {board(kBoardId, "灯光秀"), board("8eb1504f-6d7c-4b9e-8fa0-b1c2d3e4f5a7", "停用", false),
           board("8eb1504f-6d7c-4b9e-8fa0-b1c2d3e4f5a8", "只读", true, false), board("{" + kBoardId + "}", "花括号"),
           board("8eb1504f-6d7c-4b9e-8fa0-b1c2d3e4f5a9", "舞台")});
    // Of the five types described, two remain. The project type is inactive, font is not a known
    // kind, and neither gif nor tiff is a suffix the client takes for an image. The controller
    // type matches "BIN" despite the capitals.
    openWith(true);
    Offer offer;
    chooseTarget(&offer);
    act("upload");
    // Three boards drop out: one is inactive, one does not permit uploads and one has its id in
    // braces. The client checks the flags itself, although it already asks the service for boards
    // with the upload permission.
    EXPECT_EQ(offer.boards, QStringList({"灯光秀", "舞台"}));
    // The null label of the controller type is replaced by the client's own name for that kind.
    EXPECT_EQ(offer.types, QStringList({"video-label", "控制器文件"}));
    // ".MP4" and "mp4" fold into a single entry and gif is dropped, so after the entry for all
    // formats only MP4 is left.
    EXPECT_EQ(offer.categories, QStringList({"该类型全部格式", "MP4"}));
    EXPECT_EQ(prompter_.fileFilters.value(0), "video-label (*.mp4)");
    EXPECT_EQ(prompter_.inputs.value(0), "上传video-label");
    EXPECT_TRUE(requestsUnder("/api/v1/resource-categories/").contains("/api/v1/resource-categories/?permission=upload"));
}

TEST_F(WorkspaceUpload, NothingToOfferIsSaidInTheStatusLine)
{
    // The type is usable here and the only board is inactive, so the message must be the one about
    // boards. The second half turns this round: a good board, but no type with a usable suffix.
    serve({fileType("video", {"mp4"})}, {board(kBoardId, "停用", false)});
    openWith(true);
    act("upload");
    EXPECT_EQ(access().status()->text(), "没有允许上传的版块。");
    serve({fileType("video", {"gif"}), fileType("font", {"ttf"})}, {board(kBoardId, "灯光秀")});
    // The same window reports the changed catalogue, so the types and boards have to be read anew
    // for each upload.
    act("upload");
    EXPECT_EQ(access().status()->text(), "没有启用且受支持的上传类型。");
    EXPECT_TRUE(prompter_.dialogs.isEmpty());
}

TEST_F(WorkspaceUpload, AProjectIsSentAsAMultipartFormWithItsDigest)
{
    // The capital suffix is deliberate: it must match the lower-case "vdx" of the type, while the
    // file name is sent as it is.
    const QString path = file("show.VDX");
    openWith(true);
    chooseTarget(nullptr, "project");
    prompter_.files = {path};
    act("upload");
    const QList<MultipartPart> parts = uploadedParts();
    QStringList names;
    for (const MultipartPart& part : parts)
        names.push_back(QString::fromLatin1(part.name));
    // The exact list also shows that a new work carries no asset_id part; that one marks a new
    // version of an existing work.
    EXPECT_EQ(names, QStringList({"title", "category_id", "metadata", "sha256", "file"}));
    // A format without extra details still sends an empty JSON object, not an empty body.
    EXPECT_EQ(findPart(parts, "metadata")->body, "{}");
    EXPECT_EQ(findPart(parts, "sha256")->body, sha256Hex(patternBytes(64)).toLatin1());
    EXPECT_EQ(findPart(parts, "category_id")->body, kBoardId.toLatin1());
    EXPECT_EQ(findPart(parts, "file")->fileName, "show.VDX");
    EXPECT_EQ(dialog_->currentPage(), "mine");
    EXPECT_EQ(dialog_->pageNumber(), 1);
    EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(WorkspaceUpload, LegacyProjectsAskForTheirFrameRate)
{
    const QString path = file("show.vd");
    openWith(true);
    chooseTarget(nullptr, "project");
    prompter_.files = {path};
    // An empty optional stands for a cancelled input. The upload must then be dropped altogether,
    // not sent without a frame rate.
    prompter_.integers = {std::nullopt};
    act("upload");
    EXPECT_EQ(prompter_.inputs.last(), "工程播放速度");
    EXPECT_EQ(uploads(), 0);

    // Each run opens a target dialog of its own and so needs its own script. As the cancelled run
    // sent nothing, uploadedParts finds the upload of this one.
    chooseTarget(nullptr, "project");
    prompter_.files = {path};
    prompter_.integers = {std::optional<int>(48)};
    act("upload");
    EXPECT_EQ(findPart(uploadedParts(), "metadata")->body, R"({"fps":48})");
}

TEST_F(WorkspaceUpload, ControllerFilesNeedTheirExportDetails)
{
    const QString path = file("out.bin");
    openWith(true);
    // Each row breaks one rule in the second field: 121 characters is one too many, and three
    // blanks count as empty because values are trimmed.
    const QStringList refused[] = {{"型号", QString(121, 'm'), "1"}, {"型号", "   ", "1"}};
    for (const QStringList& values : refused) {
        chooseTarget(nullptr, "controller");
        prompter_.files = {path};
        // Queued after the target script, because the export form opens second and the scripts are
        // used in that order.
        prompter_.dialogScripts.push_back([values](QDialog& form) {
            for (int i = 0; i < 3; ++i)
                namedChild<QLineEdit>(form, QStringLiteral("cloudFormField_%1").arg(i).toLatin1().constData())
                    ->setText(values.value(i));
            return QDialog::Accepted;
        });
        // Cleared in each round, so that shown() holds just the one refusal and not that of the
        // round before.
        prompter_.messages.clear();
        act("upload");
        EXPECT_EQ(prompter_.shown(), QStringList{"控制器导出信息: 请完整填写实际导出信息，每项最多 120 字符。"});
    }
    EXPECT_EQ(uploads(), 0);

    chooseTarget(nullptr, "controller", "bin");
    prompter_.files = {path};
    prompter_.dialogScripts.push_back([](QDialog& form) {
        // The good values sit on the edges of the rules: blanks around the text are trimmed away,
        // and 120 characters is the longest accepted length.
        namedChild<QLineEdit>(form, "cloudFormField_0")->setText(" X-8 ");
        namedChild<QLineEdit>(form, "cloudFormField_1")->setText(QString(120, 'p'));
        namedChild<QLineEdit>(form, "cloudFormField_2")->setText("2");
        return QDialog::Accepted;
    });
    act("upload");
    // Compared as an object, since the order of the keys in the sent text does not matter.
    const QJsonObject metadata = QJsonDocument::fromJson(findPart(uploadedParts(), "metadata")->body).object();
    EXPECT_EQ(metadata, QJsonObject({{"controller_model", "X-8"}, {"profile_id", QString(120, 'p')},
                                     {"format_version", "2"}}));
}

TEST_F(WorkspaceUpload, FilesOutsideTheCategoryOrTheLimitAreRefused)
{
    // The limit is inclusive: with max_bytes at 100, the 101-byte file is refused and the 100-byte
    // file at the end goes through.
    serve({fileType("project", {"vdx", "vd"}, {{"max_bytes", 100}})}, {board(kBoardId, "灯光秀")});
    openWith(true);
    chooseTarget(nullptr, "project");
    prompter_.files = {file("big.vdx", 101)};
    act("upload");
    chooseTarget(nullptr, "project", "vd");
    // The file is small enough and its suffix belongs to the type, but not to the chosen category:
    // "vdx" is not "vd", although it begins with it. The file prompt here returns the file
    // whatever the filter says, so the check after the choice has to catch it.
    prompter_.files = {file("show.vdx", 10)};
    act("upload");
    EXPECT_EQ(prompter_.shown(), QStringList({"文件超过上传上限: 当前上传类型允许的最大文件为 100 字节。",
                                              "文件分类不符: 所选文件不属于当前上传类型或文件分类。"}));
    EXPECT_EQ(prompter_.fileFilters.value(1), "project-label (*.vd)");
    EXPECT_EQ(uploads(), 0);

    chooseTarget(nullptr, "project");
    prompter_.files = {file("exact.vdx", 100)};
    act("upload");
    EXPECT_EQ(uploads(), 1);
}

TEST_F(WorkspaceUpload, TheProgressBarShowsOnlyWhileTheUploadRuns)
{
    openWith(true);
    chooseTarget(nullptr, "project");
    prompter_.files = {file("show.vdx")};
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload"));
    // Called without waiting for it to settle, as the upload cannot end while the service holds
    // it. The test goes on once the request has reached the service.
    dialog_->handleAction("upload");
    ASSERT_TRUE(waitFor([] { return service().heldCount("upload") == 1; }));
    // isHidden() tells the bar's own state. isVisible() would also be false whenever the window
    // itself is not shown.
    EXPECT_FALSE(progress()->isHidden());
    EXPECT_TRUE(dialog_->isBusy());
    service().release("upload");
    settle();
    EXPECT_TRUE(progress()->isHidden());
    EXPECT_EQ(dialog_->currentPage(), "mine");

    // A refused upload: the client's text, the page unchanged.
    choosePage("public");
    // The first upload ended on "mine", so the page was changed to "public" beforehand. Otherwise
    // a wrong jump after this refused upload would go unnoticed.
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").answer(413, R"({"detail": "文件过大。"})"));
    chooseTarget(nullptr, "project");
    prompter_.files = {file("show.vdx")};
    act("upload");
    EXPECT_TRUE(progress()->isHidden());
    EXPECT_EQ(dialog_->currentPage(), "public");
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0].title, "Orvane 云服务");
    // Only the start is compared: it is the detail the service sent, and the client may add words
    // of its own.
    EXPECT_TRUE(prompter_.messages[0].text.startsWith("文件过大。"));
}

TEST_F(WorkspaceUpload, ANewVersionKeepsTheBoardAndPreselectsTheAssetsType)
{
    // The stored version is a "package", a kind that is not among the upload types. The dialog
    // must still arrive at the controller type, which the BIN and ZIP categories below show.
    StoredVersion package;
    package.kind = "package";
    package.name = "out.zip";
    storeAsset("mine", {package}, allowedTo({"upload_version"}), userId_,
               QJsonObject{{"category", QJsonObject{{"id", kBoardId}, {"name", QJsonValue()}}}});
    // The work's board has an id but a null name, so the dialog has to show a general text for it,
    // in a box that cannot be changed.
    openWith(true);
    select("mine");
    Offer offer;
    chooseTarget(&offer);
    prompter_.files = {file("new.zip")};
    act("version");
    EXPECT_EQ(offer.boards, QStringList{"原作品板块"});
    EXPECT_FALSE(offer.boardEnabled);
    EXPECT_EQ(offer.categories, QStringList({"该类型全部格式", "BIN", "ZIP"}));
    const QList<MultipartPart> parts = uploadedParts();
    // An ASSERT, because the next line reads through the pointer.
    ASSERT_NE(findPart(parts, "asset_id"), nullptr);
    EXPECT_EQ(findPart(parts, "asset_id")->body, kAssetId.toLatin1());
    // The title stays that of the work and is not taken from the new file's name, new.zip.
    EXPECT_EQ(findPart(parts, "title")->body, QString("灯光秀").toUtf8());
    // The board is fixed for a new version, so the list of boards open to uploads is not requested
    // at all.
    EXPECT_FALSE(requestsUnder("/api/v1/resource-categories/").contains("/api/v1/resource-categories/?permission=upload"));

    // Without the permission nothing happens.
    storeAsset("mine", {package}, QJsonObject{{"upload_version", 1}}, userId_);
    // The work now lists upload_version as the number 1. Only a JSON true counts as permission, so
    // the action must not start.
    select("mine");
    // Cleared after the selection, which makes requests of its own, so that the empty list below
    // speaks for the action alone.
    service().clearRequests();
    act("version");
    EXPECT_TRUE(service().requests().isEmpty());
}

// The service makes previews after the upload: the work shows as processing at first and turns
// ready, or failed, by itself while the window is open.
class WorkspaceProcessing : public WorkspaceUpload {
protected:
    // Uploads a video through the window, which then lists it on "mine" with its row selected.
    void uploadVideo()
    {
        openWith(true);
        // The window has to be really on screen, since it looks for news about processing works
        // only while it is visible.
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
        chooseTarget(nullptr, "video");
        prompter_.files = {file("show.mp4")};
        // The service is making the work's previews by the time the window lists it.
        service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload"));
        dialog_->handleAction("upload");
        ASSERT_TRUE(waitFor([] { return service().heldCount("upload") == 1; }));
        // The held request has already stored the work at the server; only its answer is kept
        // back. The status is set in this gap, so the first listing the window reads after the
        // upload already says "processing".
        const QStringList works = worksOf(service().server(), userId_);
        ASSERT_EQ(works.size(), 1);
        setDerivation(service().server(), currentVersionOf(service().server(), works[0]), "processing");
        service().release("upload");
        settle();
        ASSERT_EQ(dialog_->currentPage(), "mine");
        ASSERT_EQ(dialog_->items().size(), 1);
        // The buttons follow the selected row, so without this the preview and retry checks would
        // say nothing about the work.
        access().table()->selectRow(0);
    }

    // The service has finished the uploaded work with `status`; a ready one has its cover and
    // preview.
    void finishProcessing(const QString& status)
    {
        const QStringList works = worksOf(service().server(), userId_);
        // ASSERT leaves only this helper when no work exists; the calling test then runs on and
        // fails at its own wait.
        ASSERT_FALSE(works.isEmpty());
        setDerivation(service().server(), currentVersionOf(service().server(), works[0]), status,
                      status == "ready" ? png(32, 24) : QByteArray());
    }

    // Looked up on each call and not kept, so the tests stay right if a re-read puts new items in
    // the gallery.
    QListWidgetItem* card() { return access().gallery()->item(0); }
    QString cardStatus()
    {
        return cloudAssetCardStatusLabel(
            card()->data(Qt::UserRole).toJsonObject().value("current_version").toObject().value("status").toString());
    }
    QTimer* rereadTimer() { return dialog_->findChild<QTimer*>("CloudWorkspaceProcessingTimer"); }
    bool previewEnabled() { return namedChild<QPushButton>(*dialog_, "Cloud_preview")->isEnabled(); }
};

TEST_F(WorkspaceProcessing, AWorkTurnsReadyOrFailedWithoutARefresh)
{
    // One row for each outcome. The card and the table cell use different words for a ready work,
    // "可用" and "可播放", so both are listed; preview and retry are never enabled together.
    const struct {
        const char* status;
        const char* card;
        const char* cell;
        bool preview;
        bool retry;
    } cases[] = {
        {"ready", "可用", "可播放", true, false},
        {"failed", "处理失败", "处理失败", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // uploadVideo insists on exactly one work for the user, which is why each round ends by
        // deleting what it uploaded.
        uploadVideo();
        EXPECT_EQ(cardStatus(), "正在处理");
        EXPECT_EQ(access().table()->item(0, 3)->text(), "正在处理");
        EXPECT_FALSE(previewEnabled());

        finishProcessing(c.status);
        // No action is triggered here: the change must reach the card through the window's own
        // timed re-read.
        ASSERT_TRUE(waitFor([&] { return cardStatus() == c.card; }));
        EXPECT_EQ(access().table()->item(0, 3)->text(), c.cell);
        // The row stays selected, and its actions follow the news.
        EXPECT_EQ(access().table()->currentRow(), 0);
        EXPECT_EQ(previewEnabled(), c.preview);
        EXPECT_EQ(namedChild<QPushButton>(*dialog_, "Cloud_retry")->isEnabled(), c.retry);
        if (c.preview) {
            // The cover is loaded by a request of its own after the new status is known, so it may
            // appear later than the card's text and needs a separate wait.
            ASSERT_TRUE(waitFor([&] { return !card()->data(Qt::UserRole + 1).value<QImage>().isNull(); }));
            EXPECT_EQ(card()->data(Qt::UserRole + 1).value<QImage>().size(), QSize(32, 24));
        }
        // Nothing waits any more: no further re-read is armed.
        EXPECT_FALSE(rereadTimer()->isActive());
        EXPECT_TRUE(prompter_.messages.empty());
        // The work goes to the trash: the next upload is the only one listed.
        for (const QString& work : worksOf(service().server(), userId_))
            ASSERT_EQ(callServerRoute(service().server(), userId_, "DELETE", "/api/v1/assets/" + work + "/").status / 100, 2);
    }
}

TEST_F(WorkspaceProcessing, DetailsOpenWhileTheWorkIsProcessingOfferThePreviewOnceItIsReady)
{
    uploadVideo();
    // Both start as the opposite of what is expected, so the test fails if the script never runs.
    bool before = true;
    bool after = false;
    prompter_.dialogScripts.push_back([&](QDialog& details) {
        auto* preview = namedChild<QPushButton>(details, "ResourcePreview");
        // Once the rating has loaded, the row is usable, the preview not yet.
        EXPECT_TRUE(waitFor([&] { return preview->parentWidget()->isEnabled(); }));
        // Read before the work is finished at the server. The later wait then shows that the open
        // dialog is told of the change while it still blocks the window behind it.
        before = preview->isEnabled();
        finishProcessing("ready");
        after = waitFor([&] { return preview->isEnabled(); });
        return int(QDialog::Rejected);
    });
    act("details");
    ASSERT_EQ(prompter_.dialogs.last(), "CloudAssetDetails");
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
}

TEST_F(WorkspaceProcessing, OneReReadAtATimeAndNoneWhileTheWindowIsClosed)
{
    uploadVideo();
    // Set after the upload has settled, so the next listing it catches is the one the timer starts
    // by itself.
    service().addFault(CloudFault::on("GET", "/api/v1/assets/").heldAs("reread"));
    ASSERT_TRUE(waitFor([] { return service().heldCount("reread") == 1; }));
    // While it runs, no further one is armed, whatever asks.
    dialog_->watchProcessing();
    dialog_->refreshProcessing();
    EXPECT_FALSE(rereadTimer()->isActive());

    // Closed meanwhile: its answer is not taken and nothing further is armed.
    finishProcessing("ready");
    // The work is ready at the server before the held answer is let go, and the window is closed
    // by then. Released earlier, the answer would be taken by a visible window.
    dialog_->close();
    ASSERT_FALSE(dialog_->isVisible());
    service().release("reread");
    // The request has to be over before the checks; an idle timer and an unchanged card would
    // otherwise only show that the answer was still on its way.
    ASSERT_TRUE(waitFor([&] { return !access().processingRequestRunning(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(rereadTimer()->isActive());
    // The card still tells the old status although the server has moved on, which proves that the
    // late answer was dropped.
    EXPECT_EQ(cardStatus(), "正在处理");

    // Open again, it looks again by itself, once.
    service().clearRequests();
    dialog_->show();
    ASSERT_TRUE(waitFor([&] { return cardStatus() == "可用"; }));
    // The prefix includes the query, so only listings of "mine" count here and the request for the
    // new cover does not.
    EXPECT_EQ(requestsUnder("/api/v1/assets/?scope=mine").size(), 1);
}

} // namespace
} // namespace orvane::test
