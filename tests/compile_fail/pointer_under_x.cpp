// A pointer under %x would lose its upper half; %p takes the address as a uintptr_t.
// expect-error: ArgumentOfWrongTypeForConversion
#include <cstdint>

#include "runtime/text/format.h"

int Case(char (&buffer)[32], const void* address) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%p", reinterpret_cast<uintptr_t>(address));
#else
    return JUXFormatA(buffer, 32, "%x", address);
#endif
}
