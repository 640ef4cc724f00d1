// The asset details dialog: rating, preview and contribution, one request at a time.

#include "ContentFixture.h"

#include "cloud/workspace/CloudAssetDetailsDialog.h"
#include "model/InterfaceLanguage.h"

#include <QSpinBox>
#include <QTest>

namespace orvane::test {
namespace {

// The dialog is run by scripts handed to prompter_, so a test's checks on it are made inside
// showCloudAssetDetails, before that call returns. Work owned by userId_ is the user's own;
// userId_ + 1 stands for another member.
class AssetDetails : public ContentTest {
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        userId_ = signInWith(uploader());
    }

    // An asset record with a ready current version; `extra` replaces its fields.
    QJsonObject asset(qint64 owner, const QJsonObject& extra = {}, const QJsonObject& version = {})
    {
        // The service stores a plain ready version. What `version` changes goes into the returned
        // record alone, so the dialog can be shown, say, a processing version while the store
        // still holds the ready one.
        StoredVersion stored;
        stored.preview = "preview";
        QJsonObject current = stored.record();
        for (auto it = version.begin(); it != version.end(); ++it)
            current.insert(it.key(), it.value());
        QJsonObject fields{{"public_preview", true}, {"public_download", true}, {"description", "说明"}};
        // Unlike the version's fields, these are handed to storeAsset as well and so reach the
        // service.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            fields.insert(it.key(), it.value());
        QJsonObject record = storeAsset("mine", {stored}, {}, owner, fields);
        record.insert("current_version", current);
        return record;
    }

    // Ratings of the work by as many other members.
    static void rateBy(std::initializer_list<int> scores)
    {
        // Each score needs a member of its own to count as one more rating: three scores come from
        // the users 1001, 1002 and 1003.
        qint64 user = 1000;
        for (const int score : scores)
            rateWork(service().server(), kAssetId, ++user, score);
    }

    // Runs the details of `record`; `script` sees the dialog once its first request ended.
    void show(const QJsonObject& record, std::function<void(QDialog&)> script)
    {
        // The script is queued before the dialog is opened. It holds `script` by value, and its
        // return value is the dialog's result.
        prompter_.dialogScripts.push_back([script](QDialog& dialog) {
            // EXPECT and not ASSERT, because a gtest ASSERT can't be used in a function that
            // returns a value.
            EXPECT_TRUE(waitFor([&] { return idle(dialog); }));
            script(dialog);
            return QDialog::Rejected;
        });
        showCloudAssetDetails(client_, record, nullptr, prompter_);
    }

    static bool idle(QDialog& dialog)
    {
        // The status label is the sign of a running request: it shows this text, "connecting to
        // the cloud service", until the request ends. A dialog that sends nothing is idle from the
        // start.
        return namedChild<QLabel>(dialog, "ResourceInteractionStatus")->text() != "正在连接云服务…";
    }

    static QString text(QDialog& dialog, const char* name) { return namedChild<QLabel>(dialog, name)->text(); }

    qint64 userId_ = 0;
};

TEST_F(AssetDetails, TheRatingSummaryAndWhoMayRate)
{
    const QJsonObject othersWork = asset(userId_ + 1);
    // Three fours give the mean 4.0 that the dialog shows first. The 2 sent below makes it (4 + 4
    // + 4 + 2) / 4 = 3.5 from four members.
    rateBy({4, 4, 4});
    // Rating takes a look at the preview first.
    setPreviewed(service().server(), kAssetId, userId_, true);
    show(othersWork, [](QDialog& dialog) {
        EXPECT_EQ(dialog.objectName(), "CloudAssetDetails");
        EXPECT_EQ(text(dialog, "ResourceRatingSummary"), "平均 4.0 星 · 3 人评分 · 我的评分：未评分");
        EXPECT_EQ(namedChild<QLabel>(dialog, "ResourceRatingSummary")->textFormat(), Qt::PlainText);
        EXPECT_EQ(namedChild<QSpinBox>(dialog, "ResourceScore")->value(), 5);
        EXPECT_TRUE(namedChild<QPushButton>(dialog, "ResourceRate")->isEnabled());
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "");

        namedChild<QSpinBox>(dialog, "ResourceScore")->setValue(2);
        namedChild<QPushButton>(dialog, "ResourceRate")->click();
        // The full summary is compared only after both waits: first the user's own score has to
        // appear, then the request has to end.
        EXPECT_TRUE(waitFor([&] { return text(dialog, "ResourceRatingSummary").endsWith("我的评分：2"); }));
        EXPECT_TRUE(waitFor([&] { return idle(dialog); }));
        EXPECT_EQ(text(dialog, "ResourceRatingSummary"), "平均 3.5 星 · 4 人评分 · 我的评分：2");
    });
    EXPECT_TRUE(changes().contains("POST /api/v1/assets/" + kAssetId + "/rating/ {\"score\":2}"));

    // For one's own work the button is off and the status gives the reason, so no request is
    // needed to find out.
    show(asset(userId_), [](QDialog& dialog) {
        EXPECT_FALSE(namedChild<QPushButton>(dialog, "ResourceRate")->isEnabled());
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "不能评价自己的作品。");
    });
    // Without a look at the preview the service does not let one rate.
    const QJsonObject unseen = asset(userId_ + 1);
    // Takes back the preview mark set for this user at the start of the test, which would
    // otherwise still allow the rating.
    setPreviewed(service().server(), kAssetId, userId_, false);
    show(unseen, [](QDialog& dialog) {
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "实际预览后可评分；账号也需符合服务端资格。");
    });
}

TEST_F(AssetDetails, SignedOutAsksToSignInAndSendsNothing)
{
    // A fresh client that nobody signed in takes the place of the one from SetUp.
    client_ = std::shared_ptr<CloudClient>(makeClient());
    // The sign-in in SetUp left requests behind. With those gone, the empty list below speaks for
    // the dialog alone.
    service().clearRequests();
    show(asset(5), [](QDialog& dialog) {
        EXPECT_EQ(text(dialog, "ResourceRatingSummary"), "登录后可评分；请先预览作品。");
        EXPECT_FALSE(namedChild<QPushButton>(dialog, "ResourceRate")->isEnabled());
    });
    EXPECT_TRUE(service().requests().isEmpty());
    // Not a UUID: nothing at all.
    showCloudAssetDetails(client_, QJsonObject{{"id", "17"}}, nullptr, prompter_);
    // The one entry is from the show() above, so the record with the id "17" opened no dialog.
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudAssetDetails"});
}

TEST_F(AssetDetails, ContributeIsOfferedToTheOwnerOfAPublicReadyWork)
{
    // ownerOffset is added to the signed-in user's id: 0 makes the work the user's own, 1 another
    // member's. `extra` and `version` go to asset() as they are.
    struct Case {
        const char* name;
        qint64 ownerOffset;
        QJsonObject extra;
        QJsonObject version;
        bool shown;
    };
    // The first row meets the conditions and each of the others breaks one. The public_download
    // row holds the string "true", which does not count as the JSON value true.
    const Case cases[] = {
        {"all met", 0, {}, {}, true},
        {"another owner", 1, {}, {}, false},
        {"no public preview", 0, {{"public_preview", false}}, {}, false},
        {"no public download", 0, {{"public_download", "true"}}, {}, false},
        {"processing", 0, {}, {{"status", "processing"}}, false},
    };
    for (const Case& c : cases) {
        show(asset(userId_ + c.ownerOffset, c.extra, c.version), [&](QDialog& dialog) {
            // isHidden() tells the button's own state. isVisible() would be false for any child of
            // a dialog that is not on the screen.
            EXPECT_EQ(!namedChild<QPushButton>(dialog, "ResourceContribute")->isHidden(), c.shown) << c.name;
            // A preview exists, but only a ready version can be previewed.
            EXPECT_EQ(namedChild<QPushButton>(dialog, "ResourcePreview")->isEnabled(),
                      QLatin1String(c.name) != QLatin1String("processing"))
                << c.name;
        });
    }
}

TEST_F(AssetDetails, TheLicenceNoteMustHaveTenToFiveHundredCharacters)
{
    // One answer for each click, in order; nullopt is a cancelled prompt. The first text has 13
    // characters with its blanks but 9 without, so its refusal shows that the length is taken
    // after trimming. The second has exactly the 10 required.
    prompter_.texts = {QStringLiteral("  123456789  "), QStringLiteral(" 1234567890 "), std::nullopt};
    show(asset(userId_), [](QDialog& dialog) {
        auto* contribute = namedChild<QPushButton>(dialog, "ResourceContribute");
        contribute->click();
        // The length is checked before anything is sent, so the text is there at once and needs no
        // wait.
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "许可说明须为 10–500 字。");
        contribute->click();
        EXPECT_TRUE(waitFor([&] { return text(dialog, "ResourceInteractionStatus").startsWith("贡献已提交"); }));
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "贡献已提交 · pending。审核后再结算奖励，本次未立即发放积分。");
        contribute->click(); // cancelled
    });
    EXPECT_EQ(prompter_.inputs, QStringList({"提交贡献审核", "提交贡献审核", "提交贡献审核"}));
    // Three prompts must lead to a single request: the short note and the cancelled prompt send
    // nothing, and the accepted note goes out without its blanks.
    QStringList contributions;
    for (const QString& change : changes()) {
        if (change.contains("/contribute/"))
            contributions.push_back(change);
    }
    EXPECT_EQ(contributions,
              QStringList{"POST /api/v1/assets/" + kAssetId + "/contribute/ {\"license_note\":\"1234567890\"}"});
}

TEST_F(AssetDetails, EscapeDuringARequestKeepsTheDialog)
{
    // The rating request stays unanswered until it is released by this name, which keeps the
    // dialog in the middle of a request for as long as the test needs.
    service().addFault(CloudFault::on("GET", "/api/v1/assets/" + kAssetId + "/rating/").heldAs("rating"));
    // show() can't be used here: it waits for the dialog to be idle before it runs the script, and
    // that can't happen while the request is held.
    prompter_.dialogScripts.push_back([](QDialog& dialog) {
        // The checks below are on isVisible(), so the dialog has to be really shown first.
        dialog.show();
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "正在连接云服务…");
        // Escape and close() reach a dialog by different ways, as a key event and as a close
        // event, and both have to be held off while the request runs.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        dialog.close();
        EXPECT_TRUE(dialog.isVisible());
        service().release("rating");
        EXPECT_TRUE(waitFor([&] { return idle(dialog); }));
        // The same key closes the dialog once the request has ended, so the block does not outlast
        // it.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        return dialog.result();
    });
    showCloudAssetDetails(client_, asset(userId_ + 1), nullptr, prompter_);
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudAssetDetails"});
}

TEST_F(AssetDetails, PreviewsPlayVideosAndRefusePagedProjectsWithoutAClient)
{
    QStringList opened;
    // Takes the place of the system's video player: it notes the file and returns false, as if the
    // player could not be opened, which leads to the failure text checked below.
    cloudWorkspaceHooks().openUrl = [&](const QUrl& url) {
        opened.push_back(url.toLocalFile());
        return false;
    };
    show(asset(userId_ + 1, {}, QJsonObject{{"kind", "video"}}), [&](QDialog& dialog) {
        namedChild<QPushButton>(dialog, "ResourcePreview")->click();
        EXPECT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
        EXPECT_EQ(text(dialog, "ResourceInteractionStatus"), "无法打开系统视频播放器。");
    });
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].endsWith("/preview.mp4"));

    // A project preview whose frames are not in the document but behind frames_url. The details
    // dialog has to answer it with a status text.
    const QJsonObject paged{{"preview_schema", 2},
                            {"lamps", QJsonArray{QJsonObject{{"id", "a"}, {"radius", 1}, {"rgb", QJsonArray{1, 2, 3}}}}},
                            {"patterns", QJsonArray()},
                            {"frames_url", "/api/v1/assets/" + kAssetId + "/frames/"},
                            {"version_id", kVersionId}};
    // Built without asset(), since that helper always stores the word "preview" as the preview,
    // and here its content decides the outcome.
    StoredVersion stored;
    stored.preview = QJsonDocument(paged).toJson();
    QJsonObject record = storeAsset("mine", {stored}, {}, userId_ + 1);
    show(record, [&](QDialog& dialog) {
        namedChild<QPushButton>(dialog, "ResourcePreview")->click();
        EXPECT_TRUE(waitFor([&] { return text(dialog, "ResourceInteractionStatus") == "工程预览版本或规模不支持。"; }));
    });
    // Two entries for the two show() calls: neither the video nor the refused project ran another
    // dialog through the prompter.
    EXPECT_EQ(prompter_.dialogs, QStringList({"CloudAssetDetails", "CloudAssetDetails"}));
}

TEST_F(AssetDetails, AWorkWhosePreviewWasNotMadeSaysWhichBoundItMet)
{
    const QString said = "处理所需内存超过工作进程的内存上限 192 MiB（已占用 190 MiB），未能生成预览。";
    storeAsset("mine", {StoredVersion{}}, {}, userId_);
    // Set after storeAsset, because the failed state and its text belong to a version that must
    // already be stored.
    setDerivation(service().server(), kVersionId, "failed", {}, said);
    // The record as the program's client reads it from the service.
    const CloudResponse response = client_->request("GET", "/api/v1/assets/" + kAssetId + "/");
    ASSERT_TRUE(response.isSuccess()) << response.error.toStdString();
    EXPECT_EQ(response.data.value("current_version").toObject().value("preview_detail").toString(), said);
    show(response.data, [&](QDialog& dialog) {
        EXPECT_EQ(text(dialog, "ResourcePreviewDetail"), said);
        EXPECT_FALSE(namedChild<QLabel>(dialog, "ResourcePreviewDetail")->isHidden());
        EXPECT_FALSE(namedChild<QPushButton>(dialog, "ResourcePreview")->isEnabled());
    });

    // What a reader found in the file is the owner's to read, whole, in the interface's language:
    // the worker's lead and the reader's own texts, of either language, each by its row.
    const struct {
        const char* stored; // as the worker wrote it
        const char* chinese;
        const char* english;
    } refusals[] = {
        {"工程文件无法读取：JSON 格式无效（偏移 2）：含有无法识别的值", "工程文件无法读取：JSON 格式无效（偏移 2）：含有无法识别的值",
         "The project file could not be read: Invalid JSON at offset 2: a value is not recognised"},
        {"工程文件无法读取：Project validation failed:\nTimeline contains a frame with an invalid duration.",
         "工程文件无法读取：工程校验失败：\n时间轴中有时长无效的帧。",
         "The project file could not be read: Project validation failed:\nTimeline contains a frame with an invalid "
         "duration."},
        {"工程文件无法读取：时间轴帧数据无效：Timeline frame has 15 decoded color bytes; expected 12.",
         "工程文件无法读取：时间轴帧数据无效：时间轴帧解码后为 15 字节颜色数据，应为 12 字节。",
         "The project file could not be read: Invalid native timeline frame: Timeline frame has 15 decoded color "
         "bytes; expected 12."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.stored);
        setDerivation(service().server(), kVersionId, "failed", {}, QString::fromUtf8(refusal.stored));
        // Each stored text is shown in both languages from the same stored state, so the
        // translation is made for the display and the store keeps what the worker wrote.
        for (const bool english : {false, true}) {
            setEnglishUi(english);
            show(client_->request("GET", "/api/v1/assets/" + kAssetId + "/").data, [&](QDialog& dialog) {
                EXPECT_EQ(text(dialog, "ResourcePreviewDetail"), QString::fromUtf8(english ? refusal.english : refusal.chinese));
            });
            // Put back after each round, because the other checks compare with Chinese texts.
            setEnglishUi(false);
        }
    }

    // A work whose preview was made says nothing there.
    setDerivation(service().server(), kVersionId, "ready", QByteArray("picture"));
    show(client_->request("GET", "/api/v1/assets/" + kAssetId + "/").data, [&](QDialog& dialog) {
        EXPECT_TRUE(namedChild<QLabel>(dialog, "ResourcePreviewDetail")->isHidden());
        EXPECT_TRUE(namedChild<QPushButton>(dialog, "ResourcePreview")->isEnabled());
    });
}

} // namespace
} // namespace orvane::test
