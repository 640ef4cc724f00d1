// The LAN snapshot and patch codec: each function against a table of cases, the diff against the
// plain tree walk it replaces, and patches of random edits applied back.

#include "interconnect/LanProjectCodec.h"

#include "model/AnimationModel.h"
#include "storage/NativeProjectJson.h"
#include "support/RandomSeed.h"
#include "support/TestDocuments.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <random>

namespace orvane {
namespace {

// This id ties the document to its references: the asset in smallProject() carries it, and
// materialReference() names it as authoring_asset_id. If the two drift apart, the baseline project
// no longer validates.
const QString kAssetId = QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2");
const QString kAssetVersion = QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427");

QString key(const char* text)
{
    return QString::fromUtf8(text);
}

// Whatever is not an array is written as an object, so a scalar would come out as "{}". Callers
// pass only arrays and objects.
QByteArray compact(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Three lamps, one effect "E" without frames and one media asset under "media/".
ProjectDocument smallProject()
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 3)});
    document.effects.push_back(TimelineEffect{11, "E", {}, std::nullopt});
    AnimationMediaAsset asset;
    asset.id = kAssetId.toStdString();
    asset.name = "clip";
    asset.width = asset.height = 16;
    // The path must start with "media/" and the id must be named by a material reference, or
    // validation refuses the project.
    asset.path = "media/" + asset.id + ".mp4";
    document.editableAnimationAuthoring().assets.push_back(asset);
    return document;
}

// A snapshot is an object whose single member is "project"; validation refuses a second top-level
// member.
QJsonObject snapshotOf(const ProjectDocument& document)
{
    return QJsonObject{{key("project"), writeProjectJson(document, true)}};
}

// asset_id and authoring_asset_id are different ids on purpose: a project's asset is looked up by
// the latter, while the former, with version_id, names the pinned material.
QJsonObject materialReference(const QString& assetId = kAssetId)
{
    return QJsonObject{{key("asset_id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")},
                       {key("version_id"), kAssetVersion},
                       {key("purpose"), key("sync")},
                       {key("component"), key("material")},
                       {key("authoring_asset_id"), assetId},
                       {key("sha256"), QString(64, QLatin1Char('a'))}};
}

// Built on first use, when kAssetId and kAssetVersion have long been initialised, and then shared
// by reference between the tests.
const QJsonArray& references()
{
    static const QJsonArray list{materialReference()};
    return list;
}

// The document with one member of its project changed (an undefined value removes it).
QJsonObject withProject(QJsonObject document, const QString& member, const QJsonValue& value)
{
    // toObject() returns a copy, so the changed project must be put back into the document for the
    // change to count.
    QJsonObject project = document.value(key("project")).toObject();
    if (value.isUndefined())
        project.remove(member);
    else
        project.insert(member, value);
    document.insert(key("project"), project);
    return document;
}

// Without a value the operation has no "value" member at all, which differs from a value of JSON
// null. The distinction matters because applying a patch refuses a remove that has a value and an
// add that lacks one.
QJsonObject op(const char* name, const QString& path, const std::optional<QJsonValue>& value = std::nullopt)
{
    QJsonObject operation{{key("op"), key(name)}, {key("path"), path}};
    if (value)
        operation.insert(key("value"), *value);
    return operation;
}

// The document as Qt reads it from its text: the order of keys read from text (by code point)
// is the one the LAN documents keep.
QJsonObject reparsed(const QJsonObject& document)
{
    return QJsonDocument::fromJson(compact(document)).object();
}

// The diff as a plain walk of Qt's trees, step by step as the patch format defines it.
void treeDiff(const QJsonValue& previous, const QJsonValue& next, const QString& path, QJsonArray& operations)
{
    // The walk goes on until there are more than 128 operations, not exactly 128, so that the
    // caller can tell a full patch from one that is too long.
    if (previous == next || operations.size() > 128)
        return;
    if (previous.isObject() && next.isObject()) {
        const QJsonObject before = previous.toObject();
        const QJsonObject after = next.toObject();
        // Removals at this level come before its changes and additions, whatever the key order.
        // The loop has no limit check of its own; an overlong result is dropped by the caller.
        for (const QString& name : before.keys())
            if (!after.contains(name))
                operations.append(op("remove", path + QLatin1Char('/') + escapeJsonPointerToken(name)));
        for (const QString& name : after.keys()) {
            const QString child = path + QLatin1Char('/') + escapeJsonPointerToken(name);
            if (before.contains(name))
                treeDiff(before.value(name), after.value(name), child, operations);
            else
                operations.append(op("add", child, after.value(name)));
            if (operations.size() > 128)
                return;
        }
    } else if (previous.isArray() && next.isArray() && previous.toArray().size() == next.toArray().size()) {
        // Arrays of equal length are compared index by index, so one changed element gives a path
        // such as "/effects/0/name".
        for (qsizetype i = 0; i < next.toArray().size(); ++i) {
            if (operations.size() > 128)
                return;
            treeDiff(previous.toArray().at(i), next.toArray().at(i), path + QLatin1Char('/') + QString::number(i),
                     operations);
        }
    } else {
        // Scalars, values of different kinds and arrays of different lengths are replaced whole.
        // Appending one element therefore sends the entire array again.
        operations.append(op("replace", path, next));
    }
}

// The reference result for diffProjectDocuments(). Only the "project" members are compared, and an
// empty array means either that they are equal or that the patch would pass a limit; the two
// cannot be told apart from the result.
QJsonArray treeDocumentDiff(const QJsonObject& previous, const QJsonObject& next)
{
    QJsonArray operations;
    treeDiff(previous.value(key("project")), next.value(key("project")), QStringLiteral("/project"), operations);
    // The byte limit applies to the compact text of the whole array, brackets and operation
    // members included, not just to the values.
    if (operations.size() > 128 || compact(operations).size() > 49152)
        return {};
    return operations;
}

TEST(LanProjectCodec, PointerTokensEscapeTildeBeforeSlash)
{
    // With the slash escaped first, "a/b" would become "a~1b" and then "a~01b", which reads back
    // as "a~1b". The case "~1" shows the same rule from the other side: its tilde turns into "~0"
    // and the digit stays, giving "~01".
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"}, {"a/b", "a~1b"}, {"~", "~0"}, {"~1", "~01"}, {"/~/", "~1~0~1"}, {"", ""}, {"灯/带", "灯~1带"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escapeJsonPointerToken(key(in)), key(out)) << in;
        // The UTF-8 overload must agree with the QString one, also for names outside ASCII.
        EXPECT_EQ(escapeJsonPointerToken(std::string_view(in)), out) << in;
    }
}

TEST(LanProjectCodec, TheStructuralGuardBoundsDepthValuesAndNames)
{
    // The root object is level 0 and the arrays take levels 1 to n, so the number sits at level n
    // + 1. nested(63) puts it at level 64, the deepest that passes, and counts 1 object, 63 arrays
    // and 1 number: 65 values.
    const auto nested = [](int arrays) {
        return "{\"a\":" + QByteArray(arrays, '[') + "0" + QByteArray(arrays, ']') + "}";
    };
    // The array itself counts as a value, so zeros(n) holds n + 1 of them: 1,048,576 zeros make
    // 1,048,577 values, the largest count that passes.
    const auto zeros = [](int count) {
        QByteArray text = "[0";
        for (int i = 1; i < count; ++i)
            text += ",0";
        return text + "]";
    };
    struct Case {
        const char* name;
        QByteArray text;
        bool passes;
        qint64 values;
    };
    // The reserved names are matched exactly and by case, at whatever depth they stand. In the
    // look-alike case the object, 1, 2 and the empty array make 4 values; in the duplicate case
    // only the object and the last "a" are counted, which makes 2.
    const Case cases[] = {
        {"a value 64 levels down", nested(63), true, 65},
        {"a value 65 levels down", nested(64), false, -1},
        {"1,048,577 values", zeros(1'048'576), true, 1'048'577},
        {"1,048,578 values", zeros(1'048'577), false, -1},
        {"constructor deep down", R"({"a":[{"b":{"constructor":1}}]})", false, -1},
        {"__proto__", R"({"__proto__":1})", false, -1},
        {"prototype", R"({"x":{"prototype":{}}})", false, -1},
        {"names that only look alike", R"({"Constructor":1,"proto":2,"prototypes":[]})", true, 4},
        {"an earlier duplicate is not read", R"({"a":{"constructor":1},"a":2})", true, 2},
    };
    for (const Case& c : cases) {
        const JsonDocument document(c.text);
        // The text must parse first; otherwise a refusal could come from the parser and not from
        // the guard.
        ASSERT_TRUE(document.isValid()) << c.name;
        // The guard adds to the caller's counter, so each case starts from zero. The total is
        // compared only when the guard passes.
        qint64 counter = 0;
        EXPECT_EQ(checkJsonStructure(document.root(), 0, counter), c.passes) << c.name;
        if (c.passes) {
            EXPECT_EQ(counter, c.values) << c.name;
        }
    }
}

TEST(LanProjectCodec, TheDiffRemovesFirstThenChangesInKeyOrder)
{
    const QJsonObject base = snapshotOf(smallProject());
    const QJsonObject previous =
        withProject(withProject(base, key("a/b~c"), 1), key("gone"), true);
    ProjectDocument renamed = smallProject();
    renamed.effects[0].name = "F";
    const QJsonObject next = withProject(snapshotOf(renamed), key("a/b~c"), 2);
    // "gone" sorts after "a/b~c" yet stands first, since removals precede changes. The two
    // replacements then follow in key order, and the renamed effect is reached by its index and
    // not by replacing the list.
    EXPECT_EQ(compact(diffProjectDocuments(previous, next)),
              R"([{"op":"remove","path":"/project/gone"},{"op":"replace","path":"/project/a~1b~0c","value":2},)"
              R"({"op":"replace","path":"/project/timeline/effects/0/name","value":"F"}])");

    // The list grows from one effect to two, so the lengths differ and one operation replaces all
    // of it.
    ProjectDocument appended = smallProject();
    appended.effects.push_back(TimelineEffect{12, "G", {}, std::nullopt});
    const QJsonArray append = diffProjectDocuments(base, snapshotOf(appended));
    ASSERT_EQ(append.size(), 1);
    EXPECT_EQ(append[0].toObject().value(key("op")).toString(), "replace");
    EXPECT_EQ(append[0].toObject().value(key("path")).toString(), "/project/timeline/effects");
    EXPECT_EQ(append[0].toObject().value(key("value")).toArray().size(), 2);

    EXPECT_TRUE(diffProjectDocuments(base, base).isEmpty());
    const LanProjectDocument same = LanProjectDocument::fromJsonObject(base);
    EXPECT_TRUE(diffProjectDocuments(same, same).isEmpty());
}

TEST(LanProjectCodec, TheDiffGivesNoPatchPastItsLimits)
{
    const QJsonObject base = snapshotOf(smallProject());
    // The index is padded to three digits, k000 to k128, so that key order and numeric order
    // agree. Going from value 0 to 1 gives one replace for each member.
    const auto scalars = [&](int count, int value) {
        QJsonObject many;
        for (int i = 0; i < count; ++i)
            many.insert(QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0')), value);
        return withProject(base, key("many"), many);
    };
    struct Case {
        const char* name;
        QJsonObject previous;
        QJsonObject next;
        qsizetype operations;
    };
    // In the text cases the operation around the value,
    // [{"op":"add","path":"/project/text","value":""}], takes 48 bytes. A text of 49152 - 48
    // characters thus fills the limit exactly, and one more character drops the patch. In the case
    // with members gone, the 129 operations are all removals.
    const Case cases[] = {
        {"128 scalars", scalars(128, 0), scalars(128, 1), 128},
        {"129 scalars", scalars(129, 0), scalars(129, 1), 0},
        {"129 members gone", scalars(129, 0), withProject(base, key("many"), QJsonObject()), 0},
        {"a value just within 49,152 bytes", base,
         withProject(base, key("text"), QString(49152 - 48, QLatin1Char('x'))), 1},
        {"a value just past 49,152 bytes", base,
         withProject(base, key("text"), QString(49152 - 47, QLatin1Char('x'))), 0},
    };
    for (const Case& c : cases) {
        const QJsonArray patch = diffProjectDocuments(c.previous, c.next);
        EXPECT_EQ(patch.size(), c.operations) << c.name;
        EXPECT_EQ(patch, treeDocumentDiff(c.previous, c.next)) << c.name;
        if (c.operations == 1) {
            // The only case with a single operation is the one at the byte limit, so its patch
            // must have exactly that size.
            EXPECT_EQ(compact(patch).size(), 49152) << c.name;
        }
    }
}

TEST(LanProjectCodec, ApplyingChecksEachOperationAndTheOutcome)
{
    const QJsonObject base = snapshotOf(smallProject());
    const QString effects = QStringLiteral("/project/timeline/effects");
    QJsonObject effect = base.value(key("project")).toObject().value(key("timeline")).toObject()
                             .value(key("effects")).toArray().at(0).toObject();
    // Kept before the id is changed below: the "test of a whole object" case needs the effect
    // exactly as it stands in the base.
    const QJsonObject first = effect;
    effect.insert(key("id"), key("12")); // a second effect needs an identity of its own
    // "/project" and 64 times "/x" make 65 tokens, one too many. Chopping two characters takes off
    // one "/x" and leaves 64, which passes the depth check and then fails because "/project/x"
    // does not exist.
    QString deep = QStringLiteral("/project");
    for (int i = 0; i < 64; ++i)
        deep += QStringLiteral("/x");
    // Each of these tests would hold on its own, so the refusal can come only from their number.
    QJsonArray tooMany;
    for (int i = 0; i < 129; ++i)
        tooMany.append(op("test", QStringLiteral("/project/format"), key("orvane-project")));
    struct Case {
        const char* name;
        QJsonArray patch;
        QString error; // empty: applies
    };
    // The effects list has one element, so index 1 equals its length: an add may go there, a
    // replace or remove may not, and "-" works for add alone. The errors fall into kinds: 补丁操作无效
    // for an operation that is malformed, 补丁基线不匹配 for a well-formed one that does not fit the
    // document, and others for limits, depth, reserved names and format. The last case applies but
    // gives a project that fails validation.
    const Case cases[] = {
        {"append with -", {op("add", effects + "/-", effect)}, {}},
        {"add at the length", {op("add", effects + "/1", effect)}, {}},
        {"insert at 0", {op("add", effects + "/0", effect)}, {}},
        {"replace -", {op("replace", effects + "/-", effect)}, key("补丁基线不匹配。")},
        {"remove -", {op("remove", effects + "/-")}, key("补丁基线不匹配。")},
        {"replace at the length", {op("replace", effects + "/1", effect)}, key("补丁基线不匹配。")},
        {"leading zero", {op("replace", effects + "/01", effect)}, key("补丁基线不匹配。")},
        {"plus sign", {op("replace", effects + "/+0", effect)}, key("补丁基线不匹配。")},
        {"missing member", {op("replace", QStringLiteral("/project/nothing/x"), 1)}, key("补丁基线不匹配。")},
        {"a member of a number", {op("add", QStringLiteral("/project/schemaVersion/x"), 1)}, key("补丁基线不匹配。")},
        {"test that holds", {op("test", effects + "/0/name", key("E")), op("replace", effects + "/0/name", key("F"))}, {}},
        {"test that fails", {op("test", effects + "/0/name", key("F"))}, key("补丁基线不匹配。")},
        {"test of a whole object", {op("test", effects + "/0", first)}, {}},
        {"/project", {op("replace", QStringLiteral("/project"), QJsonObject())}, key("补丁操作无效。")},
        {"~2", {op("add", QStringLiteral("/project/a~2"), 1)}, key("补丁操作无效。")},
        {"~ at the end", {op("add", QStringLiteral("/project/a~"), 1)}, key("补丁操作无效。")},
        {"remove with value", {op("remove", effects + "/0/name", key("E"))}, key("补丁操作无效。")},
        {"add without value", {op("add", effects + "/0/name")}, key("补丁操作无效。")},
        {"move", {QJsonObject{{key("op"), key("move")}, {key("from"), effects + "/0"}, {key("path"), effects + "/1"}}},
         key("补丁操作无效。")},
        {"upper-case op", {op("Add", effects + "/-", effect)}, key("补丁操作无效。")},
        {"extra member", {QJsonObject{{key("op"), key("remove")}, {key("path"), effects + "/0"}, {key("x"), 1}}},
         key("补丁操作无效。")},
        {"65 tokens", {op("add", deep, 1)}, key("补丁路径过深。")},
        {"64 tokens", {op("add", deep.chopped(2), 1)}, key("补丁基线不匹配。")},
        {"__proto__ below an index", {op("add", effects + "/0/__proto__", 1)}, key("补丁属性无效。")},
        {"constructor as a member", {op("add", QStringLiteral("/project/constructor"), 1)}, key("补丁属性无效。")},
        {"empty", {}, key("局域网补丁超过限制。")},
        {"129 operations", tooMany, key("局域网补丁超过限制。")},
        {"over 49,152 bytes", {op("add", QStringLiteral("/project/t"), QString(49152, QLatin1Char('x')))},
         key("局域网补丁超过限制。")},
        {"not an object", {1}, key("补丁格式无效。")},
        {"a later operation's format", {op("replace", effects + "/0/name", key("F")), 1}, key("补丁格式无效。")},
        {"an outcome that does not validate", {op("replace", QStringLiteral("/project/schemaVersion"), key("9"))},
         key("局域网工程版本无效。")},
    };
    for (const Case& c : cases) {
        const QJsonObject before = base;
        // The marker member shows whether the result was replaced: on success it must hold a
        // project instead.
        QJsonObject result{{key("untouched"), true}};
        // On success the error text must be left as it was, not cleared, so it starts from a value
        // that no check produces.
        QString error = QStringLiteral("unset");
        const bool applied = applyProjectPatch(base, c.patch, references(), result, &error);
        EXPECT_EQ(applied, c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("unset") : c.error) << c.name;
        // The base is shared with the other cases; a patch must never write through to it, whether
        // it applies or not.
        EXPECT_EQ(base, before) << c.name;
        if (c.error.isEmpty()) {
            EXPECT_EQ(result.value(key("project")).toObject().value(key("format")), key("orvane-project")) << c.name;
        }
    }

    // Keys with "/" and "~" are reached through their escapes.
    QJsonObject result;
    // Operations run in order on the same working document: the replace finds the member that the
    // add before it has just made, so the value ends as 6. Passing no error pointer is allowed.
    ASSERT_TRUE(applyProjectPatch(base, {op("add", QStringLiteral("/project/a~1b~0c"), 5),
                                         op("replace", QStringLiteral("/project/a~1b~0c"), 6)},
                                  references(), result, nullptr));
    EXPECT_EQ(result.value(key("project")).toObject().value(key("a/b~c")).toInt(), 6);
    ASSERT_TRUE(applyProjectPatch(base, {op("add", effects + "/-", effect)}, references(), result, nullptr));
    EXPECT_EQ(result.value(key("project")).toObject().value(key("timeline")).toObject().value(key("effects"))
                  .toArray()
                  .size(),
              2);
}

TEST(LanProjectCodec, ValidationChecksSizeVersionsReferencesAndMediaPaths)
{
    const QJsonObject base = snapshotOf(smallProject());
    const QJsonObject project = base.value(key("project")).toObject();
    const auto withAuthoring = [&](const QJsonValue& version, const QJsonArray& assets) {
        QJsonObject authoring = project.value(key("animationAuthoring")).toObject();
        authoring.insert(key("version"), version);
        authoring.insert(key("assets"), assets);
        return withProject(base, key("animationAuthoring"), authoring);
    };
    // The path is emptied first and the tested member set after it. With "path" as the member the
    // second insert wins; with "source", "url" and the others the empty path stays out of the way,
    // so that only the named member decides.
    const auto withAsset = [&](const char* member, const char* path, const QString& id = kAssetId) {
        QJsonObject asset = project.value(key("animationAuthoring")).toObject().value(key("assets")).toArray()
                                .at(0).toObject();
        asset.insert(key("path"), QString());
        asset.insert(key(member), key(path));
        asset.insert(key("id"), id);
        return withAuthoring(2, {asset});
    };
    // Only the two ids change. authoring_asset_id stays, so the project's asset is still permitted
    // and a failure comes from the ids themselves.
    const auto reference = [](const char* assetId, const char* versionId) {
        QJsonObject r = materialReference();
        r.insert(key("asset_id"), key(assetId));
        r.insert(key("version_id"), key(versionId));
        return QJsonArray{r};
    };
    // A live-sync design carries its frames beside the project: an empty effects list.
    const auto timelineWith = [&](const QJsonValue& effects) {
        QJsonObject timeline = project.value(key("timeline")).toObject();
        timeline.insert(key("effects"), effects); // undefined removes it
        return withProject(base, key("timeline"), timeline);
    };
    QJsonObject nested{{key("x"), QJsonArray{QJsonObject{{key("constructor"), 1}}}}};
    // All paths are empty here, so the media path check has nothing to look up and the project
    // gets past it even without references.
    const QJsonObject noAsset = withAsset("path", "");

    struct Case {
        const char* name;
        QJsonObject document;
        QJsonArray references;
        QString error; // empty: valid
    };
    // The document's size and structure, its versions, the references and the media paths each
    // have their own error text. For paths, 素材路径无效 marks bad segments below "media/" (dot-dot,
    // double or trailing slash), while a wrong prefix, a colon, a backslash or an asset without a
    // material reference give 素材不在当前授权基线中. The last two cases pass all of these and show the
    // native reader's message handed on unchanged.
    const Case cases[] = {
        {"the small project", base, references(), {}},
        {"braced version ids", base,
         reference("{0f8fad5b-d9cb-469f-a165-70867728950e}", "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}"), {}},
        {"a second top-level member", QJsonObject{{key("project"), project}, {key("extra"), 1}}, references(),
         key("局域网工程大小或结构无效。")},
        {"project not an object", QJsonObject{{key("project"), QJsonArray()}}, references(),
         key("局域网工程大小或结构无效。")},
        {"constructor anywhere", withProject(base, key("nested"), nested), references(),
         key("局域网工程大小或结构无效。")},
        {"over 2 MiB", withProject(base, key("big"), QString(2'097'152, QLatin1Char('x'))), references(),
         key("局域网工程大小或结构无效。")},
        {"schemaVersion as text", withProject(base, key("schemaVersion"), key("9")), references(),
         key("局域网工程版本无效。")},
        {"schemaVersion 9.5", withProject(base, key("schemaVersion"), 9.5), references(), key("局域网工程版本无效。")},
        {"another format", withProject(base, key("format"), key("orvane")), references(), key("局域网工程版本无效。")},
        {"animation version 3", withAuthoring(3, {}), references(), key("局域网工程版本无效。")},
        {"an empty effects list", timelineWith(QJsonArray()), references(), {}},
        {"no effects member", timelineWith(QJsonValue::Undefined), references(), key("局域网工程版本无效。")},
        {"effects not an array", timelineWith(QJsonObject()), references(), key("局域网工程版本无效。")},
        {"timeline not an object", withProject(base, key("timeline"), QJsonArray()), references(),
         key("局域网工程版本无效。")},
        {"no timeline", withProject(base, key("timeline"), QJsonValue::Undefined), references(),
         key("局域网工程版本无效。")},
        {"a null version", base, reference("0f8fad5b-d9cb-469f-a165-70867728950e", "00000000-0000-0000-0000-000000000000"),
         key("固定素材版本无效。")},
        {"a malformed asset id", base, reference("asset", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"),
         key("固定素材版本无效。")},
        {"a dot-dot segment", withAsset("path", "media/a/../b.mp4"), references(), key("素材路径无效。")},
        {"two slashes in a row", withAsset("source", "media//b.mp4"), references(), key("素材路径无效。")},
        {"a trailing slash", withAsset("url", "media/b/"), references(), key("素材路径无效。")},
        {"a drive colon", withAsset("path", "C:/x.mp4"), references(), key("素材不在当前授权基线中。")},
        {"a colon under media", withAsset("filePath", "media/c:x.mp4"), references(), key("素材不在当前授权基线中。")},
        {"a backslash", withAsset("sourcePath", "media\\x.mp4"), references(), key("素材不在当前授权基线中。")},
        {"outside media", withAsset("path", "assets/x.mp4"), references(), key("素材不在当前授权基线中。")},
        {"an asset no material reference names",
         withAsset("path", "media/x.mp4", QStringLiteral("9b2e4cfa-0b1c-4a53-8f8e-1d0f1b7a6c11")), references(),
         key("素材不在当前授权基线中。")},
        {"no references permit nothing", withAsset("path", "media/x.mp4"), {}, key("素材不在当前授权基线中。")},
        // Past the media paths, which need no reference, the native reader wants a path.
        {"an asset without paths needs no reference", noAsset, {}, key("Invalid animation media asset.")},
        {"the native reader's own check", withProject(base, key("designLayers"), QJsonValue::Undefined), references(),
         key("Orvane schema 4 缺少设计图层数据。")},
    };
    for (const Case& c : cases) {
        QString error = QStringLiteral("unset");
        EXPECT_EQ(validateLanProjectSnapshot(c.document, c.references, &error), c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("unset") : c.error) << c.name;
    }
    EXPECT_TRUE(validateLanProjectSnapshot(base, references(), nullptr));
    // A default-constructed document is refused, not treated as an empty project.
    EXPECT_FALSE(validateLanProjectSnapshot(LanProjectDocument(), references(), nullptr));

    // Past the size from which the structure guard runs beside the other checks, the verdicts
    // and their order stay: a padded project (the reader skips unknown members).
    const QString padding(static_cast<qsizetype>(kLanLargeSnapshotBytes), QLatin1Char('p'));
    // The same table again with padding inside the project, and the same verdicts expected: an
    // extra member must change neither the outcome nor which error is reported first.
    for (const Case& c : cases) {
        QJsonObject padded = c.document;
        QJsonObject inner = padded.value(key("project")).toObject();
        // Padding a project that is not an object would turn it into one and change what the case
        // checks. The case with "big" is over the size limit already.
        if (!padded.value(key("project")).isObject() || inner.contains(key("big")))
            continue;
        inner.insert(key("padding"), padding);
        padded.insert(key("project"), inner);
        QString error = QStringLiteral("unset");
        EXPECT_EQ(validateLanProjectSnapshot(padded, c.references, &error), c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("unset") : c.error) << c.name;
    }
    // A guard failure wins over the reader's own, found beside it.
    QJsonObject deep{{key("x"), 1}};
    // Seventy levels of nesting go well past the 64 that the guard allows.
    for (int depth = 0; depth < 70; ++depth)
        deep = QJsonObject{{key("x"), deep}};
    QJsonObject deepAndOld = withProject(base, key("deep"), deep);
    deepAndOld = withProject(deepAndOld, key("padding"), padding);
    // Now two checks fail at once, the depth and the version. The structure error has to win, in
    // whatever order the two finish.
    deepAndOld = withProject(deepAndOld, key("schemaVersion"), key("9"));
    QString error;
    EXPECT_FALSE(validateLanProjectSnapshot(deepAndOld, references(), &error));
    EXPECT_EQ(error, key("局域网工程大小或结构无效。"));
}

// The guard walks Qt's view of an object: the last of equal keys, whatever the order.
TEST(LanProjectCodec, TheStructureGuardSeesTheMembersQtKeeps)
{
    const char* texts[] = {
        R"({"a":1,"b":{"c":[1,2,{"d":null}]}})",
        R"({"b":1,"a":2})",
        R"({"x":{"constructor":1},"x":2})",
        R"({"x":2,"x":{"constructor":1}})",
        R"({"b":{"prototype":1},"a":1})",
        R"({"a":{"a":{"__proto__":1},"a":0},"b":[]})",
        R"({"a":{"a":0,"a":{"__proto__":1}},"b":[]})",
        R"({"__proto__":1,"__proto__":2})",
    };
    for (const char* text : texts) {
        const JsonDocument raw{QByteArray(text)};
        // Writing the text out through Qt removes duplicate keys, so this document holds just the
        // members that Qt keeps. The guard must give the same verdict on the raw text. For
        // {"x":{"constructor":1},"x":2} both pass, and with the two members swapped both refuse.
        const JsonDocument asQtKeepsIt{QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact)};
        qint64 rawCount = 0;
        qint64 qtCount = 0;
        const bool rawPasses = checkJsonStructure(raw.root(), 0, rawCount);
        EXPECT_EQ(rawPasses, checkJsonStructure(asQtKeepsIt.root(), 0, qtCount)) << text;
        if (rawPasses) {
            // Dropped duplicates must not be counted either, or the limit on values would depend
            // on text that nobody reads.
            EXPECT_EQ(rawCount, qtCount) << text;
        }
    }
}

TEST(LanProjectCodec, ReferencesKeepTheirIdentityMembersInOrder)
{
    const QJsonObject full = materialReference();
    // Each entry keeps its place: "sha256" and "size" are dropped because they do not identify a
    // reference, and an entry that is not an object, such as 7, becomes an empty object instead of
    // shortening the list.
    const QJsonArray normalized =
        normalizeReferences({full, QJsonObject{{key("component"), key("sampled")}, {key("size"), 3}}, 7});
    ASSERT_EQ(normalized.size(), 3);
    QJsonObject expected = full;
    expected.remove(key("sha256"));
    EXPECT_EQ(normalized[0].toObject(), expected);
    EXPECT_EQ(normalized[1].toObject(), (QJsonObject{{key("component"), key("sampled")}}));
    EXPECT_EQ(normalized[2].toObject(), QJsonObject());
}

// Random JSON under a tricky set of keys, and random edits of it.
class RandomJson {
public:
    explicit RandomJson(std::uint64_t seed) : random_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, as the distribution has no valid range otherwise;
    // callers check for empty containers first.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    QJsonValue value(int depth)
    {
        // Below depth 3 only the five scalar kinds are left to draw, so the recursion ends:
        // containers appear at depths 0 to 3 and hold at most scalars at depth 4.
        switch (below(depth > 3 ? 5 : 7)) {
        case 0: return QJsonValue::Null;
        case 1: return below(2) == 0;
        case 2: return below(2000) - 1000;
        // Dividing by 7 gives mostly fractions without a short decimal form, which tests that
        // numbers are written the same way on both sides.
        case 3: return (below(20000) - 10000) / 7.0;
        case 4: return QString(name());
        case 5: {
            QJsonArray array;
            for (int i = below(4); i > 0; --i)
                array.append(value(depth + 1));
            return array;
        }
        default: {
            QJsonObject object;
            // Names may repeat, in which case the later value replaces the earlier one and the
            // object ends up with fewer members than drawn.
            for (int i = below(4); i > 0; --i)
                object.insert(name(), value(depth + 1));
            return object;
        }
        }
    }

    // Returns a changed copy. One time in four a container is replaced by a fresh value of
    // whatever kind; otherwise it gains a member, loses one or has one edited in turn, the last
    // twice as likely as each of the others. Scalars are always drawn anew.
    QJsonValue edit(const QJsonValue& original, int depth)
    {
        if (original.isObject() && below(4) > 0) {
            QJsonObject object = original.toObject();
            const QStringList keys = object.keys();
            const int what = below(4);
            // An empty object can only gain a member, as there is no key to draw from. The name
            // drawn may already exist, and the insert then overwrites it.
            if (what == 0 || keys.isEmpty())
                object.insert(name(), value(depth + 1));
            else if (what == 1)
                object.remove(keys.at(below(static_cast<int>(keys.size()))));
            else {
                const QString chosen = keys.at(below(static_cast<int>(keys.size())));
                object.insert(chosen, edit(object.value(chosen), depth + 1));
            }
            return object;
        }
        if (original.isArray() && below(4) > 0) {
            QJsonArray array = original.toArray();
            const int what = below(4);
            // Appending or removing changes the length, which makes the diff replace the whole
            // array; the edit in place further down keeps the length and makes it descend by
            // index.
            if (what == 0 || array.isEmpty())
                array.append(value(depth + 1));
            else if (what == 1)
                array.removeAt(below(static_cast<int>(array.size())));
            else {
                const int at = below(static_cast<int>(array.size()));
                array.replace(at, edit(array.at(at), depth + 1));
            }
            return array;
        }
        return value(depth);
    }

private:
    QString name()
    {
        // The names cover what can go wrong in paths and key order: slashes and tildes that need
        // escaping, "~1" that looks escaped already, and the empty name. U+FF21 and U+1D11E sort
        // one way by code point and the other way by UTF-16 unit, where the surrogate 0xD834 comes
        // before 0xFF21.
        static const char* const names[] = {"a", "b", "a/b", "~", "~1", "z", "é", "灯", "𝄞", "\xef\xbc\xa1", "A", ""};
        return QString::fromUtf8(names[below(static_cast<int>(std::size(names)))]);
    }

    std::mt19937_64 random_;
};

TEST(LanProjectCodec, TheDiffMatchesTheTreeWalkAndAppliesBackToTheNextDocument)
{
    for (const std::uint64_t seed : test::randomSeeds(200)) {
        RandomJson random(seed);
        ProjectDocument model = smallProject();
        QJsonValue extra = random.value(0);
        // Both sides of a comparison go through text, so that the key order matches what the LAN
        // documents keep.
        QJsonObject previous = reparsed(withProject(snapshotOf(model), key("extra"), extra));
        for (int step = 0; step < 8; ++step) {
            // One step in four moves a lamp, one sets the effect's name and two edit the random
            // member. A step may change nothing, for instance when the name drawn is the current
            // one; the patch is then empty.
            switch (random.below(4)) {
            case 0:
                model.editableGraphs().editable(0).points.editable(static_cast<std::size_t>(random.below(3))).x += 1.25;
                break;
            case 1:
                model.effects[0].name = random.below(2) ? "E" : "Ä/~";
                break;
            default:
                extra = random.edit(extra, 0);
            }
            const QJsonObject next = reparsed(withProject(snapshotOf(model), key("extra"), extra));
            const QJsonArray patch = diffProjectDocuments(previous, next);
            // Stops at the first difference, as later steps build on this one. The seed and step
            // in the message are enough to run the case again.
            ASSERT_EQ(patch, treeDocumentDiff(previous, next)) << "seed " << seed << " step " << step;

            const LanProjectDocument before = LanProjectDocument::fromJsonObject(previous);
            const LanProjectDocument after = LanProjectDocument::fromJsonObject(next);
            const QByteArray text = diffProjectDocuments(before, after);
            // For an empty patch the overload on LanProjectDocument returns no text at all, where
            // the JSON form gives an empty array; it does not return "[]".
            EXPECT_EQ(text, patch.isEmpty() ? QByteArray() : compact(patch)) << "seed " << seed;
            if (!text.isEmpty()) {
                const JsonDocument operations(text);
                LanProjectDocument applied;
                QString error;
                ASSERT_TRUE(applyProjectPatch(before, operations.root(), references(), applied, &error))
                    << "seed " << seed << " step " << step << ": " << error.toStdString();
                // Comparing the text and not just the values also checks that applying keeps the
                // key order and the way numbers are written.
                EXPECT_EQ(applied.compactJson(), after.compactJson()) << "seed " << seed << " step " << step;

                // The same patch behind a failing test: the base stays, and so does the result.
                const JsonDocument failing(text.chopped(1) + R"(,{"op":"test","path":"/project/format","value":0}])");
                LanProjectDocument untouched = LanProjectDocument::fromJsonObject(QJsonObject{{key("k"), 1}});
                EXPECT_FALSE(applyProjectPatch(before, failing.root(), references(), untouched, &error));
                EXPECT_EQ(error, key("补丁基线不匹配。"));
                EXPECT_EQ(untouched.compactJson(), R"({"k":1})");
                EXPECT_EQ(before.compactJson(), compact(previous));
            } else {
                // An empty patch can also mean that a limit was passed, so equality is not assumed
                // here. Instead the two representations must agree on whether the documents
                // differ.
                EXPECT_EQ(before.compactJson() == after.compactJson(), previous == next) << "seed " << seed;
            }
            // Edits build up over the eight steps: each document becomes the base of the next
            // diff.
            previous = next;
        }
    }
}

TEST(LanProjectCodec, DocumentsKeepQtsCompactText)
{
    // Keys in the order Qt reads them (by code point: U+FF21 before U+1D11E), the last of equal
    // keys, numbers as Qt writes them, escapes.
    const QByteArray text = "{\"\xef\xbc\xa1\":1,\"\xf0\x9d\x84\x9e\":2,\"b\":1.50,\"b\":[1e2,-0,0.1,\"\\u0001\\/\"],"
                            "\"a\\\"\":true,\"n\":null}";
    const JsonDocument parsed(text);
    ASSERT_TRUE(parsed.isValid());
    const LanProjectDocument document = LanProjectDocument::fromView(parsed.root());
    // The first "b" is gone, 1e2 is written as 100 and the escaped slash as a plain one. The
    // comparison goes through std::string so that a failure prints readable text.
    EXPECT_EQ(document.compactJson().toStdString(), QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(document.toJsonObject(), QJsonDocument::fromJson(text).object());
    // An array at the top level and broken text both give a null document instead of an empty one,
    // so a caller can tell a failed read from a project without members.
    EXPECT_TRUE(LanProjectDocument::fromCompactJson("[1]").isNull());
    EXPECT_TRUE(LanProjectDocument::fromCompactJson("{").isNull());
}

} // namespace
} // namespace orvane
