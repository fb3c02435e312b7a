// The string's formatting fronts are checked like the others: a 64-bit size_t under %u would be cut.
// expect-error: ArgumentOfWrongTypeForConversion
#include "runtime/text/ref_string.h"

bool Case(TJUXStringW& out, const TJUXStringW& name) {
    size_t length = static_cast<size_t>(name.GetLength());
#ifdef VESKU_ACCEPTED
    return out.AppendFormat(u"%llu", length);
#else
    return out.AppendFormat(u"%u", length);
#endif
}
