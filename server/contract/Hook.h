#pragma once

#include <mutex>
#include <utility>

namespace orvane::server {

// A call that a lower floor makes and an area above it answers. The area lends its function at
// start-up, when the service's route table is built, so the caller includes nothing of it; until
// then, or once a test takes it back, the hook is empty and its caller answers without it.
// `Function` is a std::function.
template <class Function>
class Hook {
public:
    void lend(Function function)
    {
        std::lock_guard lock(mutex_);
        function_ = std::move(function);
    }

    // A copy: a call in progress keeps its function while another is lent.
    Function get() const
    {
        std::lock_guard lock(mutex_);
        return function_;
    }

private:
    mutable std::mutex mutex_;
    Function function_;
};

} // namespace orvane::server
