// Plain reference counting for the skin's shared values (images, masks, draw infos, fonts) and
// the rectangle type the painters use. GUI thread only: counts are not atomic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace JUXGDI {

// Base of a counted object: created with no reference; the last Release deletes it.
class SkinShared {
public:
    SkinShared() = default;
    SkinShared(const SkinShared&) : count_(0) {}
    SkinShared& operator=(const SkinShared&) { return *this; }
    void AddRef() const { ++count_; }
    void Release() const {
        if (--count_ == 0) delete this;
    }
    int32_t RefCount() const { return count_; }

protected:
    virtual ~SkinShared() = default;

private:
    mutable int32_t count_ = 0;
};

// A counted reference; copying shares, never copies the object.
template <typename T>
class SkinPtr {
public:
    SkinPtr() = default;
    SkinPtr(T* p) : p_(p) {  // NOLINT: takes a reference
        if (p_) p_->AddRef();
    }
    SkinPtr(const SkinPtr& other) : SkinPtr(other.p_) {}
    SkinPtr(SkinPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~SkinPtr() {
        if (p_) p_->Release();
    }
    SkinPtr& operator=(SkinPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <typename T, typename... Args>
SkinPtr<T> MakeSkinShared(Args&&... args) {
    return SkinPtr<T>(new T(std::forward<Args>(args)...));
}

// left/top inclusive, right/bottom exclusive.
struct SkinRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(int32_t x, int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
    SkinRect Intersect(const SkinRect& o) const {
        SkinRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
        return r.IsEmpty() ? SkinRect{} : r;
    }
    SkinRect Offset(int32_t dx, int32_t dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
    // Shrinks by the insets of `by` (left by by.left, right by by.right, ...).
    SkinRect Deflate(const SkinRect& by) const {
        return {left + by.left, top + by.top, right - by.right, bottom - by.bottom};
    }
    bool operator==(const SkinRect&) const = default;
};

struct SkinSize {
    int32_t cx = 0, cy = 0;
    bool operator==(const SkinSize&) const = default;
};

}  // namespace JUXGDI
