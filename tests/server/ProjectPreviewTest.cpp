// The preview of a large project, made by the real worker for a work uploaded through the API: the
// preview and its frame pages are served and the public page offers them; a worker whose memory
// bound is below what the work needs says which bound it met and the figures, in the work's
// details and on its page.

#include "PreviewWork.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvane::server::test {
namespace {

class ProjectPreview : public ::testing::Test {
protected:
    void SetUp() override
    {
        alice = world.add("alice");
        board = world.addBoard("大型工程");
    }
    void TearDown() override
    {
        if (runner)
            runner->stop();
    }

    void startWorker(std::uint64_t memoryBytes = DerivationSettings{}.memoryBytes)
    {
        runner = startRealWorker(world, memoryBytes);
    }
    std::string upload(const std::string& bytes, const std::string& title)
    {
        return uploadPublicWork(world, alice, board, bytes, title);
    }
    json::object finishedVersion(const std::string& id) { return test::finishedVersion(world, alice, id); }
    std::string page(const std::string& id) { return world.client.get("/view/" + id + "/").body; }

    TempFolder folder;
    AssetWorld world;
    Account alice;
    std::string board;
    std::unique_ptr<DerivationRunner> runner;
};

// Occurrences of `what` in `text`.
std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TEST_F(ProjectPreview, ALargeProjectGetsItsWholePreviewAndItsPageOffersIt)
{
    struct Case {
        int lamps;
        int frames;
        int carried; // frames the preview holds
        std::string detail;
    };
    // A size whose frames take many pages, and the most lamps a project may hold, whose frames
    // fill the frame pages' bound (eight million characters a frame) before the pattern ends.
    const Case cases[] = {
        {200'000, 12, 12, ""},
        {2'000'000, 40, 33, "预览只含各花样的前一部分帧（帧页共 256 MiB 上限，含 33 / 40 帧）。"},
    };
    startWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lamps) + " lamps");
        const std::string id = upload(largeProjectBytes(folder.path(), c.lamps, c.frames), "大型装置");
        const json::object version = finishedVersion(id);
        ASSERT_EQ(version.at("status").as_string(), "ready") << json::serialize(version);
        ASSERT_TRUE(version.at("has_preview").as_bool()) << json::serialize(version);
        EXPECT_EQ(version.at("preview_detail").as_string(), c.detail);

        // The document is read as text: as a JSON tree, two million lamps would not fit a test.
        const HttpAnswer preview = world.client.get("/api/v1/assets/" + id + "/files/preview/", alice.token);
        ASSERT_EQ(preview.status, 200);
        const std::string& text = preview.body;
        EXPECT_EQ(text.rfind("{\"preview_schema\":2,", 0), 0u);
        EXPECT_EQ(countOf(text, "{\"id\":\""), std::size_t(c.lamps));
        const std::size_t slots = text.find("\"lamp_ids_by_slot\":[");
        ASSERT_NE(slots, std::string::npos);
        const std::size_t slotsEnd = text.find(']', slots);
        EXPECT_EQ(countOf(text.substr(slots, slotsEnd - slots), ","), std::size_t(c.lamps - 1));
        const std::size_t patterns = text.find("\"patterns\":[");
        ASSERT_NE(patterns, std::string::npos);
        const json::object pattern = json::parse(text.substr(patterns + 11, text.size() - patterns - 12))
                                         .as_array()
                                         .at(0)
                                         .as_object();
        ASSERT_EQ(pattern.at("frame_count").as_int64(), c.carried);

        // Every frame it holds is there, page by page, with a colour for every slot.
        const std::string versionId(version.at("id").as_string());
        const std::int64_t perPage = pattern.at("frames_per_page").as_int64();
        std::int64_t frames = 0;
        for (std::int64_t pageNumber = 0; frames < c.carried; ++pageNumber) {
            const HttpAnswer answer = world.client.get("/api/v1/assets/" + id + "/frames/?preview_version=" + versionId
                                                       + "&pattern=0&page=" + std::to_string(pageNumber));
            ASSERT_EQ(answer.status, 200) << "page " << pageNumber << ": " << answer.body.substr(0, 300);
            const json::object framePage = json::parse(answer.body).as_object();
            EXPECT_EQ(framePage.at("first_frame").as_int64(), frames);
            const json::array& texts = framePage.at("frames_rgb_base64").as_array();
            ASSERT_FALSE(texts.empty());
            EXPECT_LE(static_cast<std::int64_t>(texts.size()), perPage);
            for (const json::value& frame : texts)
                EXPECT_EQ(frame.as_string().size(), 4 * std::size_t(c.lamps)) << "three bytes a slot, in base64";
            frames += static_cast<std::int64_t>(texts.size());
        }
        EXPECT_EQ(frames, c.carried);

        // The public page's packed form goes gzipped to a browser that takes it and plain to one
        // that does not; its layout names the frames the preview holds and the effect's own count.
        const std::string packedBase = "/api/v1/assets/" + id + "/packed/";
        std::string layout;
        for (const std::string& target : {packedBase + "layout/?version=" + versionId,
                                          packedBase + "frames/?preview_version=" + versionId + "&pattern=0&page=0"}) {
            const HttpAnswer plain = world.client.get(target);
            const HttpAnswer packed = getWith(world.client, target, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
            ASSERT_EQ(plain.status, 200) << target << ": " << plain.body.substr(0, 300);
            ASSERT_EQ(packed.status, 200) << target;
            EXPECT_FALSE(plain.header("content-encoding")) << target;
            EXPECT_EQ(packed.header("content-encoding"), "gzip") << target;
            EXPECT_EQ(packed.header("vary"), "Accept-Encoding") << target;
            EXPECT_LT(packed.body.size(), plain.body.size() / 2) << target;
            EXPECT_TRUE(gunzipped(packed.body) == plain.body) << target;
            if (layout.empty())
                layout = plain.body;
        }
        ASSERT_GE(layout.size(), 20u);
        const auto word = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t(layout[at])) | std::uint32_t(std::uint8_t(layout[at + 1])) << 8
                | std::uint32_t(std::uint8_t(layout[at + 2])) << 16 | std::uint32_t(std::uint8_t(layout[at + 3])) << 24;
        };
        const json::object header = json::parse(layout.substr(20, word(16))).as_object();
        const json::object& packedPattern = header.at("patterns").as_array().at(0).as_object();
        EXPECT_EQ(packedPattern.at("frame_count").as_int64(), c.carried);
        EXPECT_EQ(packedPattern.at("work_frame_count").as_int64(), c.frames);

        const std::string html = page(id);
        EXPECT_NE(html.find("data-state=\"ready\""), std::string::npos) << html;
        EXPECT_NE(html.find("<canvas id=\"canvas\">"), std::string::npos);
    }
}

TEST_F(ProjectPreview, AWorkerBelowTheMemoryTheWorkNeedsSaysWhichBoundAndTheFigures)
{
    // The worker starts in this bound, but the project's design alone needs more.
    constexpr std::uint64_t kBoundMiB = 192;
    startWorker(kBoundMiB << 20);
    const std::string id = upload(largeProjectBytes(folder.path(), 200'000, 2), "内存不够");
    const json::object version = finishedVersion(id);
    EXPECT_EQ(version.at("status").as_string(), "failed");
    EXPECT_FALSE(version.at("has_preview").as_bool());
    const std::string detail(version.at("preview_detail").as_string());
    const std::regex said("处理所需内存超过工作进程的内存上限 192 MiB（已占用 ([0-9]+) MiB），未能生成预览。");
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(detail, figures, said)) << detail;
    EXPECT_GT(std::stoull(figures[1].str()), 0u);
    EXPECT_LE(std::stoull(figures[1].str()), kBoundMiB);

    // The page says it too, beside the failure it always named.
    const std::string html = page(id);
    EXPECT_NE(html.find("data-state=\"failed\""), std::string::npos) << html;
    EXPECT_NE(html.find("预览生成失败。"), std::string::npos);
    EXPECT_NE(html.find(detail), std::string::npos) << html;
}

} // namespace
} // namespace orvane::server::test
