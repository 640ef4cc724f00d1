#pragma once

// An animation editor page over a session, its boxes, choosers and dialogs answered by a fake prompter, its settings in a
// temporary folder and its media store, frame jobs and dialogs replaceable per test.

#include "animation/AnimationEditorWidget.h"
#include "model/ProjectSession.h"
#include "support/FakePrompter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QSettings>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::test {

class EditorFixture : public ::testing::Test {
protected:
    EditorFixture()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        QSettings().clear();
        environment.prompter = [this]() -> Prompter& { return prompter; };
    }

    // Made on first use, so a test can store settings and replace parts of the environment first.
    AnimationEditorWidget& editor()
    {
        if (!editor_)
            editor_ = std::make_unique<AnimationEditorWidget>(&session, nullptr, cloudPicker, AnimationIconSource(),
                                                              environment);
        return *editor_;
    }

    template <typename T = QWidget>
    T* find(const char* name)
    {
        T* found = editor().findChild<T*>(QString::fromLatin1(name));
        if (!found)
            ADD_FAILURE() << "no child named " << name;
        return found;
    }

    // Replaces the project as one edit; the editor refreshes itself from it.
    void load(const ProjectDocument& document)
    {
        editor();
        QString error;
        ASSERT_TRUE(session.editDocument(
            QStringLiteral("load"),
            [&](ProjectDocument& doc) -> std::optional<std::string> {
                doc = document;
                return std::nullopt;
            },
            &error))
            << error.toStdString();
    }

    const AnimationAuthoring& authoring() const { return *session.document().animationAuthoring; }
    const AnimationComposition& composition(std::size_t index = 0) const { return authoring().compositions.at(index); }
    QString lastUndoLabel() const { return session.undoStack().empty() ? QString() : session.undoStack().back().label; }
    std::size_t undoSteps() const { return session.undoStack().size(); }

    QTemporaryDir settingsFolder;
    ProjectSession session;
    FakePrompter prompter;
    AnimationEditorEnvironment environment;
    AnimationEditorWidget::CloudVideoPicker cloudPicker;

private:
    std::unique_ptr<AnimationEditorWidget> editor_;
};

} // namespace orvane::test
