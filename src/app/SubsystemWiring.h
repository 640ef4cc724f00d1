#pragma once

namespace orvane {

class MainWindow;

// Gives the main window's seams the subsystems that are part of the program: the controller
// export and the frame generation dialogs of the "生成/输出" menu.
void wireSubsystems(MainWindow& window);

} // namespace orvane
