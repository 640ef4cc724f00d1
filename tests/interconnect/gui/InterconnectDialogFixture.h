#pragma once

// Two instances of one account, each with its interconnect window offscreen and a scripted
// prompter, against the local test cloud service.

#include "../LiveSyncFixture.h"

#include "interconnect/CloudInterconnectDialog.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/cloud/ServerSeedsDialog.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

namespace orvane::test {

struct DialogSide {
    std::unique_ptr<CloudInterconnectDialog> dialog;
    FakePrompter prompter{PromptButton::No};
    QStringList opened; // paths handed to the open function

    CloudInterconnectDialog& d() const { return *dialog; }
    QString status() const { return namedChild<QLabel>(*dialog, "InterconnectStatus")->text(); }
    QListWidget* endpoints() const { return namedChild<QListWidget>(*dialog, "InterconnectEndpoints"); }
    QListWidget* connections() const { return namedChild<QListWidget>(*dialog, "InterconnectConnections"); }
    QListWidget* files() const { return namedChild<QListWidget>(*dialog, "InterconnectFiles"); }
    QPushButton* button(const char* name) const { return namedChild<QPushButton>(*dialog, name); }
    QLabel* transferText() const { return namedChild<QLabel>(*dialog, "InterconnectFileTransferText"); }
    QProgressBar* transferBar() const { return namedChild<QProgressBar>(*dialog, "InterconnectFileProgress"); }
    QString peerLine() const { return namedChild<QLabel>(*dialog, "InterconnectPeerStatus")->text(); }
    QStringList rows(QListWidget* list) const
    {
        QStringList texts;
        for (int row = 0; row < list->count(); ++row)
            texts << list->item(row)->text();
        return texts;
    }
};

class InterconnectDialogTest : public LiveSyncTest {
protected:
    void TearDown() override
    {
        a.dialog.reset();
        b.dialog.reset();
        LiveSyncTest::TearDown();
    }

    // Both instances started (the loopback LAN policy, LAN not offered) with their windows.
    void startDialogs(const ProjectDocument& documentA = syncDocument(), const ProjectDocument& documentB = syncDocument())
    {
        const auto clientA = uploadingClient();
        const auto clientB = signedInClient(clientA->accountId());
        startInstance(editor, clientA, documentA, 0, true);
        startInstance(viewer, clientB, documentB, 1, true);
        editor.c().refresh();
        ASSERT_TRUE(waitFor([&] { return editor.c().endpoints().size() == 2; }));
        makeDialog(a, editor);
        makeDialog(b, viewer);
    }

    void makeDialog(DialogSide& side, SyncInstance& instance)
    {
        side.dialog = std::make_unique<CloudInterconnectDialog>(instance.controller.get(), instance.client,
                                                                instance.session.get(), nullptr,
                                                                [&side](const QString& path) {
                                                                    side.opened << path;
                                                                    return true;
                                                                });
        side.dialog->setPrompter([&side]() -> Prompter& { return side.prompter; });
    }

    // Messages and files both ways, without a shared project.
    void connectForFiles() { connectionId = connectSync({"message", "file"}); }

    // A file offer that A posts through the service, as the service hands it to B; `edit` changes
    // what B is handed (an offer A's side got wrong).
    QString offerToB(const QJsonObject& reference, const std::function<void(QJsonObject&)>& edit = {})
    {
        const QString commandId = newCanonicalUuid();
        const QJsonObject body{{"endpoint_id", editor.c().endpointId()},
                               {"command_id", commandId},
                               {"purpose", "open"},
                               {"reference", reference}};
        const int listed = b.files()->count();
        const int status =
            offerFileThroughServer(service().server(), editor.client->accountId(), connectionId, body, edit);
        EXPECT_EQ(status, 201);
        EXPECT_TRUE(waitFor([&] { return b.files()->count() == listed + 1; }));
        return commandId;
    }

    // B picks the last offer and saves it to `path`, answering the open question with `open`.
    void receiveLast(const QString& path, PromptButton open = PromptButton::No)
    {
        b.files()->setCurrentRow(b.files()->count() - 1);
        b.prompter.files.push_back(path);
        b.prompter.answers.push_back(open);
        b.button("InterconnectReceiveFile")->click();
    }

    // A file of A's in the service's store, as its upload for the connection leaves it: the
    // reference to offer.
    QJsonObject uploadByA(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        SeedVersion version;
        version.id = newCanonicalUuid();
        version.fileName = QFileInfo(path).fileName();
        version.kind = version.fileName.endsWith(QLatin1String(".vdx"), Qt::CaseInsensitive) ? QStringLiteral("project")
                                                                                           : QStringLiteral("file");
        version.bytes = file.readAll();
        version.status.clear();
        version.keepFile = true;
        version.connectionId = connectionId;
        SeedWork work;
        work.ownerId = editor.client->accountId();
        work.title = version.fileName;
        work.versions.push_back(version);
        return QJsonObject{{"asset_id", putWork(service().server(), work)}, {"version_id", version.id}};
    }

    static int acknowledgements()
    {
        int count = 0;
        for (const CloudServiceRequest& request : service().requests())
            count += request.method == "POST" && request.path.endsWith(QLatin1String("/ack/")) ? 1 : 0;
        return count;
    }

    DialogSide a;
    DialogSide b;
};

} // namespace orvane::test
