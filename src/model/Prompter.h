#pragma once

#include <QColor>
#include <QFlags>
#include <QFont>
#include <QString>
#include <QStringList>

#include <optional>

class QDialog;
class QWidget;

namespace orvane {

// The icon of a message box.
enum class PromptIcon { None, Information, Warning, Critical, Question };

// The buttons a message box offers; its answer is the one pressed.
enum class PromptButton : unsigned {
    None = 0,
    Ok = 1u << 0,
    Cancel = 1u << 1,
    Yes = 1u << 2,
    No = 1u << 3,
    Save = 1u << 4,
    Discard = 1u << 5,
    Close = 1u << 6,
    Retry = 1u << 7,
    Abort = 1u << 8,
    Ignore = 1u << 9,
};
Q_DECLARE_FLAGS(PromptButtons, PromptButton)
Q_DECLARE_OPERATORS_FOR_FLAGS(PromptButtons)

struct MessageRequest {
    PromptIcon icon = PromptIcon::Information;
    QString title;
    QString text;
    QString detailedText;
    PromptButtons buttons = PromptButton::Ok;
    PromptButton defaultButton = PromptButton::Ok;
    QString okText; // replaces the OK button's caption when set
    // Escape and the window's close button answer None instead of pressing the box's escape
    // button (No where there is no Cancel): for a question whose No cannot be undone.
    bool escapeAnswersNone = false;
};

struct ItemRequest {
    QString objectName;
    QString title;
    QString label;
    QStringList items;
    QString okText;
    QString cancelText;
};

// Modal questions, inputs, file choices and dialogs go through this, so commands can be tested
// headlessly. Every text is shown as plain text. Widgets are only named here: the prompter that
// shows them lives with the widgets.
class Prompter {
public:
    virtual ~Prompter();

    virtual PromptButton message(QWidget* parent, const MessageRequest& request) = 0;
    // Empty when the user cancels.
    virtual std::optional<QString> inputText(QWidget* parent, const QString& title, const QString& label,
                                             const QString& initial) = 0;
    // Several lines of text; empty when the user cancels.
    virtual std::optional<QString> inputMultiLineText(QWidget* parent, const QString& title, const QString& label,
                                                      const QString& initial) = 0;
    virtual std::optional<int> inputInteger(QWidget* parent, const QString& title, const QString& label, int value,
                                            int minimum, int maximum, int step) = 0;
    virtual std::optional<QString> inputItem(QWidget* parent, const ItemRequest& request) = 0;
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& directory,
                                 const QString& filter) = 0;
    // Existing files; empty when the user cancels.
    virtual QStringList openFileNames(QWidget* parent, const QString& caption, const QString& directory,
                                      const QString& filter) = 0;
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                 const QString& filter) = 0;
    // An existing folder; empty when the user cancels.
    virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& directory) = 0;
    // As saveFileName; `selectedFilter` receives the filter the user left selected (unchanged
    // unless the prompter knows it).
    virtual QString saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                           const QString& filter, QString* selectedFilter);
    // A valid colour, or nothing when the user cancels; `alpha` offers the alpha channel.
    virtual std::optional<QColor> chooseColor(QWidget* parent, const QColor& initial, const QString& title,
                                              bool alpha) = 0;
    virtual std::optional<QFont> chooseFont(QWidget* parent, const QFont& initial) = 0;
    // Runs a dialog the caller built, modally; its result code (1 accepted, 0 rejected).
    virtual int runDialog(QDialog& dialog) = 0;

    // Yes and No, No preselected.
    bool confirm(QWidget* parent, const QString& title, const QString& text);
    void information(QWidget* parent, const QString& title, const QString& text);
    void warning(QWidget* parent, const QString& title, const QString& text);
    void critical(QWidget* parent, const QString& title, const QString& text);
    // Yes and Cancel, Cancel preselected; true for Yes.
    bool confirmOrCancel(QWidget* parent, const QString& title, const QString& text);
};

} // namespace orvane
