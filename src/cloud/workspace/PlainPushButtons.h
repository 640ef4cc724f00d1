#pragma once

class QWidget;

namespace orvane {

// Keeps every push button inside `window`, now and whenever one is added later (hosted pages,
// buttons made at run time), from being a default or auto-default button: Enter in a text field
// then runs only that field's action. Dialogs opened from the window keep their own defaults.
void keepPushButtonsPlain(QWidget* window);

} // namespace orvane
