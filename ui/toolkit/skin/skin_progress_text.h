// Small shared pieces of skinned painting: the text of progress bars (a format with placeholders
// replaced by the bar's numbers), the done percentage that decides how much of a bar is drawn, a
// progress value scaled to 0..255, a scoped window-DC holder and the group list's deferred-notify
// timer. All arithmetic on ranges is 64-bit, so no range of 32-bit values overflows. GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/gdi/gdi_types.h"

namespace JUXGDI {

struct SkinProgressDone {
    int32_t percent = 0;  // 0-100
    int64_t count = 0;    // |high - low|
    int64_t done = 0;     // position - low, or low - position for a reversed range
};

// high < low is a reversed range. percent 0 when done <= 0 or count is 0, 100 * done / count
// rounded half away from zero while done < count, else 100.
SkinProgressDone ProgressDonePercent(int32_t high, int32_t position, int32_t low);

// The format with "%LOW%", "%HIGH%", "%POS%", "%COUNT%", "%REMAINING%" (high - position), "%DONE%"
// (position - low), "%PERCENT-REMAINING%" and "%PERCENT-DONE%" replaced, in that order, by their
// decimal values; other text (a lone "%" too) stays.
std::u16string FormatProgressText(int32_t high, const std::u16string& format, int32_t low, int32_t position);

inline constexpr char16_t kDefaultProgressFormat[] = u"%PERCENT-DONE%%";

// (position - minimum) x 255 / (maximum - minimum), clamped to 0..255; 255 when minimum >= maximum
// (compared unsigned, as the bars pass them).
uint32_t ScaleProgressTo255(uint32_t minimum, uint32_t maximum, uint32_t position);

// A window's DC, released when the holder ends.
class SkinWindowDc {
public:
    explicit SkinWindowDc(HWND window);
    ~SkinWindowDc();
    SkinWindowDc(const SkinWindowDc&) = delete;
    SkinWindowDc& operator=(const SkinWindowDc&) = delete;
    HDC Dc() const { return dc_; }

private:
    HWND window_;
    HDC dc_;
};

// Kills the thread timer `*id` (KillTimer with no window) and clears the id; nothing for 0.
void KillDeferredNotifyTimer(UINT_PTR* id);

}  // namespace JUXGDI
