// The controller panel, the controller overview tree with its lamp pages, what the tree's
// selection covers, and the tree's context menu.

#include "workbench/Workbench.h"

#include "model/ControllerAssignment.h"
#include "model/RouteCoverage.h"
#include "model/LampCopy.h"
#include "model/PortWiring.h"
#include "model/ProjectSession.h"
#include "model/ToolTipText.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QScopedValueRollback>
#include <QSet>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orvane {

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Matches on the exact key, first match wins. The pointer refers into the document's own
// controller list, so it must not be kept past a change to that list. An unknown or empty key that
// no record carries gives null, which callers have to test.
const ControllerRecord* findController(const ProjectDocument& document, const QString& key)
{
    const std::string wanted = key.toStdString();
    for (const ControllerRecord& controller : *document.controllers)
        if (controller.key == wanted)
            return &controller;
    return nullptr;
}

// The LampId a lamp row names, or 0.
std::uint64_t lampIdOf(const QTreeWidgetItem* item)
{
    // Lamp rows store their id as decimal text. A row without LampIdRole gives an empty string,
    // which fails to parse, so 0 stands for "not a lamp row" and callers can use the result
    // directly as a condition.
    bool number = false;
    const qulonglong id = item->data(0, LampIdRole).toString().toULongLong(&number);
    return number ? id : 0;
}

// A row without PortIndexRole reads as 0, and a negative value is raised to 0, because callers
// cast the result to size_t to index portRoutes. There is no upper bound here; callers compare it
// with the route count.
int portIndexOf(const QTreeWidgetItem* item) { return std::max(0, item->data(0, PortIndexRole).toInt()); }

QString hexColour(const Color& colour)
{
    // Each channel is padded to two hex digits, so red 10, green 0, blue 255 becomes "#0A00FF".
    // Without the zero padding, small channel values would shorten the string and shift the
    // digits.
    return QStringLiteral("#%1%2%3")
        .arg(unsigned{colour.r}, 2, 16, QLatin1Char('0'))
        .arg(unsigned{colour.g}, 2, 16, QLatin1Char('0'))
        .arg(unsigned{colour.b}, 2, 16, QLatin1Char('0'))
        .toUpper();
}

} // namespace

// The returned widget has no parent, so the caller takes it over. The combo pointers set here are
// what newControllerFromSelection and refreshProfileChoices read later.
QWidget* Workbench::buildControllerPanel()
{
    auto* panel = new QWidget;
    auto* layout = new QFormLayout(panel);
    layout->setContentsMargins(12, 16, 12, 16);
    layout->setVerticalSpacing(16);
    modelCombo_ = new QComboBox(panel);
    modelCombo_->setObjectName(QStringLiteral("WorkbenchModel"));
    profileCombo_ = new QComboBox(panel);
    profileCombo_->setObjectName(QStringLiteral("WorkbenchProfile"));
    layout->addRow(translateText(QStringLiteral("型号")), modelCombo_);
    layout->addRow(translateText(QStringLiteral("芯片")), profileCombo_);
    if (!catalog_.error.isEmpty()) {
        auto* error = new QLabel(catalog_.error, panel);
        error->setObjectName(QStringLiteral("WorkbenchCatalogError"));
        // The message is shown as literal text, so angle brackets in a catalog error are not
        // interpreted as rich text.
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        layout->addRow(error);
    }
    QToolButton* assignment = makeActionButton(panel, QStringLiteral("线路与端口分配"), 34, false);
    assignment->setObjectName(QStringLiteral("WorkbenchControllerAssignment"));
    layout->addRow(assignment);
    layout->addRow(makeActionButton(panel, QStringLiteral("端口灯数上限…"), 35, false));
    layout->addRow(makeActionButton(panel, QStringLiteral("增加控制器"), 30, false));
    layout->addRow(makeActionButton(panel, QStringLiteral("预览端口映射"), 31, false));
    layout->addRow(makeActionButton(panel, QStringLiteral("应用型号转换"), 32, false));
    lampSequence_ = new QLineEdit(QStringLiteral("1"), panel);
    lampSequence_->setObjectName(QStringLiteral("WorkbenchLampSequence"));
    layout->addRow(translateText(QStringLiteral("灯序")), lampSequence_);
    layout->addRow(makeActionButton(panel, QStringLiteral("定位灯"), 33, false));

    for (const ControllerModel& model : catalog_.models)
        modelCombo_->addItem(fromStd(model.name), fromStd(model.id));
    // findData returns -1 when the catalog lacks this id, and the first model is taken instead.
    // With an empty catalog the combo simply has no current entry, and the profile lookup below
    // runs with an empty model id.
    const int preferred = modelCombo_->findData(QStringLiteral("nx-c8s"));
    modelCombo_->setCurrentIndex(preferred >= 0 ? preferred : 0);
    // Connected only after the models are filled in and one is chosen, so setting up the combo
    // does not run the handler. That is why the profiles are filled by an explicit call right
    // after.
    connectGuarded(modelCombo_, &QComboBox::currentIndexChanged, [this](int) { refreshProfileChoices(); });
    refreshProfileChoices();
    return panel;
}

// Rebuilds the profile list for whichever model is current and selects its first profile. A
// profile picked earlier is not carried over, even if the new model offers the same one.
void Workbench::refreshProfileChoices()
{
    // clear and addItem would each emit index changes for half-built contents. The earlier
    // blocking state is put back at the end instead of plain false, so a caller that had already
    // blocked the combo stays in control.
    const bool wasBlocked = profileCombo_->blockSignals(true);
    profileCombo_->clear();
    for (const ControllerProfile& profile : catalog_.profilesForModel(modelCombo_->currentData().toString().toStdString()))
        profileCombo_->addItem(fromStd(profile.chipName), fromStd(profile.id));
    if (profileCombo_->count() > 0)
        profileCombo_->setCurrentIndex(0);
    profileCombo_->blockSignals(wasBlocked);
}

ControllerRecord Workbench::newControllerFromSelection() const
{
    // The combos exist only once buildControllerPanel has run. Before that, or with nothing
    // chosen, createController receives empty ids.
    const std::string model = modelCombo_ ? modelCombo_->currentData().toString().toStdString() : std::string();
    const std::string profile = profileCombo_ ? profileCombo_->currentData().toString().toStdString() : std::string();
    return applySameModelPreset(session_->document(), catalog_.createController(model, profile));
}

// Resolves the remembered key to a position each time, since positions shift when controllers are
// added or removed. Returns -1 when the key is not in the document, so the result must be checked
// before indexing.
int Workbench::currentControllerIndex() const
{
    const auto& controllers = *session_->document().controllers;
    const std::string key = currentControllerKey_.toStdString();
    for (std::size_t i = 0; i < controllers.size(); ++i)
        if (controllers[i].key == key)
            return static_cast<int>(i);
    return -1;
}

namespace {

// What the rows selected in the controller tree take in: lines picked as a whole, and the lamps
// of the selected controllers, ports and lamp rows.
struct TreeSelection {
    RouteCoverage coverage;
    std::vector<char> wholeLine; // by place in the document
};

// Sorts every selected row into one of three piles: line ids, single lamp ids, or port routes. The
// order of the tests matters, because lamp rows and page rows also carry a controller key and a
// port index and would otherwise be taken for a whole port.
TreeSelection treeSelection(const QTreeWidget& tree, const ProjectDocument& document)
{
    std::unordered_set<std::int32_t> lines;
    std::vector<std::uint64_t> lamps;
    // Holds pointers to the document's routes to avoid copying long id lists; the document is
    // const here and outlives this call.
    std::vector<const std::vector<std::uint64_t>*> routes;
    for (const QTreeWidgetItem* row : tree.selectedItems()) {
        // "Expand" and "more" rows stand for lamps that are not listed yet. Counting them would
        // select the entire port, since they hold its key and index.
        if (row->data(0, LampPageStartRole).isValid())
            continue;
        if (row->data(0, LineIdRole).isValid()) {
            lines.insert(row->data(0, LineIdRole).toInt());
            continue;
        }
        // The group row has no id of its own, so selecting it stands for every line listed under
        // it, including those that are only partly unassigned.
        if (row->data(0, TreeKeyRole).toString() == QStringLiteral("unassigned")) {
            for (int i = 0; i < row->childCount(); ++i)
                lines.insert(row->child(i)->data(0, LineIdRole).toInt());
            continue;
        }
        if (const std::uint64_t lamp = lampIdOf(row)) {
            lamps.push_back(lamp);
            continue;
        }
        const std::string key = row->data(0, ControllerKeyRole).toString().toStdString();
        for (const ControllerRecord& controller : *document.controllers) {
            if (controller.key != key)
                continue;
            // By this point line, lamp and page rows are gone, so a row with a parent is a port
            // and one without is a controller. A port index beyond the current routes adds
            // nothing.
            if (row->parent()) {
                const auto port = static_cast<std::size_t>(portIndexOf(row));
                if (port < controller.portRoutes.size())
                    routes.push_back(&controller.portRoutes[port]);
            } else {
                for (const auto& route : controller.portRoutes)
                    routes.push_back(&route);
            }
        }
    }
    // The flags start at 0 and have one entry per graph, so index i here and index i in
    // document.graphs always mean the same line.
    TreeSelection selection{RouteCoverage(document, routes, lamps), std::vector<char>(document.graphs->size(), 0)};
    if (!lines.empty())
        for (std::size_t i = 0; i < document.graphs->size(); ++i)
            selection.wholeLine[i] = lines.count((*document.graphs)[i].id) != 0 ? 1 : 0;
    return selection;
}

} // namespace

// Walks the document instead of the selected rows, so ids come out in document order and
// overlapping picks, such as a port plus one of its lamps, do not repeat a lamp. Lamps with id 0
// are left out because 0 means no id.
std::vector<std::uint64_t> Workbench::selectedTreeLampIds() const
{
    const TreeSelection selection = treeSelection(*controllerTree_, session_->document());
    std::vector<std::uint64_t> result;
    const GraphList& lines = *session_->document().graphs;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A line taken as a whole skips the per-lamp lookup; holdsOther is asked only for lamps of
        // the remaining lines.
        const bool whole = selection.wholeLine[i] || selection.coverage.foundWhole(i);
        for (const LightPoint& lamp : lines[i].points)
            if (lamp.lampId != 0 && (whole || selection.coverage.holdsOther(lamp.lampId)))
                result.push_back(lamp.lampId);
    }
    return result;
}

// Returns only lines that are covered completely, whether picked directly or through ports and
// lamps. For a line of 50 lamps, 50 held lamps include it and 49 do not, although
// selectedTreeLampIds would still return those 49.
std::vector<std::int32_t> Workbench::selectedTreeLineIds() const
{
    const TreeSelection selection = treeSelection(*controllerTree_, session_->document());
    std::vector<std::int32_t> result;
    const GraphList& lines = *session_->document().graphs;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LightGraph& line = lines[i];
        const bool held = selection.wholeLine[i] || selection.coverage.heldLamps(i) == line.points.size();
        // An empty line is refused explicitly, since zero held lamps would equal its zero points.
        // One lamp without an id also rules out the whole line, even when its own row is selected.
        const bool whole = !line.points.empty() && held
                           && std::none_of(line.points.begin(), line.points.end(),
                                           [](const LightPoint& lamp) { return lamp.lampId == 0; });
        if (whole)
            result.push_back(line.id);
    }
    return result;
}

// Ports, lamps and page rows all carry their controller's key, so selecting any of them counts as
// selecting that controller. The set removes repeats, and the second loop restores document order.
// Line rows and the unassigned group have no key and add nothing.
QStringList Workbench::selectedTreeControllerKeys() const
{
    QSet<QString> keys;
    for (const QTreeWidgetItem* row : controllerTree_->selectedItems()) {
        const QString key = row->data(0, ControllerKeyRole).toString();
        if (!key.isEmpty())
            keys.insert(key);
    }
    QStringList result;
    for (const ControllerRecord& controller : *session_->document().controllers)
        if (keys.contains(fromStd(controller.key)))
            result << fromStd(controller.key);
    return result;
}

// Rebuilds the whole tree from the document and carries the expanded and selected state across by
// TreeKeyRole. Item pointers held from before this call are dangling afterwards, so rows have to
// be looked up again by key.
void Workbench::refreshControllerTree()
{
    QSet<QString> expanded;
    QSet<QString> selected;
    std::vector<QTreeWidgetItem*> pending;
    for (int i = 0; i < controllerTree_->topLevelItemCount(); ++i)
        pending.push_back(controllerTree_->topLevelItem(i));
    while (!pending.empty()) {
        // Depth-first walk with an explicit stack. Lamp and page rows have no tree key and enter
        // the sets as an empty string, which matches none of the rebuilt rows, so their selection
        // is not restored.
        QTreeWidgetItem* row = pending.back();
        pending.pop_back();
        const QString key = row->data(0, TreeKeyRole).toString();
        if (row->isExpanded())
            expanded.insert(key);
        if (row->isSelected())
            selected.insert(key);
        for (int i = 0; i < row->childCount(); ++i)
            pending.push_back(row->child(i));
    }
    // Identifies which project the tree shows. Keys such as "Line/3" can occur in another project
    // too, so a changed path discards the saved state. The newline keeps the pairs "ab", "c" and
    // "a", "bc" apart.
    const QString signature = session_->sourcePath() + QLatin1Char('\n') + session_->projectPath();
    if (signature != treeSignature_) {
        expanded.clear();
        selected.clear();
        treeSignature_ = signature;
    }
    // Rows are built apart from the tree and put in at once: each row put into a shown tree one
    // by one costs the view a round of its own, thousands of times for a large project. Their
    // expanded and selected states can only be set once they are in.
    QList<QTreeWidgetItem*> topRows;
    std::vector<QTreeWidgetItem*> restored;
    std::vector<QTreeWidgetItem*> spanned;
    const auto restore = [&](QTreeWidgetItem* row) { restored.push_back(row); };

    controllerTree_->clear();
    const ProjectDocument& document = session_->document();
    const auto& controllers = *document.controllers;
    // If the current controller is gone, the last one in the list becomes current. With no
    // controllers the old key stays, and lookups by it find nothing.
    if (!controllers.empty() && !findController(document, currentControllerKey_))
        currentControllerKey_ = fromStd(controllers.back().key);
    const std::vector<std::int32_t> numbers = controllerNumbers(controllers);
    std::vector<const std::vector<std::uint64_t>*> routes;
    const QString lampWord = translateText(QStringLiteral("灯"));
    for (std::size_t c = 0; c < controllers.size(); ++c) {
        const ControllerRecord& controller = controllers[c];
        const QString key = fromStd(controller.key);
        auto* row = new QTreeWidgetItem();
        topRows.push_back(row);
        // The two names are filled in by one two-argument call, so a "%3" inside a model name is
        // not mistaken for the place of the chip name.
        row->setText(0, QStringLiteral("C%1 · %2 · %3")
                            .arg(numbers[c])
                            .arg(fromStd(controller.modelName), fromStd(controller.chipName)));
        spanned.push_back(row);
        row->setData(0, ControllerKeyRole, key);
        row->setData(0, PortIndexRole, 0);
        row->setData(0, TreeKeyRole, key);
        for (std::size_t p = 0; p < controller.portRoutes.size(); ++p) {
            const auto& route = controller.portRoutes[p];
            const auto port = static_cast<std::int32_t>(p);
            auto* portRow = new QTreeWidgetItem(row);
            // Ports are stored from 0 but shown from 1: port 0 holding 120 lamps with room for 512
            // reads "P1 · 120/512" followed by the lamp word.
            portRow->setText(0, QStringLiteral("P%1 · %2/%3").arg(port + 1).arg(route.size()).arg(controller.portCapacity(port))
                                    + lampWord);
            spanned.push_back(portRow);
            portRow->setData(0, ControllerKeyRole, key);
            portRow->setData(0, PortIndexRole, port);
            // The key keeps the zero-based index, so the row shown as P1 ends in "/P0".
            // findPortRow compares this exact string, and the saved expansion state depends on it
            // as well.
            portRow->setData(0, TreeKeyRole, key + QStringLiteral("/P") + QString::number(port));
            // The single child gives the port an expand arrow without creating its lamp rows;
            // onTreeItemExpanded swaps it for the first page. An empty route gets no child and so
            // cannot be expanded.
            if (!route.empty()) {
                auto* placeholder = new QTreeWidgetItem(portRow);
                placeholder->setText(0, translateText(QStringLiteral("展开灯序…")));
                spanned.push_back(placeholder);
                placeholder->setData(0, ControllerKeyRole, key);
                placeholder->setData(0, PortIndexRole, port);
                // Page rows are recognised by this role being set at all, not by its value, so a
                // start of 0 still counts.
                placeholder->setData(0, LampPageStartRole, qulonglong{0});
            }
            routes.push_back(&route);
            restore(portRow);
        }
        restore(row);
    }

    QTreeWidgetItem* group = nullptr;
    // Built from the routes of all ports, so a line split over several ports or controllers still
    // counts as fully assigned.
    const RouteCoverage assigned(document, routes);
    for (std::size_t i = 0; i < document.graphs->size(); ++i) {
        const LightGraph& line = (*document.graphs)[i];
        if (line.points.empty())
            continue;
        // For a line of 100 lamps, 100 routed lamps keep it out of the group, 40 list it as partly
        // wired, and 0 list it as unassigned.
        const std::uint64_t routed = assigned.heldLamps(i);
        if (routed == line.points.size())
            continue;
        // Created on the first line that needs it, so the group does not appear when everything is
        // assigned.
        if (!group) {
            group = new QTreeWidgetItem();
            topRows.push_back(group);
            spanned.push_back(group);
            group->setData(0, TreeKeyRole, QStringLiteral("unassigned"));
        }
        auto* lineRow = new QTreeWidgetItem(group);
        lineRow->setText(0, QStringLiteral("Line%1 · %2 · %3灯").arg(line.id).arg(fromStd(line.name)).arg(line.points.size())
                                + translateText(routed > 0 ? QStringLiteral("（部分接线，保留原映射）")
                                                           : QStringLiteral("（未分配控制器）")));
        lineRow->setToolTip(0, translateText(QStringLiteral("线路身份为 LineId；导入名称不代表已分配的物理控制器。")));
        spanned.push_back(lineRow);
        lineRow->setData(0, LineIdRole, line.id);
        lineRow->setData(0, TreeKeyRole, QStringLiteral("Line/") + QString::number(line.id));
        restore(lineRow);
    }
    if (group) {
        // The count is known only after the loop, so the caption is set here and not when the
        // group is created.
        group->setText(0, translateText(QStringLiteral("未分配线路 · %1 路")).arg(group->childCount()));
        restore(group);
    }
    controllerTree_->addTopLevelItems(topRows);
    // Spanning is a property of the view, so it has no effect on an item that is not yet in a
    // tree. It has to follow addTopLevelItems.
    for (QTreeWidgetItem* row : spanned)
        row->setFirstColumnSpanned(true);
    for (QTreeWidgetItem* row : restored) {
        const QString key = row->data(0, TreeKeyRole).toString();
        // Expanding a port row emits itemExpanded, which leads onTreeItemExpanded to load its
        // first lamp page again. Later pages that were open before the rebuild are not reloaded.
        if (expanded.contains(key))
            row->setExpanded(true);
        if (selected.contains(key))
            row->setSelected(true);
    }
}

// Fills one page of a port's lamp list. A start of 0 replaces all children; any other start
// replaces the trailing "more" row and appends after the rows already there. The row's key and
// port are checked against the current document first, as the request may be older than it.
void Workbench::loadPortLampPage(QTreeWidgetItem* portRow, std::uint64_t start)
{
    // findPortRow gives null when the port has vanished, and top-level rows are not ports; both
    // are ignored.
    if (!portRow || !portRow->parent())
        return;
    const QString key = portRow->data(0, ControllerKeyRole).toString();
    const int port = portRow->data(0, PortIndexRole).toInt();
    const ProjectDocument& document = session_->document();
    const ControllerRecord* controller = findController(document, key);
    if (!controller || port < 0 || static_cast<std::size_t>(port) >= controller->portRoutes.size())
        return;
    const auto& route = controller->portRoutes[static_cast<std::size_t>(port)];
    const std::uint64_t total = route.size();
    if (start > total)
        return;
    // Removing and adding rows can change the current item and the selection. With the flag set,
    // those handlers leave the canvas alone. Each later return must put the previous value back.
    const bool wasRefreshing = refreshing_;
    refreshing_ = true;
    if (start != 0) {
        // Only the row that asks for this page may be replaced; a stale request finds it gone.
        QTreeWidgetItem* last = portRow->childCount() > 0 ? portRow->child(portRow->childCount() - 1) : nullptr;
        if (!last || !last->data(0, LampPageStartRole).isValid()
            || last->data(0, LampPageStartRole).toULongLong() != start) {
            refreshing_ = wasRefreshing;
            return;
        }
        delete portRow->takeChild(portRow->childCount() - 1);
    } else {
        qDeleteAll(portRow->takeChildren());
    }
    // The page is the half-open range from start to end. If kLampPageRows were 100, a route of 250
    // lamps would give 0–99, 100–199 and 200–249, the last without a "more" row.
    const std::uint64_t end = std::min(start + kLampPageRows, total);

    struct Found {
        const LightPoint* lamp;
        const LightGraph* line;
    };
    // A set, so an id that occurs twice in the page counts once. The early stop below relies on
    // this, because lookup also holds each id once.
    std::unordered_set<std::uint64_t> page(route.begin() + static_cast<std::ptrdiff_t>(start),
                                           route.begin() + static_cast<std::ptrdiff_t>(end));
    std::unordered_map<std::uint64_t, Found> lookup;
    for (const LightGraph& line : *document.graphs) {
        for (const LightPoint& lamp : line.points) {
            // Lamps without a lampId are matched by their plain id instead. If two lamps share an
            // id, emplace keeps the first one found.
            const std::uint64_t id = lamp.lampId != 0 ? lamp.lampId : lamp.id;
            if (page.count(id))
                lookup.emplace(id, Found{&lamp, &line});
        }
        // Ends the scan once every id of the page is found. An id missing from the drawing makes
        // it run through all lines.
        if (lookup.size() >= page.size())
            break;
    }

    const QString heading = portRow->parent()->text(0) + QStringLiteral(" · ") + portRow->text(0);
    const QString unavailable = translateText(QStringLiteral("灯点信息不可用。"));
    for (std::uint64_t position = start; position < end; ++position) {
        const std::uint64_t id = route[static_cast<std::size_t>(position)];
        auto* row = new QTreeWidgetItem(portRow);
        // Counts along the whole route, not within the page: the first row of a page starting at
        // 100 reads 101.
        row->setText(0, QString::number(position + 1));
        row->setData(0, ControllerKeyRole, key);
        row->setData(0, PortIndexRole, port);
        row->setData(0, LampIdRole, QString::number(id));
        for (int column : {1, 2})
            row->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        QString toolTip = unavailable;
        const auto found = lookup.find(id);
        // The route names a lamp that no line contains. The row is still shown, with dashes, so
        // the numbering of the lamps after it stays true to the route.
        if (found == lookup.end()) {
            row->setText(1, QStringLiteral("—"));
            row->setText(2, QStringLiteral("—"));
        } else {
            const LightPoint& lamp = *found->second.lamp;
            const std::string& name = found->second.line->name;
            row->setText(1, QString::number(lamp.x, 'f', 2));
            row->setText(2, QString::number(lamp.y, 'f', 2));
            // The cells round to two decimals while the tooltip gives up to 12 significant digits,
            // so 12.34567 reads 12.35 in the row and in full here.
            toolTip = heading + QLatin1Char('\n') + translateText(QStringLiteral("造型")) + QStringLiteral(": ")
                      + (name.empty() ? translateText(QStringLiteral("未命名造型")) : fromStd(name)) + QLatin1Char('\n')
                      + QStringLiteral("X: ") + QString::number(lamp.x, 'g', 12) + QStringLiteral("  Y: ")
                      + QString::number(lamp.y, 'g', 12) + QLatin1Char('\n') + translateText(QStringLiteral("设计颜色"))
                      + QStringLiteral(": ") + hexColour(lamp.color) + QStringLiteral("  W: ")
                      + QString::number(unsigned{lamp.color.w}) + QLatin1Char('\n') + translateText(QStringLiteral("半径"))
                      + QStringLiteral(": ") + QString::number(lamp.radius, 'g', 12) + QLatin1Char('\n')
                      + translateText(QStringLiteral("坐标使用工程单位。"));
        }
        // Line names come from drawings and files: never read as markup.
        const QString shown = plainToolTip(toolTip);
        for (int column = 0; column < 3; ++column)
            row->setToolTip(column, shown);
    }
    if (end < total) {
        auto* more = new QTreeWidgetItem(portRow);
        more->setText(0, translateText(QStringLiteral("更多灯序…")));
        more->setFirstColumnSpanned(true);
        more->setData(0, ControllerKeyRole, key);
        more->setData(0, PortIndexRole, port);
        // The end of this page is the start of the next. loadPortLampPage compares this value with
        // the requested start before it replaces the row.
        more->setData(0, LampPageStartRole, qulonglong{end});
    }
    refreshing_ = wasRefreshing;
}

void Workbench::connectControllerTree()
{
    connectGuarded(controllerTree_, &QTreeWidget::customContextMenuRequested,
                   [this](const QPoint& position) { showTreeContextMenu(position); });
    connectGuarded(controllerTree_, &QTreeWidget::currentItemChanged,
                   [this](QTreeWidgetItem* current, QTreeWidgetItem*) { onTreeCurrentItemChanged(current); });
    // Pushes the combined selection to the canvas, which covers multiple selected rows; the
    // current-item handler looks at a single row only.
    connectGuarded(controllerTree_, &QTreeWidget::itemSelectionChanged, [this] {
        if (!refreshing_)
            form_->canvasWidget->setSelectedPointIds(selectedTreeLampIds(), false);
    });
    connectGuarded(controllerTree_, &QTreeWidget::itemExpanded,
                   [this](QTreeWidgetItem* item) { onTreeItemExpanded(item); });
}

// Makes the row's controller and port current and highlights its lamps on the canvas. Choosing a
// controller row sets the port to 0. Line rows and the unassigned group have no controller key, so
// they leave the current controller and port as they were.
void Workbench::onTreeCurrentItemChanged(QTreeWidgetItem* current)
{
    if (!current || refreshing_)
        return;
    const QString key = current->data(0, ControllerKeyRole).toString();
    if (key.isEmpty())
        return;
    currentControllerKey_ = key;
    currentPort_ = portIndexOf(current);
    if (current->data(0, LampPageStartRole).isValid()) {
        // Loading the page deletes `current` (the placeholder or the more row); the tree still uses
        // it after this signal, so the page is loaded once the event loop is back. The port row is
        // found again by its key: a refresh meanwhile may have rebuilt the tree.
        if (const QTreeWidgetItem* portRow = current->parent())
            queueLampPage(portRow->data(0, TreeKeyRole).toString(), current->data(0, LampPageStartRole).toULongLong());
        return;
    }
    // Must come before the port case below: a lamp row also has a parent and a port index, and
    // would highlight the whole port.
    if (const std::uint64_t lamp = lampIdOf(current)) {
        form_->canvasWidget->setSelectedPointIds({lamp}, true);
        return;
    }
    std::vector<std::uint64_t> lamps;
    if (const ControllerRecord* controller = findController(session_->document(), key)) {
        if (current->parent()) {
            if (static_cast<std::size_t>(currentPort_) < controller->portRoutes.size())
                lamps = controller->portRoutes[static_cast<std::size_t>(currentPort_)];
        } else {
            // A controller row gathers its ports' routes in port order into one list.
            for (const auto& route : controller->portRoutes)
                lamps.insert(lamps.end(), route.begin(), route.end());
        }
    }
    form_->canvasWidget->setSelectedPointIds(lamps, false);
}

// Searches only the second level of the tree, where port rows live. Line rows sit there too, but
// their keys start with "Line/". Returns null if the port no longer exists.
QTreeWidgetItem* Workbench::findPortRow(const QString& treeKey) const
{
    for (int c = 0; c < controllerTree_->topLevelItemCount(); ++c) {
        QTreeWidgetItem* controller = controllerTree_->topLevelItem(c);
        for (int p = 0; p < controller->childCount(); ++p)
            if (controller->child(p)->data(0, TreeKeyRole).toString() == treeKey)
                return controller->child(p);
    }
    return nullptr;
}

// Takes the key and start by value because the row that asked may be deleted before the call runs.
// With this object as context, Qt drops the queued call if the workbench is destroyed first.
void Workbench::queueLampPage(const QString& portKey, std::uint64_t start)
{
    QMetaObject::invokeMethod(
        this,
        [this, portKey, start] {
            // The right click that opens the tree's menu makes its row current; a more row's page
            // must not rebuild the rows under the open menu, so it waits until the menu has closed.
            if (treeMenuOpen_) {
                lampPagesAfterMenu_.emplace_back(portKey, start);
                return;
            }
            guarded([&] { loadPortLampPage(findPortRow(portKey), start); });
        },
        Qt::QueuedConnection);
}

void Workbench::onTreeItemExpanded(QTreeWidgetItem* item)
{
    // Loads only while the sole child is a page row. Once lamps are listed, collapsing and
    // expanding again keeps the loaded pages, and a port with a single lamp is not reloaded
    // either.
    if (item && item->parent() && item->childCount() == 1 && item->child(0)->data(0, LampPageStartRole).isValid())
        loadPortLampPage(item, 0);
}

void Workbench::showTreeContextMenu(const QPoint& position)
{
    // A right click outside the selection moves the selection to that row, while one inside it
    // keeps all selected rows, so the menu can act on several at once.
    if (QTreeWidgetItem* row = controllerTree_->itemAt(position); row && !row->isSelected()) {
        controllerTree_->clearSelection();
        row->setSelected(true);
        controllerTree_->setCurrentItem(row);
    }
    // Collected before the menu opens; the copy and delete handlers capture these lists by value
    // and so do not depend on the tree rows still existing.
    const std::vector<std::int32_t> lines = selectedTreeLineIds();
    const std::vector<std::uint64_t> lamps = selectedTreeLampIds();
    const QStringList keys = selectedTreeControllerKeys();

    QMenu menu(controllerTree_);
    menu.setObjectName(QStringLiteral("ControllerTreeMenu"));
    const auto add = [&](const char* caption, const char* name, bool enabled, auto handler) {
        QAction* action = menu.addAction(translateText(QString::fromUtf8(caption)));
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        connectGuarded(action, &QAction::triggered, [handler](bool) { handler(); });
    };
    add("复制", "TreeCopyLines", !lines.empty(), [this, lines] { copyTreeLines(lines); });
    add("粘贴", "TreePasteLines", !lineClipboard_.empty(), [this] { pasteTreeLines(); });
    // Needs just one lamp, while copying needs a complete line. With 1 lamp of a 50-lamp line
    // selected, delete is enabled and copy is not.
    add("删除", "TreeDeleteLines", !lamps.empty(), [this, lamps] { deleteTreeSelection(lamps); });
    menu.addSeparator();
    add("分配控制器…", "TreeAssignControllers", !lines.empty(), [this] { showControllerMapping(false); });
    add("转换控制器型号…", "TreeConvertControllers", !keys.isEmpty(), [this] { showControllerMapping(true); });
    add("端口灯数上限…", "TreePortLampLimits", !keys.isEmpty(), [this] { showPortCapacityDialog(); });
    {
        // Covers exactly the time exec blocks, and the flag is reset even if an exception leaves
        // the block. It must be reset before the waiting pages are queued again, or they could be
        // put off once more.
        const QScopedValueRollback<bool> open(treeMenuOpen_, true);
        menu.exec(controllerTree_->viewport()->mapToGlobal(position));
    }
    // The list is emptied before its entries are queued, so no request is replayed after the next
    // menu. Each goes through the key lookup again, as the chosen action may have rebuilt the
    // tree.
    for (const auto& [portKey, start] : std::exchange(lampPagesAfterMenu_, {}))
        queueLampPage(portKey, start);
}

// Replaces the clipboard with copies of the lines in document order, not in the order of the ids
// given. Ids that are no longer in the document are passed over, and the status shows how many
// were really copied.
void Workbench::copyTreeLines(const std::vector<std::int32_t>& lineIds)
{
    const std::unordered_set<std::int32_t> wanted(lineIds.begin(), lineIds.end());
    lineClipboard_.clear();
    for (const LightGraph& line : *session_->document().graphs)
        if (wanted.count(line.id))
            lineClipboard_.push_back(line);
    showStatus(translateText(QStringLiteral("已复制 %1 路；粘贴后保持未分配控制器。")).arg(lineClipboard_.size()));
}

void Workbench::pasteTreeLines()
{
    // The edit callback carries its own copy of the lines, so it does not depend on lineClipboard_
    // keeping its contents. The clipboard is not emptied, so the same lines can be pasted
    // repeatedly.
    const std::vector<LightGraph> lines = lineClipboard_;
    edit(QStringLiteral("粘贴线路"), [lines](ProjectDocument& document) { return tryPasteLines(lines, document); });
}

// Works on lamp ids alone, so a selected line reaches this point as the ids of its lamps. The
// callback keeps its own copy of the list.
void Workbench::deleteTreeSelection(const std::vector<std::uint64_t>& lampIds)
{
    edit(QStringLiteral("删除所选线路 / 灯点"),
         [lampIds](ProjectDocument& document) { return tryDeleteLamps(lampIds, document); });
}

} // namespace orvane
