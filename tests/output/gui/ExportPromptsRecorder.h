#pragma once

#include "output/ExportPrompts.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>

namespace orvane::test {

// Records every box the export dialogs show and answers from scripts: questions with `yes`, file
// choices from `files` (cancelled when empty).
struct ExportPromptsRecorder {
    ExportPrompts prompts()
    {
        ExportPrompts result;
        result.notify = [this](QWidget*, ExportPrompts::Level level, const QString& title, const QString& text) {
            const char* kind = level == ExportPrompts::Level::Information ? "information"
                               : level == ExportPrompts::Level::Warning   ? "warning"
                                                                          : "critical";
            shown << QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(kind), title, text);
        };
        result.askYesNo = [this](QWidget*, const QString& title, const QString& text) {
            asked << title + QStringLiteral(": ") + text;
            return yes;
        };
        result.askYesCancel = result.askYesNo;
        const auto choose = [this](QWidget*, const QString& caption, const QString& start, const QString& filter) {
            chooserCalls << caption + QStringLiteral(" | ") + start + QStringLiteral(" | ") + filter;
            if (files.empty())
                return QString();
            const QString file = files.front();
            files.pop_front();
            return file;
        };
        result.saveFileName = choose;
        result.openFileName = choose;
        return result;
    }

    QStringList shown;        // "level title: text"
    QStringList asked;        // "title: text"
    QStringList chooserCalls; // "caption | start | filter"
    std::deque<QString> files;
    bool yes = true;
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
