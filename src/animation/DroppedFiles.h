#pragma once

#include <QMimeData>
#include <QStringList>
#include <QUrl>

namespace orvane {

// The local file paths among dropped URLs, in their order; web addresses are skipped.
inline QStringList droppedLocalFiles(const QMimeData& data)
{
    QStringList paths;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile())
            paths.push_back(url.toLocalFile());
    return paths;
}

} // namespace orvane
