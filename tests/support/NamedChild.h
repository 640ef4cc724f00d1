#pragma once

#include <QObject>
#include <QString>

#include <gtest/gtest.h>

namespace orvane::test {

// The descendant of `parent` with this object name; a test failure when there is none.
template <typename T>
T* namedChild(const QObject& parent, const char* name)
{
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    if (!found)
        ADD_FAILURE() << "no child named " << name;
    return found;
}

} // namespace orvane::test
