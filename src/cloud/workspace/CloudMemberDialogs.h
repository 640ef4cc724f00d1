#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace orvane {

class Prompter;

// The small modal dialogs of member administration, invitations and sharing. Each is run through
// the prompter and answers what the user chose; none sends anything itself.

// A member, invitation, share-group or grant id: a base-10 64-bit integer above 0 (white space
// around it is tolerated). Paths carry the number, never the text as it came.
std::optional<qint64> parseCloudRecordId(const QString& text);

// The account names of a share group's member field: full-width commas count as commas, every
// part is trimmed and empty parts are dropped; order and repeats are kept.
QStringList splitGroupMembers(const QString& text);

// A storage quota in whole MiB, rounded up, at least 1; a missing, negative or non-numeric value
// counts as 0 bytes. A double, since the service may hold more MiB than a spin box can show.
double quotaInMebibytes(const QJsonValue& bytes);

// "CloudMemberProfileDialog": display name and quota. The PATCH body of what the user changed
// (empty when nothing was); nothing when cancelled.
std::optional<QJsonObject> askMemberProfile(QWidget* parent, const QJsonObject& member, bool mayChangeQuota,
                                            Prompter& prompter);

// "CloudMemberDeleteDialog": the typed confirmation. The deletion body; nothing when cancelled
// or when the typed name is not exactly `username`.
std::optional<QJsonObject> askMemberDeletion(QWidget* parent, const QString& username, Prompter& prompter);

// "CloudMemberRoleDialog": role, manager and whether the account is enabled. The PATCH body of
// the keys the user changed (empty when none); nothing when cancelled. `managers` is the merged
// manager list, `viewerRole` the signed-in account's forum role.
std::optional<QJsonObject> askMemberRole(QWidget* parent, const QJsonObject& member, const QJsonArray& managers,
                                         const QString& viewerRole, Prompter& prompter);

// "CloudMemberBoardsDialog": the member's boards from the reply's "boards" array. The body
// {"category_ids": the ticked private boards}; nothing when cancelled.
std::optional<QJsonObject> askMemberBoards(QWidget* parent, bool joinedViaInvitation, const QJsonArray& boards,
                                           Prompter& prompter);

// "CloudInvitationDialog": {"days", "max_uses"}; nothing when cancelled.
std::optional<QJsonObject> askInvitation(QWidget* parent, Prompter& prompter);

// What the sharing dialog was left at.
struct ShareChoice {
    int method = 0;    // 0 public viewing off, 1 on, 2 named users, 3 one share group
    QString username;  // as typed: one account name or several, separated by commas
    QString groupId;   // the chosen group's id text; empty without a group
    bool allowDownload = false;
    bool downloadChanged = false; // the box left otherwise than it opened
};

// What the sharing of a work says of public viewing: on (with downloads or not) or off.
QString publicSharingText(bool open, bool download);
// An account or group a work is shared with, as those lines list it: its name isolated, marked
// when the grant allows downloads.
QString shareTargetText(const QString& name, bool download);
// "Shared with users: ..." and "Shared with share groups: ..." of targets as above.
QString sharedWithUsersText(const QStringList& targets);
QString sharedWithGroupsText(const QStringList& targets);

// "CloudShareDialog" for an asset record as the service holds it and its `grants` (the records
// of its grants list), offering the groups of `groups` that may be edited, and the address of the
// work's public page (`publicLink`, empty when it is not public) to copy; `linkCopied` (when set)
// is given the status after each copy. It opens on what is set: public viewing when it is on,
// else the accounts the work is shared with, else its share groups; a line above the choices
// says all of it.
std::optional<ShareChoice> askSharing(QWidget* parent, const QJsonObject& asset, const QJsonArray& groups,
                                      const QJsonArray& grants, const QString& publicLink,
                                      const std::function<void(const QString&)>& linkCopied, Prompter& prompter);

} // namespace orvane
