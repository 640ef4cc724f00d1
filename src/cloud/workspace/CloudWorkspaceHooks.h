#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QColor;
class QIcon;
class QUrl;

namespace orvane {

class CloudClient;
class Prompter;

// What the workspace needs of its community page, which lives in a folder the workspace does not
// include: the page is handed over by a maker.
class CloudCommunityPage : public QWidget {
public:
    explicit CloudCommunityPage(QWidget* parent = nullptr);
    ~CloudCommunityPage() override;

    // Clears the page and forgets the account; no request.
    virtual void reset() = 0;
    // Shows and loads one section ("growth", "ledger", "shop", "orders", "notifications").
    virtual void showSection(const QString& key) = 0;
    // The workspace's boxes and dialogs, for the page's own questions; the stand-in asks none.
    virtual void setPrompter(std::function<Prompter&()> prompter);

    // Called with true when the page's own request starts and with false when it ends.
    std::function<void(bool busy)> busyChanged;
    // Called after the page found the account changed (or signed out) and reset itself.
    std::function<void()> contentChanged;
};

// What the workspace needs of its communications page (contacts and chat), which lives in a folder
// the workspace does not include: whoever owns the contacts dock and the interconnect dialog
// hands the page over through a maker.
class CloudCommunicationsPage : public QWidget {
public:
    explicit CloudCommunicationsPage(QWidget* parent = nullptr);
    ~CloudCommunicationsPage() override;

    // Shows the contact sidebar on "chat" or another scope; no request of its own.
    virtual void openSection(const QString& scope) = 0;
    // Tab 0: the endpoint's profile; a positive tab: the interconnect page on tab - 1.
    virtual void openConversation(const QString& endpointId, int tabIndex) = 0;
    // Reloads contacts and connections.
    virtual void refresh() = 0;

    // Bound by the workspace: the page asks for "contacts" or "chat"; the contacts dock asks for
    // one peer; the dock's count of unread messages and pending friend requests changed.
    std::function<void(const QString& scope)> sectionRequested;
    std::function<void(const QString& endpointId, int tabIndex)> peerRequested;
    std::function<void(qint64 count)> notificationCountChanged;
};

// Makes the communications page as a child of `parent`; null when it cannot be made.
using CloudCommunicationsMaker = std::function<CloudCommunicationsPage*(QWidget* parent)>;

// True for exactly "growth", "ledger", "shop", "orders" and "notifications"; defined with the
// community page, whose sections these are.
bool isCommunitySection(const QString& key);

// Seams of the workspace that the program fills and tests replace.
struct CloudWorkspaceHooks {
    // The line icon of a page key in a colour; unset: the rail shows no icons.
    std::function<QIcon(const QString& name, const QColor& colour)> paintNamedIcon;
    // The community page; unset: a stand-in that says the feature is not there yet.
    std::function<CloudCommunityPage*(std::shared_ptr<CloudClient> client, QWidget* parent)> makeCommunityPage;

    // Opens a downloaded video preview in the desktop's player; unset: QDesktopServices::openUrl.
    std::function<bool(const QUrl& url)> openUrl;
};

// The process's hooks, read when a workspace is made and when it paints its rail.
CloudWorkspaceHooks& cloudWorkspaceHooks();

// The community page from the hook, or the stand-in.
CloudCommunityPage* makeCommunityPage(std::shared_ptr<CloudClient> client, QWidget* parent);

// Opens `url` through the hook, or the desktop services when it is unset.
bool openCloudPreviewUrl(const QUrl& url);

} // namespace orvane
