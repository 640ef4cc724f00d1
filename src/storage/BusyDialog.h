#pragma once

#include <QDialog>

class QCloseEvent;

namespace orvane {

// A dialog that refuses Escape and the window's close button while its work runs, so nothing
// finishes after its widgets are gone.
class BusyDialog : public QDialog {
public:
    explicit BusyDialog(QWidget* parent = nullptr, bool busy = false) : QDialog(parent), busy_(busy) {}

    bool isBusy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool busy_ = false;
};

} // namespace orvane
