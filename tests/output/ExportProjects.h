#pragma once

#include "model/ControllerCatalog.h"
#include "model/ProjectDocument.h"
#include "support/TestDocuments.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

// A controller of the compiled-in catalogue, e.g. "nx-c8/ws2811/legacy" (code 153, eight ports of 1024).
inline ControllerRecord catalogController(const std::string& profileId)
{
    static const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    const std::string modelId = profileId.substr(0, profileId.find('/'));
    return catalog.createController(modelId, profileId);
}

// One line of lamps with LampIds 1, 2, ...; controller c's port p takes the next
// `wiring[c][p]` lamps in lamp order (a missing port stays empty); each effect has the given
// number of frames, frame f colouring lamp i with red i + f.
inline ProjectDocument wiredProject(const std::vector<std::vector<int>>& wiring, const std::vector<int>& effectFrames,
                                    const std::string& profileId = "nx-c8/ws2811/legacy", int extraLamps = 0)
{
    int lamps = extraLamps;
    for (const auto& ports : wiring)
        for (int count : ports)
            lamps += count;
    std::vector<ControllerRecord> controllers;
    std::uint64_t next = 1;
    for (const auto& ports : wiring) {
        ControllerRecord record = catalogController(profileId);
        for (std::size_t p = 0; p < ports.size(); ++p)
            for (int i = 0; i < ports[p]; ++i)
                record.portRoutes[p].push_back(next++);
        controllers.push_back(std::move(record));
    }
    ProjectDocument document = documentWith({line(1, 1, lamps)}, std::move(controllers));
    for (std::size_t e = 0; e < effectFrames.size(); ++e) {
        TimelineEffect effect = heldEffect(e + 1, 100 * (e + 1), effectFrames[e], static_cast<std::size_t>(lamps));
        effect.name = "效果" + std::to_string(e + 1);
        document.effects.push_back(std::move(effect));
    }
    return document;
}

// Every file below `folder` by its relative path, with its bytes: a whole output to compare.
inline QMap<QString, QByteArray> folderContents(const QString& folder)
{
    QMap<QString, QByteArray> contents;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            contents.insert(QDir(folder).relativeFilePath(path), file.readAll());
    }
    return contents;
}

// The names in `folder`, sorted.
inline QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace orvane::test
