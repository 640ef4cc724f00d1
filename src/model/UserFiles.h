#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QFile;

namespace orvane {

// Every file a user names for reading is opened here, so that none can hold the program: only a
// regular file on a file system that stores files is opened, and on a descriptor that never waits.
// A folder, device, pipe or socket is refused before anything opens it (opening some devices acts
// on them), and so is a file of the kernel's own file systems (/proc, /sys and the like), whose
// size says nothing and whose reads may wait for ever (/proc/kmsg). A file another program holds
// a lease on is refused at once rather than waited for.

// Opens `file` read-only on such a descriptor. On failure returns false and `reason` (when given)
// says why in the interface's language.
bool openUserFile(QFile& file, const QString& path, QString* reason = nullptr);

// Why `path` cannot be read as above, or nothing when it can. For readers that open the file
// themselves (image readers, the media tools): it is opened and closed once to check it.
std::optional<QString> userFileRefusal(const QString& path);

// Why files cannot be written into `folder`, or nothing when they can: it must be a folder on a
// file system that stores files (not /proc, /sys or /dev), and one this process can create a file
// in, which is tried with a file that goes again at once. The reason is in the interface's language.
std::optional<QString> writableFolderRefusal(const QString& folder);

// Appends what is left of an open file to `bytes` in pieces of 1 MiB, but never more than
// `limit` + 1 bytes, so a device or a file that grows meanwhile cannot exhaust memory: a size
// above `limit` afterwards means the file was too large. False on a read error.
bool readAtMost(QFile& file, qint64 limit, QByteArray& bytes);

} // namespace orvane
