// The project save dialog (offscreen) against the local test cloud service: destinations, boards,
// file names, frame rates, the cloud link of a successful save and of an edit during the upload.

#include "cloud/ProjectSaveDialog.h"
#include "model/ProjectSession.h"
#include "storage/ProjectFile.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudTransferData.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

namespace orvane::test {
namespace {

// Saves a small project through the save dialog, to the local disk or to the test service, and
// compares the messages, the works stored on the server and the state of the session. The fixture
// prepares an edited project and a board list. A test then opens the dialog for a client, chooses
// the cloud, waits for the boards and presses Save. One session serves all dialogs of a test, so
// the cloud link left by one save decides what the next dialog offers.
QJsonObject board(const QString& id, const QString& name, const QString& kind, bool active = true,
                  bool upload = true)
{
    // Both flags default to true, so a test can switch off one of them and see the board filtered
    // for that reason alone.
    return QJsonObject{{"id", id},
                       {"name", name},
                       {"is_active", active},
                       {"permissions", QJsonObject{{"upload", upload}}},
                       {"kind_key", kind}};
}

// Destruction order matters here: members go in reverse order, so the dialog, which holds a plain
// pointer to the session, is gone before the session is.
class SaveDialog : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        // An edit returns no text when it succeeds. This one gives the document a line of four
        // points.
        ASSERT_TRUE(session_.editDocument("lamps", [](ProjectDocument& document) -> std::optional<std::string> {
            document = documentWith({line(1, 1, 4)});
            return std::nullopt;
        }));
        // The project was saved as show.vdx and has been edited since.
        ASSERT_TRUE(session_.markSaved(folder_.filePath("show.vdx"), ProjectSaveResult{true, {}, {}}, session_.revision()));
        // The second edit adds two points after the save, so each test starts with six points, a
        // known file path and a modified project.
        ASSERT_TRUE(session_.editDocument("more", [](ProjectDocument& document) -> std::optional<std::string> {
            document.editableGraphs().push_back(line(2, 10, 2, 0, 5));
            return std::nullopt;
        }));
        setBoards(QJsonArray{board(projectBoard_, "工程", "project")});
    }

    // The board list the dialog reads is exactly `boards` (records the server may never send
    // among them); those with an id are boards of the store too, so that uploads reach them.
    static void setBoards(const QJsonArray& boards)
    {
        for (const QJsonValue& value : boards) {
            const QJsonObject record = value.toObject();
            const QString id = record.value("id").toString();
            // A record such as "no-id" appears only in the faked answer, as the store takes boards
            // with a proper UUID.
            if (isCloudUuid(id))
                addBoard(service().server(), id, record.value("name").toString(), true, record.value("is_active").toBool());
        }
        // Removes the previous board list, but also any other fault, so a test has to add its own
        // faults after calling setBoards.
        service().clearFaults();
        // Replaces the results of the board answer. The count of -1 keeps the fault in force,
        // because several dialogs in a test may ask.
        service().addFault(CloudFault::on("GET", "/api/v1/resource-categories/")
                               .withJsonFields(QJsonObject{{"results", boards}})
                               .times(-1));
    }

    // A client signed in as a new user who may upload (or not).
    std::shared_ptr<CloudClient> signedInClient(bool mayUpload = true)
    {
        std::shared_ptr<CloudClient> client(makeClient().release());
        signIn(*client, {}, QJsonObject{{"can_upload", mayUpload}});
        return client;
    }

    void open(std::shared_ptr<CloudClient> client, double fps = 25, bool saveAs = false)
    {
        // The new dialog is constructed before the assignment destroys the old one. Both use the
        // same session, so a link set by an earlier save is seen here.
        dialog_ = std::make_unique<ProjectSaveDialog>(&session_, std::move(client), fps, saveAs);
        dialog_->show();
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(*dialog_, name);
    }
    QString message() const { return child<QLabel>("projectSaveMessage")->text(); }
    QComboBox* boards() const { return child<QComboBox>("projectSaveBoard"); }
    QStringList boardNames() const
    {
        QStringList names;
        for (int i = 0; i < boards()->count(); ++i)
            names << boards()->itemText(i);
        return names;
    }
    QPushButton* saveButton() const { return child<QPushButton>("projectSaveSubmit"); }

    // Chooses the cloud and waits for the board request to end.
    void chooseCloud()
    {
        // Counted before the switch is set, because a request sent by the switch must come on top
        // of this number for the wait to end.
        const int before = countRequests("/api/v1/resource-categories/") + countRequests("/api/v1/assets/");
        child<QRadioButton>("projectSaveCloud")->setChecked(true);
        waitForBoards(before);
    }
    void waitForBoards(int requestsBefore = 0)
    {
        // Both conditions are needed. The count rises when the request arrives, before its answer
        // is shown, and the message alone could still be one from before the request.
        ASSERT_TRUE(waitFor([&] {
            return countRequests("/api/v1/resource-categories/") + countRequests("/api/v1/assets/") > requestsBefore
                && message() != "正在读取允许上传的版块…";
        }));
    }
    // Presses Save and waits until the cloud save has ended.
    void saveToCloud()
    {
        // A click on a disabled button does nothing and the wait then ends at once, so callers
        // check the result or the message themselves.
        QTest::mouseClick(saveButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !dialog_->isBusy(); }, 20'000));
    }
    // Reads the server's store directly, so looking at the works does not alter the request
    // counts.
    static std::vector<KeptWork> assets() { return keptWorks(service().server()); }

    QTemporaryDir folder_;
    ProjectSession session_;
    std::unique_ptr<ProjectSaveDialog> dialog_;
    const QString projectBoard_ = newUuid();
};

TEST_F(SaveDialog, SignedOutOnlyTheLocalDiskIsOffered)
{
    open(nullptr);
    EXPECT_FALSE(child<QRadioButton>("projectSaveCloud")->isEnabled());
    EXPECT_TRUE(child<QRadioButton>("projectSaveLocal")->isChecked());
    EXPECT_EQ(message(), "保存为本机 .vdx 工程文件。");
    EXPECT_EQ(saveButton()->text(), "保存到本机");
    QTest::mouseClick(saveButton(), Qt::LeftButton);
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    EXPECT_EQ(dialog_->destination(), ProjectSaveDestination::Local);
    // Choosing the local disk only ends the dialog with that destination. The project stays
    // modified, as nothing has been written yet.
    EXPECT_TRUE(session_.isModified());
    EXPECT_EQ(service().requestCount(), 0);

    // A signed-out client is no better.
    open(std::shared_ptr<CloudClient>(makeClient().release()));
    EXPECT_FALSE(child<QRadioButton>("projectSaveCloud")->isEnabled());
}

TEST_F(SaveDialog, BoardsAreFilteredAndTheLastProjectBoardIsPreselected)
{
    const QString first = newUuid();
    const QString last = newUuid();
    const QString other = newUuid();
    // Three records must go: one inactive, one without the upload permission and one whose id is
    // no UUID. The media board stands last to show that the preselection goes by kind and not by
    // position.
    setBoards(QJsonArray{board(first, "工程一", "project"), board(newUuid(), "停用", "project", false),
                         board(newUuid(), "只读", "project", true, false), board("no-id", "无编号", "project"),
                         board(last, "工程二", "project"), board(other, "素材", "media")});
    open(signedInClient());
    EXPECT_EQ(child<QLineEdit>("projectSaveTitle")->text(), "show");
    EXPECT_FALSE(boards()->isEnabled());
    chooseCloud();
    EXPECT_EQ(boardNames(), (QStringList{"工程一", "工程二", "素材"}));
    // Of the two project boards left, the later one is chosen.
    EXPECT_EQ(boards()->currentData().toString(), last);
    EXPECT_TRUE(boards()->isEnabled());
    EXPECT_EQ(message(), "保存当前工程全部内容到“我的内容”；已有工程沿用云端权限。");
    EXPECT_EQ(saveButton()->text(), "保存到云端");
    EXPECT_TRUE(saveButton()->isEnabled());
    const CloudServiceRequest request = service().requests().last();
    EXPECT_EQ(request.path, "/api/v1/resource-categories/");
    // The service is asked for boards with the upload permission, yet the dialog filters the
    // answer again, as the read-only record shows.
    EXPECT_EQ(request.query, "permission=upload");

    // Loaded once: choosing the cloud again asks nothing.
    child<QRadioButton>("projectSaveLocal")->setChecked(true);
    child<QRadioButton>("projectSaveCloud")->setChecked(true);
    // Still one request after switching to local and back, because a list that was read
    // successfully is reused.
    EXPECT_EQ(countRequests("/api/v1/resource-categories/"), 1);
}

TEST_F(SaveDialog, BoardRequestsWithoutBoardsSayWhyAndMayBeRepeated)
{
    struct Case {
        const char* what;
        QJsonArray boards;
        std::optional<CloudFault> fault;
        QString message;
    };
    // The first case gives a valid answer with no usable board, the second an error whose text
    // carries markup. Each has its own message, and both must leave Save disabled.
    const std::vector<Case> cases{
        {"no board accepts uploads", QJsonArray{board(newUuid(), "只读", "project", true, false)}, std::nullopt,
         "没有允许上传的版块，可先保存到本机。"},
        {"the service fails", {},
         CloudFault::on("GET", "/api/v1/resource-categories/").answer(500, R"({"detail":"<b>维护中</b>"})"),
         "无法读取上传版块：<b>维护中</b>"},
    };
    for (const Case& c : cases) {
        setBoards(c.boards);
        if (c.fault) {
            // The list set just before answers without end, so it is removed to let the failure
            // through.
            service().clearFaults(); // the failure in place of the board list
            service().addFault(*c.fault);
        }
        open(signedInClient());
        chooseCloud();
        EXPECT_EQ(message(), c.message) << c.what;
        EXPECT_EQ(child<QLabel>("projectSaveMessage")->textFormat(), Qt::PlainText);
        EXPECT_FALSE(saveButton()->isEnabled()) << c.what;
        EXPECT_FALSE(boards()->isEnabled()) << c.what;

        // Choosing the cloud again asks again.
        setBoards(QJsonArray{board(projectBoard_, "工程", "project")});
        // A radio button that is already checked sends no signal when checked again, so the local
        // choice comes first to make the next one count.
        child<QRadioButton>("projectSaveLocal")->setChecked(true);
        chooseCloud();
        EXPECT_EQ(boardNames(), QStringList{"工程"}) << c.what;
        EXPECT_TRUE(saveButton()->isEnabled()) << c.what;
    }

    // An account without the upload right is told so and asks for nothing.
    service().clearRequests();
    open(signedInClient(false));
    child<QRadioButton>("projectSaveCloud")->setChecked(true);
    // Read without waiting, since the missing right is known from the account and no board request
    // is needed.
    EXPECT_EQ(message(), "账号尚未取得上传权限，请完成邮箱验证及审核。可先保存到本机。");
    EXPECT_FALSE(saveButton()->isEnabled());
}

TEST(CloudProjectFileName, UnsafeCharactersLengthAndSuffix)
{
    struct Case {
        QString name;
        QString file;
    };
    // Forbidden and control characters each become one underscore. The base name is cut to 100
    // characters before the suffix, so 160 letters give 104 in all. An existing suffix is replaced
    // whatever its case, and a name with nothing left, such as "..", falls back to Orvane.
    for (const Case& c : {Case{"???", "___.vdx"}, Case{QString(160, 'a'), QString(100, 'a') + ".vdx"},
                          Case{"a\\b/c:d*e\"f<g>h|i", "a_b_c_d_e_f_g_h_i.vdx"}, Case{QString("x\ty\x1fz"), "x_y_z.vdx"},
                          Case{"plan.VDX", "plan.vdx"}, Case{"..", "Orvane.vdx"}, Case{".", "Orvane.vdx"},
                          Case{".vdx", "Orvane.vdx"}, Case{"灯光秀", "灯光秀.vdx"}}) {
        EXPECT_EQ(cloudProjectFileName(c.name), c.file) << c.name.toStdString();
    }
}

TEST_F(SaveDialog, TheNameIsTheTitleAndTheFileNameIsMadeSafe)
{
    open(signedInClient());
    chooseCloud();
    child<QLineEdit>("projectSaveTitle")->setText("  ???  ");
    saveToCloud();
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << message().toStdString();
    const std::vector<KeptWork> stored = assets();
    ASSERT_EQ(stored.size(), 1u);
    // The title is trimmed but keeps its question marks; only the file name below has them
    // replaced.
    EXPECT_EQ(stored[0].title, "???");
    EXPECT_EQ(stored[0].versions[0].fileName, "___.vdx");

    // An empty name starts nothing.
    open(signedInClient());
    chooseCloud();
    child<QLineEdit>("projectSaveTitle")->setText("   ");
    // A name of spaces is empty after trimming, so Save is disabled even though a board is
    // selected.
    EXPECT_FALSE(saveButton()->isEnabled());
}

TEST_F(SaveDialog, FrameRatesOutsideOneTo120AreRefused)
{
    struct Case {
        double fps;
        bool accepted;
    };
    // NaN needs its own case because every ordered comparison with it is false: a test for below 1
    // or above 120 would let it through. The limits 1 and 120 themselves are accepted.
    for (const Case& c : {Case{0, false}, Case{121, false}, Case{std::numeric_limits<double>::quiet_NaN(), false},
                          Case{1, true}, Case{120, true}}) {
        const std::size_t before = assets().size();
        // Each round signs in a new user. The link left by the save at 1 FPS belongs to another
        // account, so the save at 120 creates a new work instead of a version.
        open(signedInClient(), c.fps);
        chooseCloud();
        saveToCloud();
        if (c.accepted) {
            EXPECT_EQ(dialog_->result(), QDialog::Accepted) << c.fps;
            ASSERT_EQ(assets().size(), before + 1) << c.fps;
            const std::vector<KeptWork> stored = assets();
            // Works pile up over the rounds, so the one with exactly this frame rate is counted,
            // without relying on the order of the store.
            EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                                    [&](const KeptWork& asset) { return asset.metadata() == QJsonObject{{"fps", c.fps}}; }),
                      1)
                << c.fps;
        } else {
            EXPECT_EQ(message(), "当前播放速度必须介于 1–120 FPS。") << c.fps;
            EXPECT_TRUE(dialog_->isVisible()) << c.fps;
            EXPECT_EQ(assets().size(), before) << c.fps;
        }
    }
}

TEST_F(SaveDialog, ASuccessfulSaveLinksTheProjectAndANextSaveAddsAVersion)
{
    const auto client = signedInClient();
    // The link is tied to service and account together: base address, a hash sign and the account
    // number.
    const QString key = client->baseUrl().toString() + "#" + QString::number(client->accountId());
    open(client);
    EXPECT_EQ(child<QLabel>("projectSaveType")->text(), "Orvane projects（Orvane 工程 · .vdx）");
    chooseCloud();
    saveToCloud();
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << message().toStdString();
    EXPECT_EQ(dialog_->destination(), ProjectSaveDestination::Cloud);
    const std::vector<KeptWork> stored = assets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(session_.cloudAccountKey(), key);
    EXPECT_EQ(session_.cloudAssetId(), stored[0].id);
    EXPECT_EQ(session_.cloudProjectName(), "show");
    EXPECT_FALSE(session_.isModified());
    // A cloud save clears the modified state but leaves the project's local path as it was.
    EXPECT_EQ(session_.projectPath(), QFileInfo(folder_.filePath("show.vdx")).absoluteFilePath());
    EXPECT_EQ(stored[0].boardId, projectBoard_);
    EXPECT_EQ(stored[0].metadata(), (QJsonObject{{"fps", 25}}));

    // The uploaded file is the project.
    const QString copy = folder_.filePath("copy.vdx");
    writeAll(copy, stored[0].versions[0].bytes);
    ProjectSession reopened;
    // Opening the uploaded bytes as a project proves more than comparing sizes: the four points
    // and the two added after the local save are all there.
    ASSERT_TRUE(reopened.openProject(copy));
    EXPECT_EQ(reopened.document().graphPointCount(), 6u);

    // The same account saves the next version of that project, on its board.
    open(client);
    // The link in the session preselects the cloud and fixes the title, as the save goes to an
    // existing work.
    EXPECT_TRUE(child<QRadioButton>("projectSaveCloud")->isChecked());
    EXPECT_TRUE(child<QLineEdit>("projectSaveTitle")->isReadOnly());
    bool versionLabel = false;
    for (const QLabel* label : dialog_->findChildren<QLabel*>())
        versionLabel = versionLabel || label->text() == "保存为该云端工程的新版本";
    EXPECT_TRUE(versionLabel);
    // The cloud was already chosen on opening, so nothing is switched here. Requests from the
    // first save satisfy the count, and the wait rests on the loading message.
    waitForBoards();
    EXPECT_EQ(boardNames(), QStringList{"工程"});
    EXPECT_FALSE(boards()->isEnabled());
    saveToCloud();
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << message().toStdString();
    // Still one work, now with two versions, so the second save did not create a copy.
    ASSERT_EQ(assets().size(), 1u);
    EXPECT_EQ(assets()[0].versions.size(), 2u);

    // Save-as makes a copy; another account sees a project of its own.
    open(client, 25, true);
    // Save-as ignores the link: it starts with the local disk and an editable title marked as a
    // copy.
    EXPECT_TRUE(child<QRadioButton>("projectSaveLocal")->isChecked());
    EXPECT_EQ(child<QLineEdit>("projectSaveTitle")->text(), "show 副本");
    EXPECT_FALSE(child<QLineEdit>("projectSaveTitle")->isReadOnly());
    // For another account the link does not apply, so its dialog starts as for an unlinked
    // project.
    open(signedInClient());
    EXPECT_TRUE(child<QRadioButton>("projectSaveLocal")->isChecked());
    EXPECT_EQ(child<QLineEdit>("projectSaveTitle")->text(), "show");
}

TEST_F(SaveDialog, AnEditDuringTheUploadLeavesTheLinkUnset)
{
    open(signedInClient());
    chooseCloud();
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload"));
    QTest::mouseClick(saveButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog_->isBusy());
    // Once the request is held at the service, the content being uploaded is fixed, and the edit
    // below can no longer get into it.
    ASSERT_TRUE(waitFor([] { return service().heldCount("upload") > 0; }, 20'000));
    // Escape and Cancel do nothing meanwhile.
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    dialog_->reject();
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_FALSE(saveButton()->isEnabled());
    EXPECT_FALSE(child<QPushButton>("projectSaveCancel")->isEnabled());

    // Moves the session past the revision that was uploaded, which the dialog has to notice when
    // the answer arrives.
    ASSERT_TRUE(session_.editDocument("edit", [](ProjectDocument& document) -> std::optional<std::string> {
        document.editableGraphs().push_back(line(3, 20, 1, 0, 9));
        return std::nullopt;
    }));
    service().release("upload");
    ASSERT_TRUE(waitFor([&] { return !dialog_->isBusy(); }, 20'000));
    EXPECT_EQ(message(), "快照已保存到云端；工程已有新修改，请再次保存。");
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_FALSE(child<QProgressBar>("projectSaveProgress")->isVisible());
    // Linking would mark the newer edit as saved, so the session keeps neither link nor saved
    // state.
    EXPECT_TRUE(session_.cloudAssetId().isEmpty());
    EXPECT_TRUE(session_.cloudAccountKey().isEmpty());
    EXPECT_TRUE(session_.isModified());
    EXPECT_EQ(assets().size(), 1u);

    // Saving again uploads once more, as a new project, and now links it.
    saveToCloud();
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << message().toStdString();
    // Without a link the second save cannot add a version, so the store holds two works: the
    // earlier snapshot and this one.
    EXPECT_EQ(assets().size(), 2u);
    EXPECT_FALSE(session_.cloudAssetId().isEmpty());
}

// An edit still being applied when Save is pressed: the dialog says it waits for it, with its
// event loop running, and uploads the project with it; the project is then linked and saved.
TEST_F(SaveDialog, AnEditStillBeingAppliedIsInTheUpload)
{
    open(signedInClient());
    chooseCloud();
    // Shared between the background edit and the timers, some of which may outlive this function,
    // so each holds its own reference. It is atomic because the edit may wait on another thread.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    session_.editDocumentInBackground(
        "held",
        [release](ProjectDocument& document) -> std::optional<std::string> {
            // Waits for the release, but for at most 20,000 steps of a millisecond or more, so the
            // edit ends even if nobody releases it.
            for (int i = 0; i < 20'000 && !release->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            document.editableGraphs().push_back(line(3, 20, 3, 0, 9));
            return std::nullopt;
        },
        {});
    int ticksShown = 0;
    QTimer poll;
    // These ticks arrive only while the event loop runs. Three of them with the message and the
    // progress bar visible show that the dialog waits without blocking its own window.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (message() == "正在应用上一步编辑…" && child<QProgressBar>("projectSaveProgress")->isVisible())
            ++ticksShown;
        if (ticksShown >= 3)
            release->store(true);
    });
    poll.start(5);
    // Releases the edit after ten seconds in any case, so a missing message fails the tick count
    // below instead of using up the wait for the save.
    QTimer::singleShot(10'000, [release] { release->store(true); });
    saveToCloud();
    // Stopped before the checks, because its handler refers to local variables of this test.
    poll.stop();
    release->store(true);
    EXPECT_GE(ticksShown, 3);
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << message().toStdString();
    EXPECT_FALSE(session_.isModified());
    EXPECT_FALSE(session_.cloudAssetId().isEmpty());
    const std::vector<KeptWork> stored = assets();
    ASSERT_EQ(stored.size(), 1u);
    const QString copy = folder_.filePath("copy.vdx");
    writeAll(copy, stored[0].versions[0].bytes);
    ProjectSession reopened;
    ASSERT_TRUE(reopened.openProject(copy));
    // Four points, two from the set-up and three from the held edit make nine; six would mean that
    // the upload had not waited.
    EXPECT_EQ(reopened.document().graphPointCount(), 9u);
}

TEST_F(SaveDialog, FailedAndIncompleteUploadsKeepTheDialogOpen)
{
    struct Case {
        const char* what;
        CloudFault fault;
        QString message;
    };
    // The last two answers report success with 201 but describe no usable project: one has the
    // kind "file", the other lacks an id. The dialog cannot link to these and asks the user to
    // check in the cloud.
    const std::vector<Case> cases{
        {"service error", CloudFault::on("POST", "/api/v1/assets/").answer(500, R"({"detail":"<i>磁盘已满</i>"})"),
         "保存失败：<i>磁盘已满</i>"},
        {"not a project", CloudFault::on("POST", "/api/v1/assets/").answer(201, QJsonDocument(QJsonObject{
                                                                                    {"id", newUuid()},
                                                                                    {"current_version", QJsonObject{{"kind", "file"}}}})
                                                                                    .toJson()),
         "云端返回的工程信息不完整，请到云工作台确认保存结果。"},
        {"no id", CloudFault::on("POST", "/api/v1/assets/").answer(201, R"({"current_version":{"kind":"project"}})"),
         "云端返回的工程信息不完整，请到云工作台确认保存结果。"},
    };
    for (const Case& c : cases) {
        open(signedInClient());
        chooseCloud();
        // Matches the upload request only, so the board list from the set-up keeps answering in
        // each round.
        service().addFault(c.fault);
        saveToCloud();
        EXPECT_EQ(message(), c.message) << c.what;
        EXPECT_TRUE(dialog_->isVisible()) << c.what;
        // Save stays available, so the user can try again from the same dialog.
        EXPECT_TRUE(saveButton()->isEnabled()) << c.what;
        EXPECT_TRUE(session_.cloudAssetId().isEmpty()) << c.what;
        // With no usable answer the project must stay modified and unlinked, or the user would
        // take unsaved work for saved.
        EXPECT_TRUE(session_.isModified()) << c.what;
    }
}

} // namespace
} // namespace orvane::test
