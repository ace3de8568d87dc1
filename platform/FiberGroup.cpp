#include "platform/FiberGroup.h"

#include <boost/context/detail/fcontext.hpp>

#include <cassert>
#include <exception>

#include "platform/Sanitizers.h"

#if KVR_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if KVR_TSAN
// The runtime has these whether or not the compiler's header declares them.
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace bctx = boost::context::detail;

namespace {

// Each switch is announced to the sanitizers just before it happens (StartSwitch, with
// the stack it goes to) and completed just after it (FinishSwitch, on the new stack).

inline void StartSwitch([[maybe_unused]] void** fakeSave, [[maybe_unused]] const void* bottom,
                        [[maybe_unused]] size_t size, [[maybe_unused]] void* tsanFiber)
{
#if KVR_ASAN
    __sanitizer_start_switch_fiber(fakeSave, bottom, size);
#endif
#if KVR_TSAN
    // Flags 0: what the fibre did before the switch happens before what runs after it.
    __tsan_switch_to_fiber(tsanFiber, 0);
#endif
}

inline void FinishSwitch([[maybe_unused]] void* fakeSave, [[maybe_unused]] const void** fromBottom,
                         [[maybe_unused]] size_t* fromSize)
{
#if KVR_ASAN
    __sanitizer_finish_switch_fiber(fakeSave, fromBottom, fromSize);
#endif
}

}  // namespace

FiberGroup::FiberGroup(const FiberStacks::Stack* stacks, int count, FunctionRef<void(int)> body)
    : fibres_(static_cast<size_t>(count < 0 ? 0 : count)), body_(body)
{
#if KVR_TSAN
    carrierTsan_ = __tsan_get_current_fiber();
#endif
    for (size_t i = 0; i < fibres_.size(); ++i) {
        Fibre& f = fibres_[i];
        f.stack = stacks[i];
        // The fcontext entry takes a transfer record; the trampoline below turns it
        // into a call of Entry.
        f.context = bctx::make_fcontext(f.stack.Top(), f.stack.size, [](bctx::transfer_t t) {
            FiberGroup::Entry(t.fctx, t.data);
        });
#if KVR_TSAN
        f.tsanFiber = __tsan_create_fiber(0);
#endif
    }
}

FiberGroup::~FiberGroup()
{
    for (Fibre& f : fibres_) {
        assert(f.ended || f.context == nullptr);
#if KVR_TSAN
        if (f.tsanFiber) __tsan_destroy_fiber(f.tsanFiber);
#endif
        (void)f;
    }
}

bool FiberGroup::Resume(int index)
{
    Fibre& f = fibres_[static_cast<size_t>(index)];
    assert(!f.ended && current_ < 0);
    current_ = index;
    StartSwitch(&carrierFake_, f.stack.bottom, f.stack.size, f.tsanFiber);
    const bctx::transfer_t back = bctx::jump_fcontext(static_cast<bctx::fcontext_t>(f.context), this);
    FinishSwitch(carrierFake_, nullptr, nullptr);
    current_ = -1;
    f.context = back.fctx;
    if (f.ended) {
        FiberStacks::Returned(f.stack);
        f.context = nullptr;
    }
    return f.ended;
}

void FiberGroup::Yield()
{
    Fibre& f = fibres_[static_cast<size_t>(current_)];
    StartSwitch(&f.fakeStack, carrierBottom_, carrierSize_, carrierTsan_);
    const bctx::transfer_t t = bctx::jump_fcontext(static_cast<bctx::fcontext_t>(back_), nullptr);
    back_ = t.fctx;
    FinishSwitch(f.fakeStack, &carrierBottom_, &carrierSize_);
}

void FiberGroup::Entry(void* carrier, void* group)
{
    auto* self = static_cast<FiberGroup*>(group);
    self->back_ = carrier;
    FinishSwitch(nullptr, &self->carrierBottom_, &self->carrierSize_);
    self->Run();
}

void FiberGroup::Run()
{
    const int index = current_;
    try {
        body_(index);
    } catch (...) {
        // A body keeps its exceptions; one that escapes has no caller to go to.
        std::terminate();
    }
    fibres_[static_cast<size_t>(index)].ended = true;
    // Leaving for good: AddressSanitizer drops the fibre's frames (no save slot).
    StartSwitch(nullptr, carrierBottom_, carrierSize_, carrierTsan_);
    bctx::jump_fcontext(static_cast<bctx::fcontext_t>(back_), nullptr);
    std::terminate();  // an ended fibre is never resumed
}
