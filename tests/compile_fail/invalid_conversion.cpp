// A conversion no state accepts would end the output early.
// expect-error: InvalidConversionInFormat
#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "abc%%qdef");
#else
    return JUXFormatA(buffer, 32, "abc%qdef");
#endif
}
