// Ann's project grows past what live sync carries while Bo watches it: she sends him the whole
// work from the sync chip, and he sees it where he sees the collaboration, until her project fits
// again and live sync goes on from it.

#include "e2e/PrivateNetworkFixture.h"

#include <QDir>

#include <iostream>

namespace orvane::test {
namespace {

constexpr qint64 kLiveSyncLimit = 2097152;
const QString kStopped = QStringLiteral("同步停止 · 工程过大");
const QString kWaiting = QStringLiteral("同步停止 · 已收到完整作品");
const QString kShowing = QStringLiteral("同步停止 · 正在显示完整作品");
const QString kArrived = QStringLiteral("对方已传送完整作品，请在同步按钮的菜单中选择“显示完整作品”。");
const QString kShown = QStringLiteral("已显示对方传送的完整作品，对方的下一次同步会接着更新。");
const QString kSent = QStringLiteral("文件已发送，等待对方接收。");

class WholeWorkEndToEnd : public PrivateNetworkEndToEnd {
protected:
    // Ann sends her work whole from the chip's menu while she looks at Bo's profile: it goes, and
    // the profile stays as it was, nothing laid over it. The rows Bo lists then.
    QJsonArray sendFromAnnsChip(qsizetype rowsBefore)
    {
        const QJsonObject sent = ann_->ask(step("chipAction", {{"action", "WorkbenchSendWholeWork"}}));
        EXPECT_TRUE(done(sent));
        EXPECT_EQ(sent.value("transfer").toString(), kSent) << compact(sent).toStdString();
        EXPECT_EQ(sent.value("conversation_page").toString(), "CloudFriendProfile") << compact(sent).toStdString();
        EXPECT_FALSE(sent.value("pane_covers_page").toBool()) << compact(sent).toStdString();
        // Her status line follows it, beside the reason the work travels whole.
        EXPECT_TRUE(sent.value("status").toString().contains(kSent)) << compact(sent).toStdString();
        const QJsonObject arrived = bo_->ask(step("await", {{"files", static_cast<int>(rowsBefore + 1)}}));
        EXPECT_TRUE(done(arrived));
        return arrived.value("files").toArray();
    }
};

TEST_F(WholeWorkEndToEnd, TheWholeWorkSentOverTheLiveSyncLimitIsShownToTheViewerAndLiveSyncGoesOnFromIt)
{
    ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
    startTeamServer();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(shareAnnsProjectOverLan());

    // Past the limit: live sync stops, and Bo is told he waits for the whole work.
    const QJsonObject above = ann_->ask(step("fill", {{"line", 4}, {"bytes", kLiveSyncLimit + 4096}}));
    ASSERT_TRUE(done(above)) << compact(above).toStdString();
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", kStopped}, {"send_whole_offered", true}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", kStopped}}))));

    // Sent: Bo is told where he looks, the chip and the status line, and offered to show it.
    const QJsonArray firstRows = sendFromAnnsChip(0);
    ASSERT_EQ(firstRows.size(), 1);
    EXPECT_TRUE(firstRows.at(0).toString().startsWith("Orvane.vdx · 完整作品 · ")) << firstRows.at(0).toString().toStdString();
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", kWaiting}, {"status", kArrived}, {"show_whole_offered", true}}))));
    snapshot(folder_, {ann_.get(), bo_.get()}, "whole-work-sent");

    // Received and saved from the files, then opened: shown where Ann's live edits were, with no
    // question about changes he never made.
    ASSERT_TRUE(QDir().mkpath(folder_.filePath("bo-received")));
    const QString saved = folder_.filePath("bo-received/Orvane.vdx");
    const QJsonObject received = bo_->ask(step("receive", {{"row", 0}, {"path", saved}, {"answers", QJsonArray{"yes"}}}));
    ASSERT_TRUE(done(received));
    EXPECT_EQ(received.value("transfer").toString(), QStringLiteral("文件已保存：") + saved);
    EXPECT_EQ(received.value("boxes").toArray(), QJsonArray{"打开作品: 文件已保存，是否打开？"})
        << compact(received).toStdString();
    const QJsonObject shown =
        bo_->ask(step("await", {{"chip", kShowing}, {"status", kShown}, {"peer_mode", true}, {"last_line", 4}}));
    ASSERT_TRUE(done(shown));
    const QJsonObject annHas = ann_->ask(step("state"));
    EXPECT_EQ(shown.value("lamps").toArray(), annHas.value("lamps").toArray());
    EXPECT_FALSE(shown.value("show_whole_offered").toBool());
    // Ann's status line tells her Bo has it, beside why it travelled whole.
    ASSERT_TRUE(done(ann_->ask(step("await", {{"status_has", "对方已收到并保存文件。"}}))));

    // Ann goes on above the limit and sends again: a second row that reads apart from the first,
    // and Bo shows the newer work from the chip in one step.
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 6}}))));
    const QJsonArray secondRows = sendFromAnnsChip(1);
    ASSERT_EQ(secondRows.size(), 2);
    EXPECT_NE(secondRows.at(0), secondRows.at(1));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", kShowing}, {"status", kArrived}, {"show_whole_offered", true}}))));
    const QJsonObject picked = bo_->ask(step("chipAction", {{"action", "WorkbenchShowWholeWork"}}));
    ASSERT_TRUE(done(picked)) << compact(picked).toStdString();
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", kShowing}, {"status", kShown}, {"last_line", 6}, {"show_whole_offered", false}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"status_has", "对方已收到并保存文件。"}}))));
    snapshot(folder_, {ann_.get(), bo_.get()}, "whole-work-shown");

    // Another project cannot be opened over the shown one: said so at once, nothing asked first.
    const QJsonObject opened = bo_->ask(step("open", {{"path", saved}}));
    ASSERT_TRUE(done(opened));
    EXPECT_EQ(opened.value("boxes").toArray(),
              QJsonArray{"打开失败: 正在显示对方的作品，断开连接后才能打开其他工程。"})
        << compact(opened).toStdString();
    ASSERT_TRUE(done(bo_->ask(step("await", {{"peer_mode", true}, {"last_line", 6}}))));

    // Back under the limit: live sync goes on from there, and the chips say so.
    ASSERT_TRUE(done(ann_->ask(step("erase", {{"line", 4}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 我编辑"}, {"send_whole_offered", false}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 7}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"}, {"last_line", 7}}))));
    const QJsonObject synced = bo_->ask(step("state"));
    EXPECT_TRUE(synced.value("status").toString().startsWith("已同步到软件：版本 ")) << compact(synced).toStdString();
    snapshot(folder_, {ann_.get(), bo_.get()}, "live-again");
    expectSameProject({1, 6, 7});
}

} // namespace
} // namespace orvane::test
