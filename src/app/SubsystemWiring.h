#pragma once

namespace orvane {

class MainWindow;

// Gives the main window's seams the subsystems that are part of the program: the controller
// export and the frame generation dialogs of the "生成/输出" menu, the cloud video picker, and the
// cloud workspace's seams (below).
void wireSubsystems(MainWindow& window);

// The cloud workspace's rail icons, its community page and its communications page.
void wireCloudWorkspace();

} // namespace orvane
