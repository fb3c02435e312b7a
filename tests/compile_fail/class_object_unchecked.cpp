// The unchecked call still refuses class objects.
// expect-error: format arguments must be numbers, enums or pointers
#include <string>

#include "runtime/text/format.h"

int Case(char (&buffer)[32], const char* format, const std::string& name) {
#ifdef VESKU_ACCEPTED
    return JUXFormatUncheckedA(buffer, 32, format, name.c_str());
#else
    return JUXFormatUncheckedA(buffer, 32, format, name);
#endif
}
