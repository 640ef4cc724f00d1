// Files a user names: which are opened (never waiting), which are refused and why, in the
// interface's language.

#include "model/InterfaceLanguage.h"
#include "model/SystemErrorText.h"
#include "model/UserFiles.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

// The interface language for one test; Chinese again afterwards.
class Language {
public:
    // The language is one setting for the whole process, so two of these must not overlap with
    // different values.
    explicit Language(bool english) { setEnglishUi(english); }
    // Runs on every way out of the scope, including an early return from a failed ASSERT, so the
    // next test starts in Chinese. Copying is deleted because a dying copy would reset the
    // language too early.
    ~Language() { setEnglishUi(false); }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;
};

TEST(SystemErrorText, CommonReasonsInTheInterfacesLanguageOthersByTheirCode)
{
    struct Case {
        int error;
        const char* chinese;
        const char* english;
    };
    const Case cases[] = {
        {ENOENT, "文件或文件夹不存在", "No such file or folder"},
        {EACCES, "没有访问权限", "Permission denied"},
        {EPERM, "没有访问权限", "Permission denied"},
        {ENOSPC, "磁盘空间不足", "No space left on the disk"},
        {EROFS, "文件系统为只读", "Read-only file system"},
        {EISDIR, "这是一个文件夹", "It is a folder"},
        {ENOTDIR, "路径中的一部分不是文件夹", "A part of the path is not a folder"},
        {EAGAIN, "文件正被其他程序占用，请稍后再试", "The file is in use by another program; try again later"},
    };
    for (const bool english : {false, true}) {
        // Declared inside the loop body: the guard of one round is gone before the next one sets
        // its language.
        const Language language(english);
        for (const Case& c : cases) {
            const QString expected = QString::fromUtf8(english ? c.english : c.chinese);
            EXPECT_EQ(systemErrorText(c.error), expected) << c.error;
            // std::errc values equal the errno numbers, so the cast gives the same error in the
            // generic category. The next check uses the system category; both must read like the
            // bare number.
            EXPECT_EQ(systemErrorText(std::make_error_code(static_cast<std::errc>(c.error))), expected) << c.error;
            EXPECT_EQ(systemErrorText(std::error_code(c.error, std::system_category())), expected) << c.error;
        }
        EXPECT_EQ(notARegularFileText(), english ? "Not a regular file" : "不是普通文件");
        // Uncommon errors are named by their code, never in the system's words (which go to the
        // log); errors of other kinds by their kind and code.
        EXPECT_EQ(systemErrorText(EXDEV), english ? QStringLiteral("System error (code %1)").arg(EXDEV)
                                                  : QStringLiteral("系统错误（代码 %1）").arg(EXDEV));
        // An error that is not the system's. The expected text is made of the category's name,
        // "future", and the numeric value, which the standard library chooses and which is 4 here.
        const std::error_code future = std::make_error_code(std::future_errc::broken_promise);
        EXPECT_EQ(systemErrorText(future), english ? QStringLiteral("Internal error (future code 4)")
                                                   : QStringLiteral("内部错误（future 代码 4）"));
    }
}

TEST(SystemErrorText, AFailedFileSaysItsReasonInTheInterfacesLanguage)
{
    // Both opens fail before a language is chosen, and the same two objects are then asked in each
    // language. The reason must therefore be put into words when it is asked for, not when the
    // open failed.
    QTemporaryDir dir;
    QFile missing(dir.filePath("missing"));
    ASSERT_FALSE(missing.open(QIODevice::ReadOnly));
    QFile folder(dir.path());
    ASSERT_FALSE(folder.open(QIODevice::WriteOnly));
    for (const bool english : {false, true}) {
        const Language language(english);
        EXPECT_EQ(fileErrorText(missing), english ? "No such file or folder" : "文件或文件夹不存在");
        EXPECT_EQ(fileErrorText(folder), english ? "It is a folder" : "这是一个文件夹");
    }
    // A text of Qt's that names no error of the system gives way to the words of the device's
    // error code.
    QFile unnamed;
    unnamed.setFileName(QString());
    ASSERT_FALSE(unnamed.open(QIODevice::ReadOnly));
    // No Language guard is alive here, so the Chinese default applies; the block below asks the
    // same object in English.
    EXPECT_EQ(fileErrorText(unnamed), "无法打开文件");
    {
        const Language language(true);
        EXPECT_EQ(fileErrorText(unnamed), "The file could not be opened");
    }
}

// The reason the helper gives for `path`, or nothing when it opens it; both entries agree.
std::optional<QString> refusalOf(const QString& path)
{
    // The file is closed when it goes out of scope, so a path that opened is not held beyond this
    // call.
    QFile file;
    QString reason;
    const bool opened = openUserFile(file, path, &reason);
    const std::optional<QString> refusal = userFileRefusal(path);
    EXPECT_EQ(opened, !refusal.has_value()) << path.toStdString();
    if (!opened) {
        EXPECT_EQ(reason, refusal.value_or(QString())) << path.toStdString();
    }
    // The reason is returned only for a refusal, so a success compares equal to std::nullopt in
    // the tables below.
    return opened ? std::nullopt : std::optional<QString>(reason);
}

TEST(UserFiles, OnlyRegularFilesOfFileSystemsThatStoreThemOpenAndNoneWaits)
{
    QTemporaryDir dir;
    test::writeAll(dir.filePath("show.json"), "{}");
    // Nothing ever writes to this pipe. An ordinary blocking open for reading would wait for a
    // writer and hang the test, so reaching the refusal also shows that the open does not wait.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
    // A harmless name in an ordinary folder that leads into /proc: the answer has to come from the
    // file reached, not from the path as written. link.json is the counterpart that must open.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/status"), dir.filePath("kernel.json")));
    ASSERT_TRUE(QFile::link(dir.filePath("show.json"), dir.filePath("link.json")));

    struct Case {
        QString path;
        std::optional<QString> refusal;
    };
    const Case cases[] = {
        {dir.filePath("show.json"), std::nullopt},
        {dir.filePath("link.json"), std::nullopt},
        {QStringLiteral(":/orvane/workbench_zh_en.json"), std::nullopt},
        {dir.filePath("missing"), QStringLiteral("文件或文件夹不存在")},
        {QString(), QStringLiteral("文件或文件夹不存在")},
        {QStringLiteral(":/orvane/missing"), QStringLiteral("文件或文件夹不存在")},
        {dir.path(), QStringLiteral("这是一个文件夹")},
        {dir.filePath("pipe"), QStringLiteral("不是普通文件")},
        {QStringLiteral("/dev/null"), QStringLiteral("不是普通文件")},
        {QStringLiteral("/proc/self/status"), QStringLiteral("不是普通文件")},
        {dir.filePath("kernel.json"), QStringLiteral("不是普通文件")},
        {QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"), QStringLiteral("不是普通文件")},
    };
    for (const Case& c : cases) {
        // Not every kernel offers this file, and a missing one would be refused with a different
        // reason, so the case is dropped there.
        if (c.path.startsWith("/sys/") && !QFile::exists(c.path))
            continue;
        EXPECT_EQ(refusalOf(c.path), c.refusal) << c.path.toStdString();
    }

    QFile file;
    // The reason pointer is left out here, as callers may do. The limit of 100 is above the 2
    // bytes stored, so the read succeeds with the whole content.
    ASSERT_TRUE(openUserFile(file, dir.filePath("show.json")));
    QByteArray bytes;
    EXPECT_TRUE(readAtMost(file, 100, bytes));
    EXPECT_EQ(bytes, "{}");
}

TEST(UserFiles, AFileAnotherProgramHoldsALeaseOnIsRefusedAtOnce)
{
    // Any other open of a leased file waits for its holder (up to fs.lease-break-time, 45 s).
    QTemporaryDir dir;
    const QString path = dir.filePath("leased.json");
    test::writeAll(path, "{}");
    test::FileLease lease(path);
    // Some file systems grant no leases; without one the path would simply open and the check
    // below would mean nothing.
    if (!lease.held())
        GTEST_SKIP() << "no lease on this file system";
    // The same words as for EAGAIN, which is what Linux gives a non-blocking open of a leased
    // file. refusalOf tries both entries, so each must refuse while the lease lasts.
    EXPECT_EQ(refusalOf(path), QStringLiteral("文件正被其他程序占用，请稍后再试"));
    lease.release();
    EXPECT_EQ(refusalOf(path), std::nullopt);
}

TEST(UserFiles, AFolderToWriteIntoMustBeAWritableFolderOfAFileSystemThatStoresFiles)
{
    QTemporaryDir dir;
    test::writeAll(dir.filePath("plain"), "x");
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    // Read and enter but no write: the folder can be listed, yet no file can be created in it.
    ASSERT_TRUE(QFile::setPermissions(dir.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    struct Case {
        QString folder;
        std::optional<QString> refusal;
    };
    std::vector<Case> cases{
        {dir.path(), std::nullopt},
        {dir.filePath("missing"), QStringLiteral("文件或文件夹不存在")},
        {dir.filePath("plain"), QStringLiteral("路径中的一部分不是文件夹")},
        {QStringLiteral("/proc/self"), QStringLiteral("不是普通文件夹")},
        {QStringLiteral("/sys/kernel"), QStringLiteral("不是普通文件夹")},
    };
    // Root writes into any folder its permissions name.
    if (::geteuid() != 0)
        cases.push_back({dir.filePath("locked"), QStringLiteral("没有访问权限")});
    for (const Case& c : cases)
        EXPECT_EQ(writableFolderRefusal(c.folder), c.refusal) << c.folder.toStdString();
    // The trial leaves nothing behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"locked", "plain"}));
    // Gives the folder its write permission back before the temporary directory is removed at the
    // end of the scope.
    QFile::setPermissions(dir.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace
} // namespace orvane
