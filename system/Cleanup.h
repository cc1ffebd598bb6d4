#pragma once
// Runs a callback when the scope ends, on every way out (a raised error included), unless
// cancelled first. For restoring state that a scope changed:
//
//     auto restore = ns::Cleanup([&] { SetScreenCursor(crDefault); });
//
// The callback must not raise: it may run while an error is unwinding the stack.
#include <utility>

namespace ns {

template <class F>
class [[nodiscard]] Cleanup {
public:
    explicit Cleanup(F fn) : fn_(std::move(fn)) {}
    Cleanup(Cleanup&& other)
        : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    Cleanup& operator=(Cleanup&&) = delete;
    ~Cleanup() {
        if (armed_) fn_();
    }

    // The callback will not run.
    void Cancel() { armed_ = false; }
    // Runs the callback now instead of at the end of the scope (at most once).
    void Invoke() {
        if (!armed_) return;
        armed_ = false;
        fn_();
    }

private:
    F fn_;
    bool armed_ = true;
};

template <class F>
Cleanup(F) -> Cleanup<F>;

}  // namespace ns
