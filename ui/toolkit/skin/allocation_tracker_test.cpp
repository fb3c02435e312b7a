// The test binary's global operator new: it records, per thread, the largest request while a
// LargestAllocation tracker is alive, so tests can show that hostile sizes are refused before any
// allocation.
#include <cstdlib>
#include <new>

#include "ui/toolkit/skin/skin_test_support.h"

namespace {
thread_local bool tracking = false;
thread_local size_t largest = 0;
}  // namespace

void* operator new(size_t size) {
    if (tracking && size > largest) largest = size;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow form (std::stable_sort's buffer) must come from the same heap as the deletes below.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (tracking && size > largest) largest = size;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace JUXGDI::test {

LargestAllocation::LargestAllocation() {
    tracking = true;
    largest = 0;
}
LargestAllocation::~LargestAllocation() { tracking = false; }
size_t LargestAllocation::Bytes() const { return largest; }

}  // namespace JUXGDI::test
