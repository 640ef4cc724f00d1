#include "interconnect/SyncChip.h"

namespace orvane {

SyncChipView syncChipView(const SyncChipFacts& facts)
{
    // Only a chip whose edits can reach the other side is green.
    if (facts.paused)
        return {QStringLiteral("同步暂停"), false};
    // What the viewer sees, now that the editor sends whole works instead of live edits.
    if (!facts.editor && facts.wholeWorkShown)
        return {QStringLiteral("同步停止 · 正在显示完整作品"), false};
    if (!facts.editor && facts.wholeWorkWaiting)
        return {QStringLiteral("同步停止 · 已收到完整作品"), false};
    if (facts.overCapacity || facts.peerOverCapacity)
        return {QStringLiteral("同步停止 · 工程过大"), false};
    if (facts.awaitsRestore)
        return {facts.editor ? QStringLiteral("同步暂停 · 正在恢复最新工程到 Cloud")
                             : QStringLiteral("同步暂停 · 等待对方恢复最新工程"),
                false};
    // The role is the connection's, also while a channel is down; a peer that is away or paused
    // holds the sync up whatever the role.
    if (facts.peerAway)
        return {QStringLiteral("同步 · 对方离线"), true};
    if (facts.peerPaused)
        return {QStringLiteral("同步 · 对方暂停"), true};
    return {facts.editor ? QStringLiteral("同步 · 我编辑") : QStringLiteral("同步 · 对方编辑"), true};
}

} // namespace orvane
