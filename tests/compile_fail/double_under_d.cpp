// A double under %d would be read from the wrong registers.
// expect-error: ArgumentOfWrongTypeForConversion
#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%f", 1.5);
#else
    return JUXFormatA(buffer, 32, "%d", 1.5);
#endif
}
