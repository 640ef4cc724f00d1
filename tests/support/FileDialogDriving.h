#pragma once

#include "support/PrivateSettings.h"
#include "support/WaitFor.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Links Qt6::Test.
namespace orvane::test {

// A folder with files that block whoever reads them, as /proc/kmsg does for root: "kmsg", a plain
// file under a write lease of this process, holds every open until the lease is released (the
// kernel breaks it itself only after fs.lease-break-time, 45 s by default), and "pipe", a FIFO
// without a writer. Beside them a folder "shows" and a project "show.vdx", which every file
// dialog lists.
class BlockingFolder {
public:
    BlockingFolder()
    {
        // The kernel tells the lease holder with SIGIO, which would end the process.
        formerSignal_ = std::signal(SIGIO, SIG_IGN);
        QDir(path()).mkdir(QStringLiteral("shows"));
        QFile project(filePath("show.vdx"));
        if (project.open(QIODevice::WriteOnly))
            project.write("{}");
        project.close();
        ::mkfifo(QFile::encodeName(filePath("pipe")).constData(), 0600);
        QFile kmsg(filePath("kmsg"));
        if (kmsg.open(QIODevice::WriteOnly))
            kmsg.write("<6>kernel line\n");
        kmsg.close();
        const int fd = ::open(QFile::encodeName(filePath("kmsg")).constData(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
            leaseFd_ = fd;
        } else {
            failure_ = QStringLiteral("no lease on this file system: ") + QString::fromLocal8Bit(std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
        }
    }
    ~BlockingFolder()
    {
        release();
        std::signal(SIGIO, formerSignal_);
    }
    BlockingFolder(const BlockingFolder&) = delete;
    BlockingFolder& operator=(const BlockingFolder&) = delete;

    // False when this file system grants no lease; failure() says why.
    bool blocks() const { return leaseFd_.load() >= 0; }
    QString failure() const { return failure_; }
    QString path() const { return dir_.path(); }
    QString filePath(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Lets the opens that wait on "kmsg" go on; safe from any thread.
    void release()
    {
        const int fd = leaseFd_.exchange(-1);
        if (fd >= 0) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            ::close(fd);
        }
    }

private:
    QTemporaryDir dir_;
    std::atomic<int> leaseFd_{-1};
    QString failure_;
    void (*formerSignal_)(int) = SIG_DFL;
};

// Fails instead of hanging: watches the event loop of the thread that makes it turn and, once it
// stood still for kStallMs, records the stall and calls `unblock` from a thread of its own.
class EventLoopWatchdog {
public:
    // Far beyond any turn of a busy machine, and below the kernel's own lease break.
    static constexpr std::chrono::milliseconds kStallMs{15'000};

    explicit EventLoopWatchdog(std::function<void()> unblock) : unblock_(std::move(unblock))
    {
        QObject::connect(&tick_, &QTimer::timeout, [this] { lastTurn_ = now(); });
        tick_.start(20);
        thread_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (now() - lastTurn_.load() > kStallMs.count()) {
                    stalled_ = true;
                    unblock_();
                    lastTurn_ = now();
                }
            }
        });
    }
    ~EventLoopWatchdog()
    {
        stop_ = true;
        thread_.join();
    }
    EventLoopWatchdog(const EventLoopWatchdog&) = delete;
    EventLoopWatchdog& operator=(const EventLoopWatchdog&) = delete;

    bool stalled() const { return stalled_; }

private:
    static long long now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::function<void()> unblock_;
    QTimer tick_;
    std::atomic<long long> lastTurn_{now()};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A blocking folder whose lease the watchdog releases once the event loop stands still, and the
// settings the dialogs keep in a folder of the test's own.
struct WatchedBlockingFolder {
    PrivateSettings settings;
    BlockingFolder folder;
    EventLoopWatchdog watchdog{[this] { folder.release(); }};
};

// The names a file dialog lists in the folder it shows.
inline QStringList listedNames(const QFileDialog& dialog)
{
    QStringList names;
    const auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    if (list == nullptr || list->model() == nullptr)
        return names;
    const QModelIndex root = list->rootIndex();
    for (int row = 0; row < list->model()->rowCount(root); ++row)
        names.push_back(list->model()->index(row, 0, root).data().toString());
    return names;
}

// As a user does in an open file dialog: waits until it lists `listed`, types `name` into its
// name box as if to pick it, and closes the dialog with Escape.
inline void typeNameAndCancel(QFileDialog& dialog, const QString& listed, const QString& name)
{
    EXPECT_TRUE(waitFor([&] { return listedNames(dialog).contains(listed); }))
        << listedNames(dialog).join(QLatin1Char(' ')).toStdString();
    auto* box = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (box == nullptr) {
        ADD_FAILURE() << "no name box";
    } else {
        QTest::keyClicks(box, name);
        QTest::keyClick(box, Qt::Key_Escape);
    }
    if (dialog.isVisible())
        dialog.reject();
}

// Acts on the next modal file dialog as soon as it is shown; any other modal is closed as a fault.
inline void onNextFileDialog(std::function<void(QFileDialog&)> action)
{
    QTimer::singleShot(0, [action = std::move(action)]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            onNextFileDialog(std::move(action));
            return;
        }
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            action(*dialog);
            return;
        }
        ADD_FAILURE() << "another modal than a file dialog: " << modal->metaObject()->className();
        modal->close();
    });
}

} // namespace orvane::test
