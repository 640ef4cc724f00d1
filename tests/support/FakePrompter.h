#pragma once

#include "model/Prompter.h"

#include <QDialog>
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
        if (answers.empty())
            return request.buttons == PromptButtons(PromptButton::Ok) ? PromptButton::Ok : defaultAnswer_;
        const PromptButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<QString> inputText(QWidget*, const QString& title, const QString&, const QString& initial) override
    {
        inputs.push_back(title);
        return next(texts, initial);
    }
    // Answered from `texts` too.
    std::optional<QString> inputMultiLineText(QWidget*, const QString& title, const QString&,
                                              const QString& initial) override
    {
        inputs.push_back(title);
        return next(texts, initial);
    }
    std::optional<int> inputInteger(QWidget*, const QString& title, const QString&, int, int, int, int) override
    {
        inputs.push_back(title);
        return next(integers, 0);
    }
    std::optional<QString> inputItem(QWidget*, const ItemRequest& request) override
    {
        items.push_back(request);
        return next(itemChoices, QString());
    }
    QString openFileName(QWidget*, const QString& caption, const QString& directory, const QString& filter) override
    {
        inputs.push_back(caption);
        fileStarts.push_back(directory);
        fileFilters.push_back(filter);
        return files.empty() ? QString() : pop(files);
    }
    QString saveFileName(QWidget*, const QString& caption, const QString& directory, const QString& filter) override
    {
        inputs.push_back(caption);
        fileStarts.push_back(directory);
        fileFilters.push_back(filter);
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

    // The next script fills the dialog (found by object name) and answers its result code.
    int runDialog(QDialog& dialog) override
    {
        dialogs.push_back(dialog.objectName());
        if (dialogScripts.empty())
            return QDialog::Rejected;
        return pop(dialogScripts)(dialog);
    }

    // "title: text" of each message box, in order.
    QStringList shown() const
    {
        QStringList result;
        for (const MessageRequest& request : messages)
            result.push_back(request.title + QStringLiteral(": ") + request.text);
        return result;
    }

    std::deque<PromptButton> answers;
    std::deque<std::optional<QString>> texts;
    std::deque<std::optional<int>> integers;
    std::deque<std::optional<QString>> itemChoices;
    std::deque<QString> files;
    std::deque<QString> folders;
    std::deque<QString> filters; // filters left selected in save dialogs
    std::deque<std::function<int(QDialog&)>> dialogScripts;

    std::vector<MessageRequest> messages;
    std::vector<ItemRequest> items;
    QStringList inputs;       // titles of input, file and folder dialogs, in order
    QStringList folderStarts; // the folder each folder dialog started in
    QStringList fileStarts;   // the folder or proposed name each file dialog started with
    QStringList fileFilters;  // the filter of each file dialog
    QStringList dialogs;      // object names of the dialogs run, in order

private:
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
};

} // namespace orvane::test
