// %lld reads 64 bits; an int supplies 32.
// expect-error: ArgumentOfWrongTypeForConversion
#include <cstdint>

#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%lld", int64_t{5});
#else
    return JUXFormatA(buffer, 32, "%lld", 5);
#endif
}
