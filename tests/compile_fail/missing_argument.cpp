// Each conversion needs its argument.
// expect-error: TooFewArgumentsForFormat
#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%d of %*d", 1, 4, 2);
#else
    return JUXFormatA(buffer, 32, "%d of %*d", 1, 2);
#endif
}
