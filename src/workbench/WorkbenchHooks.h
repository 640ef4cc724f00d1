#pragma once

#include <QFuture>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QMainWindow;
class QObject;
class QWidget;

namespace orvane {

class AnnouncementController;
class CloudClient;
class CloudCommunicationsPage;
class CloudContactsDock;
class CloudInterconnectDialog;
class ContactsController;
class CloudPresenceController;
class CloudWorkspaceDialog;
class Prompter;
class InterconnectController;
class ProjectSession;
class ProjectDocument;
struct TimelineEffect;
class UpdateController;

// The workbench's seams to the parts of the program it does not make itself. A later subsystem
// replaces its maker here; tests replace a maker to watch or fake it. An empty maker means the
// subsystem is not part of the program: the workbench then keeps the object absent and answers its
// entry points with the fallback text.
struct WorkbenchHooks {
    // The default cloud client (and its session store), when none was handed in.
    std::function<std::shared_ptr<CloudClient>()> makeCloudClient;
    // Runs the account dialog modally over the parent, asking through the prompter; its result (1
    // signed in, 2 browse public resources, else closed). Read when the cloud entry runs.
    std::function<int(CloudClient&, QWidget* parent, Prompter& prompter)> runAccountDialog;
    // Made with the main window as parent, the save guard and the close function.
    std::function<UpdateController*(QMainWindow*, std::function<bool()>, std::function<void()>)> makeUpdateController;
    // Made with the cloud client and the main window as parent.
    std::function<AnnouncementController*(const std::shared_ptr<CloudClient>&, QMainWindow*)> makeAnnouncementController;
    // The ticker button of the header, or null.
    std::function<QWidget*(AnnouncementController*, QWidget* parent)> makeAnnouncementTicker;
    // Made with the cloud client and the main window as parent; start-up finds it there for the
    // quit handshake.
    std::function<CloudPresenceController*(const std::shared_ptr<CloudClient>&, QMainWindow*)> makePresenceController;
    // Made with the cloud client and the workbench as parent; started once the window is up.
    std::function<InterconnectController*(const std::shared_ptr<CloudClient>&, QObject* parent)>
        makeInterconnectController;
    // Empty when the program's video encoder can encode H.264 (and AAC when asked), else the reason.
    std::function<QString(bool requireAac)> probeVideoEncoders;
    // The modal MP4 export of one effect; true when a video was saved.
    std::function<bool(QWidget* parent, const ProjectDocument& document, int effectIndex, Prompter& prompter)>
        showVideoExport;
    // Shows the file selected in its folder; 0 on success, else a failure code.
    std::function<std::uint32_t(const QString& absolutePath)> revealInFolder;
    // The capture status of an effect in the interface language; empty for one not captured.
    std::function<QString(const ProjectDocument&, const TimelineEffect&, bool english)> describeCaptureStatus;
    // The cloud workspace window, made once with the main window as parent over the shared client;
    // it opens projects through `openProjectCopy` and asks through the prompter `prompter` answers.
    std::function<CloudWorkspaceDialog*(std::shared_ptr<CloudClient> client, QMainWindow* parent,
                                        std::function<bool(const QString& path)> openProjectCopy,
                                        std::function<Prompter&()> prompter)>
        makeCloudWorkspace;
    // The workspace's communications page (contacts and chat) as a child of `parent`, over the
    // workbench's contacts, interconnect, contacts dock and interconnect window; the page takes the
    // last two into its own widget tree. Unset, the workspace opens without it.
    std::function<CloudCommunicationsPage*(ContactsController* contacts, InterconnectController* interconnect,
                                           CloudContactsDock* dock, CloudInterconnectDialog* interconnectDialog,
                                           QWidget* parent)>
        makeCloudCommunications;
    // The Chinese-to-English table of the workbench's texts.
    QString textTablePath = QStringLiteral(":/orvane/workbench_zh_en.json");
};

// The process's hooks, read when a workbench is made.
WorkbenchHooks& workbenchHooks();

// Starts the encoder probe of the hooks on the thread pool now, so its child process runs while
// the window is being built; the next probe without AAC (the workbench's) waits for that answer
// instead of running its own. Later probes run as usual.
void startVideoEncoderProbe();
// The probe startVideoEncoderProbe started, to watch for its end; a finished future when none.
QFuture<void> runningVideoEncoderProbe();

// Decodes and scales the header's logo on the thread pool now, while the window is being built;
// the next workbench takes that image instead of decoding its own.
void startHeaderLogoDecode();

} // namespace orvane
