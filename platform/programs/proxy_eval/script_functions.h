// The helper functions a proxy configuration script may call, as JavaScript text run before the
// script. They lean on three natives the evaluator defines:
//   __veskuAsk(name, args...)  asks the parent (lookups; the evaluator has no network) -> text
//   __veskuNow()               the parent's wall time, milliseconds since 1970 UTC
//   __veskuOffset()            the parent's local time minus UTC, in seconds
// so lookups and the date and time functions depend only on what the parent says.
#pragma once

namespace vesku::proxy_eval {

extern const char kScriptFunctions[];

}  // namespace vesku::proxy_eval
