#pragma once

#include "model/ProjectSession.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "workbench/Workbench.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include <memory>

namespace orvane::test {

// A main window with its workbench whose message boxes go to a fake prompter.
class WorkbenchWindow : public ::testing::Test {
protected:
    WorkbenchWindow()
    {
        auto fake = std::make_unique<FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
    }

    Workbench& workbench() { return *window.workbench(); }
    ProjectSession& session() { return window.session(); }
    const MainWindowUi& ui() const { return window.form(); }
    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        return window.findChild<T*>(name);
    }
    QString status() const { return find<QLabel>(QStringLiteral("WorkbenchStatus"))->text(); }
    // Types a command into the command box and presses Return.
    void type(const QString& text)
    {
        auto* box = find<QLineEdit>(QStringLiteral("WorkbenchCommandInput"));
        box->setText(text);
        Q_EMIT box->returnPressed();
    }
    // Replaces the project as one edit and lets the deferred refresh run.
    void load(const ProjectDocument& document)
    {
        ASSERT_TRUE(session().editDocument(QStringLiteral("load"), [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = document;
            return std::nullopt;
        }));
        QCoreApplication::processEvents();
    }

    MainWindow window;
    FakePrompter* prompter = nullptr;
};

} // namespace orvane::test
