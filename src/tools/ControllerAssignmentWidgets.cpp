/*
 * Builds the boxes, labels, trees and footer that the assignment windows share, and reads the
 * user's choice back out of them. Ids travel as item data of the boxes, so no table from index to
 * id is kept. addModelChoice leaves the profile box empty: fillProfileBox has to follow, and again
 * after each change of model, before chosenController finds a profile to read. The returned
 * structs hold plain pointers to widgets that belong to their Qt parents.
 */
#include "tools/ControllerAssignmentWidgets.h"

#include "model/PortWiring.h"

#include <QComboBox>
#include <QDialog>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <algorithm>

namespace orvane {

namespace {

// An empty box has no current item; its data is then invalid and comes out as an empty id.
std::string currentId(const QComboBox* box)
{
    return box->currentData().toString().toStdString();
}

} // namespace

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

ModelChoice addModelChoice(QBoxLayout* layout, const ControllerCatalog& catalog, const std::string& modelId,
                           const QString& modelCaption, const QString& profileCaption, const QString& capacityCaption,
                           QWidget* parent)
{
    ModelChoice choice;
    choice.model = new QComboBox(parent);
    choice.model->setObjectName(QStringLiteral("AssignmentModel"));
    for (const ControllerModel& model : catalog.models)
        choice.model->addItem(QString::fromStdString(model.name), QString::fromStdString(model.id));
    // findData gives -1 for an id the catalogue lacks, which max turns into 0, the first model.
    choice.model->setCurrentIndex(std::max(choice.model->findData(QString::fromStdString(modelId)), 0));
    choice.profile = new QComboBox(parent);
    choice.profile->setObjectName(QStringLiteral("AssignmentProfile"));
    choice.capacity = plainLabel(QString(), parent);

    auto* form = new QFormLayout;
    form->addRow(modelCaption, choice.model);
    form->addRow(profileCaption, choice.profile);
    form->addRow(capacityCaption, choice.capacity);
    layout->addLayout(form);
    return choice;
}

void fillProfileBox(const ModelChoice& choice, const ControllerCatalog& catalog)
{
    // Clearing the box and adding its first item both change the current index. Unblocked, each
    // change would reach the slots while the box is half filled, so the caller has to react to the
    // new profile itself.
    const QSignalBlocker blocker(choice.profile);
    choice.profile->clear();
    for (const ControllerProfile& profile : catalog.profilesForModel(currentId(choice.model)))
        choice.profile->addItem(QString::fromStdString(profile.chipName), QString::fromStdString(profile.id));
}

ControllerRecord chosenController(const ModelChoice& choice, const ControllerCatalog& catalog,
                                  const ProjectDocument& document)
{
    return applySameModelPreset(document,
                                catalog.createController(currentId(choice.model), currentId(choice.profile)));
}

QTreeWidget* previewTree(const char* objectName, const QStringList& headers, std::initializer_list<int> stretching,
                         QWidget* parent)
{
    auto* tree = new QTreeWidget(parent);
    tree->setObjectName(QString::fromLatin1(objectName));
    tree->setColumnCount(static_cast<int>(headers.size()));
    tree->setHeaderLabels(headers);
    QHeaderView* header = tree->header();
    // With this left on, the last column would take the spare width instead of sharing it out
    // among the columns named in `stretching`.
    header->setStretchLastSection(false);
    // This sets all columns at once, so it has to come before the single ones are set to stretch.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    for (int column : stretching)
        header->setSectionResizeMode(column, QHeaderView::Stretch);
    return tree;
}

CommitFooter addCommitFooter(QDialog* dialog, QBoxLayout* layout, const QString& note, const QString& commitText,
                             const QString& cancelText)
{
    CommitFooter footer;
    footer.summary = plainLabel(QString(), dialog);
    footer.summary->setObjectName(QStringLiteral("AssignmentSummary"));
    layout->addWidget(footer.summary);
    layout->addWidget(plainLabel(note, dialog));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    footer.commit = buttons->button(QDialogButtonBox::Ok);
    footer.commit->setObjectName(QStringLiteral("AssignmentCommit"));
    footer.commit->setText(commitText);
    buttons->button(QDialogButtonBox::Cancel)->setText(cancelText);
    // OK is left unconnected here, because what it does differs between the windows.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return footer;
}

void showSummary(QLabel* summary, const QString& text, bool blocked)
{
    summary->setText(text);
    // An empty style sheet brings back the inherited colour after a blocked summary.
    summary->setStyleSheet(blocked ? QStringLiteral("color:#eb9595") : QString());
}

} // namespace orvane
