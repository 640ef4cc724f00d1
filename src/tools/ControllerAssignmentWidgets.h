#pragma once

#include "model/ControllerCatalog.h"
#include "model/ProjectDocument.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <string>

class QBoxLayout;
class QComboBox;
class QDialog;
class QPushButton;
class QLabel;
class QTreeWidget;
class QWidget;

// Widgets that the conversion dialog and the line assignment page build alike.

namespace orvane {

// A word-wrapped label whose text is never read as markup: line names and keys come from files.
QLabel* plainLabel(const QString& text, QWidget* parent);

// The model box (AssignmentModel: one item per catalogue model, text the name, data the id; the
// model `modelId` current, else the first), the profile box (AssignmentProfile) and the capacity
// label, as rows of a form.
struct ModelChoice {
    QComboBox* model = nullptr;
    QComboBox* profile = nullptr;
    QLabel* capacity = nullptr;
};
ModelChoice addModelChoice(QBoxLayout* layout, const ControllerCatalog& catalog, const std::string& modelId,
                           const QString& modelCaption, const QString& profileCaption, const QString& capacityCaption,
                           QWidget* parent);

// Puts the profiles of the current model in the profile box (text the chip name, data the id), in
// catalogue order, without a signal.
void fillProfileBox(const ModelChoice& choice, const ControllerCatalog& catalog);

// A controller of the chosen model and chip carrying the project's preset for its model. Throws
// the catalogue's or the preset's refusal.
ControllerRecord chosenController(const ModelChoice& choice, const ControllerCatalog& catalog,
                                  const ProjectDocument& document);

// A tree whose columns resize to their contents, but for the stretching ones.
QTreeWidget* previewTree(const char* objectName, const QStringList& headers, std::initializer_list<int> stretching,
                         QWidget* parent);

// The summary label (AssignmentSummary), the note, and OK (AssignmentCommit) with Cancel, which
// rejects the dialog. The caller connects OK.
struct CommitFooter {
    QLabel* summary = nullptr;
    QPushButton* commit = nullptr;
};
CommitFooter addCommitFooter(QDialog* dialog, QBoxLayout* layout, const QString& note, const QString& commitText,
                             const QString& cancelText);

// The summary, in red while the plan cannot be confirmed.
void showSummary(QLabel* summary, const QString& text, bool blocked);

} // namespace orvane
