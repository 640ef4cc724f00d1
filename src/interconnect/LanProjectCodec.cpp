/*
 * Diffs, applies and validates project documents as parsed JSON text. To send, a walk over two
 * documents writes operations straight into the patch text and stops once the limits are passed.
 * To receive, each operation is checked and applied in order to a working form of the base, which
 * is then serialised, parsed again and put through the same validation as a whole snapshot. The
 * QJsonObject overloads convert and call the text forms. Functions that can refuse input report
 * the reason through an optional error string, and the views passed around need their documents
 * kept alive by the caller.
 */
#include "interconnect/LanProjectCodec.h"

#include "interconnect/JsonPatchTree.h"
#include "storage/NativeProjectJson.h"
#include "storage/JsonWriter.h"

#include <QFuture>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace orvane {

namespace {

// An exact, case-sensitive match. In JavaScript these names reach an object's prototype instead of
// plain data. The structure guard asks this of member names, and readOperation of path tokens
// after their escapes are read.
bool isForbiddenName(std::string_view name)
{
    return name == "__proto__" || name == "prototype" || name == "constructor";
}

// Returns false whatever happens, so a check can end with "return fail(...)"; the text is UTF-8
// and `error` may be null.
bool fail(QString* error, const char* text)
{
    if (error)
        *error = QString::fromUtf8(text);
    return false;
}

// QJsonValue::toInt: a number holding an int exactly, else 0.
int jsonInt(const JsonView& value)
{
    // The default 0.5 has a fraction, so a value that is no number falls into the same rejection
    // as 2.5 and gives 0. The range is tested before the cast because converting an out-of-range
    // double to int is undefined.
    const double number = value.toDouble(0.5);
    if (number != std::trunc(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

QString jsonString(const JsonView& value)
{
    const std::string_view text = value.utf8();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// `level` picks the scratch list for this object's members. It rises with the recursion, so a
// nested object does not overwrite the list its parent is still looping over.
bool checkStructure(const JsonView& value, int depth, qint64& counter, JsonMemberScratch& scratch, std::size_t level)
{
    // Tested before descending, which also bounds the recursion: depth 64 passes, 65 fails. The
    // counter runs on across siblings, so the limit holds for the whole tree and not per branch.
    if (depth > kLanSnapshotMaxDepth || ++counter > kLanSnapshotMaxValues)
        return false;
    if (value.isArray()) {
        for (const JsonView element : value)
            if (!checkStructure(element, depth + 1, counter, scratch, level + 1))
                return false;
        return true;
    }
    if (value.isObject()) {
        // Keys in strictly rising order are Qt's members as they stand, walked without listing
        // them; otherwise Qt's view keeps the last of equal keys.
        std::string_view previous;
        bool first = true;
        // This pass compares neighbouring keys and does not descend: a, b, c is ordered, while a,
        // a or b, a stops it and leads to the listed members below.
        const bool ordered = value.forEachMember([&](std::string_view key, JsonView) {
            const bool rising = first || jsonKeyLess(previous, key);
            first = false;
            previous = key;
            return rising;
        });
        if (ordered)
            return value.forEachMember([&](std::string_view key, JsonView member) {
                return !isForbiddenName(key) && checkStructure(member, depth + 1, counter, scratch, level + 1);
            });
        for (const JsonMember& member : scratch.members(value, level))
            if (isForbiddenName(member.key) || !checkStructure(member.value, depth + 1, counter, scratch, level + 1))
                return false;
    }
    return true;
}

// The value diff. Objects and equal-length arrays are entered without comparing them first:
// equal members add nothing, so the walk visits every value once instead of once per level above
// it. Paths are written out only for the operations found.
class DocumentDiff {
public:
    // Both arguments are kept by reference, so they must outlive the walk.
    DocumentDiff(const std::string& root, JsonPatchText& operations) : root_(root), operations_(operations) {}

    void diff(const JsonView& previous, const JsonView& next, std::size_t level)
    {
        // Asked on entry, so that once the limits are passed the recursion unwinds without
        // comparing further values.
        if (operations_.overLimits())
            return;
        const JsonView::Kind kind = previous.kind();
        // true against false also ends here, since the two booleans are different kinds; the
        // default case below relies on that.
        if (kind != next.kind()) {
            operations_.replace(path(), next);
            return;
        }
        switch (kind) {
        case JsonView::Kind::Object:
            diffObjects(previous, next, level);
            return;
        case JsonView::Kind::Array:
            // No elements are inserted or removed by index: going from [1,2,3] to [1,2,3,4] sends
            // all four elements as one replace.
            if (previous.size() != next.size()) {
                operations_.replace(path(), next);
                return;
            }
            diffElements(previous, next, level);
            return;
        case JsonView::Kind::Number:
            // Compared by value, so 1 and 1.0 give no operation.
            if (previous.toDouble() != next.toDouble())
                operations_.replace(path(), next);
            return;
        case JsonView::Kind::String:
            if (!sameJsonText(previous.utf8(), next.utf8()))
                operations_.replace(path(), next);
            return;
        default:
            return; // null, or the same boolean
        }
    }

private:
    // One step of the current path: a member name, viewed in the document that holds it, or an
    // array index when `isIndex` is set.
    struct Token {
        std::string_view key;
        std::size_t index = 0;
        bool isIndex = false;
    };

    void diffElements(const JsonView& previous, const JsonView& next, std::size_t level)
    {
        // One token serves the whole array and its index is raised in place. Nested calls pop what
        // they push, so back() is this token again after each diff. Leaving the loop early still
        // reaches the pop below.
        tokens_.push_back(Token{{}, 0, true});
        auto before = previous.begin();
        for (const JsonView element : next) {
            if (operations_.overLimits())
                break;
            diff(*before, element, level + 1);
            ++before;
            ++tokens_.back().index;
        }
        tokens_.pop_back();
    }

    void diffObjects(const JsonView& previous, const JsonView& next, std::size_t level)
    {
        // Each level owns two scratch lists, 2 * level for `previous` and 2 * level + 1 for
        // `next`. Level 3 uses 6 and 7 and its children 8 and 9, so the recursion leaves the lists
        // in use here alone.
        const std::vector<JsonMember>& before = members_.members(previous, 2 * level);
        tokens_.push_back(Token{});
        // By position: the walk below grows the stack.
        const std::size_t at = tokens_.size() - 1;
        const auto setKey = [&](std::string_view key) { tokens_[at].key = key; };

        // The usual case: `next` has the same members in the same order, read where they stand.
        std::size_t matched = 0;
        // The final size test catches members missing from `next`: with {a,b} before and {a}
        // after, every key matches but `matched` is 1, not 2. An extra or reordered key stops the
        // walk itself.
        const bool sameKeys = next.forEachMember([&](std::string_view key, JsonView) {
            return matched < before.size() && sameJsonText(key, before[matched++].key);
        }) && matched == before.size();
        if (sameKeys) {
            std::size_t k = 0;
            next.forEachMember([&](std::string_view key, JsonView value) {
                // Returning false ends the member walk; the token is still popped below.
                if (operations_.overLimits())
                    return false;
                setKey(key);
                diff(before[k++].value, value, level + 1);
                return true;
            });
            tokens_.pop_back();
            return;
        }

        const std::vector<JsonMember>& after = members_.members(next, 2 * level + 1);
        // Both lists are in key order, so `j` never moves back and the two passes are linear
        // merges. From {a,b,d} to {a,c,d}, this pass removes b; the next one diffs a, adds c and
        // diffs d.
        for (std::size_t i = 0, j = 0; i < before.size() && !operations_.overLimits(); ++i) {
            while (j < after.size() && jsonKeyLess(after[j].key, before[i].key))
                ++j;
            if (j == after.size() || !sameJsonText(after[j].key, before[i].key)) {
                setKey(before[i].key);
                operations_.remove(path());
            }
        }
        for (std::size_t i = 0, j = 0; i < after.size() && !operations_.overLimits(); ++i) {
            while (j < before.size() && jsonKeyLess(before[j].key, after[i].key))
                ++j;
            // Set before the branch, because both the nested diff and the add build their paths
            // from this token.
            setKey(after[i].key);
            if (j < before.size() && sameJsonText(before[j].key, after[i].key))
                diff(before[j].value, after[i].value, level + 1);
            else
                operations_.add(path(), after[i].value);
        }
        tokens_.pop_back();
    }

    // Rebuilds the text from the root and the token stack: root "/project" with the tokens "x",
    // index 3 and "a/b" gives "/project/x/3/a~1b". The reference is good until the next call,
    // which reuses the buffer.
    const std::string& path()
    {
        path_ = root_;
        for (const Token& token : tokens_) {
            path_ += '/';
            path_ += token.isIndex ? std::to_string(token.index) : escapeJsonPointerToken(token.key);
        }
        return path_;
    }

    const std::string& root_;
    JsonPatchText& operations_;
    JsonMemberScratch members_;
    std::vector<Token> tokens_;
    std::string path_;
};

// One operation of a received patch, checked; its error text when it is not acceptable.
struct PatchOperation {
    JsonPatchOp op = JsonPatchOp::Test;
    // Unescaped names, owned here because reading the escapes rewrites them in place.
    std::vector<std::string> tokens;
    // A view into the patch, undefined for "remove"; the patch document must stay alive while it
    // is used.
    JsonView value;
};

// Returns null when the operation is acceptable, else the failure text. `operation` is reused from
// one call to the next and may be half filled after a failure.
const char* readOperation(const JsonView& object, PatchOperation& operation)
{
    static constexpr const char* kInvalid = "补丁操作无效。";
    if (!object.isObject())
        return "补丁格式无效。";
    const std::string_view name = object.value("op").utf8();
    if (name == "add")
        operation.op = JsonPatchOp::Add;
    else if (name == "replace")
        operation.op = JsonPatchOp::Replace;
    else if (name == "remove")
        operation.op = JsonPatchOp::Remove;
    else if (name == "test")
        operation.op = JsonPatchOp::Test;
    else
        return kInvalid;
    const bool remove = operation.op == JsonPatchOp::Remove;
    const std::string_view path = object.value("path").utf8();
    operation.value = object.value("value");
    // "remove" must consist of "op" and "path" alone, the others of exactly these and "value". The
    // trailing slash in the prefix keeps "/project" itself from being replaced or removed.
    if (!path.starts_with("/project/") || object.size() != (remove ? 2u : 3u)
        || operation.value.isUndefined() != remove)
        return kInvalid;
    // The unescaping below reads the character after a "~" without a bounds check, so a "~" at the
    // end or before anything but 0 or 1 has to be refused here. That covers "~/" too, so no token
    // can end in "~".
    for (std::size_t at = path.find('~'); at != std::string_view::npos; at = path.find('~', at + 1))
        if (at + 1 == path.size() || (path[at + 1] != '0' && path[at + 1] != '1'))
            return kInvalid;

    operation.tokens.clear();
    // Starts at 1 to skip the leading slash. The count is tested before appending, so 64 tokens
    // pass and a 65th fails. "/project/a/" yields "project", "a" and an empty last token.
    for (std::size_t start = 1;;) {
        const std::size_t slash = path.find('/', start);
        if (operation.tokens.size() == static_cast<std::size_t>(kLanPatchMaxPathTokens))
            return "补丁路径过深。";
        operation.tokens.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // Every "~" is followed by "0" or "1" here, so one pass reads the escapes as replacing all
    // "~1" by "/" and then all "~0" by "~" would.
    for (std::string& token : operation.tokens) {
        // Compacts the token in place, as `kept` never overtakes the read position: "a~1b" becomes
        // "a/b", and "~01" becomes "~1", not "/".
        std::size_t kept = 0;
        for (std::size_t i = 0; i < token.size(); ++i)
            token[kept++] = token[i] == '~' ? (token[++i] == '1' ? '/' : '~') : token[i];
        token.resize(kept);
        if (isForbiddenName(token))
            return "补丁属性无效。";
    }
    return nullptr;
}

bool isPinnedVersion(const QJsonValue& value)
{
    // A value that is no string, or text that is no UUID, comes out as the null UUID and is
    // refused.
    return !QUuid::fromString(value.toString()).isNull();
}

// A media path of an asset: under "media/", no drive or backslash, of a permitted asset, and made
// of non-empty segments other than "." and "..".
const char* checkMediaPath(std::string_view path, bool permitted)
{
    if (!path.starts_with("media/") || path.find(':') != std::string_view::npos
        || path.find('\\') != std::string_view::npos || !permitted)
        return "素材不在当前授权基线中。";
    // Starts at 0, so the leading "media" is walked as a segment as well. "media/" and
    // "media/a//b" fail on an empty segment, "media/../b" on "..".
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            return "素材路径无效。";
        if (slash == std::string_view::npos)
            return nullptr;
        start = slash + 1;
    }
}

QByteArray compactArrayText(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

QString escapeJsonPointerToken(QString key)
{
    // "~" must go first: in the other order the "/" would become "~1" and then "~01", which reads
    // back as "~1".
    return key.replace(QLatin1Char('~'), QLatin1String("~0")).replace(QLatin1Char('/'), QLatin1String("~1"));
}

std::string escapeJsonPointerToken(std::string_view utf8Key)
{
    std::string escaped;
    escaped.reserve(utf8Key.size());
    // Going byte by byte is enough for UTF-8, where the bytes of a multi-byte character are all
    // 0x80 or above and cannot be mistaken for "~" or "/".
    for (const char c : utf8Key) {
        if (c == '~')
            escaped += "~0";
        else if (c == '/')
            escaped += "~1";
        else
            escaped += c;
    }
    return escaped;
}

// `counter` is not reset here; the caller starts it at 0, or carries it on to count several values
// together.
bool checkJsonStructure(const JsonView& value, int depth, qint64& counter)
{
    JsonMemberScratch scratch;
    return checkStructure(value, depth, counter, scratch, 0);
}

void JsonPatchText::remove(std::string_view path)
{
    JsonWriter writer;
    writer.beginObject();
    writer.key("op");
    writer.string(std::string_view("remove"));
    writer.key("path");
    writer.string(path);
    writer.endObject();
    append(writer.take());
}

void JsonPatchText::write(std::string_view op, std::string_view path, const JsonView& value)
{
    JsonWriter writer;
    writer.beginObject();
    writer.key("op");
    writer.string(op);
    writer.key("path");
    writer.string(path);
    if (!value.isUndefined()) { // as a QJsonObject drops an undefined member
        writer.key("value");
        writeCompactJson(writer, value, scratch_);
    }
    writer.endObject();
    append(writer.take());
}

void JsonPatchText::append(const QByteArray& operation)
{
    // The text starts as "[", so a comma goes before each operation but the first. The closing
    // bracket is missing until take(), which is why overLimits() adds one byte.
    if (operations_++ > 0)
        text_ += ',';
    text_ += operation;
}

QByteArray JsonPatchText::take()
{
    QByteArray text = std::move(text_);
    text += ']';
    // Back to the starting state, so the object can collect another patch; with no operations the
    // text taken is "[]".
    text_ = QByteArrayLiteral("[");
    operations_ = 0;
    return text;
}

void diffJsonValue(const JsonView& previous, const JsonView& next, const std::string& path, JsonPatchText& operations)
{
    DocumentDiff(path, operations).diff(previous, next, 0);
}

QByteArray diffProjectDocuments(const LanProjectDocument& previous, const LanProjectDocument& next)
{
    JsonPatchText operations;
    diffJsonValue(previous.root().value("project"), next.root().value("project"), "/project", operations);
    // The limits are inclusive: exactly 128 operations in 49,152 bytes are still sent. An empty
    // result does not tell a caller whether nothing changed or too much did.
    if (operations.operations() == 0 || operations.overLimits())
        return {};
    return operations.take();
}

QJsonArray diffProjectDocuments(const QJsonObject& previous, const QJsonObject& next)
{
    const QByteArray patch =
        diffProjectDocuments(LanProjectDocument::fromJsonObject(previous), LanProjectDocument::fromJsonObject(next));
    // Empty patch text parses to a null document, whose array() is empty, so both overloads report
    // "nothing to send" as empty.
    return QJsonDocument::fromJson(patch).array();
}

bool applyProjectPatch(const LanProjectDocument& base, const JsonView& patch, const QJsonArray& references,
                       LanProjectDocument& result, QString* error)
{
    // A patch that is no array counts as 0 operations and fails with the same text as one that is
    // too long. The size is taken from the text written anew, so the spacing of the received text
    // does not matter.
    const std::size_t count = patch.isArray() ? patch.size() : 0;
    if (count == 0 || count > static_cast<std::size_t>(kLanPatchMaxOperations)
        || compactJson(patch).size() > kLanPatchMaxBytes)
        return fail(error, "局域网补丁超过限制。");
    PatchedJson working(base.root());
    PatchOperation operation;
    for (const JsonView object : patch) {
        if (const char* failure = readOperation(object, operation))
            return fail(error, failure);
        // Operations take effect in order, each on the outcome of those before it. The first that
        // cannot be applied ends the call before `result` is assigned.
        if (!applyJsonPatchOp(working, operation.tokens, 0, operation.op, operation.value))
            return fail(error, "补丁基线不匹配。");
    }
    // Parsing the serialised outcome means that the validation reads the very text the document
    // will carry.
    result = LanProjectDocument::fromCompactJson(working.compactJson());
    return validateLanProjectSnapshot(result, references, error);
}

bool applyProjectPatch(const QJsonObject& base, const QJsonArray& patch, const QJsonArray& references,
                       QJsonObject& result, QString* error)
{
    const JsonDocument operations(compactArrayText(patch));
    LanProjectDocument patched;
    const bool ok =
        applyProjectPatch(LanProjectDocument::fromJsonObject(base), operations.root(), references, patched, error);
    // Tested apart from `ok`: a document that was patched but failed validation is still handed
    // out, while a failed operation leaves `result` as it was.
    if (!patched.isNull())
        result = patched.toJsonObject();
    return ok;
}

namespace {

// Everything but the size and structure guard, in the order the checks are made.
bool validateContent(const JsonView& project, const QJsonArray& references, QString* error)
{
    const JsonView authoring = project.value("animationAuthoring");
    const JsonView effects = project.value("timeline").value("effects");
    // jsonInt gives 0 for a missing or fractional version, so an authoring version of 2.5 is
    // refused like an absent one.
    if (!project.value("format").isString() || project.value("format").utf8() != "orvane-project"
        || jsonInt(project.value("schemaVersion")) != kProjectSchemaVersion || jsonInt(authoring.value("version")) != 2
        || !project.value("timeline").isObject() || !effects.isArray())
        return fail(error, "局域网工程版本无效。");

    QSet<QString> permitted;
    for (const QJsonValue& value : references) {
        const QJsonObject reference = value.toObject();
        // Every reference must be pinned, whatever its component, but those of the component
        // "material" alone open media paths to an asset.
        if (!isPinnedVersion(reference.value(QLatin1String("asset_id")))
            || !isPinnedVersion(reference.value(QLatin1String("version_id"))))
            return fail(error, "固定素材版本无效。");
        if (reference.value(QLatin1String("component")).toString() == QLatin1String("material"))
            permitted.insert(reference.value(QLatin1String("authoring_asset_id")).toString());
    }

    static constexpr std::array<const char*, 5> kPathMembers{"path", "source", "sourcePath", "filePath", "url"};
    for (const JsonView asset : authoring.value("assets")) {
        std::optional<bool> isPermitted; // looked up once the asset has a path
        // All five members are checked, not just the first one present; empty ones are skipped.
        for (const char* name : kPathMembers) {
            const std::string_view path = asset.value(name).utf8();
            if (path.empty())
                continue;
            if (!isPermitted)
                isPermitted = permitted.contains(jsonString(asset.value("id")));
            if (const char* failure = checkMediaPath(path, *isPermitted))
                return fail(error, failure);
        }
    }

    // The document read here is dropped; what counts is that the native reader accepts the
    // project. Its own error text is passed on.
    const ProjectLoadResult read = readProjectJsonSafely(project);
    if (!read.document) {
        if (error)
            *error = read.error;
        return false;
    }
    return true;
}

} // namespace

bool validateLanProjectDocument(const JsonView& root, const QJsonArray& references, QString* error, bool large)
{
    static constexpr const char* kStructure = "局域网工程大小或结构无效。";
    const JsonView project = root.value("project");
    // Exactly one member, and "project" is an object: nothing else can travel beside the project.
    if (!root.isObject() || root.size() != 1 || !project.isObject())
        return fail(error, kStructure);
    if (!large) {
        qint64 counter = 0;
        if (!checkJsonStructure(root, 0, counter))
            return fail(error, kStructure);
        return validateContent(project, references, error);
    }
    // The structure guard runs on another thread beside the other checks; its verdict still
    // comes first. The reader copes with any text the parser took, guarded or not.
    QFuture<bool> guarded = QtConcurrent::run([root] {
        qint64 counter = 0;
        return checkJsonStructure(root, 0, counter);
    });
    // Nothing leaves before the guard is done with the caller's document.
    const struct Join {
        QFuture<bool>& future;
        // QFuture's destructor does not wait for its task. `join` is declared after `guarded` and
        // so destroyed before it, which makes the wait happen on an exception from validateContent
        // as well.
        ~Join() { future.waitForFinished(); }
    } join{guarded};
    // Held back until the guard has answered: when both fail, the caller gets the structure text,
    // as on the path for small documents.
    QString contentError;
    const bool content = validateContent(project, references, &contentError);
    if (!guarded.result())
        return fail(error, kStructure);
    if (!content && error)
        *error = contentError;
    return content;
}

bool validateLanProjectSnapshot(const LanProjectDocument& document, const QJsonArray& references, QString* error)
{
    // The cheap size test comes before any walk; exactly 2 MiB still passes. The threaded path
    // below starts at 262,144 bytes, that length included.
    if (document.compactJson().size() > kLanSnapshotMaxBytes)
        return fail(error, "局域网工程大小或结构无效。");
    return validateLanProjectDocument(document.root(), references, error,
                                      document.compactJson().size() >= kLanLargeSnapshotBytes);
}

bool validateLanProjectSnapshot(const QJsonObject& document, const QJsonArray& references, QString* error)
{
    return validateLanProjectSnapshot(LanProjectDocument::fromJsonObject(document), references, error);
}

QJsonArray normalizeReferences(const QJsonArray& references)
{
    static const std::array<QString, 5> kKept{QStringLiteral("asset_id"), QStringLiteral("version_id"),
                                              QStringLiteral("purpose"), QStringLiteral("component"),
                                              QStringLiteral("authoring_asset_id")};
    QJsonArray normalized;
    for (const QJsonValue& value : references) {
        const QJsonObject reference = value.toObject();
        // An entry that is no object becomes an empty one and keeps its place, so positions still
        // match the input. Absent keys stay absent and are not written as null.
        QJsonObject kept;
        for (const QString& key : kKept)
            if (reference.contains(key))
                kept.insert(key, reference.value(key));
        normalized.append(kept);
    }
    return normalized;
}

} // namespace orvane
