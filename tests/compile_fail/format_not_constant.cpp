// The checked front takes only constant formats; formats from data use the unchecked call.
// expect-error: not a constant expression|is not usable in a constant expression
#include "runtime/text/format.h"

int Case(char (&buffer)[32], const char* format) {
#ifdef VESKU_ACCEPTED
    return JUXFormatUncheckedA(buffer, 32, format, 1);
#else
    return JUXFormatA(buffer, 32, format, 1);
#endif
}
