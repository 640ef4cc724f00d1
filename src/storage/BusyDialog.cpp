/*
 * Both ways out of the dialog check one flag, so clearing it restores ordinary closing.
 */
#include "storage/BusyDialog.h"

#include <QCloseEvent>

namespace orvane {

void BusyDialog::reject()
{
    if (!busy_)
        QDialog::reject();
}

void BusyDialog::closeEvent(QCloseEvent* event)
{
    if (busy_)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

} // namespace orvane
