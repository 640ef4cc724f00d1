#pragma once

#include <exception>
#include <string>

namespace orvane::test {

// The message of the exception `f` throws, or "" when it returns normally.
template <typename F>
std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

} // namespace orvane::test
