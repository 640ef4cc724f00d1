#pragma once

#include <QString>

class QWidget;

namespace orvane {

// "复制公开链接" wherever the workspace shows a work: the details, the action menu and the
// sharing dialog.

// The caption of the action.
QString publicLinkCaption();
// The status once the address is on the clipboard.
QString publicLinkCopiedText();
// Why the action is off: the work does not allow public viewing.
QString publicLinkUnavailableText();

// Enables `control` for `link` (the address of the work's public page); without one it is
// disabled and its tool tip says why.
void offerPublicLink(QWidget* control, const QString& link);
// Puts `link` on the clipboard; the status text that says so.
QString copyPublicLink(const QString& link);

} // namespace orvane
