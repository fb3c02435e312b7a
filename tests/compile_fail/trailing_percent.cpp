// A format may not end inside a conversion.
// expect-error: FormatEndsInsideConversion
#include "runtime/text/format.h"

int Case(WCHAR (&buffer)[32]) {
#ifdef VESKU_ACCEPTED
    return JUXFormatW(buffer, 32, u"50%%");
#else
    return JUXFormatW(buffer, 32, u"50%");
#endif
}
