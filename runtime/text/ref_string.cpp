// The four string flavours are compiled once here; other files use them without instantiating every member.
#include "runtime/text/ref_string.h"

#if VESKU_STRING_INSTANTIATED_ONCE

template class TJUXString<char, CJUXMemHeap>;
template class TJUXString<WCHAR, CJUXMemHeap>;
template class TJUXString<char, CJUXLockedHeap>;
template class TJUXString<WCHAR, CJUXLockedHeap>;
#endif
