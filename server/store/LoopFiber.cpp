#include "store/LoopFiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace orvane::server {

// The read scope of Store.cpp, which is the fiber's own rather than its thread's.
struct FiberScope {
    void* store = nullptr;
    void* connection = nullptr;
};
FiberScope exchangeFiberScope(FiberScope scope);

namespace {

// The routes' deepest reads stay far below this; only the pages a fiber touches take memory.
constexpr std::size_t kStackBytes = 1 << 20;
// Stacks kept for the next fibers of a thread, so a request maps none.
constexpr std::size_t kKeptStacks = 64;

// The exception state libstdc++ keeps per thread (the exceptions being handled, and how many are
// in flight): a fiber that waits inside a handler or while unwinding keeps its own.
struct ExceptionState {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};

ExceptionState& threadExceptions()
{
    return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

struct Stack {
    void* base = nullptr; // the guard page, then the stack
    std::size_t size = 0;
};

struct StackCache {
    std::vector<Stack> kept;
    ~StackCache()
    {
        for (const Stack& stack : kept)
            ::munmap(stack.base, stack.size);
    }
};

thread_local StackCache stacks;
thread_local LoopFiber* running = nullptr;
thread_local LoopFiber* starting = nullptr;

Stack takeStack()
{
    if (!stacks.kept.empty()) {
        const Stack stack = stacks.kept.back();
        stacks.kept.pop_back();
        return stack;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    Stack stack{nullptr, kStackBytes + page};
    stack.base = ::mmap(nullptr, stack.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                        -1, 0);
    if (stack.base == MAP_FAILED)
        throw std::bad_alloc();
    // An overflow faults on the guard page instead of writing over other memory.
    ::mprotect(stack.base, page, PROT_NONE);
    return stack;
}

void giveStack(const Stack& stack)
{
    if (stacks.kept.size() < kKeptStacks)
        stacks.kept.push_back(stack);
    else
        ::munmap(stack.base, stack.size);
}

} // namespace

struct LoopFiber::Impl {
    std::function<void()> work;
    std::function<void()> ended;
    Stack stack;
    ucontext_t own{};
    ucontext_t caller{};
    ExceptionState exceptions;
    FiberScope scope;
    bool finished = false;

    static void entry()
    {
        LoopFiber* self = starting;
        starting = nullptr;
        self->impl_->work();
        self->impl_->work = nullptr;
        self->impl_->finished = true;
        ::swapcontext(&self->impl_->own, &self->impl_->caller);
    }
};

LoopFiber::~LoopFiber()
{
    if (impl_->stack.base)
        giveStack(impl_->stack);
}

void LoopFiber::start(std::function<void()> work, std::function<void()> ended)
{
    auto* fiber = new LoopFiber;
    fiber->impl_ = std::make_unique<Impl>();
    Impl& impl = *fiber->impl_;
    impl.work = std::move(work);
    impl.ended = std::move(ended);
    try {
        impl.stack = takeStack();
    } catch (...) {
        delete fiber;
        throw;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::getcontext(&impl.own);
    impl.own.uc_stack.ss_sp = static_cast<char*>(impl.stack.base) + page;
    impl.own.uc_stack.ss_size = impl.stack.size - page;
    impl.own.uc_link = nullptr;
    ::makecontext(&impl.own, &Impl::entry, 0);
    starting = fiber;
    fiber->resume();
}

LoopFiber* LoopFiber::current()
{
    return running;
}

void LoopFiber::suspend()
{
    ::swapcontext(&impl_->own, &impl_->caller);
}

void LoopFiber::resume()
{
    // What belongs to the thread's own stack waits here while the fiber runs, and the other way
    // round once it steps aside.
    const ExceptionState outer = threadExceptions();
    threadExceptions() = impl_->exceptions;
    const FiberScope outerScope = exchangeFiberScope(impl_->scope);
    LoopFiber* const outerFiber = running;
    running = this;
    ::swapcontext(&impl_->caller, &impl_->own);
    running = outerFiber;
    impl_->scope = exchangeFiberScope(outerScope);
    impl_->exceptions = threadExceptions();
    threadExceptions() = outer;
    if (impl_->finished) {
        const std::function<void()> ended = std::move(impl_->ended);
        delete this;
        if (ended)
            ended();
    }
}

} // namespace orvane::server
