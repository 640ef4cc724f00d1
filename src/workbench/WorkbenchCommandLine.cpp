// The typed command line: drawing, moving and deleting lamps in the design workspace, deleting,
// copying and pasting frames in the composite workspace.

#include "workbench/Workbench.h"

#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "tools/PointArrayPlanning.h"
#include "workbench/CommandLine.h"

#include <QComboBox>
#include <QLineEdit>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace orvane {

namespace {

QString utf8(const char* text) { return QString::fromUtf8(text); }

// Seventeen significant digits let a double pass through text and back unchanged, so typed numbers
// reach the edit fields without rounding. The price is looks: 0.1 is written as
// 0.10000000000000001.
QString longNumber(double value) { return QString::number(value, 'g', 17); }

} // namespace

// The handlers below throw for bad arguments, and the throw is shown as a refusal here. Since it
// skips their clearCommand call, the typed line is left alone and can be corrected.
void Workbench::runCommand(const QString& text)
{
    // The size test in the condition below comes before front(), so an empty line never reads a
    // token that is not there. In peer mode an empty line, or FIT with arguments, gets the same
    // message as an editing command.
    const QStringList tokens = tokenizeCommand(text);
    // FIT only changes the view; every other command edits the shown work.
    if (session_->inPeerMode()
        && !(tokens.size() == 1 && normalizeCommandWord(tokens.front()) == QLatin1String("FIT"))) {
        showStatus(translateText(utf8(ProjectSession::kPeerModeMessage)));
        return;
    }
    if (tokens.isEmpty())
        return;
    // A command's outcome replaces what an earlier action said, also when it has nothing to say.
    if (statusRevision_)
        clearStatus();
    try {
        runCommandTokens(tokens);
    } catch (const std::exception& failure) {
        // The handlers throw UTF-8 source text, so it is decoded before the translation is looked
        // up.
        showRefusal(translateText(QString::fromUtf8(failure.what())));
    }
}

void Workbench::clearCommand()
{
    // Also the box's own undo history: the command ran, its text cannot come back.
    if (commandInput_)
        commandInput_->setText(QString());
}

// Tries the meanings of the first word in a fixed order: drawing, lamp copy and array words, then
// frame words, MOVE, and the bare words. What fits none of them, or has the wrong number of
// arguments for MOVE or a bare word, ends at the help text.
void Workbench::runCommandTokens(const QStringList& tokens)
{
    const bool design = workspaceMode_ == DesignWorkspace;
    const bool composite = workspaceMode_ == CompositeWorkspace;
    const QString word = normalizeCommandWord(tokens.front());
    const qsizetype count = tokens.size();
    // The workspace takes part in the classification because one word can have two meanings: COPY
    // places lamps in the design workspace and takes frames in the composite one.
    const CommandWordKind kind = classifyCommandWord(word, design);
    if (kind != CommandWordKind::Other) {
        if (!design) {
            showStatus(translateText(QStringLiteral("请在设计工作区使用绘图、复制和节点阵列命令。")));
            return;
        }
        if (kind == CommandWordKind::Copy)
            runCopyCommand(tokens);
        else if (kind == CommandWordKind::Array)
            runArrayCommand(word, tokens);
        else
            runDrawingCommand(kind, tokens);
        return;
    }
    // Outside the composite workspace, a frame word with arguments is refused, while a bare one
    // falls through. In the design workspace a bare DEL thus reaches the lamp deletion further
    // down.
    const bool frameWord = word == QLatin1String("COPY") || word == QLatin1String("PASTE")
                           || word == QLatin1String("DEL") || word == QLatin1String("DELETE");
    if (frameWord) {
        if (composite) {
            runFrameCommand(word, tokens);
            return;
        }
        if (count > 1) {
            showStatus(translateText(QStringLiteral("帧命令仅适用于综合时间轴。")));
            return;
        }
    }
    // The count includes the word itself, so MOVE needs exactly two offsets; with fewer or more it
    // falls through to the help text.
    if (word == QLatin1String("MOVE") && count == 3) {
        if (!design) {
            showStatus(translateText(QStringLiteral("请在设计工作区移动灯点。")));
            return;
        }
        bool xOk = false;
        bool yOk = false;
        const double dx = tokens[1].toDouble(&xOk);
        const double dy = tokens[2].toDouble(&yOk);
        if (!xOk || !yOk || !std::isfinite(dx) || !std::isfinite(dy)) {
            showStatus(translateText(QStringLiteral("MOVE 的 X、Y 必须是有限数字。")));
            return;
        }
        // execute takes nothing but an action code, so the offsets are handed over through the
        // transform fields, which must be filled before action 13 runs.
        transformX_->setText(longNumber(dx));
        transformY_->setText(longNumber(dy));
        execute(13);
        clearCommand();
        return;
    }
    if (count == 1 && (word == QLatin1String("UNDO") || word == QLatin1String("REDO") || word == QLatin1String("FIT"))) {
        execute(word == QLatin1String("UNDO") ? 4 : word == QLatin1String("REDO") ? 5 : 22);
        clearCommand();
        return;
    }
    // In the composite workspace a bare DEL has already been handled by runFrameCommand, so at
    // this point it can only mean the selected lamps.
    if (count == 1 && design && (word == QLatin1String("DEL") || word == QLatin1String("DELETE"))) {
        execute(17);
        clearCommand();
        return;
    }
    showCommandHelp();
}

// The animation workspace gets the design list, as only the composite workspace is singled out.
void Workbench::showCommandHelp()
{
    showStatus(translateText(
        workspaceMode_ == CompositeWorkspace
            ? QStringLiteral("动画命令：DEL（当前花样全部帧）、del x1 x2、copy x1 x2、paste x、UNDO、REDO、FIT。")
            : QStringLiteral("设计命令：L/LINE、C/CIRCLE、PL/PLINE、COPY x y、AR/ARRAYRECT、ARRAYPATH、ARRAYPOLAR、"
                             "MOVE、DEL、UNDO、REDO、FIT。")));
}

// A bare word only picks the tool and leaves the drawing to the mouse. With numbers, the same
// tool, fields and sketch are filled in as if drawn by hand and then turned into lamps, so both
// ways share one path.
void Workbench::runDrawingCommand(CommandWordKind kind, const QStringList& tokens)
{
    // Copy and Array were routed elsewhere by runCommandTokens, so the last branch stands for the
    // polyline.
    const int tool = kind == CommandWordKind::Line ? 111 : kind == CommandWordKind::Circle ? 112 : 114;
    const qsizetype count = tokens.size();
    if (count == 1) {
        execute(tool);
        // A hint for the tool while it is in use.
        const QString hint = kind == CommandWordKind::Line ? QStringLiteral("直线：在画布指定起点与终点。")
                             : kind == CommandWordKind::Circle
                                 ? QStringLiteral("圆周：在画布指定圆心与半径。")
                                 : QStringLiteral("路径：在画布依次指定节点，Enter或双击完成，Esc取消。");
        showDraftHint(translateText(hint));
        clearCommand();
        return;
    }
    // Counts include the word: a line has 1 + 4 tokens and a circle 1 + 3. A polyline needs whole
    // x, y pairs, hence an odd count, from 5 tokens for two nodes up to 16385 for 8192 nodes.
    const bool countOk = kind == CommandWordKind::Line     ? count == 5
                         : kind == CommandWordKind::Circle ? count == 4
                                                           : count % 2 == 1 && count >= 5 && count <= 16385;
    if (!countOk)
        throw std::invalid_argument("用法：LINE x1 y1 x2 y2；CIRCLE x y 半径；PLINE x1 y1 x2 y2 …");
    // Every number is parsed before the tool or a field is touched, so a bad one throws without
    // leaving a half-filled sketch.
    std::vector<double> values;
    for (qsizetype i = 1; i < count; ++i)
        values.push_back(parseCommandNumber(tokens[i]));
    // Written as a negated comparison so that a NaN radius would be refused along with zero and
    // negative ones.
    if (kind == CommandWordKind::Circle && !(values[2] > 0.0))
        throw std::invalid_argument("圆周半径须大于零。");

    execute(tool);
    // Fields 0 and 1 take the first point or the centre, 2 and 3 the end of a line, and 5 the
    // radius of a circle.
    geometryEdits_[0]->setText(longNumber(values[0]));
    geometryEdits_[1]->setText(longNumber(values[1]));
    if (kind == CommandWordKind::Line) {
        geometryEdits_[2]->setText(longNumber(values[2]));
        geometryEdits_[3]->setText(longNumber(values[3]));
    } else if (kind == CommandWordKind::Circle) {
        geometryEdits_[5]->setText(longNumber(values[2]));
    } else {
        // The values are read in pairs after old nodes are dropped: PLINE 0 0 10 0 gives four
        // values, so i takes 0 and 2 and the nodes are (0, 0) and (10, 0).
        drawnPoints_.clear();
        for (std::size_t i = 0; i + 1 < values.size(); i += 2)
            drawnPoints_.emplace_back(values[i], values[i + 1]);
        sketchReady_ = true;
    }
    // As after a drag: the fields derived from the typed ones follow them before the lamps are made.
    updateShapeSketch();
    // The result of action 12 is read from the document's revision. If it is unchanged, the
    // success message is not shown and the tool stays selected.
    const std::uint64_t revision = session_->revision();
    execute(12);
    if (session_->revision() != revision) {
        execute(10);
        showStatus(translateText(QStringLiteral("绘图命令完成；可撤销。")));
    }
    clearCommand();
}

// A bare COPY opens the dialog with the offsets from the transform fields, using 0 for a field
// that holds no number. With two offsets it copies the selection directly.
void Workbench::runCopyCommand(const QStringList& tokens)
{
    if (tokens.size() == 1) {
        bool xOk = false;
        bool yOk = false;
        const double dx = transformX_->text().toDouble(&xOk);
        const double dy = transformY_->text().toDouble(&yOk);
        showCopyDialog(xOk ? dx : 0.0, yOk ? dy : 0.0);
        clearCommand();
        return;
    }
    if (tokens.size() != 3)
        throw std::invalid_argument("用法：COPY x y；X、Y为副本相对源节点的位移。");
    const double dx = parseCommandNumber(tokens[1]);
    const double dy = parseCommandNumber(tokens[2]);
    QString error;
    const bool wired = defaultCopiedWiring().mode != CopiedWiringOptions::NoWiring;
    // The node count and the wiring choice are read before the copy, which may change the
    // selection. They are captured by value, so the message does not depend on this method's
    // locals still being alive when it is shown.
    const auto copied = [this, dx, dy, wired, count = form_->canvasWidget->selectedPointIds().size()] {
        showStatus(translateText(QStringLiteral("已复制%1节点，位移X=%2、Y=%3；%4，可撤销。"))
                       .arg(count)
                       .arg(QString::number(dx, 'g', 17), QString::number(dy, 'g', 17))
                       .arg(translateText(wired ? QStringLiteral("已按所选方式接线") : QStringLiteral("未自动接线"))));
    };
    if (!copySelectedPoints(dx, dy, &error, std::nullopt, copied)) {
        showRefusal(translateText(error));
        return;
    }
    clearCommand();
}

// Builds one parameter set in layers: dialog defaults, then the kind, then the options and numbers
// typed. Bad arguments throw before applyPointArray is called, so the project is not changed by
// them.
void Workbench::runArrayCommand(const QString& word, const QStringList& tokens)
{
    // These defaults stand for whatever the line leaves out, such as the fill angle of a polar
    // array or the axis angle of a rectangular one.
    PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Rectangular);
    const QPointF origin = arraySelectionCentre();
    parameters.originX = origin.x();
    parameters.originY = origin.y();

    QStringList arguments = tokens.mid(1);
    if (word == QLatin1String("ARRAYPATH"))
        parameters.kind = PointArrayKind::Path;
    else if (word == QLatin1String("ARRAYPOLAR"))
        parameters.kind = PointArrayKind::Circular;
    // The type is removed from the list so that the rest reads the same as for the direct words:
    // ARRAY PO 0 0 6 leaves 0 0 6, just like ARRAYPOLAR 0 0 6.
    if (word == QLatin1String("ARRAY") && !arguments.isEmpty()) {
        const QString type = arguments.takeFirst().toUpper();
        if (type == QLatin1String("R") || type == QLatin1String("RECTANGULAR"))
            parameters.kind = PointArrayKind::Rectangular;
        else if (type == QLatin1String("PA") || type == QLatin1String("PATH"))
            parameters.kind = PointArrayKind::Path;
        else if (type == QLatin1String("PO") || type == QLatin1String("POLAR"))
            parameters.kind = PointArrayKind::Circular;
        else
            throw std::invalid_argument("ARRAY类型：RECTANGULAR、PATH或POLAR。");
    }
    if (arguments.isEmpty()) {
        showPointArrayDialog(static_cast<int>(parameters.kind));
        clearCommand();
        return;
    }
    // The trailing option is taken off before the arguments are counted: ARRAYPOLAR 0 0 6 180
    // NOROTATE is left with four. ALIGN and ROTATE are accepted but keep the default, as they
    // change no parameter.
    if (parameters.kind != PointArrayKind::Rectangular) {
        const QString option = arguments.back().toUpper();
        if (option == QLatin1String("NOALIGN") || option == QLatin1String("NOROTATE")) {
            parameters.rotateCopies = false;
            arguments.removeLast();
        } else if (option == QLatin1String("ALIGN") || option == QLatin1String("ROTATE")) {
            arguments.removeLast();
        }
    }
    if (parameters.kind == PointArrayKind::Circular) {
        if (arguments.size() != 3 && arguments.size() != 4)
            throw std::invalid_argument("用法：ARRAYPOLAR 中心X 中心Y 总份数 [填充角度] [ROTATE/NOROTATE]。");
        parameters.centerX = parseCommandNumber(arguments[0]);
        parameters.centerY = parseCommandNumber(arguments[1]);
        parameters.copies = parseCommandCount(arguments[2]);
        if (arguments.size() == 4)
            parameters.fillAngle = parseCommandNumber(arguments[3]);
    } else if (parameters.kind == PointArrayKind::Path) {
        if (arguments.size() != 2 && arguments.size() != 3)
            throw std::invalid_argument(
                "用法：ARRAYPATH 路径G编号 总份数 [ALIGN/NOALIGN]；或ARRAYPATH G编号 MEASURE 间距。");
        const int lineId = parseCommandCount(arguments[0]);
        const LightGraph* path = nullptr;
        for (const LightGraph& line : *session_->document().graphs)
            if (line.id == lineId) {
                path = &line;
                break;
            }
        // The pointer leads into the session's own document, so it is used up before
        // applyPointArray may change that document. A path needs two points to have a direction
        // and a length.
        if (!path || path->points.size() < 2)
            throw std::invalid_argument("路径G编号不存在或节点不足。");
        const std::vector<PointId> selected = form_->canvasWidget->selectedPointIds();
        // The selected lamps are the ones being arrayed, so a path that contains even one of them
        // is refused.
        const std::unordered_set<PointId> chosen(selected.begin(), selected.end());
        for (const LightPoint& lamp : path->points)
            if (chosen.count(lamp.lampId))
                throw std::invalid_argument("请选择源节点以外的另一组作为路径。");
        if (arguments.size() == 3 && arguments[1].toUpper() == QLatin1String("MEASURE")) {
            parameters.pathMode = 1;
            parameters.pathSpacing = parseCommandNumber(arguments[2]);
        } else {
            if (arguments.size() != 2)
                throw std::invalid_argument("路径分布使用总份数，或MEASURE加间距。");
            parameters.copies = parseCommandCount(arguments[1]);
        }
        if (path->bezier) {
            // The tolerance is 2% of the lamp radius but at least 1e-5: a radius of 0.5 gives
            // 0.01, and a radius of 0.0001 would give 0.000002 and is raised to 0.00001.
            parameters.pathNodes = path->bezier->flatten(std::max(0.02 * path->bezier->lampRadius, 1e-5));
            parameters.closedPath = path->bezier->closed;
        } else {
            for (const LightPoint& lamp : path->points)
                parameters.pathNodes.emplace_back(lamp.x, lamp.y);
        }
    } else {
        if (arguments.size() != 4 && arguments.size() != 5)
            throw std::invalid_argument("用法：AR 行数 列数 列间距 行间距 [轴角度]；数量含原件。");
        // Rows come before columns, but the column spacing comes before the row spacing. AR 2 3 10
        // 20 means 2 rows and 3 columns, with columns 10 apart and rows 20 apart.
        parameters.rows = parseCommandCount(arguments[0]);
        parameters.columns = parseCommandCount(arguments[1]);
        parameters.columnSpacing = parseCommandNumber(arguments[2]);
        parameters.rowSpacing = parseCommandNumber(arguments[3]);
        if (arguments.size() == 5)
            parameters.angle = parseCommandNumber(arguments[4]);
    }
    QString error;
    if (!applyPointArray(parameters, &error, std::nullopt)) {
        showRefusal(translateText(error));
        return;
    }
    clearCommand();
}

// Frame numbers count from 0 and ranges include both ends. Everything is checked against the
// chosen effect first, and a refusal returns before clearCommand so the line can be corrected.
void Workbench::runFrameCommand(const QString& word, const QStringList& tokens)
{
    const int effect = form_->effectComboBox->currentIndex();
    const auto& effects = session_->document().effects;
    // The combo box index doubles as the effect's index in the document. It is -1 when nothing is
    // chosen, so both ends are tested before it is used.
    if (effect < 0 || static_cast<std::size_t>(effect) >= effects.size()) {
        showStatus(translateText(QStringLiteral("请先选择一个花样。")));
        return;
    }
    const int frames = static_cast<int>(effects[static_cast<std::size_t>(effect)].frames.size());
    const bool paste = word == QLatin1String("PASTE");
    const bool copy = word == QLatin1String("COPY");
    const qsizetype count = tokens.size();
    QString error;
    if (!paste && !copy && count == 1) {
        // Without this case an empty effect would ask for the range 0 to -1.
        if (frames == 0) {
            showStatus(translateText(QStringLiteral("当前花样没有帧，无需删除。")));
            clearCommand();
            return;
        }
        if (!session_->deleteFrameRange(effect, 0, frames - 1, &error)) {
            showStatus(translateText(error));
            return;
        }
        showStatus(translateText(QStringLiteral("已删除当前花样全部 %1 帧，花样保留；可撤销。")).arg(frames));
        clearCommand();
        return;
    }
    // The word counts as a token: paste takes one position, while del and copy take two frame
    // numbers.
    if (count != (paste ? 2 : 3)) {
        showStatus(translateText(
            paste ? QStringLiteral("用法：paste x，在第x帧前插入；x等于总帧数时追加。")
                  : QStringLiteral("用法：del 删除当前花样全部帧；del x1 x2 或 copy x1 x2 包含两端，帧从0编号。")));
        return;
    }
    int first = 0;
    if (!parseCommandInteger(tokens[1], first)) {
        showStatus(translateText(QStringLiteral("帧编号必须是十进制整数。")));
        return;
    }
    if (paste) {
        // A position equal to the frame count is allowed and appends: with 10 frames, paste
        // accepts 0 to 10, whereas a range may end at 9 at the latest.
        if (first < 0 || first > frames) {
            showStatus(translateText(QStringLiteral("粘贴位置越界：必须满足 0 <= x <= %1。")).arg(frames));
            return;
        }
        if (session_->frameClipboard().empty()) {
            showStatus(translateText(QStringLiteral("帧剪贴板为空，请先执行 copy x1 x2。")));
            return;
        }
        if (!session_->pasteFrames(effect, first, &error)) {
            showStatus(translateText(error));
            return;
        }
        showStatus(translateText(QStringLiteral("帧已插入，后续帧顺延；可撤销。")));
        clearCommand();
        return;
    }
    int last = 0;
    if (!parseCommandInteger(tokens[2], last)) {
        showStatus(translateText(QStringLiteral("帧编号必须是十进制整数。")));
        return;
    }
    // Together the three tests bound both numbers, since first lies between 0 and last. Equal
    // numbers are valid and name a single frame.
    if (first < 0 || first > last || last >= frames) {
        showStatus(translateText(QStringLiteral("帧范围越界：必须满足 0 <= x1 <= x2 < %1。")).arg(frames));
        return;
    }
    const bool done = copy ? session_->copyFrames(effect, first, last, &error)
                           : session_->deleteFrameRange(effect, first, last, &error);
    if (!done) {
        showStatus(translateText(error));
        return;
    }
    // Both ends belong to the range, hence the 1: copy 2 5 reports 4 frames.
    showStatus(translateText(copy ? QStringLiteral("已复制 %1 帧，可用 paste x 插入。")
                                  : QStringLiteral("已删除 %1 帧，可撤销。"))
                   .arg(last - first + 1));
    clearCommand();
}

} // namespace orvane
