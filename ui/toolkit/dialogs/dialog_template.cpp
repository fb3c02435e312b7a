// Reading and writing extended dialog templates (docs/formats/dialog-template.md).
#include "ui/toolkit/dialogs/dialog_template.h"

#include <cstring>
#include <utility>

#include "platform/gui/window/window.h"

namespace JUX {
namespace {

// Compared with the second word of the data. A plain DLGTEMPLATE has the high half of its style
// there, so this value tells the extended form apart.
constexpr WORD kExtendedSignature = 0xFFFF;

// Folds only a to z, by subtracting 32, so the result does not depend on a locale; other
// characters must match exactly. Different lengths never match, so a prefix is not enough.
bool SameAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Reads little-endian fields within the template's bytes; any read past the end marks it failed.
class TemplateReader {
public:
    TemplateReader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    bool Ok() const { return ok_; }
    WORD Word() { return static_cast<WORD>(Take(2)); }
    DWORD Dword() { return static_cast<DWORD>(Take(4)); }
    BYTE Byte() { return static_cast<BYTE>(Take(1)); }
    int16_t Short() { return static_cast<int16_t>(Word()); }
    std::u16string String() {
        std::u16string text;
        // The loop also ends when a read fails, because `ok_` turns false. The text collected so
        // far is still returned, so callers must check Ok() before using it.
        for (WORD c = Word(); ok_ && c != 0; c = Word()) text.push_back(static_cast<char16_t>(c));
        return text;
    }
    // A name or an ordinal (0xFFFF and one word); 0 alone means none.
    bool NameOrOrdinal(WORD* ordinal, std::u16string* name) {
        // The first word decides the form. `ordinal` is written only for the 0xFFFF form and
        // `name` only for the other, so the caller sets the defaults. A failed read gives 0 here
        // and comes out as an empty name.
        const WORD first = Word();
        if (first == 0xFFFF) {
            *ordinal = Word();
            return true;
        }
        name->clear();
        for (WORD c = first; ok_ && c != 0; c = Word()) name->push_back(static_cast<char16_t>(c));
        return false;
    }
    void Skip(size_t count) {
        // `pos_` never passes `size_`, so the subtraction cannot wrap. Comparing `pos_ + count`
        // with `size_` instead could overflow for a huge count.
        if (count > size_ - pos_) {
            ok_ = false;
            pos_ = size_;
            return;
        }
        pos_ += count;
    }
    // Rounds the offset, not the address, so it matches memory alignment only when the data itself
    // starts at a 4-byte boundary. Position 82 skips 2 bytes; padding that would run past the end
    // fails the reader.
    void AlignTo4() { Skip(((pos_ + 3) & ~size_t{3}) - pos_); }
    size_t Position() const { return pos_; }

private:
    // Builds the value byte by byte, lowest first, so neither alignment nor the host's byte order
    // matters: 34 12 gives 0x1234. A failure is sticky: it moves to the end and later reads give
    // 0, which lets callers read a run of fields and check Ok() once.
    uint32_t Take(size_t count) {
        if (!ok_ || count > size_ - pos_) {
            ok_ = false;
            pos_ = size_;
            return 0;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < count; ++i) value |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
        pos_ += count;
        return value;
    }

    const BYTE* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The 16-bit values are widened to int before the addition, so the far edges cannot overflow.
RECT FromExtent(int16_t x, int16_t y, int16_t cx, int16_t cy) { return {x, y, x + cx, y + cy}; }

// Converts edges, not widths, so controls that share an edge in dialog units still share it in
// pixels. A horizontal unit is a quarter of `units.cx`, a vertical one an eighth of `units.cy`;
// MulDiv rounds to nearest. With cx 7, edges 10 and 110 become 18 and 193.
void ToPixels(RECT& rect, SIZE units) {
    rect.left = MulDiv(rect.left, units.cx, 4);
    rect.right = MulDiv(rect.right, units.cx, 4);
    rect.top = MulDiv(rect.top, units.cy, 8);
    rect.bottom = MulDiv(rect.bottom, units.cy, 8);
}

// Writes fields into the zero-filled block.
class TemplateWriter {
public:
    explicit TemplateWriter(BYTE* data) : data_(data) {}
    void Word(uint32_t value) { Put(value, 2); }
    void Dword(uint32_t value) { Put(value, 4); }
    void Byte(uint32_t value) { Put(value, 1); }
    void String(std::u16string_view text) {
        for (char16_t c : text) Word(c);
        Word(0);
    }
    // x, y, cx, cy in dialog units from a pixel rectangle.
    void Extent(const RECT& rect, SIZE units) {
        // Both units divide here, so they must not be zero. The size is taken from the rounded
        // edges, the reverse of ToPixels: with cx 7, edges 18 and 193 give 10 and 110, so the
        // width written is 100.
        const int32_t left = MulDiv(rect.left, 4, units.cx), right = MulDiv(rect.right, 4, units.cx);
        const int32_t top = MulDiv(rect.top, 8, units.cy), bottom = MulDiv(rect.bottom, 8, units.cy);
        Word(static_cast<uint16_t>(left));
        Word(static_cast<uint16_t>(top));
        Word(static_cast<uint16_t>(right - left));
        Word(static_cast<uint16_t>(bottom - top));
    }
    // Moves on without writing; the padding bytes are zero only because the block was zero-filled
    // beforehand.
    void AlignTo4() { pos_ = (pos_ + 3) & ~size_t{3}; }
    size_t Position() const { return pos_; }

private:
    // Does no bounds check. The caller must provide enough room, which WriteDialogTemplate does
    // through HeaderSize and ItemSize.
    void Put(uint32_t value, size_t count) {
        for (size_t i = 0; i < count; ++i) data_[pos_ + i] = static_cast<BYTE>(value >> (8 * i));
        pos_ += count;
    }
    BYTE* data_;
    size_t pos_ = 0;
};

// Must agree with the fields WriteDialogTemplate writes. The fixed fields take 26 bytes, the empty
// menu 2, the 16-character class name with its terminator 34 and the empty title 2: 64. A font
// adds 6 bytes and the face with its terminator, so "Arial" gives 82, rounded up to 84. Changing
// `kSkinnedDialogClass` changes these constants.
size_t HeaderSize(const DialogTemplateBuilder& builder) {
    const size_t size = (builder.style & DS_SETFONT) ? 72 + 2 * builder.font.face.size() : 64;
    return (size + 3) & ~size_t{3};
}

// Must agree with WriteDialogItemRecord: 24 bytes of fixed fields, the class name with its
// terminator, and two zero words make 30 + 2n, and the extra 3 rounds up to a multiple of 4. A
// 14-character name takes 58 bytes and gives 60.
size_t ItemSize(const DialogTemplateItem& item) { return (33 + 2 * item.className.size()) & ~size_t{3}; }

}  // namespace

std::u16string MapDialogControlClass(WORD ordinal) {
    switch (ordinal) {
        case 0x0080:
        case 0:
            return u"JUX_VESKU_Button";
        case 0x0081:
        case 1:
            return u"JUX_VESKU_Edit";
        case 0x0082:
        case 2:
            return u"JUX_VESKU_Static";
        case 0x0084:
        case 4:
            return u"JUX_VESKU_ScrollBar";
        default:
            return u"";  // list and combo boxes have no skinned class
    }
}

std::u16string MapDialogControlClass(std::u16string_view name) {
    static constexpr std::u16string_view kNames[] = {u"Button", u"Static", u"Edit", u"ScrollBar", u"msctls_progress32"};
    for (std::u16string_view known : kNames) {
        // The result carries the spelling from the table, not the caller's: "BUTTON" becomes
        // "JUX_VESKU_Button". Names that are already skinned match nothing here and pass through
        // unchanged, so a written template can be parsed again.
        if (SameAsciiNoCase(name, known)) return u"JUX_VESKU_" + std::u16string(known);
    }
    return std::u16string(name);
}

void ResetDialogTemplateReader(DialogTemplateBuilder& builder, IDialogFontMeasurer& measurer) {
    // Assigning a fresh builder also drops its share of the previous font and the previous items,
    // so a builder can be reused for another template.
    builder = DialogTemplateBuilder{};
    const LONG units = measurer.DialogBaseUnits();
    builder.baseUnits = {LOWORD(units), HIWORD(units)};
}

const BYTE* ReadDialogItemRecord(DialogTemplateItem& record, const BYTE* item, const BYTE* end) {
    // Checked before the subtraction below, which would turn a reversed range into a huge size.
    if (item == nullptr || end < item) return nullptr;
    TemplateReader in(item, static_cast<size_t>(end - item));
    in.Dword();  // help id
    record.exStyle = in.Dword();
    record.style = in.Dword();
    // Separate declarators keep the four reads in file order; as arguments of one call their order
    // would be unspecified.
    const int16_t x = in.Short(), y = in.Short(), cx = in.Short(), cy = in.Short();
    record.rect = FromExtent(x, y, cx, cy);
    record.id = in.Dword();
    record.className.clear();
    record.classOrdinal = 0;
    record.classIsOrdinal = in.NameOrOrdinal(&record.classOrdinal, &record.className);
    WORD titleOrdinal = 0;
    std::u16string title;
    in.NameOrOrdinal(&titleOrdinal, &title);  // dropped: windows set their texts after creation
    in.Skip(in.Word());                       // creation data
    // The one check for all the reads above. On failure `record` may be partly filled and should
    // be discarded.
    if (!in.Ok()) return nullptr;
    if (record.style & WS_BORDER) {
        record.style &= ~WS_BORDER;
        record.exStyle |= WS_EX_CLIENTEDGE;
    }
    record.exStyle &= ~(WS_EX_NOPARENTNOTIFY | WS_EX_TRANSPARENT);
    const BYTE* next = item + in.Position();
    const size_t pad = (4 - reinterpret_cast<uintptr_t>(next) % 4) % 4;
    // The last item may end without padding. If the pad bytes do not fit, `end` is returned, so
    // the result never points past the data.
    return pad <= static_cast<size_t>(end - next) ? next + pad : end;
}

HRESULT ParseDialogTemplate(DialogTemplateBuilder& builder, const void* data, size_t size,
                            IDialogFontMeasurer& measurer) {
    if (data == nullptr) return E_POINTER;
    // Items sit at 4-byte boundaries of memory; a template that is not itself aligned is read from an
    // aligned copy.
    std::unique_ptr<DWORD[]> aligned;
    // The copy is rounded up to whole DWORDs, but parsing stays bounded by the original `size`. It
    // must live until the function returns, since the item pointers below point into it.
    if (reinterpret_cast<uintptr_t>(data) % 4 != 0) {
        aligned.reset(new DWORD[(size + 3) / 4]());
        std::memcpy(aligned.get(), data, size);
        data = aligned.get();
    }
    ResetDialogTemplateReader(builder, measurer);
    const BYTE* const start = static_cast<const BYTE*>(data);
    TemplateReader in(start, size);
    in.Word();  // version
    // A word that could not be read comes back as 0 and also differs from the signature; Ok()
    // separates data shorter than four bytes (E_FAIL) from another kind of template (E_NOTIMPL).
    if (in.Word() != kExtendedSignature) return in.Ok() ? E_NOTIMPL : E_FAIL;
    in.Dword();  // help id
    builder.exStyle = in.Dword();
    builder.style = in.Dword();
    const WORD count = in.Word();
    const int16_t x = in.Short(), y = in.Short(), cx = in.Short(), cy = in.Short();
    builder.rect = FromExtent(x, y, cx, cy);
    WORD ordinal = 0;
    std::u16string name;
    in.NameOrOrdinal(&ordinal, &name);  // menu
    in.NameOrOrdinal(&ordinal, &name);  // class
    builder.title = in.String();

    DialogFontRequest request;
    if (builder.style & DS_SETFONT) {
        builder.font.pointSize = in.Word();
        builder.font.weight = in.Word();
        builder.font.italic = in.Byte() != 0;
        builder.font.charSet = in.Byte();
        builder.font.face = in.String();
        // `request` keeps its stock default when the template sets no font, or when DS_FIXEDSYS
        // comes with the face "MS Shell Dlg". In other cases the template's own font is asked for.
        if (!(builder.style & DS_FIXEDSYS) || !SameAsciiNoCase(builder.font.face, u"MS Shell Dlg")) {
            request = {false,
                       builder.font.pointSize,
                       builder.font.weight,
                       builder.font.italic,
                       builder.font.charSet,
                       builder.font.face};
        }
    }
    // Checked before MakeFont, so a header that is cut short makes no font.
    if (!in.Ok()) return E_FAIL;
    builder.fontHandle = measurer.MakeFont(request);
    if (builder.fontHandle != nullptr) {
        // If the data ends before the padding does, the reader moves to the end. With no items
        // that is harmless; otherwise the first record finds an empty range and the template is
        // refused.
        in.AlignTo4();
        const BYTE* item = start + in.Position();
        const BYTE* const end = start + size;
        for (WORD i = 0; i < count; ++i) {
            DialogTemplateItem record;
            item = ReadDialogItemRecord(record, item, end);
            if (item == nullptr) {
                // Drops the items already read, so a refused template does not leave part of its
                // controls in the builder.
                builder.items.clear();
                return E_FAIL;
            }
            record.className = record.classIsOrdinal ? MapDialogControlClass(record.classOrdinal)
                                                     : MapDialogControlClass(record.className);
            builder.items.push_back(std::move(record));
        }
        // Only a template with its own font fields replaces the system's base units, even if the
        // font made was the stock one. This must come before ToPixels, which uses the units for
        // the frame and the items alike.
        if (builder.style & DS_SETFONT) {
            SIZE extent{0, 0};
            if (!measurer.MeasureText(builder.fontHandle.get(), kBaseUnitSample, &extent)) return E_OUTOFMEMORY;
            builder.baseUnits = DialogBaseUnitsOf(extent);
        }
    }
    // Without its font the template keeps no controls, but its frame still gets pixels, from the
    // system's base units.
    ToPixels(builder.rect, builder.baseUnits);
    for (DialogTemplateItem& item : builder.items) ToPixels(item.rect, builder.baseUnits);
    return S_OK;
}

BYTE* WriteDialogItemRecord(const DialogTemplateItem& record, SIZE baseUnits, BYTE* out) {
    TemplateWriter writer(out);
    writer.Dword(0);  // help id
    writer.Dword(record.exStyle);
    writer.Dword(record.style);
    writer.Extent(record.rect, baseUnits);
    writer.Dword(record.id);
    writer.String(record.className);
    writer.Word(0);  // title
    writer.Word(0);  // creation data
    writer.AlignTo4();
    return out + writer.Position();
}

DialogTemplateBlock::DialogTemplateBlock(DialogTemplateBlock&& other) noexcept
    : block(other.block), locked(other.locked), size(other.size) {
    other.block = nullptr;
    other.locked = nullptr;
    other.size = 0;
}

DialogTemplateBlock& DialogTemplateBlock::operator=(DialogTemplateBlock&& other) noexcept {
    // Without this check a self-assignment would free the block it is meant to keep. After the
    // swaps `other` holds the cleared values, so its destructor frees nothing.
    if (this != &other) {
        FreeDialogTemplateMemory(*this);
        std::swap(block, other.block);
        std::swap(locked, other.locked);
        std::swap(size, other.size);
    }
    return *this;
}

DialogTemplateBlock::~DialogTemplateBlock() { FreeDialogTemplateMemory(*this); }

void FreeDialogTemplateMemory(DialogTemplateBlock& holder) {
    if (holder.block != nullptr) {
        // `locked` is null when GlobalLock failed, and then there is no lock to release. Clearing
        // the fields at the end makes a second call harmless.
        if (holder.locked != nullptr) GlobalUnlock(holder.block);
        GlobalFree(holder.block);
    }
    holder.block = nullptr;
    holder.locked = nullptr;
    holder.size = 0;
}

DialogTemplateBlock WriteDialogTemplate(const DialogTemplateBuilder& builder) {
    DialogTemplateBlock holder;
    size_t size = HeaderSize(builder);
    for (const DialogTemplateItem& item : builder.items) size += ItemSize(item);
    // GHND asks for a movable, zero-filled block; the zeros become the padding that the writer
    // skips. The size has to be exact, as TemplateWriter does not check it.
    holder.block = GlobalAlloc(GHND, size);
    holder.locked = holder.block != nullptr ? GlobalLock(holder.block) : nullptr;
    if (holder.locked == nullptr) {
        FreeDialogTemplateMemory(holder);
        return holder;
    }
    holder.size = size;
    BYTE* const start = static_cast<BYTE*>(holder.locked);
    TemplateWriter out(start);
    out.Word(1);
    out.Word(kExtendedSignature);
    out.Dword(0);
    out.Dword(builder.exStyle);
    out.Dword(builder.style);
    out.Word(static_cast<uint32_t>(builder.items.size()));
    out.Extent(builder.rect, builder.baseUnits);
    out.Word(0);  // no menu
    out.String(kSkinnedDialogClass);
    out.Word(0);  // no title: windows set their texts after creation
    if (builder.style & DS_SETFONT) {
        out.Word(static_cast<uint32_t>(builder.font.pointSize));
        out.Word(static_cast<uint32_t>(builder.font.weight));
        out.Byte(builder.font.italic ? 1 : 0);
        out.Byte(builder.font.charSet);
        out.String(builder.font.face);
    }
    out.AlignTo4();
    BYTE* item = start + out.Position();
    // Each call returns the aligned start of the next item, which is where the following record
    // goes. After the last one `item` is at the end of the block, as the sizes summed above
    // include the same padding.
    for (const DialogTemplateItem& record : builder.items)
        item = WriteDialogItemRecord(record, builder.baseUnits, item);
    return holder;
}

}  // namespace JUX
