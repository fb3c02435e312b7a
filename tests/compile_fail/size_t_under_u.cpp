// A size_t is 64 bits: %u would read half of it.
// expect-error: ArgumentOfWrongTypeForConversion
#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%llu", sizeof buffer);
#else
    return JUXFormatA(buffer, 32, "%u", sizeof buffer);
#endif
}
