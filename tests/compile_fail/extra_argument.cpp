// An argument that no conversion reads is a mistake in the call.
// expect-error: TooManyArgumentsForFormat
#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%d", 50);
#else
    return JUXFormatA(buffer, 32, "%d", 50, 60);
#endif
}
