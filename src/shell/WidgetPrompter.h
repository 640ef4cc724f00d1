/*
 * Declares the concrete, final implementation of the Prompter interface for messages, typed
 * values, files, colours, fonts and whole dialogs. It adds no data members or functions of its
 * own, so callers need only know the base, and a signature that drifts from it fails to compile.
 */
#pragma once

#include "model/Prompter.h"

namespace orvane {

// Shows real dialogs.
class WidgetPrompter final : public Prompter {
public:
    PromptButton message(QWidget* parent, const MessageRequest& request) override;
    // The optional can tell an empty string given as an answer from no answer, so test the
    // optional, not the text.
    std::optional<QString> inputText(QWidget* parent, const QString& title, const QString& label,
                                     const QString& initial) override;
    std::optional<QString> inputMultiLineText(QWidget* parent, const QString& title, const QString& label,
                                              const QString& initial) override;
    // An optional holding 0 still tests true. The four numbers are all ints, so swapped arguments
    // compile silently.
    std::optional<int> inputInteger(QWidget* parent, const QString& title, const QString& label, int value,
                                    int minimum, int maximum, int step) override;
    std::optional<QString> inputItem(QWidget* parent, const ItemRequest& request) override;
    QString openFileName(QWidget* parent, const QString& caption, const QString& directory,
                         const QString& filter) override;
    QStringList openFileNames(QWidget* parent, const QString& caption, const QString& directory,
                              const QString& filter) override;
    QString saveFileName(QWidget* parent, const QString& caption, const QString& directory,
                         const QString& filter) override;
    QString existingDirectory(QWidget* parent, const QString& caption, const QString& directory) override;
    QString saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter, QString* selectedFilter) override;
    std::optional<QColor> chooseColor(QWidget* parent, const QColor& initial, const QString& title,
                                      bool alpha) override;
    std::optional<QFont> chooseFont(QWidget* parent, const QFont& initial) override;
    // Taken by reference: the dialog stays the caller's and must outlive the call.
    int runDialog(QDialog& dialog) override;
};

} // namespace orvane
