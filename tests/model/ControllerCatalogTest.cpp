/*
 * Exercises the controller catalogue end to end: loading XML into models and chip profiles,
 * copying chips to the base model, and building controller records. Some tests load the catalogue
 * compiled in as a resource and pin its contents; others edit a small fixture with replaced(),
 * write it through CatalogueFiles and load the resulting path. A failed load is reported in the
 * catalogue's error text with models and profiles left empty, whereas createController and
 * readCatalogNumber throw, and errorOf yields the text for comparison. The tests share nothing but
 * constants and helpers, so they can run in any order.
 */
#include "model/ControllerCatalog.h"
#include "support/ErrorText.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <set>
#include <stdexcept>

namespace orvane {
namespace {

using test::errorOf;

// Two models and one chip entry: the smallest catalogue that exercises every step of the load.
const std::string kSmallCatalogue = R"(<?xml version='1.0' encoding='utf-8'?>
<Controoer company="test">
  <DEV name="device">
    <DEV_S device_id="1"><dev_name>NX-A1</dev_name><portn>1</portn><portmax>1024</portmax></DEV_S>
    <DEV_S device_id="2"><dev_name> NX-B2 </dev_name><portn>4</portn><portmax>2048</portmax></DEV_S>
  </DEV>
  <ff_chip name="ff_chip">
    <ff_chip_s ff_id="1"><controllerID>9</controllerID><cchip>7</cchip><pinlvclassnum>3</pinlvclassnum><ic_id>1</ic_id><device_id>2</device_id><ic_name>DMX512 ST</ic_name><p_id>1</p_id></ff_chip_s>
  </ff_chip>
</Controoer>
)";

// Swaps the first occurrence of a fragment in a fixture. A fragment that is not found throws, so a
// case whose text has drifted from the fixture stops the test instead of loading an unchanged
// catalogue. The text comes in by value, which leaves the shared constant intact for the next
// case.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// Writes fixtures into a temporary directory that is removed together with this object, so the
// returned paths are usable only while it is in scope.
class CatalogueFiles {
public:
    // Returns the path of a new file. The QFile is closed on leaving the function, so buffered
    // bytes are flushed before the caller loads the path.
    QString write(const QByteArray& bytes)
    {
        // The counter is raised before use, giving catalog-1.xml, catalog-2.xml and so on. Several
        // fixtures in one test therefore do not overwrite each other.
        const QString path = dir_.filePath(QStringLiteral("catalog-%1.xml").arg(++count_));
        QFile file(path);
        // A short write counts as a failure too; otherwise a truncated fixture would show up as a
        // misleading XML error.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write fixture");
        return path;
    }
    QString write(const std::string& text) { return write(QByteArray::fromStdString(text)); }
    // write() produces names beginning with "catalog-", so this path stays absent.
    QString missing() const { return dir_.filePath(QStringLiteral("absent.xml")); }

private:
    QTemporaryDir dir_;
    int count_ = 0;
};

// Raw bytes of the resource, or an empty array if it cannot be opened; the caller has to check for
// that before relying on them.
QByteArray compiledInBytes()
{
    QFile file(QString::fromLatin1(kControllerCatalogResource));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Accepts 64 lowercase hexadecimal digits. An empty revision fails, which lets the tests tell
// "loaded and hashed" from "refused before hashing".
bool isRevisionText(const std::string& revision)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    return form.match(QString::fromStdString(revision)).hasMatch();
}

TEST(ControllerCatalog, CompiledInCatalogueHasTheSixModels)
{
    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    // Stops here on a failed load, since its empty lists would only add a string of follow-on
    // failures.
    ASSERT_TRUE(catalog.error.isEmpty()) << catalog.error.toStdString();
    EXPECT_TRUE(isRevisionText(catalog.revision));

    struct Expected {
        const char* id;
        const char* name;
        std::int32_t deviceId, ports, perPort;
        std::size_t chips;
    };
    // Rows are matched to the loaded models by index, so their order must be that of the
    // catalogue. The last column is the number of chip profiles for the model, including the
    // copies derived for NX-A1.
    const Expected expected[] = {
        {"nx-a1", "NX-A1", 1, 1, 1024, 11}, {"nx-b2", "NX-B2", 2, 1, 2048, 11},
        {"nx-c8", "NX-C8", 5, 8, 1024, 24}, {"nx-c8s", "NX-C8S", 6, 8, 1024, 26},
        {"nx-w1", "NX-W1", 7, 1, 2048, 1},  {"nx-d16", "NX-D16", 8, 16, 1024, 3},
    };
    // Must abort rather than continue: the loop runs over the loaded models and would index past
    // the table if there were more of them.
    ASSERT_EQ(catalog.models.size(), std::size(expected));
    for (std::size_t i = 0; i < catalog.models.size(); ++i) {
        const ControllerModel& model = catalog.models[i];
        SCOPED_TRACE(model.id);
        EXPECT_EQ(model.id, expected[i].id);
        EXPECT_EQ(model.name, expected[i].name);
        EXPECT_EQ(model.deviceId, expected[i].deviceId);
        EXPECT_EQ(model.portCount, expected[i].ports);
        EXPECT_EQ(model.maxPixelsPerPort, expected[i].perPort);
        // Zero stands for "no separate total"; the capacity is then ports times lamps per port, as
        // the createController test confirms.
        EXPECT_EQ(model.maxPixelsTotal, 0);
        EXPECT_EQ(catalog.profilesForModel(model.id).size(), expected[i].chips);
    }

    // The sum of the chip column above: 11 + 11 + 24 + 26 + 1 + 3 = 76. A profile whose model is
    // not in the table would break this total although every row matched.
    EXPECT_EQ(catalog.profiles.size(), 76u);
    std::set<std::string> ids;
    for (const ControllerProfile& profile : catalog.profiles) {
        // insert() reports false for an id already in the set, so this proves that profile ids are
        // unique across all models.
        EXPECT_TRUE(ids.insert(profile.id).second) << profile.id;
        EXPECT_EQ(profile.timingClass, 0) << profile.id;
    }
    // Document order: the first entries are the NX-B2 chips, the derived NX-A1 copies come last.
    EXPECT_EQ(catalog.profiles.front().id, "nx-b2/ldp6803/legacy");
    // The eleven NX-B2 chips take indices 0 to 10, so index 11 is the first entry of the next
    // model.
    EXPECT_EQ(catalog.profiles[11].id, "nx-c8/ws2811/legacy");
    EXPECT_EQ(catalog.profiles.back().id, "nx-a1/tm1812/legacy");
}

// Pins codes for chosen chips. The same chip can carry different codes on different models: WS2811
// is 13/2 on nx-b2 but 13/0 on nx-w1. Codes therefore have to be looked up by full profile id, not
// by chip name.
TEST(ControllerCatalog, CompiledInChipCodesAndOrder)
{
    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    struct Code {
        const char* id;
        const char* chip;
        std::int32_t controller, chip_;
    };
    const Code codes[] = {
        {"nx-b2/ws2811/legacy", "WS2811", 13, 2},
        {"nx-c8/dmx512st/legacy", "DMX512 ST", 154, 1},
        {"nx-c8/dmx512extend/legacy", "DMX512 Extend", 154, 2},
        {"nx-c8/tm1913/legacy", "TM1913", 32, 11},
        {"nx-c8s/kxrsl9837b/legacy", "KXRSL9837B", 157, 1},
        {"nx-c8s/sm512/legacy", "SM512", 154, 2},
        {"nx-w1/ws2811/legacy", "WS2811", 13, 0},
        {"nx-d16/mt1836e/legacy", "MT1836E", 56, 1},
    };
    for (const Code& code : codes) {
        const auto found = std::find_if(catalog.profiles.begin(), catalog.profiles.end(),
                                        [&](const ControllerProfile& p) { return p.id == code.id; });
        // Aborts on a missing id because the following lines dereference the iterator, which would
        // be end().
        ASSERT_NE(found, catalog.profiles.end()) << code.id;
        EXPECT_EQ(found->chipName, code.chip);
        EXPECT_EQ(found->controllerCode, code.controller) << code.id;
        EXPECT_EQ(found->chipCode, code.chip_) << code.id;
    }

    std::vector<std::string> c8s;
    for (const ControllerProfile& profile : catalog.profilesForModel("nx-c8s"))
        c8s.push_back(profile.chipName);
    // Needed before taking begin() + 4 below, which is undefined on a shorter vector.
    ASSERT_EQ(c8s.size(), 26u);
    EXPECT_EQ((std::vector<std::string>(c8s.begin(), c8s.begin() + 4)),
              (std::vector<std::string>{"WS2811", "MT1836E", "KXRSL9837B", "DMX512 ST"}));
    EXPECT_EQ(c8s.back(), "SM512");
    // Asking for an unknown model gives an empty list, not an error.
    EXPECT_TRUE(catalog.profilesForModel("nx-zz").empty());
}

// NX-A1 gets the chips of NX-B2 in the same order and with the same codes; only the model id and
// the prefix of the profile id differ. Comparing by index checks the order as well.
TEST(ControllerCatalog, BaseModelOffersTheChipsOfTheTwoPortSibling)
{
    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    const std::vector<ControllerProfile> a1 = catalog.profilesForModel("nx-a1");
    const std::vector<ControllerProfile> b2 = catalog.profilesForModel("nx-b2");
    ASSERT_EQ(a1.size(), 11u);
    ASSERT_EQ(b2.size(), 11u);
    for (std::size_t i = 0; i < a1.size(); ++i) {
        EXPECT_EQ(a1[i].modelId, "nx-a1");
        // Cuts the six characters "nx-b2/" and puts the new prefix in front: "nx-b2/ws2811/legacy"
        // gives "nx-a1/ws2811/legacy".
        EXPECT_EQ(a1[i].id, "nx-a1/" + b2[i].id.substr(std::string("nx-b2/").size()));
        EXPECT_EQ(a1[i].chipName, b2[i].chipName);
        EXPECT_EQ(a1[i].controllerCode, b2[i].controllerCode);
        EXPECT_EQ(a1[i].chipCode, b2[i].chipCode);
        EXPECT_EQ(a1[i].timingClass, b2[i].timingClass);
    }
}

TEST(ControllerCatalog, DerivedChipsKeepEntriesTheBaseModelHasOfItsOwn)
{
    CatalogueFiles files;
    // Ends with the opening tag that it replaces, so the new entry is placed before the original
    // one and the original stays whole.
    const std::string own = R"(<ff_chip_s><controllerID>1</controllerID><cchip>1</cchip><pinlvclassnum>0</pinlvclassnum><device_id>1</device_id><ic_name>dmx512st</ic_name></ff_chip_s>
    <ff_chip_s ff_id="1">)";
    const ControllerCatalog catalog = ControllerCatalog::load(files.write(replaced(kSmallCatalogue, "<ff_chip_s ff_id=\"1\">", own)));
    ASSERT_TRUE(catalog.error.isEmpty()) << catalog.error.toStdString();
    const std::vector<ControllerProfile> a1 = catalog.profilesForModel("nx-a1");
    // The entry's name "dmx512st" and the NX-B2 chip "DMX512 ST" normalise to the same id. The
    // copy is skipped, leaving one profile with the entry's own controller code 1 instead of the
    // copied 9.
    ASSERT_EQ(a1.size(), 1u);
    EXPECT_EQ(a1[0].chipName, "dmx512st");
    EXPECT_EQ(a1[0].controllerCode, 1);

    // Without the base model nothing is derived.
    const ControllerCatalog withoutBase = ControllerCatalog::load(
        files.write(replaced(kSmallCatalogue, "<dev_name>NX-A1</dev_name>", "<dev_name>NX-A9</dev_name>")));
    // Device id 1 is still present under the name NX-A9, so the derivation depends on the model's
    // name and not on its device id. What remains is the single NX-B2 chip.
    ASSERT_TRUE(withoutBase.error.isEmpty()) << withoutBase.error.toStdString();
    EXPECT_EQ(withoutBase.profiles.size(), 1u);
}

TEST(ControllerCatalog, ReadsEntriesWhereverTheyStand)
{
    CatalogueFiles files;
    // The attribute wins over a child of the same name; totalmax is read when present; a chip entry
    // outside its section still counts; unknown children and sections are ignored.
    std::string text = replaced(kSmallCatalogue, "<portmax>2048</portmax>",
                                "<portmax>2048</portmax><device_id>99</device_id><totalmax>5000</totalmax><note/>");
    // Device 1 is NX-A1, so this entry belongs to the base model. Its padded name also shows the
    // two kinds of clean-up: the chip name is trimmed to "WS 2811", while the id drops the inner
    // space as well.
    text = replaced(text, "</Controoer>", R"(<Other><ff_chip_s><controllerID>1</controllerID><cchip>2</cchip><pinlvclassnum>255</pinlvclassnum><device_id>1</device_id><ic_name>  WS 2811  </ic_name></ff_chip_s></Other>
</Controoer>)");
    const ControllerCatalog catalog = ControllerCatalog::load(files.write(text));
    ASSERT_TRUE(catalog.error.isEmpty()) << catalog.error.toStdString();
    ASSERT_EQ(catalog.models.size(), 2u);
    EXPECT_EQ(catalog.models[1].id, "nx-b2");
    EXPECT_EQ(catalog.models[1].name, "NX-B2");
    // The attribute value 2 is kept although the child element says 99.
    EXPECT_EQ(catalog.models[1].deviceId, 2);
    EXPECT_EQ(catalog.models[1].maxPixelsTotal, 5000);
    // Two entries are read from the document and one is derived: the DMX512 ST chip of NX-B2,
    // copied to NX-A1.
    ASSERT_EQ(catalog.profiles.size(), 3u);
    EXPECT_EQ(catalog.profiles[0].id, "nx-b2/dmx512st/legacy");
    EXPECT_EQ(catalog.profiles[0].controllerCode, 9);
    EXPECT_EQ(catalog.profiles[0].chipCode, 7);
    EXPECT_EQ(catalog.profiles[0].timingClass, 3);
    EXPECT_EQ(catalog.profiles[1].id, "nx-a1/ws2811/legacy");
    EXPECT_EQ(catalog.profiles[1].chipName, "WS 2811");
    // 255 is the largest value accepted here; the bound is inclusive.
    EXPECT_EQ(catalog.profiles[1].timingClass, 255);
    // The copy follows every entry read from the document, even one that stands after the chip
    // section.
    EXPECT_EQ(catalog.profiles[2].id, "nx-a1/dmx512st/legacy");
}

// Each case makes one edit to a valid catalogue, so the expected text can be traced to that edit
// alone.
TEST(ControllerCatalog, MalformedCataloguesFailWithTheirText)
{
    const std::string invalidNumber = "控制器目录包含无效数字。";
    const std::string badModel = "控制器目录容量或设备标识无效。";
    const std::string badXml = "控制器目录XML无效。";
    const std::string repeatedProfile = "控制器目录包含重复型号芯片组合。";
    // Describes another chip for device 2, with its name left as %1. It closes with the replaced
    // opening tag, so the original chip entry follows it.
    const std::string secondChip = R"(<ff_chip_s><controllerID>1</controllerID><cchip>1</cchip><pinlvclassnum>0</pinlvclassnum><device_id>2</device_id><ic_name>%1</ic_name></ff_chip_s>
    <ff_chip_s ff_id="1">)";
    auto withSecondChip = [&](const std::string& chipName) {
        return QString::fromStdString(secondChip).arg(QString::fromStdString(chipName)).toStdString();
    };
    struct Case {
        const char* what;
        std::string from, to, expected; // an empty `from` replaces the whole document
    };
    // Numeric faults give two different texts. A value that is not plain digits or exceeds its
    // limit fails as a number, as with 17 ports; zero is a readable number and is refused by the
    // later model check. Names are compared after normalising, so "nx-a1" collides with "NX-A1",
    // and "DMX512ST" with "DMX512 ST".
    const Case cases[] = {
        {"document type declaration", "<Controoer", "<!DOCTYPE Controoer [<!ENTITY x \"y\">]>\n<Controoer",
         "控制器目录不允许DTD。"},
        {"repeated child", "<portn>4</portn>", "<portn>4</portn><portn>4</portn>", "控制器目录包含重复字段。"},
        {"repeated chip child", "<cchip>7</cchip>", "<cchip>7</cchip><cchip>7</cchip>", "控制器目录包含重复字段。"},
        {"blank model name", "<dev_name>NX-A1</dev_name>", "<dev_name>  </dev_name>", "控制器型号不能为空。"},
        {"missing model name", "<dev_name>NX-A1</dev_name>", "", "控制器型号不能为空。"},
        {"device id only as child", "<DEV_S device_id=\"1\">", "<DEV_S><device_id>1</device_id>", invalidNumber},
        {"device id above 65535", "device_id=\"1\"", "device_id=\"65536\"", invalidNumber},
        {"17 ports", "<portn>1</portn>", "<portn>17</portn>", invalidNumber},
        {"negative lamps per port", "<portmax>1024</portmax>", "<portmax>-5</portmax>", invalidNumber},
        {"empty lamps per port", "<portmax>1024</portmax>", "<portmax></portmax>", invalidNumber},
        {"missing port count", "<portn>1</portn>", "", invalidNumber},
        {"signed port count", "<portn>1</portn>", "<portn>+1</portn>", invalidNumber},
        {"fractional lamps per port", "<portmax>1024</portmax>", "<portmax>1024.0</portmax>", invalidNumber},
        {"hexadecimal lamps per port", "<portmax>1024</portmax>", "<portmax>0x400</portmax>", invalidNumber},
        {"huge lamps per port", "<portmax>1024</portmax>", "<portmax>99999999999999999999</portmax>", invalidNumber},
        {"total above limit", "<portmax>1024</portmax>", "<portmax>1024</portmax><totalmax>1048561</totalmax>",
         invalidNumber},
        {"empty total", "<portmax>1024</portmax>", "<portmax>1024</portmax><totalmax/>", invalidNumber},
        {"zero ports", "<portn>1</portn>", "<portn>0</portn>", badModel},
        {"zero lamps per port", "<portmax>1024</portmax>", "<portmax>0</portmax>", badModel},
        {"repeated device id", "device_id=\"2\"", "device_id=\"1\"", badModel},
        {"two models under one id", "<dev_name> NX-B2 </dev_name>", "<dev_name>nx-a1</dev_name>", badModel},
        {"child with children", "<portn>1</portn>", "<portn><value>1</value></portn>", badXml},
        {"unclosed element", "</Controoer>", "", badXml},
        {"mismatched tags", "</DEV>", "</Dev>", badXml},
        {"undeclared entity", "<dev_name>NX-A1</dev_name>", "<dev_name>&nx;</dev_name>", badXml},
        {"no model", "", "<?xml version='1.0'?><Controoer><DEV name=\"device\"/></Controoer>", badXml},
        {"chip names an unknown device", "<device_id>2</device_id>", "<device_id>3</device_id>",
         "芯片配置引用不存在的控制器。"},
        {"chip without device", "<device_id>2</device_id>", "", invalidNumber},
        {"chip without name", "<ic_name>DMX512 ST</ic_name>", "<ic_name> </ic_name>", "芯片配置缺少名称。"},
        {"controller code above 255", "<controllerID>9</controllerID>", "<controllerID>256</controllerID>",
         invalidNumber},
        {"missing timing class", "<pinlvclassnum>3</pinlvclassnum>", "", invalidNumber},
        {"chip names equal but for spaces", "<ff_chip_s ff_id=\"1\">", withSecondChip("DMX512ST"), repeatedProfile},
        {"chip names equal but for case", "<ff_chip_s ff_id=\"1\">", withSecondChip("dmx512 st"), repeatedProfile},
    };
    CatalogueFiles files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty search text must not reach replaced(): find() would match it at position 0 and
        // the new text would be put in front of the fixture instead of replacing it.
        const ControllerCatalog catalog =
            ControllerCatalog::load(files.write(c.from.empty() ? c.to : replaced(kSmallCatalogue, c.from, c.to)));
        EXPECT_EQ(catalog.error.toStdString(), c.expected);
        // No partial result may remain, even where the fault lies in a chip entry that comes after
        // valid models.
        EXPECT_TRUE(catalog.models.empty());
        EXPECT_TRUE(catalog.profiles.empty());
        // The revision is filled in although parsing failed, because it depends on the file's
        // bytes and not on their meaning.
        EXPECT_TRUE(isRevisionText(catalog.revision));
    }
}

// Separates files that cannot be read, which get no revision, from a readable file with bad
// content, which does.
TEST(ControllerCatalog, UnreadableFilesFailBeforeHashing)
{
    CatalogueFiles files;
    const QString empty = files.write(QByteArray());
    const QTemporaryDir directory;
    // Covers three ways of having no readable file: an absent path, a directory and a null path.
    for (const QString& path : {files.missing(), directory.path(), QString()}) {
        SCOPED_TRACE(path.toStdString());
        const ControllerCatalog catalog = ControllerCatalog::load(path);
        EXPECT_EQ(catalog.error.toStdString(), "控制器目录缺失或尺寸异常。");
        EXPECT_TRUE(catalog.revision.empty());
        EXPECT_TRUE(catalog.models.empty());
    }
    // A file of zero bytes opens normally, so it passes the size check, gets a revision and fails
    // only as XML.
    const ControllerCatalog emptyCatalog = ControllerCatalog::load(empty);
    EXPECT_EQ(emptyCatalog.error.toStdString(), "控制器目录XML无效。");
    EXPECT_TRUE(isRevisionText(emptyCatalog.revision));
}

TEST(ControllerCatalog, SizeLimitIsOneMebibyte)
{
    CatalogueFiles files;
    QByteArray bytes = QByteArray::fromStdString(kSmallCatalogue);
    // Pads with newlines up to the limit. White space after the root element is legal XML, so the
    // document stays well formed and size is the one thing being tested.
    bytes.append(QByteArray(kControllerCatalogMaxBytes - bytes.size(), '\n'));
    ASSERT_EQ(bytes.size(), kControllerCatalogMaxBytes);
    const ControllerCatalog atLimit = ControllerCatalog::load(files.write(bytes));
    EXPECT_TRUE(atLimit.error.isEmpty()) << atLimit.error.toStdString();
    EXPECT_EQ(atLimit.models.size(), 2u);

    // One byte past the limit gives the same text as a missing file, and the revision is empty, so
    // the size is checked ahead of hashing.
    bytes.append('\n');
    const ControllerCatalog over = ControllerCatalog::load(files.write(bytes));
    EXPECT_EQ(over.error.toStdString(), "控制器目录缺失或尺寸异常。");
    EXPECT_TRUE(over.revision.empty());
    EXPECT_TRUE(over.models.empty());
}

// The revision identifies exact bytes: it is the same for equal content at different paths, and
// differs after an edit that leaves the models and chips as they were.
TEST(ControllerCatalog, RevisionFollowsTheBytes)
{
    const QByteArray bytes = compiledInBytes();
    // Guards against a resource that failed to open, which would otherwise make the comparisons
    // below work on empty files.
    ASSERT_FALSE(bytes.isEmpty());
    CatalogueFiles files;
    const ControllerCatalog original = ControllerCatalog::load(files.write(bytes));
    const ControllerCatalog same = ControllerCatalog::load(files.write(bytes));
    // A comment after the root element is valid XML, so the load succeeds with the same number of
    // profiles while the bytes differ.
    const ControllerCatalog changed = ControllerCatalog::load(files.write(bytes + "<!-- -->\n"));
    ASSERT_TRUE(changed.error.isEmpty());
    EXPECT_TRUE(isRevisionText(original.revision));
    // Loading from disk and from the resource gives one revision for the same bytes.
    EXPECT_EQ(original.revision,
              ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource)).revision);
    EXPECT_EQ(same.revision, original.revision);
    EXPECT_TRUE(isRevisionText(changed.revision));
    EXPECT_NE(changed.revision, original.revision);
    EXPECT_EQ(changed.profiles.size(), original.profiles.size());
}

// A record copies the names, codes and limits of its model and chip, along with the catalogue
// revision they came from. Two calls with equal arguments still give two distinct controllers,
// told apart by key.
TEST(ControllerCatalog, CreateControllerSnapshotsModelAndChip)
{
    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    const ControllerRecord first = catalog.createController("nx-c8", "nx-c8/tm1913/legacy");
    const ControllerRecord second = catalog.createController("nx-c8", "nx-c8/tm1913/legacy");

    // 32 hexadecimal digits and four hyphens, that is, a UUID without braces. QUuid::fromString
    // returns a null id for text it cannot parse, hence the check after it.
    EXPECT_EQ(first.key.size(), 36u);
    EXPECT_FALSE(QUuid::fromString(QString::fromStdString(first.key)).isNull());
    EXPECT_NE(first.key, second.key);
    EXPECT_EQ(first.modelId, "nx-c8");
    EXPECT_EQ(first.modelName, "NX-C8");
    EXPECT_EQ(first.profileId, "nx-c8/tm1913/legacy");
    EXPECT_EQ(first.chipName, "TM1913");
    EXPECT_EQ(first.catalogRevision, catalog.revision);
    EXPECT_EQ(first.controllerCode, 32);
    EXPECT_EQ(first.chipCode, 11);
    EXPECT_EQ(first.timingClass, 0);
    EXPECT_EQ(first.portCount, 8);
    EXPECT_EQ(first.maxPixelsPerPort, 1024);
    EXPECT_EQ(first.maxPixelsTotal, 0);
    EXPECT_EQ(first.sourceControllerNumber, 0);
    // One route list per port, all of them empty at first.
    EXPECT_EQ(first.portRoutes, std::vector<std::vector<std::uint64_t>>(8));
    EXPECT_TRUE(first.portLampLimits.empty());
    // With a total of 0, capacity comes from the ports: 8 * 1024 = 8192.
    EXPECT_EQ(first.totalCapacity(), 8 * 1024);

    // A derived profile works like one read from the document: the codes 13 and 2 are those of the
    // NX-B2 entry, while the single port comes from NX-A1.
    const ControllerRecord derived = catalog.createController("nx-a1", "nx-a1/ws2811/legacy");
    EXPECT_EQ(derived.controllerCode, 13);
    EXPECT_EQ(derived.chipCode, 2);
    EXPECT_EQ(derived.portRoutes.size(), 1u);
}

// The model and the profile must both exist and belong together. Every mismatch gives the same
// text, whichever half is wrong.
TEST(ControllerCatalog, CreateControllerRefusesPairsOutsideTheCatalogue)
{
    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    const std::string refused = "请选择目录中的型号与芯片组合。";
    const std::pair<std::string, std::string> pairs[] = {
        {"nx-c8", "nx-c8s/mt1836e/legacy"}, // profile of another model
        {"nx-c8s", "nx-c8/ws2811/legacy"},
        {"nx-zz", "nx-c8/ws2811/legacy"},
        {"nx-c8", "nx-c8/nothing/legacy"},
        {"", ""},
    };
    for (const auto& pair : pairs) {
        // Named references, because a lambda cannot capture structured bindings before C++20 and
        // the call below uses both names inside one.
        const auto& model = pair.first;
        const auto& profile = pair.second;
        EXPECT_EQ(errorOf([&] { catalog.createController(model, profile); }), refused) << model << " " << profile;
    }

    // A catalogue that failed to load holds no models, so even a pair that is valid in the
    // compiled-in catalogue is refused.
    const ControllerCatalog failed = ControllerCatalog::load(QStringLiteral("/nonexistent/catalog.xml"));
    EXPECT_EQ(errorOf([&] { failed.createController("nx-c8", "nx-c8/ws2811/legacy"); }), refused);
}

// Ids are lower-cased, including letters outside ASCII, and lose their plain spaces, so "DMX512
// ST" becomes "dmx512st". A null string gives an empty id instead of an error.
TEST(ControllerCatalog, NormalizeCatalogId)
{
    const std::pair<QString, std::string> cases[] = {
        {QStringLiteral("NX-A1"), "nx-a1"},
        {QStringLiteral("DMX512 ST"), "dmx512st"},
        {QStringLiteral("  Dmx 512  Ext  "), "dmx512ext"},
        {QStringLiteral("A\tB"), "a\tb"}, // only plain spaces are removed inside
        {QStringLiteral("ÄB Ç"), "äbç"},
        {QString(), ""},
    };
    for (const auto& [text, id] : cases)
        EXPECT_EQ(normalizeCatalogId(text), id) << text.toStdString();
}

// Numbers are plain ASCII digits within an inclusive upper limit. Leading zeros and surrounding
// spaces are tolerated, so "007" reads as 7 and " 12 " as 12; a sign, an inner space or a digit
// from another script is refused.
TEST(ControllerCatalog, ReadCatalogNumber)
{
    // The "huge" value is 2^32 + 1, which would wrap to 1 in 32 bits and pass the limit if it were
    // narrowed before the range check.
    const CatalogFieldMap fields = {
        {QStringLiteral("zero"), QStringLiteral("0")},        {QStringLiteral("padded"), QStringLiteral("007")},
        {QStringLiteral("max"), QStringLiteral("255")},       {QStringLiteral("over"), QStringLiteral("256")},
        {QStringLiteral("negative"), QStringLiteral("-1")},   {QStringLiteral("empty"), QString()},
        {QStringLiteral("spaced"), QStringLiteral(" 12 ")},   {QStringLiteral("inner"), QStringLiteral("1 2")},
        {QStringLiteral("arabic"), QStringLiteral("\u0663")}, {QStringLiteral("huge"), QStringLiteral("4294967297")},
    };
    EXPECT_EQ(readCatalogNumber(fields, QStringLiteral("zero"), 255), 0);
    EXPECT_EQ(readCatalogNumber(fields, QStringLiteral("padded"), 255), 7);
    EXPECT_EQ(readCatalogNumber(fields, QStringLiteral("max"), 255), 255);
    EXPECT_EQ(readCatalogNumber(fields, QStringLiteral("spaced"), 255), 12);
    // The same text "256" is accepted here and refused below: the limit is given by the caller for
    // each field.
    EXPECT_EQ(readCatalogNumber(fields, QStringLiteral("over"), 65535), 256);
    // "absent" is not a key in the map; a missing field fails with the same text as an empty or
    // malformed one.
    for (const char* key : {"over", "negative", "empty", "inner", "arabic", "huge", "absent"})
        EXPECT_EQ(errorOf([&] { readCatalogNumber(fields, QString::fromLatin1(key), 255); }),
                  "控制器目录包含无效数字。")
            << key;
}

} // namespace
} // namespace orvane
