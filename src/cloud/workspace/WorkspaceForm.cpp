/*
 * Builds a dialog from two parallel lists, runs it through the prompter and reads the fields back
 * in label order.
 */
#include "cloud/workspace/WorkspaceForm.h"

#include "model/Prompter.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <vector>

namespace orvane {

std::optional<QStringList> askFormValues(QWidget* parent, const QString& title, const QStringList& labels,
                                         const QStringList& values, bool readOnly, Prompter& prompter)
{
    // Checked before any widget exists, since the loop below indexes both lists with the same i.
    if (labels.size() != values.size())
        return std::nullopt;
    // The dialog lives on the stack and owns its children, so the raw pointers in fields stay
    // valid until the texts are read below.
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("CloudFormDialog"));
    dialog.setWindowTitle(title);
    dialog.setMinimumWidth(500);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    std::vector<QLineEdit*> fields;
    for (qsizetype i = 0; i < labels.size(); ++i) {
        auto* field = new QLineEdit(values.at(i), &dialog);
        field->setObjectName(QStringLiteral("cloudFormField_%1").arg(i));
        field->setReadOnly(readOnly);
        form->addRow(labels.at(i), field);
        fields.push_back(field);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Any result but Accepted drops the typed texts; an accepted form gives one text per label,
    // empty ones included.
    if (prompter.runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    QStringList texts;
    for (const QLineEdit* field : fields)
        texts.push_back(field->text());
    return texts;
}

} // namespace orvane
