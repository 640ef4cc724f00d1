/*
 * Turns a controller catalogue in XML into normalized models and chip profiles, and builds
 * controller records from a chosen pair. Loading collects all entries first, then checks the
 * models, resolves each chip entry to its model by device id, and finally copies one model's chips
 * to another. That order matters: the profile step relies on device ids already proven unique.
 * Helpers report bad input through refuse, and load turns such an exception into the error text
 * with both lists empty. Lookups compare ids exactly, so callers must pass them in normalized
 * form.
 */
#include "model/ControllerCatalog.h"

#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUuid>
#include <QXmlStreamReader>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_set>

namespace orvane {

namespace {

// During a load these texts end up in ControllerCatalog::error; the last one is instead carried by
// the exception of createController.
constexpr const char* kMissingText = "控制器目录缺失或尺寸异常。";
constexpr const char* kDtdText = "控制器目录不允许DTD。";
constexpr const char* kRepeatedFieldText = "控制器目录包含重复字段。";
constexpr const char* kEmptyModelNameText = "控制器型号不能为空。";
constexpr const char* kBadNumberText = "控制器目录包含无效数字。";
constexpr const char* kBadXmlText = "控制器目录XML无效。";
constexpr const char* kBadModelText = "控制器目录容量或设备标识无效。";
constexpr const char* kUnknownDeviceText = "芯片配置引用不存在的控制器。";
constexpr const char* kMissingChipNameText = "芯片配置缺少名称。";
constexpr const char* kRepeatedProfileText = "控制器目录包含重复型号芯片组合。";
constexpr const char* kNotInCatalogText = "请选择目录中的型号与芯片组合。";

// The one model whose chips the single-port base model also offers.
constexpr const char* kSharedChipsSourceModel = "nx-b2";
// Compared with normalized model ids, so both constants must stay lower-case and without spaces.
constexpr const char* kSharedChipsTargetModel = "nx-a1";

// Normalizes the chip name only; modelId must already be normalized. Model "nx-b2" with chip
// "DMX512 ST" gives "nx-b2/dmx512st/legacy", so chip names differing just in case or spaces share
// one id.
std::string profileIdFor(const std::string& modelId, const std::string& chipName)
{
    return modelId + "/" + normalizeCatalogId(QString::fromStdString(chipName)) + "/legacy";
}

// A missing child and an empty one both come back as an empty string; code that must tell them
// apart has to use count or find on the map.
QString field(const CatalogFieldMap& fields, const char* key)
{
    const auto found = fields.find(QString::fromLatin1(key));
    return found == fields.end() ? QString() : found->second;
}

// Reads the children of the entry whose start tag the reader has just passed, up to its end tag.
// Stops early when the reader meets an error; the caller checks for it.
CatalogFieldMap readEntryFields(QXmlStreamReader& reader)
{
    CatalogFieldMap fields;
    while (!reader.atEnd()) {
        reader.readNext();
        // readElementText consumes the end tag of each child, so an end tag seen here is the
        // entry's own.
        if (reader.isEndElement())
            break;
        if (!reader.isStartElement())
            continue;
        const QString name = reader.name().toString();
        // Tested before the text is read because emplace would otherwise silently keep the first
        // value and drop the second.
        if (fields.count(name) != 0)
            refuse(kRepeatedFieldText);
        // A child with elements of its own is malformed: the reader flags it as an error.
        QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement).trimmed();
        // Partial text from a malformed child is not stored; the error stays set on the reader for
        // load to find.
        if (reader.hasError())
            break;
        fields.emplace(name, std::move(text));
    }
    return fields;
}

// Numbers may still be 0 here, since readCatalogNumber sets no lower bound; checkModels refuses
// zero ports and zero pixels per port afterwards.
ControllerModel modelFromFields(const CatalogFieldMap& fields)
{
    const QString name = field(fields, "dev_name");
    if (name.isEmpty())
        refuse(kEmptyModelNameText);
    ControllerModel model;
    model.id = normalizeCatalogId(name);
    model.name = name.toStdString();
    model.deviceId = readCatalogNumber(fields, QStringLiteral("device_id"), kMaxControllerDeviceId);
    model.portCount = readCatalogNumber(fields, QStringLiteral("portn"), kMaxControllerPorts);
    model.maxPixelsPerPort = readCatalogNumber(fields, QStringLiteral("portmax"), kMaxLampsPerPort);
    // An absent totalmax leaves 0, which means the sum of the ports. A totalmax that is present
    // but empty is refused as a bad number.
    if (fields.count(QStringLiteral("totalmax")) != 0)
        model.maxPixelsTotal =
            readCatalogNumber(fields, QStringLiteral("totalmax"), static_cast<std::int32_t>(kMaxControllerLamps));
    return model;
}

// Device ids must be unique because profilesFromEntries maps each one to a single model; with a
// duplicate, its emplace would keep the first model and attach every chip to that one.
void checkModels(const std::vector<ControllerModel>& models)
{
    std::unordered_set<std::int32_t> deviceIds;
    std::unordered_set<std::string> modelIds;
    for (const ControllerModel& model : models) {
        // Two models under one id would make a profile's model ambiguous.
        if (model.portCount < 1 || model.maxPixelsPerPort < 1 || !deviceIds.insert(model.deviceId).second
            || !modelIds.insert(model.id).second)
            refuse(kBadModelText);
    }
}

std::vector<ControllerProfile> profilesFromEntries(const std::vector<ControllerModel>& models,
                                                   const std::vector<CatalogFieldMap>& entries)
{
    // Holds pointers into `models`, so that vector must not grow or move while the profiles are
    // being built.
    std::map<std::int32_t, const ControllerModel*> modelByDevice;
    for (const ControllerModel& model : models)
        modelByDevice.emplace(model.deviceId, &model);

    std::vector<ControllerProfile> profiles;
    std::unordered_set<std::string> ids;
    for (const CatalogFieldMap& fields : entries) {
        const std::int32_t device = readCatalogNumber(fields, QStringLiteral("device_id"), kMaxControllerDeviceId);
        const auto model = modelByDevice.find(device);
        if (model == modelByDevice.end())
            refuse(kUnknownDeviceText);
        const QString chipName = field(fields, "ic_name");
        if (chipName.isEmpty())
            refuse(kMissingChipNameText);
        ControllerProfile profile;
        profile.modelId = model->second->id;
        profile.chipName = chipName.toStdString();
        profile.id = profileIdFor(profile.modelId, profile.chipName);
        // The three protocol codes are limited to 0..255, the range of one byte.
        profile.controllerCode = readCatalogNumber(fields, QStringLiteral("controllerID"), 255);
        profile.chipCode = readCatalogNumber(fields, QStringLiteral("cchip"), 255);
        profile.timingClass = readCatalogNumber(fields, QStringLiteral("pinlvclassnum"), 255);
        // Catches spelling variants as well: "DMX512 ST" and "dmx512st" on one model normalize to
        // the same id.
        if (!ids.insert(profile.id).second)
            refuse(kRepeatedProfileText);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

void addSharedChipProfiles(const std::vector<ControllerModel>& models, std::vector<ControllerProfile>& profiles)
{
    // Without the target model in the catalogue, the copies would name a model that does not
    // exist.
    const bool hasTarget = std::any_of(models.begin(), models.end(), [](const ControllerModel& model) {
        return model.id == kSharedChipsTargetModel;
    });
    if (!hasTarget)
        return;
    // Starts with the ids already present, so a profile the catalogue itself lists for the target
    // model wins over a copied one.
    std::unordered_set<std::string> ids;
    for (const ControllerProfile& profile : profiles)
        ids.insert(profile.id);
    // The size is fixed before copies are appended, so the loop visits only the original profiles.
    const std::size_t sourceCount = profiles.size();
    for (std::size_t index = 0; index < sourceCount; ++index) {
        if (profiles[index].modelId != kSharedChipsSourceModel)
            continue;
        // A copy by value, since push_back may reallocate the vector. Only the model id and the
        // profile id change; the three protocol codes stay those of the source profile.
        ControllerProfile copy = profiles[index];
        copy.modelId = kSharedChipsTargetModel;
        copy.id = profileIdFor(copy.modelId, copy.chipName);
        if (ids.insert(copy.id).second)
            profiles.push_back(std::move(copy));
    }
}

} // namespace

ControllerCatalog ControllerCatalog::load(const QString& path)
{
    ControllerCatalog catalog;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            refuse(kMissingText);
        // Read one byte past the limit so files of unknown size are bounded as well.
        const QByteArray bytes = file.read(kControllerCatalogMaxBytes + 1);
        // A file of exactly the maximum size passes; the extra byte requested above is what
        // reveals a longer one.
        if (file.error() != QFileDevice::NoError || bytes.size() > kControllerCatalogMaxBytes)
            refuse(kMissingText);
        // Taken over the raw bytes before parsing, so even a whitespace edit changes it, and it
        // stays set when a later step fails.
        catalog.revision = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();

        std::vector<ControllerModel> models;
        std::vector<CatalogFieldMap> chipEntries;
        QXmlStreamReader reader(bytes);
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            // A DTD comes before the root element, so the refusal happens before any entry is
            // read.
            if (token == QXmlStreamReader::DTD)
                refuse(kDtdText);
            if (token != QXmlStreamReader::StartElement)
                continue;
            // Entries are recognized by element name at any depth; elements around them are simply
            // passed through.
            if (reader.name() == u"DEV_S") {
                // Must be read before readEntryFields moves the reader on, because attributes
                // belong to the current start tag.
                const QString deviceId = reader.attributes().value(QLatin1StringView("device_id")).toString();
                CatalogFieldMap fields = readEntryFields(reader);
                if (reader.hasError())
                    break;
                // The attribute replaces any child element called device_id. When the attribute is
                // missing, the empty text stored here makes readCatalogNumber refuse the model.
                fields.insert_or_assign(QStringLiteral("device_id"), deviceId);
                models.push_back(modelFromFields(fields));
            } else if (reader.name() == u"ff_chip_s") {
                CatalogFieldMap fields = readEntryFields(reader);
                if (reader.hasError())
                    break;
                chipEntries.push_back(std::move(fields));
            }
        }
        // Also receives the errors that broke out of the loop. A catalogue without chip entries is
        // accepted, one without models is not.
        if (reader.hasError() || models.empty())
            refuse(kBadXmlText);

        checkModels(models);
        // Runs after the whole file is read, so a chip entry may stand before the model it refers
        // to.
        std::vector<ControllerProfile> profiles = profilesFromEntries(models, chipEntries);
        addSharedChipProfiles(models, profiles);
        catalog.models = std::move(models);
        catalog.profiles = std::move(profiles);
    } catch (const std::exception& error) {
        // Drops the lists but keeps the revision, which may therefore be set next to an error.
        catalog.models.clear();
        catalog.profiles.clear();
        catalog.error = QString::fromUtf8(error.what());
    }
    return catalog;
}

// Keeps list order, so copied shared chips follow the catalogue's own; an unknown id gives an
// empty result.
std::vector<ControllerProfile> ControllerCatalog::profilesForModel(const std::string& modelId) const
{
    std::vector<ControllerProfile> result;
    std::copy_if(profiles.begin(), profiles.end(), std::back_inserter(result),
                 [&](const ControllerProfile& profile) { return profile.modelId == modelId; });
    return result;
}

ControllerRecord ControllerCatalog::createController(const std::string& modelId, const std::string& profileId) const
{
    const auto model = std::find_if(models.begin(), models.end(),
                                    [&](const ControllerModel& candidate) { return candidate.id == modelId; });
    // Requires both ids to match, so a profile belonging to another model is not accepted.
    const auto profile = std::find_if(profiles.begin(), profiles.end(), [&](const ControllerProfile& candidate) {
        return candidate.id == profileId && candidate.modelId == modelId;
    });
    if (model == models.end() || profile == profiles.end())
        throw std::invalid_argument(kNotInCatalogText);

    ControllerRecord record;
    record.key = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    record.modelId = model->id;
    record.modelName = model->name;
    record.profileId = profile->id;
    record.chipName = profile->chipName;
    record.catalogRevision = revision;
    record.controllerCode = profile->controllerCode;
    record.chipCode = profile->chipCode;
    record.timingClass = profile->timingClass;
    record.portCount = model->portCount;
    record.maxPixelsPerPort = model->maxPixelsPerPort;
    record.maxPixelsTotal = model->maxPixelsTotal;
    // 0 marks the controller as numberless; controllerNumbers then picks a free display number for
    // it.
    record.sourceControllerNumber = 0;
    // The max keeps a negative port count from turning into a huge size in the cast.
    record.portRoutes.assign(static_cast<std::size_t>(std::max(model->portCount, 0)), {});
    record.portLampLimits.clear();
    return record;
}

// Outer whitespace of any kind is trimmed, but inside the text only U+0020 goes; an inner tab
// stays.
std::string normalizeCatalogId(const QString& text)
{
    return text.trimmed().toLower().remove(QChar(u' ')).toStdString();
}

std::int32_t readCatalogNumber(const CatalogFieldMap& fields, const QString& key, std::int32_t maximum)
{
    const auto found = fields.find(key);
    if (found == fields.end())
        refuse(kBadNumberText);
    const QStringView text = QStringView(found->second).trimmed();
    if (text.isEmpty())
        refuse(kBadNumberText);
    // The limit is checked after each digit, so the 64-bit value cannot overflow however long the
    // text is. With maximum 255, "256" runs 2, 25, 256 and is refused, while "007" gives 7.
    std::int64_t value = 0;
    for (const QChar digit : text) {
        // Plain ASCII digits only: no sign, no separators, no other scripts' digits.
        if (digit < u'0' || digit > u'9')
            refuse(kBadNumberText);
        value = value * 10 + (digit.unicode() - u'0');
        if (value > maximum)
            refuse(kBadNumberText);
    }
    return static_cast<std::int32_t>(value);
}

} // namespace orvane
