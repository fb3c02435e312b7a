/*
 * Turns a progress range and position into a percentage, a text or a 0..255 value, and holds two
 * small owners of window resources. FormatProgressText takes its percentages and count from
 * ProgressDonePercent but computes the signed distances itself, so in a reversed range the two can
 * differ in sign.
 */
#include "ui/toolkit/skin/skin_progress_text.h"

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/input.h"

namespace JUXGDI {

SkinProgressDone ProgressDonePercent(int32_t high, int32_t position, int32_t low) {
    SkinProgressDone r;
    if (high < low) {
        r.count = static_cast<int64_t>(low) - high;
        r.done = static_cast<int64_t>(low) - position;
    } else {
        r.count = static_cast<int64_t>(high) - low;
        r.done = static_cast<int64_t>(position) - low;
    }
    // Adding half the divisor before dividing rounds to nearest: 2 of 3 gives (400 + 3) / 6 = 67.
    // The first test keeps the numerator positive and the divisor non-zero.
    if (r.done <= 0 || r.count == 0)
        r.percent = 0;
    else if (r.done < r.count)
        r.percent = static_cast<int32_t>((100 * r.done * 2 + r.count) / (2 * r.count));
    else
        r.percent = 100;
    return r;
}

namespace {

std::u16string Decimal(int64_t value) {
    std::string narrow = std::to_string(value);
    return std::u16string(narrow.begin(), narrow.end());
}

void ReplaceAll(std::u16string* text, std::u16string_view placeholder, const std::u16string& value) {
    // The search resumes behind the inserted value, so replaced text is not scanned again for the
    // same placeholder.
    for (size_t at = text->find(placeholder); at != std::u16string::npos;
         at = text->find(placeholder, at + value.size()))
        text->replace(at, placeholder.size(), value);
}

}  // namespace

std::u16string FormatProgressText(int32_t high, const std::u16string& format, int32_t low, int32_t position) {
    const SkinProgressDone d = ProgressDonePercent(high, position, low);
    std::u16string text = format;
    ReplaceAll(&text, u"%LOW%", Decimal(low));
    ReplaceAll(&text, u"%HIGH%", Decimal(high));
    ReplaceAll(&text, u"%POS%", Decimal(position));
    ReplaceAll(&text, u"%COUNT%", Decimal(d.count));
    ReplaceAll(&text, u"%REMAINING%", Decimal(static_cast<int64_t>(high) - position));
    // From 100 down to 0 at 25 this prints -75, while d.done is 75 and the percentage 75.
    ReplaceAll(&text, u"%DONE%", Decimal(static_cast<int64_t>(position) - low));
    ReplaceAll(&text, u"%PERCENT-REMAINING%", Decimal(100 - d.percent));
    ReplaceAll(&text, u"%PERCENT-DONE%", Decimal(d.percent));
    return text;
}

uint32_t ScaleProgressTo255(uint32_t minimum, uint32_t maximum, uint32_t position) {
    // These two guards keep the unsigned subtractions below from wrapping and the divisor above
    // zero. For 50..100 at 99 the result is 49 * 255 / 50 = 249, rounded down.
    if (minimum >= maximum || position >= maximum) return 255;
    if (position <= minimum) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(position - minimum) * 255 / (maximum - minimum));
}

SkinWindowDc::SkinWindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}

SkinWindowDc::~SkinWindowDc() {
    if (dc_) ReleaseDC(window_, dc_);
}

void KillDeferredNotifyTimer(UINT_PTR* id) {
    if (!*id) return;
    KillTimer(nullptr, *id);
    *id = 0;
}

}  // namespace JUXGDI
