#pragma once

#include "model/Prompter.h"
#include "model/ShownText.h"

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace orvane::test {

// Answers from scripts and records every box it was asked to show. An empty script answers
// messages with `defaultAnswer` and every input, file or other dialog as cancelled.
class FakePrompter final : public Prompter {
public:
    explicit FakePrompter(PromptButton defaultAnswer = PromptButton::Cancel)
        : defaultAnswer_(defaultAnswer)
    {
    }

    PromptButton message(QWidget*, const MessageRequest& request) override
    {
        messages.push_back(request);
        // As the program's own prompter shows the box: in the interface's language of the moment.
        shownBoxes_.push_back(orvane::shownText(request.title) + QStringLiteral(": ") + orvane::shownText(request.text));
        if (whileShown)
            whileShown(request);
        if (answers.empty())
            return request.buttons == PromptButtons(PromptButton::Ok) ? PromptButton::Ok : defaultAnswer_;
        const PromptButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<QString> inputText(QWidget*, const QString& title, const QString& label,
                                     const QString& initial) override
    {
        inputs.push_back(title);
        inputLabels.push_back(label);
        initialTexts.push_back(initial);
        return next(texts, initial);
    }
    // Answered from `texts` too.
    std::optional<QString> inputMultiLineText(QWidget*, const QString& title, const QString& label,
                                              const QString& initial) override
    {
        inputs.push_back(title);
        inputLabels.push_back(label);
        return next(texts, initial);
    }
    std::optional<int> inputInteger(QWidget*, const QString& title, const QString& label, int, int, int,
                                    int) override
    {
        inputs.push_back(title);
        inputLabels.push_back(label);
        return next(integers, 0);
    }
    std::optional<QString> inputItem(QWidget*, const ItemRequest& request) override
    {
        items.push_back(request);
        return next(itemChoices, QString());
    }
    QString openFileName(QWidget*, const QString& caption, const QString& directory, const QString& filter) override
    {
        recordFileChoice(caption, directory, filter);
        return files.empty() ? QString() : pop(files);
    }
    // Answered from `fileLists`.
    QStringList openFileNames(QWidget*, const QString& caption, const QString& directory,
                              const QString& filter) override
    {
        recordFileChoice(caption, directory, filter);
        return fileLists.empty() ? QStringList() : pop(fileLists);
    }
    QString saveFileName(QWidget*, const QString& caption, const QString& directory, const QString& filter) override
    {
        recordFileChoice(caption, directory, filter);
        return files.empty() ? QString() : pop(files);
    }
    QString existingDirectory(QWidget*, const QString& caption, const QString& directory) override
    {
        inputs.push_back(caption);
        folderStarts.push_back(directory);
        return folders.empty() ? QString() : pop(folders);
    }
    // Leaves the filter named next in `filters` selected (the first of `filter` when none).
    QString saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter, QString* selectedFilter) override
    {
        if (selectedFilter)
            *selectedFilter = filters.empty() ? filter.section(QStringLiteral(";;"), 0, 0) : pop(filters);
        return saveFileName(parent, caption, directory, filter);
    }

    std::optional<QColor> chooseColor(QWidget*, const QColor&, const QString& title, bool) override
    {
        inputs.push_back(title);
        return next(colours, QColor());
    }
    std::optional<QFont> chooseFont(QWidget*, const QFont&) override
    {
        inputs.push_back(QStringLiteral("font"));
        return next(fonts, QFont());
    }

    // The next script fills the dialog (found by object name) and answers its result code; once
    // the scripts are used up, `dialogAnswer` answers (cancelled when unset).
    int runDialog(QDialog& dialog) override
    {
        dialogs.push_back(dialog.objectName());
        if (dialogScripts.empty())
            return dialogAnswer ? dialogAnswer(dialog) : int(QDialog::Rejected);
        return pop(dialogScripts)(dialog);
    }

    // Message boxes are answered with this while `answers` is empty.
    void setDefaultAnswer(PromptButton answer) { defaultAnswer_ = answer; }

    // "title: text" of each message box in `messages`, in order, as the program's own prompter
    // showed it: in the interface's language of that moment.
    QStringList shown() const { return shownBoxes_.mid(shownBoxes_.size() - static_cast<qsizetype>(messages.size())); }

    std::deque<PromptButton> answers;
    std::deque<std::optional<QString>> texts;
    std::deque<std::optional<int>> integers;
    std::deque<std::optional<QString>> itemChoices;
    std::deque<QString> files;
    std::deque<QStringList> fileLists; // choices of several files
    std::deque<std::optional<QColor>> colours;
    std::deque<std::optional<QFont>> fonts;
    std::deque<QString> folders;
    std::deque<QString> filters; // filters left selected in save dialogs
    std::deque<std::function<int(QDialog&)>> dialogScripts;
    std::function<int(QDialog&)> dialogAnswer;
    // Runs while a message box is up, where a real modal box would run its own event loop.
    std::function<void(const MessageRequest&)> whileShown;

    std::vector<MessageRequest> messages;
    std::vector<ItemRequest> items;
    QStringList inputs;       // titles of input, file, folder, colour and font dialogs, in order
    QStringList inputLabels;  // the label of each text and number input, in order
    QStringList fileChoices;  // "caption | folder | filter" of each file dialog, in order
    QStringList folderStarts; // the folder each folder dialog started in
    QStringList initialTexts; // the text each single-line text input started with
    QStringList fileStarts;   // the folder or proposed name each file dialog started with
    QStringList fileFilters;  // the filter of each file dialog
    QStringList dialogs;      // object names of the dialogs run, in order

private:
    void recordFileChoice(const QString& caption, const QString& directory, const QString& filter)
    {
        inputs.push_back(caption);
        fileChoices.push_back(caption + QStringLiteral(" | ") + directory + QStringLiteral(" | ") + filter);
        fileStarts.push_back(directory);
        fileFilters.push_back(filter);
    }
    template <typename T>
    static T pop(std::deque<T>& queue)
    {
        T value = queue.front();
        queue.pop_front();
        return value;
    }
    template <typename T, typename Fallback>
    static std::optional<T> next(std::deque<std::optional<T>>& queue, Fallback)
    {
        if (queue.empty())
            return std::nullopt;
        return pop(queue);
    }

    PromptButton defaultAnswer_;
    QStringList shownBoxes_; // one for each box asked for; `messages` may be cleared meanwhile
};

} // namespace orvane::test
