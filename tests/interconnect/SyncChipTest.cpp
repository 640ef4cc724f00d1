// The sync chip shows sync running (green) only while edits can reach the other side, and says
// what holds them up otherwise.

#include "interconnect/SyncChip.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(SyncChip, IsGreenOnlyWhileEditsCanReachTheOtherSide)
{
    // Starts from default facts and lets the lambda set just the flags that matter, so a row shows
    // only what differs from a plain viewer.
    const auto facts = [](auto set) {
        SyncChipFacts made;
        set(made);
        return made;
    };
    // Rows that set several flags fix which fact wins. A pause here comes before an oversized
    // project, an oversized project before a pending restore, and an absent peer before a paused
    // one. An absent or merely paused peer leaves the chip live, as edits still reach the relay.
    const struct {
        const char* what;
        SyncChipFacts facts;
        const char* caption;
        bool live;
    } cases[] = {
        {"the editor", facts([](SyncChipFacts& f) { f.editor = true; }), "同步 · 我编辑", true},
        {"the viewer", SyncChipFacts{}, "同步 · 对方编辑", true},
        {"paused here", facts([](SyncChipFacts& f) { f.paused = true; f.overCapacity = true; }), "同步暂停", false},
        {"the editor's project too large",
         facts([](SyncChipFacts& f) { f.editor = true; f.overCapacity = true; f.awaitsRestore = true; }),
         "同步停止 · 工程过大", false},
        {"the viewer told the project is too large",
         facts([](SyncChipFacts& f) { f.peerOverCapacity = true; f.peerPaused = true; }), "同步停止 · 工程过大", false},
        {"the editor restoring to the relay", facts([](SyncChipFacts& f) { f.editor = true; f.awaitsRestore = true; }),
         "同步暂停 · 正在恢复最新工程到 Cloud", false},
        {"the viewer waiting for the restore", facts([](SyncChipFacts& f) { f.awaitsRestore = true; }),
         "同步暂停 · 等待对方恢复最新工程", false},
        {"the peer away", facts([](SyncChipFacts& f) { f.editor = true; f.peerAway = true; f.peerPaused = true; }),
         "同步 · 对方离线", true},
        {"the peer paused", facts([](SyncChipFacts& f) { f.peerPaused = true; }), "同步 · 对方暂停", true},
        {"the viewer with the whole work waiting",
         facts([](SyncChipFacts& f) { f.peerOverCapacity = true; f.peerPaused = true; f.wholeWorkWaiting = true; }),
         "同步停止 · 已收到完整作品", false},
        {"the viewer showing the whole work, a newer one waiting",
         facts([](SyncChipFacts& f) {
             // With a whole work both waiting and shown, the shown one decides the caption. The
             // row before has the same flags without wholeWorkShown and reports the work as
             // received.
             f.peerOverCapacity = true;
             f.peerPaused = true;
             f.wholeWorkWaiting = true;
             f.wholeWorkShown = true;
         }),
         "同步停止 · 正在显示完整作品", false},
        {"the viewer showing the whole work of a paused editor",
         facts([](SyncChipFacts& f) { f.peerPaused = true; f.wholeWorkShown = true; }), "同步停止 · 正在显示完整作品",
         false},
        {"paused here while the whole work is shown",
         facts([](SyncChipFacts& f) { f.paused = true; f.peerOverCapacity = true; f.wholeWorkShown = true; }), "同步暂停",
         false},
    };
    // EXPECT lets the loop go on after a mismatch, and the row's description tells which case
    // failed. The captions are UTF-8 literals and are converted before comparing.
    for (const auto& c : cases) {
        const SyncChipView view = syncChipView(c.facts);
        EXPECT_EQ(view.caption, QString::fromUtf8(c.caption)) << c.what;
        EXPECT_EQ(view.live, c.live) << c.what;
    }
}

} // namespace
} // namespace orvane
