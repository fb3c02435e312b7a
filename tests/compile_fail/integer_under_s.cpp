// An integer under %s would be read as a pointer.
// expect-error: ArgumentOfWrongTypeForConversion
#include "runtime/text/format.h"

int Case(WCHAR (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatW(buffer, 32, u"%d", 42);
#else
    return JUXFormatW(buffer, 32, u"%s", 42);
#endif
}
