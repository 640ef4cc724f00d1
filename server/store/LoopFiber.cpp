#include "store/LoopFiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <cstdint>
#include <cstdlib>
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

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores its pointer in *from, and goes on with the stack `to` left the same way. swapcontext
// would do as much plus a system call for the signal mask, on each of a request's four switches.
extern "C" void orvane_fiber_switch(void** from, void* to);
asm(R"(
    .text
    .globl orvane_fiber_switch
    .type orvane_fiber_switch, @function
orvane_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size orvane_fiber_switch, .-orvane_fiber_switch
)");
#endif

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
#if defined(__x86_64__)
    void* own = nullptr;
    void* caller = nullptr;
    void toFiber() { orvane_fiber_switch(&caller, own); }
    void toCaller() { orvane_fiber_switch(&own, caller); }
#else
    ucontext_t own{};
    ucontext_t caller{};
    void toFiber() { ::swapcontext(&caller, &own); }
    void toCaller() { ::swapcontext(&own, &caller); }
#endif
    ExceptionState exceptions;
    FiberScope scope;
    bool finished = false;

    [[noreturn]] static void entry()
    {
        LoopFiber* self = starting;
        starting = nullptr;
        self->impl_->work();
        self->impl_->work = nullptr;
        self->impl_->finished = true;
        self->impl_->toCaller();
        // A finished fiber is never resumed.
        std::abort();
    }

    // The fiber's stack made ready for its first switch, which returns into entry().
    void prepare(char* low, std::size_t size)
    {
#if defined(__x86_64__)
        auto top = reinterpret_cast<std::uintptr_t>(low + size) & ~std::uintptr_t{15};
        auto* slots = reinterpret_cast<std::uint64_t*>(top);
        slots[-1] = 0;                                             // entry()'s return address: none
        slots[-2] = reinterpret_cast<std::uint64_t>(&Impl::entry); // where the switch returns to
        for (int i = 3; i <= 8; ++i)
            slots[-i] = 0; // rbp, rbx, r12-r15
        std::uint32_t controls[2] = {0, 0};
        asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(controls[0]), "=m"(controls[1]));
        std::memcpy(&slots[-9], controls, sizeof controls);
        own = &slots[-9];
#else
        ::getcontext(&own);
        own.uc_stack.ss_sp = low;
        own.uc_stack.ss_size = size;
        own.uc_link = nullptr;
        ::makecontext(&own, reinterpret_cast<void (*)()>(&Impl::entry), 0);
#endif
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
    impl.prepare(static_cast<char*>(impl.stack.base) + page, impl.stack.size - page);
    starting = fiber;
    fiber->resume();
}

LoopFiber* LoopFiber::current()
{
    return running;
}

void LoopFiber::suspend()
{
    impl_->toCaller();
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
    impl_->toFiber();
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
