// Functors: an object bound to one of its member functions, called later with the arguments of one call.
//
// A functor never owns its object; whoever builds one keeps the object alive until the functor is gone
// or no longer called. Functors are immutable once built and used by one thread at a time (built by a
// poster, called and destroyed by the receiving thread), so they carry no lock; they come from the pool
// of small objects (small_object_pool.h).
#pragma once

#include <type_traits>
#include <utility>

#include "engine/framework/small_object_pool.h"

template <class Signature>
class IFunctor;

// The call interface over one signature.
template <class R, class... Args>
class IFunctor<R(Args...)> {
public:
    VESKU_POOLED_ALLOCATION
    virtual ~IFunctor() = default;
    virtual R call(Args... args) = 0;
};

// Binds an object of class C to a member function of C taking Args. A member-function pointer of a class
// with several bases already carries the adjustment of the object pointer, so nothing more is stored.
template <class C, class R, class... Args>
class Functor : public IFunctor<R(Args...)> {
public:
    using Method = R (C::*)(Args...);

    Functor(C* object, Method method) : m_object(object), m_method(method) {}

    // The sanitizer's type check looks at the adjusted object pointer as if it were a C, which it is not
    // when the method lives in a second base; the call itself is well defined.
    __attribute__((no_sanitize("vptr"))) R call(Args... args) override {
        return (m_object->*m_method)(std::forward<Args>(args)...);
    }

    C* object() const { return m_object; }

private:
    C* m_object;
    Method m_method;
};

// A new functor for object->method; the caller owns it (normally by handing it to a callback or timer).
template <class C, class R, class... Args>
Functor<C, R, Args...>* MakeFunctor(C* object, R (C::*method)(Args...)) {
    return new Functor<C, R, Args...>(object, method);
}

// A functor over any callable (a lambda) of the signature; it owns the callable.
template <class F, class Signature>
class CallableFunctor;

template <class F, class R, class... Args>
class CallableFunctor<F, R(Args...)> : public IFunctor<R(Args...)> {
public:
    explicit CallableFunctor(F function) : m_function(std::move(function)) {}
    R call(Args... args) override { return m_function(std::forward<Args>(args)...); }

private:
    F m_function;
};

// A new functor of the given signature that calls `function`; the caller owns it.
template <class Signature, class F>
IFunctor<Signature>* MakeCallableFunctor(F&& function) {
    return new CallableFunctor<std::decay_t<F>, Signature>(std::forward<F>(function));
}
