// Dialogs from extended templates (docs/formats/dialog-template.md): reading within the template's
// size, base units from the template font, and the creation order of dialog.h.
#include <limits>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/controls/control_shared.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/memory/global_memory.h"

using namespace vesku::platform::gui::detail;

namespace {

// A name or an ordinal (0xFFFF then the number), as templates spell classes, menus and titles.
struct NameOrOrdinal {
    // At most one of the two is set: a name leaves the ordinal at 0, and an absent entry leaves
    // both empty.
    WORD ordinal = 0;
    std::u16string name;
};

// One control as the template describes it, with position and size still in dialog units. The
// strings are copies, but data points into the template's memory, which must stay valid until the
// control is made.
struct ItemTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    NameOrOrdinal className;
    NameOrOrdinal title;
    const BYTE* data = nullptr;  // the creation data, starting with its size word; null when none
};

// The parsed dialog header and its controls. The font fields are filled only when the style has
// DS_SETFONT and are otherwise left at zero.
struct DialogTemplateData {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal className;
    std::u16string title;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charSet = 0;
    std::u16string face;
    std::vector<ItemTemplate> items;
};

// Reads little-endian fields, never past `size`; a read past it clears ok and yields zeros.
class Reader {
public:
    Reader(const BYTE* base, size_t size) : m_base(base), m_size(size) {}
    bool ok() const { return m_ok; }
    const BYTE* Here() const { return m_base + m_pos; }
    WORD W() {
        if (!Need(2)) return 0;
        // Built from single bytes, low byte first, so the position need not be aligned in memory.
        WORD v = static_cast<WORD>(m_base[m_pos] | (m_base[m_pos + 1] << 8));
        m_pos += 2;
        return v;
    }
    DWORD D() {
        // The low word is read in its own statement, which fixes the order of the two reads.
        DWORD low = W();
        return low | (static_cast<DWORD>(W()) << 16);
    }
    BYTE B() { return Need(1) ? m_base[m_pos++] : 0; }
    std::u16string S() {
        std::u16string text;
        // Ends at the zero terminator, which is consumed but not stored, or at the first read that
        // fails.
        for (WORD c = W(); m_ok && c != 0; c = W()) text.push_back(static_cast<char16_t>(c));
        return text;
    }
    // The first word decides the form: 0 is an empty entry, 0xFFFF is followed by an ordinal
    // (0xFFFF, 0x0080 gives ordinal 0x80), and anything else is already the first character of a
    // string.
    NameOrOrdinal Name() {
        NameOrOrdinal result;
        WORD first = W();
        if (first == 0xFFFF) {
            result.ordinal = W();
        } else if (first != 0) {
            result.name.push_back(static_cast<char16_t>(first));
            result.name += S();
        }
        return result;
    }
    void Skip(size_t bytes) {
        if (Need(bytes)) m_pos += bytes;
    }
    // Moves to the next multiple of 4, counted from the start of the template: position 30 skips 2
    // bytes, and the outer remainder turns the 4 of an already aligned position into 0.
    void Align() { Skip((4 - m_pos % 4) % 4); }

private:
    bool Need(size_t bytes) {
        // m_pos never passes m_size, so the subtraction cannot wrap, while adding bytes to m_pos
        // could. Once m_ok is false every later read fails too.
        if (m_ok && m_size - m_pos >= bytes) return true;
        m_ok = false;
        return false;
    }
    const BYTE* m_base;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// False with the reason in the last error: ERROR_INVALID_PARAMETER for a plain DLGTEMPLATE,
// ERROR_INVALID_DATA for a template that ends early.
bool ParseTemplate(const BYTE* base, size_t size, DialogTemplateData* out) {
    Reader r(base, size);
    WORD version = r.W();
    WORD signature = r.W();
    if (!r.ok() || version != 1 || signature != 0xFFFF) {
        // A failed read means the data ended early; otherwise the first two words were there but
        // are not those of an extended template.
        SetLastError(r.ok() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_DATA);
        return false;
    }
    r.D();  // help id
    out->exStyle = r.D();
    out->style = r.D();
    WORD count = r.W();
    out->x = static_cast<short>(r.W());
    out->y = static_cast<short>(r.W());
    out->cx = static_cast<short>(r.W());
    out->cy = static_cast<short>(r.W());
    // The entry has a variable length, so it must be read to find where the class name starts,
    // though its value is dropped.
    r.Name();  // menu: dialogs here have none
    out->className = r.Name();
    out->title = r.S();
    // These fields are present only with DS_SETFONT. Reading them without it would take the first
    // control's bytes for a font.
    if ((out->style & DS_SETFONT) != 0) {
        out->pointSize = r.W();
        out->weight = r.W();
        out->italic = r.B();
        out->charSet = r.B();
        out->face = r.S();
    }
    // Checking ok() stops the loop at the first short item, so a large count in a small template
    // does not build a long list of empty items.
    for (WORD i = 0; i < count && r.ok(); ++i) {
        ItemTemplate item;
        // Each control starts on a 4-byte boundary, while the strings and creation data before it
        // can end anywhere.
        r.Align();
        r.D();  // help id
        item.exStyle = r.D();
        item.style = r.D();
        item.x = static_cast<short>(r.W());
        item.y = static_cast<short>(r.W());
        item.cx = static_cast<short>(r.W());
        item.cy = static_cast<short>(r.W());
        item.id = r.D();
        item.className = r.Name();
        item.title = r.Name();
        // Taken before the size word is read, so that the pointer given to the control begins with
        // that word.
        const BYTE* data = r.Here();
        WORD extra = r.W();
        if (extra != 0) {
            item.data = data;
            // The size word does not count itself. Skipping also checks that the creation data
            // lies wholly within the template.
            r.Skip(extra);
        }
        out->items.push_back(std::move(item));
    }
    // One check at the end covers all the reads above, since a failure sticks. By then out may be
    // partly filled, so callers must not use it after false.
    if (!r.ok()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

// The predefined control classes by ordinal; list and combo boxes exist nowhere here, so a template
// naming them fails as any unknown class does.
std::u16string OrdinalClass(WORD ordinal) {
    // An unknown ordinal gives an empty string, which the caller reports as
    // ERROR_CLASS_DOES_NOT_EXIST without trying to make a window.
    switch (ordinal) {
        case 0x80:
            return u"Button";
        case 0x81:
            return u"Edit";
        case 0x82:
            return u"Static";
        case 0x83:
            return u"ListBox";
        case 0x84:
            return u"ScrollBar";
        case 0x85:
            return u"ComboBox";
        default:
            return u"";
    }
}

// Leaves both units as they were when the text cannot be measured, so the caller's defaults stay
// in force.
void MeasureBaseUnits(HFONT font, int* unitX, int* unitY) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE extent{};
    if (GetTextExtentPoint32W(dc, kDialogBaseUnitSample, 62, &extent)) {
        // A sample 434 pixels wide and 16 high, for example, gives 434 / 62 = 7 across and 16
        // down.
        const SIZE units = DialogBaseUnitsOf(extent);
        *unitX = units.cx;
        *unitY = units.cy;
    }
    // The font is taken out of the DC before release, so that it can later be deleted.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
}

RECT ToPixels(short x, short y, short cx, short cy, int unitX, int unitY) {
    // A horizontal unit is a quarter of unitX, a vertical one an eighth of unitY. The far edges
    // are converted as sums, so controls that touch in units also touch in pixels: with unitX 7, x
    // = 3 and cx = 3 give edges 5 and 11, a width of 6, where cx alone would round to 5.
    return RECT{MulDiv(x, unitX, 4), MulDiv(y, unitY, 8), MulDiv(x + cx, unitX, 4), MulDiv(y + cy, unitY, 8)};
}

// Where a dialog's top-left corner lands: a child's in its parent's client area; a popup's relative
// to its owner's client area (the screen with DS_ABSALIGN or without an owner), or centred over the
// owner (the work area without one) with DS_CENTER.
POINT PlaceDialog(const DialogTemplateData& data, HWND parent, const RECT& pixels) {
    POINT corner{pixels.left, pixels.top};
    // A child's coordinates are already relative to its parent's client area, as CreateWindowExW
    // expects; DS_CENTER has no effect on it.
    if ((data.style & WS_CHILD) != 0) return corner;
    const int width = pixels.right - pixels.left;
    const int height = pixels.bottom - pixels.top;
    if ((data.style & DS_CENTER) != 0) {
        RECT around{};
        if (parent != nullptr) {
            GetWindowRect(parent, &around);
        } else {
            SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
        }
        // Half of the spare room goes on each side: an owner from 100 to 500 and a dialog 200 wide
        // give 100 + (400 - 200) / 2 = 200. The template's own position is ignored here.
        return POINT{around.left + (around.right - around.left - width) / 2,
                     around.top + (around.bottom - around.top - height) / 2};
    }
    if (parent != nullptr && (data.style & DS_ABSALIGN) == 0) ClientToScreen(parent, &corner);
    return corner;
}

// Answers null when the dialog or a required control cannot be made, or when the dialog is gone
// after WM_INITDIALOG. Until BeginDialogRecord the font belongs to this function; afterwards it
// goes with the dialog's record, so later exits do not delete it.
HWND CreateFromTemplate(HINSTANCE instance, const DialogTemplateData& data, HWND parent, DLGPROC proc,
                        LPARAM initParam) {
    HFONT font = nullptr;
    LONG units = GetDialogBaseUnits();
    int unitX = LOWORD(units);
    int unitY = HIWORD(units);
    if ((data.style & DS_SETFONT) != 0) {
        LOGFONTW logFont{};
        HDC screen = GetDC(nullptr);
        // Points become pixels at the screen's DPI: 9 points at 96 DPI are 9 * 96 / 72 = 12. The
        // minus sign asks for that character height instead of the cell height.
        logFont.lfHeight = -MulDiv(data.pointSize, GetDeviceCaps(screen, LOGPIXELSY), 72);
        ReleaseDC(nullptr, screen);
        logFont.lfWeight = data.weight;
        logFont.lfItalic = data.italic != 0 ? 1 : 0;
        logFont.lfCharSet = data.charSet;
        // A longer face name is cut, which leaves the last element of the zeroed array as its
        // terminator.
        const size_t faceLength = std::min<size_t>(data.face.size(), LF_FACESIZE - 1);
        data.face.copy(logFont.lfFaceName, faceLength);
        font = CreateFontIndirectW(&logFont);
        // Without a font the default units stay, and no WM_SETFONT is sent below.
        if (font != nullptr) MeasureBaseUnits(font, &unitX, &unitY);
    }
    const RECT pixels = ToPixels(data.x, data.y, data.cx, data.cy, unitX, unitY);
    const POINT corner = PlaceDialog(data, parent, pixels);
    std::u16string className = data.className.name;
    LPCWSTR classArg = className.c_str();
    // Without a class name the ordinal is used as a class atom; 32770 is the atom of the standard
    // dialog class "#32770".
    if (className.empty()) classArg = MAKEINTATOM(data.className.ordinal != 0 ? data.className.ordinal : 32770);

    HWND dialog =
        CreateWindowExW(data.exStyle, classArg, data.title.c_str(), data.style & ~WS_VISIBLE, corner.x, corner.y,
                        pixels.right - pixels.left, pixels.bottom - pixels.top, parent, nullptr, instance, nullptr);
    if (dialog == nullptr) {
        if (font != nullptr) DeleteObject(font);
        return nullptr;
    }
    BeginDialogRecord(dialog, font, font != nullptr, unitX, unitY);
    // Set only now, so the DLGPROC does not see the messages sent during CreateWindowExW. It must
    // be in place before WM_SETFONT, which is meant to reach it.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    if (font != nullptr) SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);

    for (const ItemTemplate& item : data.items) {
        std::u16string itemClass =
            item.className.name.empty() ? OrdinalClass(item.className.ordinal) : item.className.name;
        const RECT rect = ToPixels(item.x, item.y, item.cx, item.cy, unitX, unitY);
        // The creation data arrives as the window's creation parameter. Only a title's text is
        // passed on, so a title given as an ordinal leaves the control without text.
        HWND control = itemClass.empty() ? nullptr
                                         : CreateWindowExW(item.exStyle | WS_EX_NOPARENTNOTIFY, itemClass.c_str(),
                                                           item.title.name.c_str(), item.style, rect.left, rect.top,
                                                           rect.right - rect.left, rect.bottom - rect.top, dialog,
                                                           reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)),
                                                           instance, const_cast<BYTE*>(item.data));
        if (control == nullptr) {
            // With DS_NOFAILCREATE a control that cannot be made is left out and the rest of the
            // dialog goes on.
            if ((data.style & DS_NOFAILCREATE) != 0) continue;
            // Saved first, because destroying the dialog runs further code that may change the
            // last error.
            const DWORD error = itemClass.empty() ? ERROR_CLASS_DOES_NOT_EXIST : GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return nullptr;
        }
        if (font != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // The control is asked for its role instead of having its style examined, so the answer
        // counts whatever its class is.
        if ((SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) != 0) {
            SetInitialDefaultId(dialog, static_cast<int>(item.id));
        }
    }

    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    // The DLGPROC may destroy the dialog while handling the message, so the window is checked
    // before the focus is set and again before it is shown.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam) != 0 && IsWindow(dialog)) {
        // Looked up again, since the DLGPROC may have hidden, disabled or added controls since
        // first was found.
        FocusDialogControl(dialog, GetNextDlgTabItem(dialog, nullptr, FALSE));
    }
    if (!IsWindow(dialog)) return nullptr;
    // The template's style decides, because the window itself was made without WS_VISIBLE.
    if ((data.style & WS_VISIBLE) != 0) {
        ShowWindow(dialog, SW_SHOWNORMAL);
        UpdateWindow(dialog);
    }
    return dialog;
}

}  // namespace

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM initParam) {
    if (dialogTemplate == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A template in a global block is read within the block; otherwise the caller vouches for it.
    size_t size = std::numeric_limits<size_t>::max() / 2;
    // The block lookup is only a probe and may fail for ordinary memory, so the caller's last
    // error is put back afterwards.
    DWORD saved = GetLastError();
    if (HGLOBAL block = GlobalHandle(dialogTemplate)) size = GlobalSize(block);
    SetLastError(saved);
    DialogTemplateData data;
    if (!ParseTemplate(reinterpret_cast<const BYTE*>(dialogTemplate), size, &data)) return nullptr;
    return CreateFromTemplate(instance, data, parent, proc, initParam);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM initParam) {
    HRSRC resource = FindResourceW(instance, name, RT_DIALOG);
    if (resource == nullptr) return nullptr;
    // The resource's size bounds the parsing, so a template that is cut short fails instead of
    // being read past its end.
    const DWORD size = SizeofResource(instance, resource);
    const void* bytes = LockResource(LoadResource(instance, resource));
    if (bytes == nullptr) return nullptr;
    DialogTemplateData data;
    if (!ParseTemplate(static_cast<const BYTE*>(bytes), size, &data)) return nullptr;
    return CreateFromTemplate(instance, data, parent, proc, initParam);
}

LONG GetDialogBaseUnits() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    // The 8 x 16 units of 96 DPI grow with the screen: at 144 DPI they become 12 and 24. The width
    // is in the low word, the height in the high word.
    return MAKELONG(MulDiv(8, dpi, 96), MulDiv(16, dpi, 96));
}
