// A class object cannot pass through a variable argument list.
// expect-error: ArgumentOfWrongTypeForConversion
#include <string>

#include "runtime/text/format.h"

int Case(char (&buffer)[32], const std::string& name) {
#ifdef VESKU_ACCEPTED
    return JUXFormatA(buffer, 32, "%s", name.c_str());
#else
    return JUXFormatA(buffer, 32, "%s", name);
#endif
}
