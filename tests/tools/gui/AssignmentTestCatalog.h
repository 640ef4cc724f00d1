#pragma once

#include "model/ControllerAssignment.h"
#include "model/ControllerCatalog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>

#include <string>
#include <vector>

namespace orvane::test {

// c8: 8 ports of 1024 lamps, no separate total, chips A and B; c4: 4 ports of 100, 250 in all;
// bare: no chip at all.
inline ControllerCatalog assignmentCatalog()
{
    ControllerCatalog catalog;
    catalog.models = {{"c8", "NX-C8", 5, 8, 1024, 0}, {"c4", "NX-C4", 6, 4, 100, 250}, {"bare", "NX-Bare", 7, 2, 10, 0}};
    catalog.profiles = {{"c8/a/legacy", "c8", "ChipA", 1, 2, 3},
                        {"c8/b/legacy", "c8", "ChipB", 1, 4, 3},
                        {"c4/a/legacy", "c4", "ChipA", 2, 2, 3}};
    catalog.revision = "test";
    return catalog;
}

// A controller of the catalogue under a chosen key.
inline ControllerRecord catalogController(const std::string& key, const std::string& model,
                                          const std::string& profile)
{
    ControllerRecord record = assignmentCatalog().createController(model, profile);
    record.key = key;
    return record;
}

template <typename T>
T* child(const QWidget& window, const char* name)
{
    return window.findChild<T*>(QString::fromLatin1(name));
}

// The texts of one column of the top-level items, or of the children of `parent`.
inline QStringList columnTexts(const QTreeWidget* tree, int column, const QTreeWidgetItem* parent = nullptr)
{
    QStringList texts;
    const int count = parent ? parent->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < count; ++i)
        texts.append((parent ? parent->child(i) : tree->topLevelItem(i))->text(column));
    return texts;
}

inline bool hasLabel(const QWidget& window, const QString& text)
{
    for (const QLabel* label : window.findChildren<QLabel*>())
        if (label->text() == text)
            return true;
    return false;
}

// Keys and routes of every controller, to see that nothing changed.
inline std::vector<std::pair<std::string, std::vector<std::vector<std::uint64_t>>>>
wiring(const std::vector<ControllerRecord>& controllers)
{
    std::vector<std::pair<std::string, std::vector<std::vector<std::uint64_t>>>> result;
    for (const ControllerRecord& controller : controllers)
        result.emplace_back(controller.key, controller.portRoutes);
    return result;
}

} // namespace orvane::test
