/*
 * Turns loosely typed service records into text, flags and objects, and service keys, sizes and
 * file names into what the interface shows. The label functions search fixed word tables and
 * translate a match.
 */
#include "cloud/workspace/WorkspaceJson.h"

#include "cloud/CloudText.h"

#include <QJsonValue>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

struct Word {
    const char* key;
    const char* text;
};

constexpr Word kKindStatusWords[] = {
    {"ready", "可播放"},       {"pending", "待审核"},      {"approved", "已通过"},   {"rejected", "已拒绝"},
    {"queued", "等待处理"},    {"processing", "正在处理"}, {"failed", "处理失败"},   {"unsupported", "仅下载原件"},
    {"image", "图片"},         {"video", "视频"},          {"project", "工程"},      {"controller", "控制器文件"},
    {"package", "控制器包"},
};

constexpr Word kServiceLabels[] = {
    {"Platform overview", "全站统计"},
    {"Team overview", "团队统计"},
    {"Personal overview", "个人统计"},
    {"Personal statistics", "个人统计"},
    {"Administrator", "管理员"},
    {"Supervisor", "版主"},
    {"Moderator", "版主"},
    {"Super administrator", "超级管理员"},
    {"Team leader", "会员"},
    {"Member", "会员"},
    {"Guest", "游客"},
    {"Orvane projects", "Orvane 工程"},
    {"Videos", "视频素材"},
    {"Images", "图片"},
    {"Controller files", "控制器文件"},
    {"Unclassified", "未分类"},
    {"Queued", "等待处理"},
    {"Processing", "正在处理"},
    {"Ready", "可用"},
    {"Processing failed", "处理失败"},
    {"Original saved; preview not supported", "原件已保存，暂不支持预览"},
};

// Exact, case-sensitive search; null means the key is not listed and leaves the fallback to the
// caller. N comes from the array, so the tables need no end marker.
template <std::size_t N>
const char* lookUp(const Word (&table)[N], const QString& key)
{
    for (const Word& word : table) {
        if (key == QLatin1String(word.key))
            return word.text;
    }
    return nullptr;
}

QString numberText(double value)
{
    if (std::isfinite(value) && std::trunc(value) == value) {
        // Whole values below 9.2e18 fit a qint64, whose largest value is about 9.223e18, so the
        // cast is defined; 3.0 becomes 3. Larger ones are written by the double formatter without
        // decimals.
        if (std::fabs(value) < 9.2e18)
            return QString::number(static_cast<qint64>(value));
        return QString::number(value, 'f', 0);
    }
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QString jsonFieldText(const QJsonObject& object, QStringView key, const QString& fallback)
{
    const QJsonValue value = object.value(key);
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return fallback;
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return numberText(value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
    case QJsonValue::Object:
        break;
    }
    return QString();
}

QJsonObject jsonFieldObject(const QJsonObject& object, QStringView key)
{
    return object.value(key).toObject();
}

bool jsonFieldBool(const QJsonObject& object, QStringView key)
{
    // Comparing whole JSON values checks type and value at once, so no conversion can turn another
    // value into true.
    return object.value(key) == QJsonValue(true);
}

QString yesNoText(bool value)
{
    return value ? translateCloudTextUtf8("是") : translateCloudTextUtf8("否");
}

QString cloudKindStatusLabel(const QString& key)
{
    const char* word = lookUp(kKindStatusWords, key);
    return word ? translateCloudTextUtf8(word) : key;
}

QString localizeCloudLabel(const QString& label)
{
    const char* text = lookUp(kServiceLabels, label);
    // An unlisted label still goes through translation, unlike an unlisted key in
    // cloudKindStatusLabel.
    return text ? translateCloudTextUtf8(text) : translateCloudText(label);
}

QString formatByteSize(qint64 bytes)
{
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double size = bytes < 0 ? 0.0 : static_cast<double>(bytes);
    int unit = 0;
    // Stops at unit 4, the last index of kUnits, so 5000 TB stays in TB. For 1536 bytes one
    // division gives 1.5 and unit 1; plain bytes are shown without decimals.
    while (size >= 1024.0 && unit < 4) {
        size /= 1024.0;
        ++unit;
    }
    return QString::number(size, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

QString safeDownloadFileName(const QString& name, const QString& fallback)
{
    // A missing separator gives -1, so a name with neither keeps its whole text through mid(0).
    // The later of the two counts: a/b\c gives c.
    const qsizetype separator = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(separator + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return fallback;
    return last;
}

} // namespace orvane
