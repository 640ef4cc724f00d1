#pragma once

#include "shell/Prompter.h"

#include <QStringList>

namespace orvane::test {

// Answers every question with `answer` and records what was asked.
class FakePrompter final : public Prompter {
public:
    struct Question {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
    };

    explicit FakePrompter(QMessageBox::StandardButton answer = QMessageBox::Cancel) : answer_(answer) {}

    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override
    {
        questions.push_back({title, text, buttons, defaultButton});
        return answer_;
    }
    void information(QWidget*, const QString& title, const QString& text) override { record(title, text); }
    void warning(QWidget*, const QString& title, const QString& text) override { record(title, text); }
    void critical(QWidget*, const QString& title, const QString& text) override { record(title, text); }
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }

    std::vector<Question> questions;
    QStringList messages; // "title: text" of every other box

private:
    void record(const QString& title, const QString& text) { messages.push_back(title + QStringLiteral(": ") + text); }

    QMessageBox::StandardButton answer_;
};

} // namespace orvane::test
