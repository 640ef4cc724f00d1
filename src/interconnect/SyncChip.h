#pragma once

#include <QString>

namespace orvane {

// What holds the live sync of the selected shared project up, as the sync chip reads it.
struct SyncChipFacts {
    bool paused = false;           // this side paused it
    bool overCapacity = false;     // editor: the project is too large for a shared state
    bool peerOverCapacity = false; // viewer: the editor stopped it for that reason
    bool peerAway = false;
    bool peerPaused = false;
    bool awaitsRestore = false; // the LAN channel holds the latest project but carries it no more
    // Viewer, while the editor shares nothing (too large or paused): the whole work it sent waits
    // to be shown, or is shown.
    bool wholeWorkWaiting = false;
    bool wholeWorkShown = false;
    bool editor = false;        // the connection names this side its editor
};

// The chip's caption (untranslated) and whether it shows the sync running (the green lock).
struct SyncChipView {
    QString caption;
    bool live = false;
};

SyncChipView syncChipView(const SyncChipFacts& facts);

} // namespace orvane
