#include "ui/toolkit/dialogs/display_font_measurer.h"

#include <algorithm>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/gdi/gdi.h"

namespace JUX {
namespace {

class DisplayMeasurer final : public IDialogFontMeasurer {
public:
    // The dialog manager's own units for templates without a font, so that a rectangle converted here
    // comes back to the same pixels when the dialog is made.
    LONG DialogBaseUnits() override { return GetDialogBaseUnits(); }

    std::shared_ptr<const void> MakeFont(const DialogFontRequest& request) override {
        if (request.stock) {
            HGDIOBJ stock = GetStockObject(DEFAULT_GUI_FONT);
            if (stock == nullptr) return nullptr;
            return std::shared_ptr<const void>(stock, [](const void*) {});  // stock objects are never deleted
        }
        LOGFONTW font{};
        font.lfHeight = request.height;  // positive: the cell height
        font.lfWeight = request.weight;
        font.lfItalic = request.italic ? 1 : 0;
        font.lfCharSet = request.charSet;
        const size_t length = std::min<size_t>(request.face.size(), LF_FACESIZE - 1);
        std::copy_n(request.face.data(), length, font.lfFaceName);
        HFONT made = CreateFontIndirectW(&font);
        if (made == nullptr) return nullptr;
        return std::shared_ptr<const void>(made, [](const void* f) { DeleteObject(const_cast<void*>(f)); });
    }

    bool MeasureText(const void* font, std::u16string_view text, SIZE* extent) override {
        HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
        if (dc == nullptr) return false;
        HGDIOBJ old = SelectObject(dc, const_cast<void*>(font));
        const bool ok =
            old != nullptr && GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), extent) != FALSE;
        if (old != nullptr) SelectObject(dc, old);
        DeleteDC(dc);
        return ok;
    }
};

}  // namespace

IDialogFontMeasurer& DisplayFontMeasurer() {
    static DisplayMeasurer measurer;
    return measurer;
}

}  // namespace JUX
