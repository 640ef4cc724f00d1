#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace orvane {

struct MessageRequest {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    QString detailedText;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::Ok;
    QString okText; // replaces the OK button's caption when set
};

struct ItemRequest {
    QString objectName;
    QString title;
    QString label;
    QStringList items;
    QString okText;
    QString cancelText;
};

// Modal questions, inputs and file choices go through this, so commands can be tested headlessly.
// Every text is shown as plain text.
class Prompter {
public:
    virtual ~Prompter();

    virtual QMessageBox::StandardButton message(QWidget* parent, const MessageRequest& request) = 0;
    // Empty when the user cancels.
    virtual std::optional<QString> inputText(QWidget* parent, const QString& title, const QString& label,
                                             const QString& initial) = 0;
    virtual std::optional<int> inputInteger(QWidget* parent, const QString& title, const QString& label, int value,
                                            int minimum, int maximum, int step) = 0;
    virtual std::optional<QString> inputItem(QWidget* parent, const ItemRequest& request) = 0;
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& directory,
                                 const QString& filter) = 0;
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                 const QString& filter) = 0;
    // An existing folder; empty when the user cancels.
    virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& directory) = 0;
    // As saveFileName; `selectedFilter` receives the filter the user left selected (unchanged
    // unless the prompter knows it).
    virtual QString saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                           const QString& filter, QString* selectedFilter);

    // Yes and No, No preselected.
    bool confirm(QWidget* parent, const QString& title, const QString& text);
    void information(QWidget* parent, const QString& title, const QString& text);
    void warning(QWidget* parent, const QString& title, const QString& text);
    void critical(QWidget* parent, const QString& title, const QString& text);
};

// Shows real dialogs.
class WidgetPrompter final : public Prompter {
public:
    QMessageBox::StandardButton message(QWidget* parent, const MessageRequest& request) override;
    std::optional<QString> inputText(QWidget* parent, const QString& title, const QString& label,
                                     const QString& initial) override;
    std::optional<int> inputInteger(QWidget* parent, const QString& title, const QString& label, int value,
                                    int minimum, int maximum, int step) override;
    std::optional<QString> inputItem(QWidget* parent, const ItemRequest& request) override;
    QString openFileName(QWidget* parent, const QString& caption, const QString& directory,
                         const QString& filter) override;
    QString saveFileName(QWidget* parent, const QString& caption, const QString& directory,
                         const QString& filter) override;
    QString existingDirectory(QWidget* parent, const QString& caption, const QString& directory) override;
    QString saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter, QString* selectedFilter) override;
};

} // namespace orvane
