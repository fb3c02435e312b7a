// Callbacks: a functor together with the argument values of one call, carried to a managed thread.
//
// The poster builds a callback and hands it to IManagedThread::post, which takes ownership; the receiving
// thread runs it at most once and destroys it right after. A callback destroyed without being run (its
// thread was destroyed with work still queued) destroys its functor and arguments without calling the
// functor. Arguments are stored by value: a callback over `const E&` keeps its own copy of the record and
// passes the functor a reference to that copy, so the poster may change or destroy its record at once.
// Reference-counted members (strings) are shared by the copy, not duplicated.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/framework/functor.h"
#include "engine/framework/small_object_pool.h"

class ICallback {
public:
    // Made by one thread and destroyed by another, by the million: from the pool (small_object_pool.h).
    VESKU_POOLED_ALLOCATION
    virtual ~ICallback() = default;
    virtual void run() = 0;
};

// A callback without arguments.
class CFSCallback00 : public ICallback {
public:
    // Takes ownership of `functor`.
    explicit CFSCallback00(IFunctor<void()>* functor) : m_functor(functor) {}
    void run() override { m_functor->call(); }

private:
    std::unique_ptr<IFunctor<void()>> m_functor;
};

// A callback over the argument types Args: each value is stored decayed (a copy), and passed to the
// functor as the type it declares.
template <class... Args>
class TStoredCallback : public ICallback {
public:
    using Functor = IFunctor<void(Args...)>;

    // Takes ownership of `functor`; copies (or moves) the arguments.
    template <class... Values>
    explicit TStoredCallback(Functor* functor, Values&&... values)
        : m_functor(functor), m_arguments(std::forward<Values>(values)...) {}

    void run() override {
        std::apply([this](auto&... stored) { m_functor->call(Pass<Args>(stored)...); }, m_arguments);
    }

    // The stored copies, for tests.
    const std::tuple<std::decay_t<Args>...>& arguments() const { return m_arguments; }

private:
    // A parameter taken by value gets a copy of the stored argument (it is run once, but stays
    // inspectable); a reference parameter gets the stored argument itself.
    template <class Param, class Stored>
    static decltype(auto) Pass(Stored& stored) {
        if constexpr (std::is_reference_v<Param>) {
            return static_cast<Param>(stored);
        } else {
            return static_cast<const Stored&>(stored);
        }
    }

    std::unique_ptr<Functor> m_functor;
    std::tuple<std::decay_t<Args>...> m_arguments;
};

template <class A>
using Callback01 = TStoredCallback<A>;
template <class A, class B>
using Callback02 = TStoredCallback<A, B>;
template <class A, class B, class C>
using Callback03 = TStoredCallback<A, B, C>;

// A callback running `function` (a lambda) once.
template <class F>
ICallback* MakeCallback(F&& function) {
    return new CFSCallback00(MakeCallableFunctor<void()>(std::forward<F>(function)));
}
