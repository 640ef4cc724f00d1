#pragma once

#include <functional>
#include <memory>

namespace orvane::server {

// Synchronous store code (a route that reads) run on an event loop's thread on a stack of its
// own, so that it can step aside while it waits for the database and the loop serves its other
// connections meanwhile. A fiber lives on the thread that started it; it is resumed from that
// loop's handlers only, never from another fiber.
class LoopFiber {
public:
    // Starts `work` on a new fiber of this thread and runs it until it first waits or ends;
    // `ended` is called on the loop's own stack once `work` returned. `work` must not throw.
    static void start(std::function<void()> work, std::function<void()> ended);
    // The fiber this thread runs right now, or null on the thread's own stack.
    static LoopFiber* current();

    // From inside the fiber: back to whoever resumed it, until `resume`.
    void suspend();
    // From the loop's own stack: runs the fiber until it waits again or ends.
    void resume();

    ~LoopFiber();
    LoopFiber(const LoopFiber&) = delete;
    LoopFiber& operator=(const LoopFiber&) = delete;

private:
    LoopFiber() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvane::server
