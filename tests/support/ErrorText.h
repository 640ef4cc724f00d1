#pragma once

#include <exception>
#include <string>

namespace orvane::test {

// The what() text of the exception that `f` throws, or an empty text when it returns.
template <typename F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

} // namespace orvane::test
