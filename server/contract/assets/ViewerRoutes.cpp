// The public viewer page of a work ("/view/<asset id>/") and its static files. The page is built
// for an anonymous caller with the same rights the API applies to one; its script reads the
// preview, thumbnail and frame pages through the API's own routes.

#include "contract/assets/AssetRoutes.h"

#include "contract/Services.h"
#include "contract/assets/Derivations.h"
#include "store/FileStore.h"
#include "store/Store.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>

#include <sys/stat.h>

#include <zlib.h>

namespace orvane::server {

namespace {

// Only the server itself: no inline script or style, no other origin, no framing.
constexpr const char* kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A work turned private stops being shown within this time. Only a page whose preview is ready is
// kept: one that says the preview is being made would outlive the wait it tells of.
constexpr const char* kPageCaching = "public, max-age=60";
constexpr const char* kStaticCaching = "public, max-age=3600";
constexpr std::size_t kLargestStaticFile = 1 << 20;

enum class Language { Chinese, English };

struct Text {
    const char* zh;
    const char* en;
};

// The page's texts; the English rows are the program's where it has them.
constexpr Text kOwner{"所有者", "Owner"};
constexpr Text kKind{"类型", "Type"};
constexpr Text kVersion{"版本 %1", "Version %1"};
constexpr Text kVersionDate{"版本日期", "Version date"};
// The service gives the uploaded file to signed-in verified members only, and a browser carries
// no sign-in: the page says where the file is, rather than offer a link that is refused.
constexpr Text kDownloadNote{"允许下载：已认证会员可在 Orvane 程序中登录后下载原件。",
                             "Downloads allowed: verified members can download the uploaded file after signing in to "
                             "the Orvane program."};
constexpr Text kHidden{"此作品不存在或未公开。", "This work does not exist or is not public."};
constexpr Text kNoPreview{"未生成预览", "No preview yet"};
constexpr Text kPreviewComing{"预览正在生成，请稍后再来。", "The preview is being made; please come back later."};
constexpr Text kPreviewFailed{"预览生成失败。", "The preview could not be made."};
constexpr Text kUnsupported{"原件已保存，暂不支持预览", "Original saved; preview not supported"};
constexpr Text kPlay{"播放", "Play"};
constexpr Text kPause{"暂停", "Pause"};
constexpr Text kLoop{"循环", "Loop"};
constexpr Text kFit{"适合画布", "Fit canvas"};
constexpr Text kZoomIn{"放大", "Zoom in"};
constexpr Text kZoomOut{"缩小", "Zoom out"};
constexpr Text kPattern{"效果", "Effect"};
constexpr Text kFrame{"帧", "Frame"};
constexpr Text kLamps{"灯", "lamps"};
constexpr Text kLoading{"正在读取帧页…", "Loading frame page…"};
constexpr Text kBuffering{"正在缓冲…", "Buffering…"};
constexpr Text kCut{"预览只含此效果的前 %1 帧（作品共 %2 帧）。", "The preview shows the first %1 of this effect's %2 frames."};
constexpr Text kStatic{"静态灯位", "Static lamp positions"};
constexpr Text kBadPreview{"工程预览版本或规模不支持。", "The project preview's version or size is not supported."};
constexpr Text kBadPage{"云端帧页格式无效。", "The cloud frame page is invalid."};
constexpr Text kReadFailed{"无法读取工程预览。", "The project preview could not be read."};
constexpr Text kNoWebGl{"此浏览器未启用 WebGL，改用普通画布绘制。",
                        "WebGL is not available in this browser; drawing on a plain canvas."};
constexpr Text kNeedsScript{"播放工程需要启用 JavaScript。", "Playing the project needs JavaScript."};

// Why a preview was not made, as the page says it: the work's own words where they are short and
// say nothing of the file's insides (the bounds it met, with their figures), else a short reason of
// the page's own. What a reader found in the file stays with the owner (the work's details in the
// program) and the server's log.
struct ReasonText {
    const char* detail; // a pattern of the work's words: its figures are the groups
    const char* zh;     // "$&": the work's words themselves
    const char* en;     // $1, $2: the figures
};
constexpr std::array kReasons{
    ReasonText{"处理所需内存超过工作进程的内存上限 ([0-9]+) MiB（已占用 ([0-9]+) MiB），未能生成预览。", "$&",
               "Processing needs more memory than the worker's limit of $1 MiB ($2 MiB in use); no preview was made."},
    ReasonText{"处理时内存不足（已占用 ([0-9]+) MiB），未能生成预览。", "$&",
               "Out of memory while processing ($1 MiB in use); no preview was made."},
    ReasonText{"工程有 ([0-9]+) 个灯点，超过预览上限 ([0-9]+) 个，未生成预览。", "$&",
               "The project has $1 lamps, more than the preview's limit of $2; no preview was made."},
    ReasonText{"工程预览为 ([0-9]+) MiB，超过 ([0-9]+) MiB 上限，未生成。", "$&",
               "The project preview would be $1 MiB, more than the $2 MiB limit; it was not made."},
    ReasonText{"处理超过 ([0-9]+) 秒时限，未能生成预览。", "$&",
               "Processing took longer than its $1-second limit; no preview was made."},
    ReasonText{"工程没有灯点，未生成预览。", "$&", "The project has no lamps; no preview was made."},
    ReasonText{"工程文件无法读取：[\\s\\S]*", "工程文件无法读取。", "The project file could not be read."},
    ReasonText{"视频无法解码，未生成封面。", "$&", "The video could not be decoded; no cover was made."},
    ReasonText{"图片无法解码，未生成封面。", "$&", "The picture could not be decoded; no cover was made."},
    ReasonText{"控制器压缩包格式无效。", "$&", "The controller archive is not valid."},
    ReasonText{"控制器文件不是可识别的协议文件。", "$&", "The controller file is not a protocol file that can be read."},
    ReasonText{"文件处理失败。", "$&", "The file could not be processed."},
    ReasonText{"处理程序异常退出，未能生成预览。", "$&", "The processing program stopped unexpectedly; no preview was made."},
    ReasonText{"原始文件缺失，无法处理。", "$&", "The uploaded file is missing; it could not be processed."},
    ReasonText{"服务器存储空间不足，未能保存处理结果。", "$&",
               "The server is out of storage space; what was made could not be kept."},
    ReasonText{"多次处理均未完成，已停止重试。", "$&", "Processing did not finish after several tries; it is not tried again."},
};

// The reason the page gives in its language for the work's words on its preview; empty for words
// it does not know, whose details the page leaves out.
std::string reasonIn(const std::string& detail, Language language)
{
    for (const ReasonText& reason : kReasons) {
        const std::regex pattern(reason.detail);
        if (std::regex_match(detail, pattern))
            return std::regex_replace(detail, pattern, language == Language::English ? reason.en : reason.zh,
                                      std::regex_constants::format_first_only);
    }
    return {};
}

struct KindName {
    const char* kind;
    Text name;
};
// What one work is (the program's category names are plural: they name lists of works).
constexpr std::array kKinds{KindName{"project", {"工程", "Project"}}, KindName{"image", {"图片", "Image"}},
                            KindName{"video", {"视频", "Video"}}, KindName{"controller", {"控制器文件", "Controller file"}}};

const char* say(const Text& text, Language language)
{
    return language == Language::English ? text.en : text.zh;
}

// English when the caller ranks an English language above every Chinese one; Chinese otherwise.
Language languageOf(const Request& request)
{
    double chinese = -1.0;
    double english = -1.0;
    for (const auto& [tag, weight] : weightedItems(request.header("accept-language").value_or(""))) {
        // The first entry of a language counts; a later, lower one does not undo it.
        if ((tag == "zh" || tag.starts_with("zh-")) && chinese < 0.0)
            chinese = weight;
        else if ((tag == "en" || tag.starts_with("en-")) && english < 0.0)
            english = weight;
    }
    return english > 0.0 && english > chinese ? Language::English : Language::Chinese;
}

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A stored text inside a text of the page's own (the window's title): between first-strong
// isolate and its pop, so that its direction marks end with it.
std::string isolated(std::string_view text)
{
    return std::string("\u2068").append(text).append("\u2069");
}

std::string replaced(std::string text, std::string_view value)
{
    if (const std::size_t at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

void addPageHeaders(Reply& reply, Language language, const char* caching)
{
    reply.headers.emplace_back("Content-Security-Policy", kPageSecurityPolicy);
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
    reply.headers.emplace_back("Cache-Control", caching);
    reply.headers.emplace_back("Vary", "Accept-Language");
    reply.headers.emplace_back("Content-Language", language == Language::English ? "en" : "zh-CN");
}

// What the page shows of one work: only fields any anonymous caller may read through the API.
struct PageWork {
    std::string id;
    std::string title;
    std::string description;
    std::string ownerName;
    std::string kind;
    std::string versionId;
    std::int64_t versionNumber = 0;
    std::string versionDate;
    std::string status;
    std::string previewDetail; // the bound the preview's work met, with its figures
    bool hasPreview = false;
    bool hasThumbnail = false;
    bool publicDownload = false;
    bool packed = false; // the preview's compact form for this page was made too
};

struct PageFrame {
    Language language;
    std::string origin; // absolute origin for the Open Graph tags; empty when none is known
};

std::string documentHead(const PageFrame& frame, const std::string& title, const std::string& extra)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"";
    html += frame.language == Language::English ? "en" : "zh-CN";
    html += "\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
    html += escaped(title);
    html += "</title>\n<link rel=\"stylesheet\" href=\"/view/static/viewer.css\">\n"
            "<link rel=\"icon\" href=\"/view/static/favicon.svg\" type=\"image/svg+xml\">\n";
    html += extra;
    html += "</head>\n";
    return html;
}

std::string hiddenPage(const PageFrame& frame)
{
    std::string html = documentHead(frame, "Orvane", "<meta name=\"robots\" content=\"noindex\">\n");
    html += "<body>\n<main class=\"notice\" id=\"notice\" data-state=\"hidden\"><p>";
    html += say(kHidden, frame.language);
    html += "</p></main>\n</body>\n</html>\n";
    return html;
}

std::string kindName(const std::string& kind, Language language)
{
    for (const KindName& known : kKinds)
        if (kind == known.kind)
            return say(known.name, language);
    return kind;
}

std::string dataText(const char* name, const Text& text, Language language)
{
    return std::string(" data-t-") + name + "=\"" + escaped(say(text, language)) + "\"";
}

std::string viewerBody(const PageWork& work, Language language)
{
    const std::string base = "/api/v1/assets/" + work.id + "/files/";
    const std::string version = "?version=" + work.versionId;
    std::string html;
    if (work.kind == "image") {
        html += "<img class=\"media\" id=\"media\" alt=\"" + escaped(work.title) + "\" src=\"" + base + "preview/"
            + version + "\">\n";
        return html;
    }
    if (work.kind == "video") {
        html += "<video class=\"media\" id=\"media\" controls playsinline preload=\"metadata\" src=\"" + base
            + "preview/" + version + "\"";
        if (work.hasThumbnail)
            html += " poster=\"" + base + "thumbnail/" + version + "\"";
        html += "></video>\n";
        return html;
    }
    html += "<div class=\"stage\" id=\"stage\"><canvas id=\"canvas\"></canvas></div>\n<noscript><p>"
        + std::string(say(kNeedsScript, language)) + "</p></noscript>\n<div class=\"controls\">\n";
    html += "<button type=\"button\" id=\"play\" disabled>" + std::string(say(kPlay, language)) + "</button>\n";
    html += "<input type=\"range\" id=\"slider\" min=\"0\" max=\"0\" value=\"0\" disabled aria-label=\""
        + std::string(say(kFrame, language)) + "\">\n";
    html += "<label class=\"toggle\"><input type=\"checkbox\" id=\"loop\" checked> " + std::string(say(kLoop, language))
        + "</label>\n";
    html += "<button type=\"button\" id=\"fit\">" + std::string(say(kFit, language)) + "</button>\n";
    html += "<button type=\"button\" id=\"zoom-in\" aria-label=\"" + std::string(say(kZoomIn, language))
        + "\">+</button>\n";
    html += "<button type=\"button\" id=\"zoom-out\" aria-label=\"" + std::string(say(kZoomOut, language))
        + "\">−</button>\n";
    html += "<select id=\"pattern\" aria-label=\"" + std::string(say(kPattern, language)) + "\" hidden></select>\n";
    html += "</div>\n<p class=\"status\" id=\"status\"></p>\n";
    return html;
}

std::string workPage(const PageFrame& frame, const PageWork& work)
{
    const Language language = frame.language;
    std::string og = "<meta property=\"og:type\" content=\"website\">\n<meta property=\"og:site_name\" content=\"Orvane\">\n";
    og += "<meta property=\"og:title\" content=\"" + escaped(work.title) + "\">\n";
    if (!work.description.empty())
        og += "<meta property=\"og:description\" content=\"" + escaped(cutToUtf16(work.description, 200)) + "\">\n";
    if (!frame.origin.empty()) {
        og += "<meta property=\"og:url\" content=\"" + escaped(frame.origin) + "/view/" + work.id + "/\">\n";
        if (work.hasThumbnail)
            og += "<meta property=\"og:image\" content=\"" + escaped(frame.origin) + "/api/v1/assets/" + work.id
                + "/files/thumbnail/?version=" + work.versionId + "\">\n";
    }
    og += "<meta name=\"twitter:card\" content=\"summary_large_image\">\n";
    og += "<script src=\"/view/static/viewer.js\" defer></script>\n";
    std::string html = documentHead(frame, isolated(work.title) + " · Orvane", og);

    const bool ready = work.status == "ready" && work.hasPreview;
    std::string state = "ready";
    const Text* notice = nullptr;
    if (work.status == "unsupported") {
        state = "unsupported";
        notice = &kUnsupported;
    } else if (work.status == "failed" || (work.status == "ready" && !work.hasPreview && !work.previewDetail.empty())) {
        state = "failed";
        notice = &kPreviewFailed;
    } else if (!ready) {
        state = "pending";
        notice = &kPreviewComing;
    }

    // Stored texts each in their own direction, apart from the page's words around them.
    html += "<body>\n<header class=\"work\">\n<h1 id=\"title\" dir=\"auto\">" + escaped(work.title)
        + "</h1>\n<dl class=\"facts\">\n";
    html += "<dt>" + std::string(say(kOwner, language)) + "</dt><dd id=\"owner\"><bdi>" + escaped(work.ownerName)
        + "</bdi></dd>\n";
    html += "<dt>" + std::string(say(kKind, language)) + "</dt><dd id=\"kind\">" + escaped(kindName(work.kind, language))
        + "</dd>\n";
    html += "<dt>" + std::string(say(kVersionDate, language)) + "</dt><dd id=\"version\">"
        + escaped(replaced(say(kVersion, language), std::to_string(work.versionNumber))) + " · "
        + escaped(work.versionDate) + "</dd>\n</dl>\n";
    if (!work.description.empty())
        html += "<p id=\"description\" class=\"description\" dir=\"auto\">" + escaped(work.description) + "</p>\n";
    if (work.publicDownload) {
        html += "<p id=\"download\" class=\"download note\">" + std::string(say(kDownloadNote, language)) + "</p>\n";
    }
    html += "</header>\n";
    html += "<main id=\"viewer\" data-state=\"" + state + "\" data-asset=\"" + work.id + "\" data-version=\""
        + work.versionId + "\" data-kind=\"" + escaped(work.kind) + "\"";
    for (const auto& [name, text] : {std::pair{"play", &kPlay}, std::pair{"pause", &kPause},
                                     std::pair{"frame", &kFrame}, std::pair{"lamps", &kLamps},
                                     std::pair{"loading", &kLoading}, std::pair{"buffering", &kBuffering},
                                     std::pair{"cut", &kCut}, std::pair{"static", &kStatic},
                                     std::pair{"bad-preview", &kBadPreview}, std::pair{"bad-page", &kBadPage},
                                     std::pair{"read-failed", &kReadFailed}, std::pair{"no-webgl", &kNoWebGl}})
        html += dataText(name, *text, language);
    if (work.packed)
        html += " data-packed=\"1\"";
    html += ">\n";
    const std::string reason = state == "failed" ? reasonIn(work.previewDetail, language) : std::string();
    if (notice)
        html += "<div class=\"notice\" id=\"notice\"><p>" + std::string(say(kNoPreview, language)) + "</p><p>"
            + say(*notice, language) + "</p>"
            + (reason.empty() ? std::string() : "<p class=\"detail\" id=\"preview-detail\">" + escaped(reason) + "</p>")
            + "</div>\n";
    else
        html += viewerBody(work, language);
    html += "</main>\n</body>\n</html>\n";
    return html;
}

Reply htmlReply(const Request& request, int status, std::string body, Language language, bool finished)
{
    Reply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = std::move(body);
    addPageHeaders(reply, language, finished ? kPageCaching : "no-cache");
    gzipWhenTaken(request, reply);
    return reply;
}

// `plain` gzipped; empty when zlib fails.
std::string gzipped(const std::string& plain)
{
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, deflateEnd);
    std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        return {};
    out.resize(stream.total_out);
    return out;
}

// "GET /view/{id}/": the work's page when anyone may view it, a page that says it is not there
// (404) otherwise.
Reply page(Services& services, Request& request)
{
    PageFrame frame{languageOf(request), publicOrigin(services, request).value_or("")};
    Store::Lease lease = services.store.connection();
    // Always as nobody: the page (and any cache) must not depend on who asks.
    AssetViewer viewer(*lease, services, Caller{});
    const std::optional<AssetRow> asset = findAsset(*lease, request.params.at(0));
    const std::optional<VersionRow> version = asset ? findVersion(*lease, asset->currentVersionId) : std::nullopt;
    if (!asset || asset->deleted() || !version || !viewer.rightsOf(*asset).preview)
        return htmlReply(request, 404, hiddenPage(frame), frame.language, false);

    const json::object current = versionJson(*lease, *version);
    PageWork work;
    work.id = asset->id;
    work.title = asset->title;
    work.description = asset->description;
    work.ownerName = asset->ownerDisplayName.empty() ? asset->ownerUsername : asset->ownerDisplayName;
    work.kind = version->kind;
    work.versionId = version->id;
    work.versionNumber = version->number;
    work.versionDate = isoTime(version->createdAt).substr(0, 10);
    work.status = std::string(current.at("status").as_string());
    work.hasPreview = current.at("has_preview").as_bool();
    work.previewDetail = std::string(current.at("preview_detail").as_string());
    work.hasThumbnail = current.at("has_thumbnail").as_bool();
    work.publicDownload = asset->publicDownload;
    work.packed = work.kind == "project" && derivedFile(*lease, "version", version->id, "packed/layout").has_value();
    return htmlReply(request, 200, workPage(frame, work), frame.language, work.status == "ready" && work.hasPreview);
}

// The page that says there is nothing there: the one 404 of every address under "/view".
Reply pageNotFound(const Request& request)
{
    const PageFrame frame{languageOf(request), {}};
    return htmlReply(request, 404, hiddenPage(frame), frame.language, false);
}

// Any other address under "/view": "/view/<id>" goes on to its page (the address people type or
// cut short); the rest is the page that says there is nothing there, as a page rather than the
// API's JSON.
Reply elsewhere(Services&, Request& request)
{
    constexpr std::string_view folder = "/view/";
    const std::string_view rest =
        request.path.size() > folder.size() ? std::string_view(request.path).substr(folder.size()) : std::string_view();
    if (!rest.empty() && rest.find('/') == std::string_view::npos && percentDecode(rest)) {
        Reply moved;
        moved.status = 301;
        moved.contentType.clear();
        const std::size_t question = request.target.find('?');
        moved.headers.emplace_back("Location", request.path + "/"
                                                   + (question == std::string::npos ? std::string()
                                                                                   : request.target.substr(question)));
        moved.headers.emplace_back("Cache-Control", kStaticCaching);
        return moved;
    }
    return pageNotFound(request);
}

// A static file as it is sent: its bytes, tag and gzipped form (empty when gzip does not make it
// smaller), made once for the file as it is on disk.
struct StaticFile {
    std::string bytes;
    std::string tag;
    std::string gzipped;
    bool tooLarge = false;
};

// The static files as they were last read, each with what identifies that version of it on disk.
// Every request looks at the file (one lstat), so a file changed or replaced is served anew.
class StaticFiles {
public:
    // None when the path is no regular file or cannot be read.
    std::shared_ptr<const StaticFile> at(const std::filesystem::path& path)
    {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            return nullptr;
        const Stamp stamp{static_cast<std::int64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
                          status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
        {
            std::lock_guard lock(mutex_);
            if (const auto found = files_.find(path.native()); found != files_.end() && found->second.first == stamp)
                return found->second.second;
        }
        auto file = std::make_shared<StaticFile>();
        if (static_cast<std::uint64_t>(status.st_size) > kLargestStaticFile) {
            file->tooLarge = true;
            return file;
        }
        std::ifstream in(path, std::ios::binary);
        file->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            return nullptr;
        if (file->bytes.size() > kLargestStaticFile) {
            file->tooLarge = true;
            return file;
        }
        file->tag = sha256Hex(file->bytes).substr(0, 32);
        if (std::string packed = gzipped(file->bytes); !packed.empty() && packed.size() < file->bytes.size())
            file->gzipped = std::move(packed);
        std::lock_guard lock(mutex_);
        // A few shipped files: a folder that somehow holds many starts over rather than grows.
        if (files_.size() >= 64)
            files_.clear();
        files_.insert_or_assign(path.native(), std::pair{stamp, file});
        return file;
    }

private:
    using Stamp = std::array<std::int64_t, 6>;
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<Stamp, std::shared_ptr<const StaticFile>>> files_;
};

std::shared_ptr<const StaticFile> staticFileAt(const std::filesystem::path& path)
{
    static StaticFiles files;
    return files.at(path);
}

// "GET /view/static/<name>": a file of the shipped viewer folder, by a plain name only.
Reply staticFile(Services& services, Request& request)
{
    const std::string& name = request.params.at(0);
    const bool plain = !name.empty() && name.size() <= 64 && name.front() != '.'
        && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
           });
    const std::size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    static const std::array<std::pair<std::string_view, std::string_view>, 4> types{
        {{"js", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
         {"svg", "image/svg+xml"}, {"txt", "text/plain; charset=utf-8"}}};
    const auto type = std::find_if(types.begin(), types.end(), [&](const auto& known) { return known.first == suffix; });
    if (!plain || name.find("..") != std::string::npos || type == types.end() || services.config.webFolder.empty())
        return pageNotFound(request);
    const std::shared_ptr<const StaticFile> file = staticFileAt(services.config.webFolder / "viewer" / name);
    if (!file)
        return pageNotFound(request);
    if (file->tooLarge)
        refuse(500, "文件过大。", "too_large");
    // Its gzipped form has a tag of its own: a cache must not take one for the other.
    const bool gzip = suffix != "txt" && acceptsGzip(request);
    const bool packed = gzip && !file->gzipped.empty();
    Reply reply = answerOrNotModified(request, file->tag + (gzip ? "-gzip" : ""));
    reply.headers.emplace_back("Cache-Control", kStaticCaching);
    reply.headers.emplace_back("Vary", "Accept-Encoding");
    if (reply.status == 200) {
        reply.contentType = std::string(type->second);
        reply.body = packed ? file->gzipped : file->bytes;
        if (packed)
            reply.headers.emplace_back("Content-Encoding", "gzip");
        // Ranges of the bytes sent, as for the frame pages: the gzipped ones have a tag of their own.
        reply.byteRanges = true;
    }
    return reply;
}

} // namespace

std::string publicPreviewReason(const std::string& detail)
{
    return reasonIn(detail, Language::Chinese);
}

Reply answerOrNotModified(const Request& request, std::string_view tag)
{
    std::string etag;
    etag.reserve(tag.size() + 2);
    etag.append(1, '"').append(tag).append(1, '"');
    Reply reply;
    reply.headers.emplace_back("ETag", etag);
    const std::string wanted = request.header("if-none-match").value_or("");
    std::size_t start = 0;
    while (start < wanted.size()) {
        const std::size_t comma = std::min(wanted.find(',', start), wanted.size());
        std::string_view item = trimBlanks(std::string_view(wanted).substr(start, comma - start));
        if (item.starts_with("W/"))
            item.remove_prefix(2);
        if (item == etag || item == "*") {
            reply.status = 304;
            reply.contentType.clear();
            return reply;
        }
        start = comma + 1;
    }
    return reply;
}

void gzipWhenTaken(const Request& request, Reply& reply)
{
    const auto vary = std::find_if(reply.headers.begin(), reply.headers.end(),
                                   [](const auto& header) { return header.first == "Vary"; });
    if (vary == reply.headers.end())
        reply.headers.emplace_back("Vary", "Accept-Encoding");
    else if (vary->second.find("Accept-Encoding") == std::string::npos)
        vary->second += ", Accept-Encoding";
    if (!acceptsGzip(request) || reply.body.empty())
        return;
    std::string packed = gzipped(reply.body);
    if (packed.empty() || packed.size() >= reply.body.size())
        return;
    reply.body = std::move(packed);
    reply.headers.emplace_back("Content-Encoding", "gzip");
}

void addViewerRoutes(Router& router)
{
    // A class opening one link at once: answered on the loops that received them.
    for (Route route : {Route{"GET", "/view/{id}/", Access::Anyone, page},
                        Route{"GET", "/view/static/*", Access::Anyone, staticFile}}) {
        route.readsOnly = true;
        router.add(std::move(route));
    }
    router.addFallback("/view", {"GET", "/view/*", Access::Anyone, elsewhere});
}

} // namespace orvane::server
