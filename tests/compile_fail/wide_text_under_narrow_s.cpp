// In the narrow engine %s reads narrow text; wide text needs %S (or %ls).
// expect-error: ArgumentOfWrongTypeForConversion
#include "runtime/text/format.h"

int Case(char (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%S", u"wide");
#else
    return JUXFormatA(buffer, 32, "%s", u"wide");
#endif
}
