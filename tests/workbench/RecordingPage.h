#pragma once

#include "model/AnimationModel.h"
#include "output/RegionSelectorDriving.h"
#include "output/ScreenRecordingPanel.h"
#include "output/ScreenRecordingService.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace orvane::test {

// The animation page of a main window with the recording panel open, as a user opens it: the
// animation workspace, then "录屏". Records into a folder of its own, or the one given.
class RecordingPage {
public:
    RecordingPage()
    {
        QStandardPaths::setTestModeEnabled(true);
        auto fake = std::make_unique<FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        window.show();
        window.workbench()->setWorkspaceMode(AnimationWorkspace);
        namedChild<QToolButton>(window, "AnimationScreenRecording")->click();
        panel = window.findChild<ScreenRecordingPanel*>();
        if (panel == nullptr || !panel->isVisible())
            ADD_FAILURE() << "the recording panel did not open";
        if (!QTest::qWaitForWindowExposed(&window))
            ADD_FAILURE() << "the window did not show";
        QCoreApplication::processEvents(); // the panel watches its window from here on
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(*panel, name);
    }
    QString hint() const { return child<QLabel>("RecordingHint")->text(); }

    // Frames a region clear of the animation preview in the selector, records into the folder
    // (this page's own when none is given), and starts; false when the recording did not get going.
    bool start(const QString& into = {})
    {
        child<QLineEdit>("RecordingOutputDirectory")->setText(into.isEmpty() ? folder.path() : into);
        drawRegionWhenTheSelectorOpens(clearRegion());
        child<QPushButton>("RecordingChooseRegion")->click();
        if (panel->region().isEmpty()) {
            ADD_FAILURE() << "no region was framed";
            return false;
        }
        child<QPushButton>("RecordingStart")->click();
        return waitFor([this] { return service().state() == ScreenRecordingService::Recording; }, 60'000);
    }

    ScreenRecordingService& service() const { return panel->service(); }

    // The files of the recording folder.
    QStringList files() const { return QDir(folder.path()).entryList(QDir::Files, QDir::Name); }

    // Whether the media library of the animation page holds the file.
    bool libraryHolds(const QString& path) const
    {
        const std::shared_ptr<AnimationAuthoring> authoring = window.session().document().animationAuthoring;
        return authoring && std::any_of(authoring->assets.begin(), authoring->assets.end(),
                                        [&](const AnimationMediaAsset& asset) {
                                            return QString::fromStdString(asset.path) == path;
                                        });
    }

    QTemporaryDir folder;
    MainWindow window;
    FakePrompter* prompter = nullptr; // the window's
    ScreenRecordingPanel* panel = nullptr;

private:
    // 64 × 48 pixels near a corner of the screen (not at its very corner, see
    // drawRegionWhenTheSelectorOpens), outside the animation preview.
    QRect clearRegion() const
    {
        const QWidget* canvas = window.findChild<QWidget*>(QStringLiteral("AnimationCanvas"));
        const QRect preview = canvas == nullptr ? QRect() : QRect(canvas->mapToGlobal(QPoint(0, 0)), canvas->size());
        const QRect screen = QGuiApplication::primaryScreen()->geometry().adjusted(10, 10, -10, -10);
        const QSize size(64, 48);
        for (const QPoint& corner : {screen.topLeft(), QPoint(screen.right() - 63, screen.top()),
                                     QPoint(screen.left(), screen.bottom() - 47), screen.bottomRight() - QPoint(63, 47)}) {
            const QRect region(corner, size);
            if (!region.intersects(preview))
                return region.translated(-QGuiApplication::primaryScreen()->geometry().topLeft());
        }
        ADD_FAILURE() << "the animation preview covers every corner of the screen";
        return {};
    }
};

} // namespace orvane::test
