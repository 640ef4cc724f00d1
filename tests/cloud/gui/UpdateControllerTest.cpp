// The update controller and its dialog (offscreen) against the local test cloud service: silent
// and interactive checks, the download with its progress, the owner's confirmation, the installer
// launcher, cancelling by closing, and the licence notice.

#include "cloud/UpdateController.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>

#include <optional>

namespace orvane::test {
namespace {

// Drives an update controller against a local service and reads the outcome from the widgets of
// its dialog. The fixture swaps the confirmation, launcher and quit callbacks for recorders; a
// typical test publishes a release, checks, waits, clicks download, waits again, then compares the
// recorded calls with the dialog's texts. The application version, the service setting and
// XDG_CACHE_HOME belong to the whole process, so they are set before a controller exists. Widgets
// are looked up by object name at each use, because a closed dialog is deleted through a deferred
// event.
const QString kCurrent = QStringLiteral("6.0.4.60");
const QString kCheckPath = QStringLiteral("/api/v1/software/Orvane-AE/windows-x64/update/");
// Holds the version 6.0.5, so faults and request counts on this path apply only in tests that
// publish that release.
const QString kDownloadPath = QStringLiteral("/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/");

class UpdateDialog : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        ASSERT_TRUE(cacheHome_.isValid());
        previousCache_ = qgetenv("XDG_CACHE_HOME");
        // On Linux, QStandardPaths derives CacheLocation from this variable, so installers land in
        // the temporary folder and not in the user's own cache.
        qputenv("XDG_CACHE_HOME", cacheHome_.path().toUtf8());
        QCoreApplication::setApplicationVersion(kCurrent);
        QSettings().setValue(kUpdateServiceUrlSetting, service().baseAddress());
        window = std::make_unique<QWidget>();
    }
    void TearDown() override
    {
        // Goes first: the dialog is a child of this window and is destroyed with it, while the
        // settings and the cache path still stand.
        window.reset();
        QSettings().remove(kUpdateServiceUrlSetting);
        QCoreApplication::setApplicationVersion({});
        qputenv("XDG_CACHE_HOME", previousCache_);
    }

    // Made with a confirmation and a launcher that record their calls.
    UpdateController* make(bool fakeLauncher = true)
    {
        // With `fakeLauncher` false the controller gets an empty function and falls back on its
        // own launcher. The recorder samples file, progress and status inside the call, because
        // after a successful launch the dialog closes and they can no longer be read.
        auto launcher = fakeLauncher ? std::function<QString(const QString&)>([this](const QString& path) {
            launched << path;
            launchedBytes = readFile(path);
            launchProgress = progress() ? progress()->value() : -1;
            launchStatus = status();
            // Empty means the installer started; any other text is a failure that the dialog shows
            // as its status.
            return launcherAnswer;
        })
                                     : std::function<QString(const QString&)>();
        controller = new UpdateController(
            window.get(),
            [this] {
                // The answer is read at each call, so a test can refuse the first click and agree
                // to the second on the same controller.
                ++confirmations;
                return confirmAnswer;
            },
            launcher, [this] { ++quits; });
        return controller;
    }

    // A release with `size` installer bytes; the bytes. `misdescribed`: what the update check
    // announces in place of the release's own fields.
    static QByteArray publish(const QString& version, qsizetype size, const QJsonObject& misdescribed = {})
    {
        const CloudUpdateRelease release = CloudUpdateRelease::withInstaller(version, size);
        service().server().publishRelease(release);
        // Only the answer to the check is changed. The server keeps the true release, so the
        // download still delivers the real bytes, which then disagree with what was announced.
        if (!misdescribed.isEmpty())
            service().addFault(CloudFault::on("GET", kCheckPath).withJsonFields(misdescribed).times(-1));
        return release.installer;
    }

    // Ends when the check is over, whatever its verdict, so the caller still has to test the
    // outcome.
    void settleCheck() { ASSERT_TRUE(waitFor([this] { return !controller->isChecking(); })); }
    // Tests read the final status right after this, so confirmation and launcher must have been
    // dealt with by the time isDownloading() turns false.
    void settleDownload() { ASSERT_TRUE(waitFor([this] { return !controller->isDownloading(); })); }

    // A closed dialog is still found here until its deferred delete has run; call closeDeleted()
    // before expecting null.
    QDialog* dialog() const { return window->findChild<QDialog*>("OrvaneUpdateDialog"); }
    template <typename T>
    T* child(const char* name) const
    {
        // Null when there is no dialog as well as when the name is unknown, which lets status()
        // and progress() be called with no dialog open.
        QDialog* shown = dialog();
        return shown ? shown->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QString status() const { return child<QLabel>("UpdateStatus") ? child<QLabel>("UpdateStatus")->text() : QString(); }
    QProgressBar* progress() const { return child<QProgressBar>("UpdateDownloadProgress"); }
    QPushButton* downloadButton() const { return child<QPushButton>("UpdateDownload"); }
    // Recognised as the one button without an object name, so a second unnamed button in the
    // dialog would make the result depend on child order. Needs an open dialog.
    QPushButton* closeButton() const
    {
        for (QPushButton* button : dialog()->findChildren<QPushButton*>())
            if (button->objectName().isEmpty())
                return button;
        return nullptr;
    }
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QString installerPath(const QString& version)
    {
        // Repeats the controller's folder layout: 6.0.5 gives updates/6.0.5/Orvane_Setup.exe below
        // the cache folder. Both sides must change together.
        return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
            .filePath(QStringLiteral("updates/%1/Orvane_Setup.exe").arg(version));
    }
    // Ordinary event processing can leave deferred deletes queued until control returns to an
    // outer loop. Naming the event type delivers them now, and the null receiver covers all
    // objects of this thread.
    static void closeDeleted() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    std::unique_ptr<QWidget> window;
    UpdateController* controller = nullptr;
    bool confirmAnswer = true;
    QString launcherAnswer;
    int confirmations = 0;
    int quits = 0;
    QStringList launched;
    QByteArray launchedBytes;
    int launchProgress = -1;
    QString launchStatus;

private:
    QTemporaryDir cacheHome_;
    QByteArray previousCache_;
};

TEST_F(UpdateDialog, ASilentCheckShowsOnlyANewerRelease)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool shown;
    };
    const Case cases[] = {
        {"nothing released", [] {}, false},
        {"service failing", [] { service().addFault(CloudFault::on("GET", kCheckPath).answer(500, "{}")); }, false},
        {"same version", [] { publish(kCurrent, 10); }, false},
        {"older release", [] { publish("6.0.4", 10); }, false},
        {"newer release", [] { publish("6.0.5", 10); }, true},
    };
    for (const Case& c : cases) {
        service().reset();
        c.prepare();
        make()->check(false);
        // Checked before the answer can be handled, so a dialog seen after settleCheck() was
        // opened by the answer and not by the call itself.
        EXPECT_EQ(dialog(), nullptr) << c.name;
        settleCheck();
        ASSERT_EQ(dialog() != nullptr, c.shown) << c.name;
        if (c.shown) {
            EXPECT_EQ(status(), "版本系列：Orvane-AE\n当前版本：6.0.4.60\n服务器版本：6.0.5\n"
                                "有新版本可用。下载将在软件内完成，校验通过后启动安装。");
            // Visible although the parent window is never shown, since a dialog is a window of its
            // own.
            EXPECT_TRUE(downloadButton()->isVisible());
            EXPECT_EQ(dialog()->windowTitle(), "Orvane 软件升级");
            dialog()->reject();
            // The dialog must be gone before the next case, whose first expectation is that none
            // exists.
            closeDeleted();
        }
        delete controller;
    }
}

TEST_F(UpdateDialog, AnInteractiveCheckShowsEveryVerdict)
{
    struct Case {
        const char* release; // none when null
        QString last;        // the status's last line
    };
    const Case cases[] = {
        {nullptr, "Halden 尚未发布当前平台的 Orvane-AE 版本。"},
        {"6.0.4.60", "已是最新版本。"},
        {"6.0.4", "当前版本比公开版本更新，无需降级。"},
    };
    for (const Case& c : cases) {
        service().reset();
        if (c.release)
            publish(c.release, 10);
        make()->check(true);
        ASSERT_NE(dialog(), nullptr);
        // An interactive check opens the dialog at once with this text; the verdict later replaces
        // it.
        EXPECT_EQ(status(), "版本系列：Orvane-AE\n当前版本：6.0.4.60\n正在检查更新…");
        settleCheck();
        // The verdict is the last line, so the version lines above it need not be repeated for
        // each case.
        EXPECT_EQ(status().split('\n').last(), c.last) << c.last.toStdString();
        EXPECT_FALSE(downloadButton()->isVisible());
        EXPECT_EQ(child<QProgressBar>("UpdateDownloadProgress")->isVisible(), false);
        EXPECT_EQ(child<QLabel>("UpdateStatus")->textFormat(), Qt::PlainText);
        dialog()->reject();
        closeDeleted();
        delete controller;
    }
}

TEST_F(UpdateDialog, AnOpenDialogIsOnlyRaisedAndAnInteractiveRequestJoinsASilentCheck)
{
    publish(kCurrent, 10);
    service().addFault(CloudFault::on("GET", kCheckPath).heldAs("check"));
    make()->check(false);
    // Waits until the request has reached the service, so the interactive call below is certain to
    // meet a running check.
    ASSERT_TRUE(waitFor([] { return service().heldCount("check") > 0; }));
    controller->check(true);
    ASSERT_NE(dialog(), nullptr);
    // The dialog opened, but the count stays at 1: the second call joins the request already under
    // way.
    EXPECT_EQ(countRequests(kCheckPath), 1);
    controller->check(true);
    controller->check(false);
    service().release("check");
    settleCheck();
    // The silent check's answer is shown, although nothing is newer.
    EXPECT_EQ(status().split('\n').last(), "已是最新版本。");
    EXPECT_EQ(countRequests(kCheckPath), 1);
    EXPECT_EQ(window->findChildren<QDialog*>("OrvaneUpdateDialog").size(), 1);
}

TEST_F(UpdateDialog, ClosingTheDialogDropsTheRunningCheck)
{
    // A newer release, so the late answer would have something to show if it were not dropped.
    publish("6.0.5", 10);
    service().addFault(CloudFault::on("GET", kCheckPath).heldAs("check"));
    make()->check(true);
    ASSERT_TRUE(waitFor([] { return service().heldCount("check") > 0; }));
    dialog()->reject();
    closeDeleted();
    // Released only after the dialog is gone; the answer then arrives with nobody waiting and must
    // not open a new one.
    service().release("check");
    settleCheck();
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(UpdateDialog, TheVerifiedInstallerIsHandedToTheLauncherAndTheProgramQuits)
{
    const QByteArray bytes = publish("6.0.5", 240'000);
    // Slows the transfer, so progress is reported while the download is still running.
    service().addFault(CloudFault::on("GET", kDownloadPath).trickled(30'000, 5));
    make()->check(true);
    settleCheck();
    ASSERT_TRUE(downloadButton()->isVisible());

    QList<int> shown;
    // The bar is also the context object, so the connection ends when the bar is deleted with the
    // dialog.
    QObject::connect(progress(), &QProgressBar::valueChanged, progress(), [&](int value) { shown << value; });
    downloadButton()->click();
    // No events run between the click and these checks, so the click itself must set the texts and
    // disable the button.
    EXPECT_EQ(closeButton()->text(), "取消下载");
    EXPECT_FALSE(downloadButton()->isEnabled());
    EXPECT_EQ(status(), "正在下载 Orvane 6.0.5，关闭此窗口将取消下载。");
    EXPECT_EQ(child<QLabel>("UpdateTransferredBytes")->text(), "正在连接下载服务器…");
    ASSERT_TRUE(waitFor([this] { return !launched.isEmpty(); }));

    EXPECT_EQ(launched, QStringList{installerPath("6.0.5")});
    EXPECT_EQ(launchedBytes, bytes);
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(launchProgress, 100);
    EXPECT_EQ(launchStatus, "下载完成，校验通过。正在准备安装…");
    ASSERT_FALSE(shown.isEmpty());
    // 100 is kept for a verified file and comes last. Until then the bar stops at 99, even with
    // all 240,000 bytes received.
    ASSERT_EQ(shown.last(), 100);
    shown.removeLast();
    for (int value : shown)
        EXPECT_LE(value, 99);
    // The launcher succeeded: the dialog closed and the owner was asked to quit.
    closeDeleted();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(quits, 1);
}

TEST_F(UpdateDialog, OnThisSystemTheRealLauncherRefusesTheWindowsInstaller)
{
    publish("6.0.5", 1000);
    // Uses the controller's own launcher, so this test expects to run on a system other than
    // Windows.
    make(false)->check(true);
    settleCheck();
    downloadButton()->click();
    settleDownload();
    EXPECT_EQ(status(), "此更新安装程序只能在 Windows 上运行，已下载的文件已通过校验，但未启动。");
    EXPECT_EQ(downloadButton()->text(), "重试启动安装");
    EXPECT_TRUE(downloadButton()->isEnabled());
    EXPECT_EQ(closeButton()->text(), "关闭");
    EXPECT_EQ(quits, 0);
    // The verified file stays, which is what the retry button builds on.
    EXPECT_TRUE(QFile::exists(installerPath("6.0.5")));
}

TEST_F(UpdateDialog, AnUnsavedProjectKeepsTheInstallerForTheNextClick)
{
    publish("6.0.5", 1000);
    confirmAnswer = false;
    make()->check(true);
    settleCheck();
    downloadButton()->click();
    settleDownload();
    EXPECT_EQ(status(), "更新已下载，安装未启动。请保存工程后点击“启动安装”。");
    EXPECT_EQ(downloadButton()->text(), "启动安装");
    EXPECT_TRUE(downloadButton()->isEnabled());
    EXPECT_TRUE(launched.isEmpty());

    confirmAnswer = true;
    launcherAnswer = "安装程序无法启动。";
    // No wait follows: the file is already verified, so confirmation and launcher run within the
    // click, and the download count below stays at 1.
    downloadButton()->click();
    EXPECT_EQ(launched, QStringList{installerPath("6.0.5")});
    EXPECT_EQ(countRequests(kDownloadPath), 1);
    EXPECT_EQ(status(), "安装程序无法启动。");
    EXPECT_EQ(downloadButton()->text(), "重试启动安装");
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateDialog, AFailedDownloadOffersToDownloadAgain)
{
    // Announces the hash of other bytes, so the transfer itself completes and only the
    // verification fails.
    publish("6.0.5", 1000, {{"sha256", sha256Hex("something else")}});
    make()->check(true);
    settleCheck();
    downloadButton()->click();
    settleDownload();
    EXPECT_EQ(status(), "更新文件校验失败，安装程序未启动。请重新下载。");
    EXPECT_EQ(downloadButton()->text(), "重新下载更新");
    EXPECT_TRUE(downloadButton()->isEnabled());
    EXPECT_NE(progress()->value(), 100);
    EXPECT_TRUE(launched.isEmpty());
    // A file that failed verification must not remain under the installer's final name.
    EXPECT_FALSE(QFile::exists(installerPath("6.0.5")));
}

TEST_F(UpdateDialog, ClosingTheDialogDuringADownloadCancelsIt)
{
    publish("6.0.5", 1000);
    service().addFault(CloudFault::on("GET", kDownloadPath).heldAs("installer"));
    make()->check(true);
    settleCheck();
    downloadButton()->click();
    // Cancelling is only tested if the request is really running, so wait for it to arrive at the
    // service.
    ASSERT_TRUE(waitFor([] { return service().heldCount("installer") > 0; }));
    ASSERT_TRUE(controller->service()->isDownloading());

    closeButton()->click(); // "取消下载"
    closeDeleted();
    EXPECT_EQ(dialog(), nullptr);
    settleDownload();
    EXPECT_FALSE(controller->service()->isDownloading());
    service().release("installer");
    // Gives a late answer the chance to be handled before checking that nothing was launched or
    // stored.
    QCoreApplication::processEvents();
    EXPECT_TRUE(launched.isEmpty());
    EXPECT_FALSE(QFile::exists(installerPath("6.0.5")));

    // The next check opens a new dialog and may download again.
    controller->check(true);
    settleCheck();
    ASSERT_NE(dialog(), nullptr);
    downloadButton()->click();
    ASSERT_TRUE(waitFor([this] { return !launched.isEmpty(); }));
}

TEST_F(UpdateDialog, TheLicenceNoticeNamesNoOutsideHost)
{
    make()->check(true);
    settleCheck();
    // The click has to return while the notice is open; a blocking exec() would keep the lines
    // below from running.
    child<QPushButton>("UpdateLicenses")->click();
    auto* notice = window->findChild<QMessageBox*>("UpdateLicenseNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    EXPECT_TRUE(notice->text().contains("Orvane 6.0.4.60"));
    // Captures scheme, host and port and stops at the first slash or space, so the path is left
    // out and the match can equal the base address.
    const QRegularExpression address(R"(\b[a-z][a-z0-9+.-]*://[^\s/]+)");
    int addresses = 0;
    for (const QRegularExpressionMatch& match : address.globalMatch(notice->text())) {
        ++addresses;
        EXPECT_EQ(match.captured(0), service().baseAddress());
    }
    // Guards the loop above, which would pass without a single match.
    EXPECT_EQ(addresses, 1);
    notice->close();
}

} // namespace
} // namespace orvane::test
