#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace orvane {

class Prompter;

// A small modal form ("CloudFormDialog"): one line edit per label ("cloudFormField_<i>"), filled
// with the values, read-only when asked, with OK and Cancel, run through the prompter. The texts
// as typed when accepted; nothing when cancelled, and nothing without a dialog when labels and
// values differ in number.
std::optional<QStringList> askFormValues(QWidget* parent, const QString& title, const QStringList& labels,
                                         const QStringList& values, bool readOnly, Prompter& prompter);

} // namespace orvane
