/*
 * Replaces the English messages of a DXF import with short texts for the user in Chinese or
 * English. A table pairs a pattern for the whole message with one text per language;
 * translateDxfImportError walks it in order, takes the first match and puts the captured names and
 * numbers into the text. A message that fits no pattern gets a general text, so the raw wording is
 * not shown. The table is built on the first call and only read afterwards.
 */
#include "model/DxfImportMessages.h"

#include <QRegularExpression>

#include <vector>

namespace orvane {

namespace {

// A rule ready for matching. The pattern's first group fills %1 and its second fills %2 in both
// texts, so the two languages may order the placeholders differently but must mean the same group
// by the same number.
struct DxfMessageRule {
    QRegularExpression pattern;
    QString chinese;
    QString english;
};

// The written form of a rule, with the pattern still plain text. It exists only while the table is
// built; the loop below turns it into a DxfMessageRule with a compiled expression.
struct RuleText {
    const char* pattern;
    QString chinese;
    QString english;
};

// Built once, thread-safely, on first use.
const std::vector<DxfMessageRule>& dxfMessageRules()
{
    // The patterns are compiled once and kept until the program ends, so a long list of import
    // notes does not compile them again for each note. The const list also keeps references to its
    // texts valid for the caller.
    static const std::vector<DxfMessageRule> rules = [] {
        // The patterns are anchored at both ends, so a message must fit as a whole: "Unsupported
        // DXF import mode" without its full stop matches nothing here and gets the general text. A
        // reworded import message therefore needs its pattern changed too. Limits such as 128 MiB
        // and 4096 stand in the pattern as well as in the texts, and have to be changed together.
        // Only values shown to the user are captured; alternatives use (?:...) so that they do not
        // shift the group numbers. The raw strings end at )rx", which lets patterns hold
        // backslashes and brackets as they are.
        const RuleText texts[] = {
        {R"rx(^Used legacy default palette for (\d+) circles .*$)rx",
         QStringLiteral("%1 个灯点已使用默认颜色。"),
         QStringLiteral("Default colors applied to %1 lights.")},
        {R"rx(^Skipped (?:unsupported DXF entity )?(\w+) \((\d+)\)\.$)rx",
         QStringLiteral("已跳过 %2 个不支持的 %1 图形。"),
         QStringLiteral("Skipped %2 unsupported %1 entities.")},
        {R"rx(^Duplicate circles retained .* \((\d+)\)\..*$)rx",
         QStringLiteral("发现 %1 个重叠圆，已保留；请检查灯点是否重复。"),
         QStringLiteral("Kept %1 overlapping circles. Check for duplicate lights.")},
        {R"rx(^Port (.+) has no reachable unused circles;.*$)rx",
         QStringLiteral("端口 %1 没有可连接的灯点，请检查断线或重复接线。"),
         QStringLiteral("No lights connected to port %1. Check gaps or shared wiring.")},
        {R"rx(^Unassigned/isolated CIRCLE entities: (\d+)\..*$)rx",
         QStringLiteral("%1 个灯点未连接到端口，未导入。"),
         QStringLiteral("%1 unconnected lights were not imported.")},
        {R"rx(^Unreachable LINE/polyline segments: (\d+)\.$)rx",
         QStringLiteral("%1 条线段未连接到端口。"),
         QStringLiteral("%1 line segments are not connected to a port.")},
        {R"rx(^Circles reachable by multiple ports: (\d+)\..*$)rx",
         QStringLiteral("%1 个灯点连接到多个端口，已归入前面的端口。"),
         QStringLiteral("%1 lights connect to multiple ports and were assigned to the first port.")},
        {R"rx(^Ambiguous endpoints matching multiple unused circles: (\d+)\..*$)rx",
         QStringLiteral("%1 处连线端点对应多个灯点，已按原顺序分配。"),
         QStringLiteral("%1 line endpoints match multiple lights. Original ordering was preserved.")},
        {R"rx(^Skipped LINE with incomplete coordinates\.$)rx",
         QStringLiteral("已跳过坐标不完整的直线。"),
         QStringLiteral("Skipped a line with incomplete coordinates.")},
        {R"rx(^Skipped CIRCLE with invalid center or radius\.$)rx",
         QStringLiteral("已跳过圆心或半径无效的圆。"),
         QStringLiteral("Skipped a circle with an invalid center or radius.")},
        {R"rx(^Skipped LWPOLYLINE with fewer than two vertices\.$)rx",
         QStringLiteral("已跳过顶点不足的多段线。"),
         QStringLiteral("Skipped a polyline with fewer than two vertices.")},
        {R"rx(^Skipped POINT with incomplete coordinates\.$)rx",
         QStringLiteral("已跳过坐标不完整的点。"),
         QStringLiteral("Skipped a point with incomplete coordinates.")},
        {R"rx(^Cannot (?:open|read) (.*): .*$)rx",
         QStringLiteral("无法读取文件：%1。请检查文件是否存在及访问权限。"),
         QStringLiteral("Cannot read %1. Check the file and access permissions.")},
        {R"rx(^DXF exceeds the 128 MiB file-size safety limit\.$)rx",
         QStringLiteral("DXF 文件超过 128 MiB，请拆分文件后导入。"),
         QStringLiteral("DXF exceeds 128 MiB. Split the file before importing.")},
        {R"rx(^DXF spacing and point radius must be finite and positive\.$)rx",
         QStringLiteral("灯点间距和半径必须是有效的正数。"),
         QStringLiteral("Light spacing and radius must be valid positive numbers.")},
        {R"rx(^DXF maximum point count is outside the supported safety range\.$)rx",
         QStringLiteral("灯点数量设置超出支持范围。"),
         QStringLiteral("The light-count setting is outside the supported range.")},
        {R"rx(^Unsupported DXF import mode\.$)rx",
         QStringLiteral("不支持所选的 DXF 导入方式。"),
         QStringLiteral("The selected DXF import mode is not supported.")},
        {R"rx(^(?:Invalid DXF (?:integer|group code)|Invalid or non-finite DXF number) at line (\d+)\.$)rx",
         QStringLiteral("DXF 第 %1 行包含无效数值，请检查文件。"),
         QStringLiteral("Invalid value at DXF line %1. Check the file.")},
        {R"rx(^(?:DXF missing group value|DXF ended without a value for group code) at line (\d+)\.$)rx",
         QStringLiteral("DXF 第 %1 行缺少数据，文件可能不完整。"),
         QStringLiteral("Missing data at DXF line %1. The file may be incomplete.")},
        {R"rx(^Incomplete (.+): missing DXF group (\d+)\.$)rx",
         QStringLiteral("%1 图形缺少数据（组码 %2），请检查文件。"),
         QStringLiteral("Incomplete %1 entity: missing group %2. Check the file.")},
        {R"rx(^(?:Lamp coordinates/radii must be within .+|LWPOLYLINE exceeds the lamp coordinate safety range\.)$)rx",
         QStringLiteral("图形坐标或半径超出支持范围（±1,000,000）。"),
         QStringLiteral("Coordinates or radii exceed the supported range (±1,000,000).")},
        {R"rx(^Lamp DXF exceeds the traversal work limit .*$)rx",
         QStringLiteral("接线过于复杂，请检查并删除同一位置的重复线段后重试。"),
         QStringLiteral("Wiring is too complex. Check for overlapping duplicate lines and retry.")},
        {R"rx(^DXF exceeds the (?:group-pair|entity-count|expanded geometry) safety limit\.$)rx",
         QStringLiteral("DXF 图形数据过多，请拆分文件后导入。"),
         QStringLiteral("DXF contains too much geometry. Split the file before importing.")},
        {R"rx(^Lamp DXF (?:supports only 2D XY geometry.*|does not support non-default extrusion/OCS\.)$)rx",
         QStringLiteral("灯点导入只支持 XY 平面图形，请先将图形转为二维。"),
         QStringLiteral("Light import supports XY-plane geometry only. Convert the drawing to 2D first.")},
        {R"rx(^(?:Malformed DXF SECTION\.|DXF EOF before ENDSEC\.|Incomplete ASCII DXF:.*)$)rx",
         QStringLiteral("DXF 文件结构不完整或无效，请重新导出为 ASCII DXF。"),
         QStringLiteral("DXF is incomplete or invalid. Export it again as ASCII DXF.")},
        {R"rx(^CIRCLE radius must be positive\.$)rx",
         QStringLiteral("圆的半径必须大于零。"),
         QStringLiteral("Circle radius must be greater than zero.")},
        {R"rx(^CIRCLE ACI color is outside -256\.\.256\.$)rx",
         QStringLiteral("圆的颜色编号无效，请检查图形颜色。"),
         QStringLiteral("Invalid circle color index. Check the drawing colors.")},
        {R"rx(^LWPOLYLINE vertex missing ([XY]) coordinate\.$)rx",
         QStringLiteral("多段线顶点缺少 %1 坐标。"),
         QStringLiteral("A polyline vertex is missing its %1 coordinate.")},
        {R"rx(^Curved/bulged LWPOLYLINE is not supported in lamp mode\.$)rx",
         QStringLiteral("灯点导入不支持带圆弧的多段线，请先转换为直线段。"),
         QStringLiteral("Light import does not support curved polylines. Convert them to straight segments first.")},
        {R"rx(^LWPOLYLINE needs at least two complete vertices\.$)rx",
         QStringLiteral("多段线至少需要两个完整顶点。"),
         QStringLiteral("A polyline needs at least two complete vertices.")},
        {R"rx(^Port label needs positive, representable C/P numbers: (.+)$)rx",
         QStringLiteral("端口标记 %1 无效，控制器和端口编号必须是有效的正整数。"),
         QStringLiteral("Invalid port label %1. Controller and port numbers must be valid positive integers.")},
        {R"rx(^DXF exceeds the 4096 port-label safety limit\.$)rx",
         QStringLiteral("端口标记超过 4,096 个，请拆分文件后导入。"),
         QStringLiteral("More than 4,096 port labels. Split the file before importing.")},
        {R"rx(^No Cn-Pn port labels found\..*$)rx",
         QStringLiteral("未找到 C1-P1 格式的端口标记。请添加端口标记，或选择几何采样。"),
         QStringLiteral("No port labels such as C1-P1 were found. Add labels or choose geometry sampling.")},
        {R"rx(^Lamp DXF contains no CIRCLE entities\.$)rx",
         QStringLiteral("未找到圆形灯点，请检查文件或选择几何采样。"),
         QStringLiteral("No circle lights were found. Check the file or choose geometry sampling.")},
        {R"rx(^Duplicate controller/port label: (.+)\.$)rx",
         QStringLiteral("控制器或端口标记重复：%1。"),
         QStringLiteral("Duplicate controller or port label: %1.")},
        {R"rx(^Lamp grid metadata exceeds the integer range\.$)rx",
         QStringLiteral("灯点行列数量超出支持范围，请检查图形尺寸和间距。"),
         QStringLiteral("Light rows or columns exceed the supported range. Check the dimensions and spacing.")},
        {R"rx(^DXF (?:CIRCLE count|import) exceeds the configured point-count safety limit\.$)rx",
         QStringLiteral("灯点数量超过当前容量，请拆分文件后导入。"),
         QStringLiteral("The light count exceeds capacity. Split the file before importing.")},
        {R"rx(^No lamp circles connected to port labels\..*$)rx",
         QStringLiteral("没有灯点连接到端口，请检查端口标记和线段端点。"),
         QStringLiteral("No lights connect to a port. Check port labels and line endpoints.")},
        {R"rx(^Insufficient memory for lamp DXF import\.$)rx",
         QStringLiteral("内存不足，无法导入。请关闭其他程序或拆分文件后重试。"),
         QStringLiteral("Not enough memory to import. Close other applications or split the file and retry.")},
        {R"rx(^DXF contains no supported LINE, CIRCLE, LWPOLYLINE or POINT entities\.$)rx",
         QStringLiteral("文件中没有可导入的直线、圆、多段线或点。"),
         QStringLiteral("No supported lines, circles, polylines or points were found.")},
        };
        std::vector<DxfMessageRule> built;
        // Keeps the order of the table, which is the order of matching. A broad pattern placed
        // above a narrower one would take its messages, so a new general rule belongs below the
        // specific ones.
        for (const RuleText& text : texts)
            built.push_back(DxfMessageRule{QRegularExpression(QString::fromUtf8(text.pattern)), text.chinese, text.english});
        return built;
    }();
    return rules;
}

} // namespace

// For example, "Skipped SPLINE (3)." captures SPLINE and 3, and the English text "Skipped %2
// unsupported %1 entities." becomes "Skipped 3 unsupported SPLINE entities." The captured parts
// are inserted as they came and are not translated. `isNote` matters only when no rule matches.
QString translateDxfImportError(const std::string& text, bool english, bool isNote)
{
    // The patterns work on QString, so the bytes are decoded as UTF-8 first; a file name in other
    // letters then reaches the user through the capture. The length is passed along, so decoding
    // does not stop at a zero byte.
    const QString message = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (const DxfMessageRule& rule : dxfMessageRules()) {
        // In the file-reading rule the name group is greedy and ends at the last colon followed by
        // a space. "Cannot open C:/a.dxf: denied" thus captures C:/a.dxf, drive colon included.
        const QRegularExpressionMatch match = rule.pattern.match(message);
        if (!match.hasMatch())
            continue;
        // A reference into the static table is enough, since the table outlives the call; each
        // return below makes a string of its own.
        const QString& result = english ? rule.english : rule.chinese;
        // One pass, so a captured text that itself holds "%2" is not substituted again.
        switch (match.lastCapturedIndex()) {
        // No group in the pattern: the text has no placeholder and is returned as it is.
        case 0: return result;
        // One value, such as the 12 of "Unreachable LINE/polyline segments: 12.", goes to %1.
        case 1: return result.arg(match.captured(1));
        // No group in the table is optional, so the last index equals the number of groups, and
        // that is at most two. A rule with a third group would also land here and its third value
        // would be dropped, so it needs a case of its own.
        default: return result.arg(match.captured(1), match.captured(2));
        }
    }
    // No rule matched, which includes an empty message. A note says that part of the drawing was
    // left out, while an error says that the file cannot be used, so the caller has to pass the
    // right kind.
    if (isNote)
        return english ? QStringLiteral("Some drawing content could not be imported. Check the DXF file.")
                       : QStringLiteral("部分图形内容未能导入，请检查 DXF 文件。");
    return english ? QStringLiteral("The DXF file is invalid or unsupported. Check the file and retry.")
                   : QStringLiteral("DXF 文件无效或不支持，请检查文件后重试。");
}

} // namespace orvane
