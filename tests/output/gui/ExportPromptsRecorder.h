#pragma once

#include "support/FakePrompter.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <cstddef>

namespace orvane::test {

// The export dialogs' boxes go to a fake prompter, which answers questions with Yes until told
// otherwise and file choices from `prompter.files` (cancelled when empty).
struct ExportPromptsRecorder {
    ExportPromptsRecorder() { prompter.setDefaultAnswer(PromptButton::Yes); }

    Prompter& prompts() { return prompter; }
    void setYes(bool yes) { prompter.setDefaultAnswer(yes ? PromptButton::Yes : PromptButton::No); }
    // Forgets the boxes shown so far; the questions asked are kept.
    void clearShown() { shownFrom = prompter.messages.size(); }

    // "level title: text" of each box that is not a question, since the last clearShown().
    QStringList shown() const
    {
        QStringList result;
        for (std::size_t i = shownFrom; i < prompter.messages.size(); ++i) {
            const MessageRequest& box = prompter.messages[i];
            if (box.icon == PromptIcon::Question)
                continue;
            const char* kind = box.icon == PromptIcon::Information ? "information"
                               : box.icon == PromptIcon::Warning   ? "warning"
                                                                   : "critical";
            result << QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(kind), box.title, box.text);
        }
        return result;
    }
    // "title: text" of each question.
    QStringList asked() const
    {
        QStringList result;
        for (const MessageRequest& box : prompter.messages)
            if (box.icon == PromptIcon::Question)
                result << box.title + QStringLiteral(": ") + box.text;
        return result;
    }

    FakePrompter prompter;
    std::size_t shownFrom = 0;
};

// Settings of the test run go to a folder of their own.
class PrivateSettings {
public:
    PrivateSettings()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("OrvaneTests"));
        QCoreApplication::setApplicationName(QStringLiteral("ExportDialogs"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path());
        QSettings().clear();
    }

private:
    QTemporaryDir folder_;
};

} // namespace orvane::test
