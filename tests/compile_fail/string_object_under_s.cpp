// A string object is a class: it cannot pass through a variable argument list, its text can.
// expect-error: ArgumentOfWrongTypeForConversion
#include "runtime/text/ref_string.h"

bool Case(TJUXStringA& out, const TJUXStringA& name) {
#ifdef VESKU_ACCEPTED
    return out.Format("%s", name.CStr());
#else
    return out.Format("%s", name);
#endif
}
