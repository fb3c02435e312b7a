// The drawing layer's records: regions, pixel surfaces and the object table (see gdi.h for the
// model). The table's lock guards the table only; an object's fields belong to the thread using it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"

namespace vesku::platform::gui::detail {

// A set of pixels as horizontal bands of disjoint spans: bands sorted top-down, never empty, never
// overlapping, and two touching bands never have equal spans; spans sorted, disjoint, non-touching.
class Region {
public:
    struct Span {
        int left;
        int right;
        bool operator==(const Span&) const = default;
    };
    struct Band {
        int top;
        int bottom;
        std::vector<Span> spans;
    };

    Region() = default;
    static Region FromRect(const RECT& rect);
    // Builds a region row by row (rows strictly rising, spans sorted and disjoint).
    void AppendRow(int y, std::vector<Span> spans);

    bool Empty() const { return m_bands.empty(); }
    RECT Box() const;
    bool Contains(int x, int y) const;
    // NULLREGION, SIMPLEREGION or COMPLEXREGION.
    int Kind() const;
    void Offset(int dx, int dy);
    const std::vector<Band>& Bands() const { return m_bands; }
    bool operator==(const Region& other) const;

    // RGN_AND, RGN_OR, RGN_XOR or RGN_DIFF.
    static Region Combine(const Region& a, const Region& b, int mode);
    Region Intersect(const RECT& rect) const { return Combine(*this, FromRect(rect), RGN_AND); }

    // Calls f(RECT) for each band's spans: the region as disjoint rectangles, top-down.
    template <typename F>
    void ForEachRect(F&& f) const {
        for (const Band& band : m_bands)
            for (const Span& span : band.spans) f(RECT{span.left, band.top, span.right, band.bottom});
    }

private:
    void AppendBand(int top, int bottom, std::vector<Span> spans);
    std::vector<Band> m_bands;
};

// Pixels in one of the bitmap formats: 1, 4, 8 (palette), 24 or 32 bits, rows padded to 4 bytes.
struct PixelSurface {
    int width = 0;
    int height = 0;
    int bpp = 32;
    bool topDown = true;
    size_t stride = 0;
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* bits = nullptr;
    std::vector<RGBQUAD> palette;

    // Zeroed pixels of the size and format; null when the size does not fit in memory.
    static std::shared_ptr<PixelSurface> Make(int width, int height, int bpp, bool topDown);
    uint8_t* Row(int y) const { return bits + static_cast<size_t>(topDown ? y : height - 1 - y) * stride; }
    // 0xAARRGGBB; formats without alpha read as opaque (alpha 0xFF).
    uint32_t Read(int x, int y) const;
    // Writes 0xAARRGGBB (the palette's nearest entry for palette formats; alpha only at 32 bits).
    void Write(int x, int y, uint32_t argb);
    RECT Bounds() const { return RECT{0, 0, width, height}; }
};

// 0xAARRGGBB of a COLORREF with the given alpha.
inline uint32_t ArgbOf(COLORREF color, uint32_t alpha = 0) {
    return (alpha << 24) | (static_cast<uint32_t>(GetRValue(color)) << 16) |
           (static_cast<uint32_t>(GetGValue(color)) << 8) | GetBValue(color);
}
inline COLORREF ColorOf(uint32_t argb) { return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF); }
// a * b / 255, rounded.
inline uint32_t Mul255(uint32_t a, uint32_t b) {
    const uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

enum class ObjectKind : uint8_t {
    kDc = OBJ_DC,
    kBitmap = OBJ_BITMAP,
    kFont = OBJ_FONT,
    kBrush = OBJ_BRUSH,
    kRegion = OBJ_REGION,
    kIcon = 100,  // icons share the table but are no drawing object
};

struct GdiObject {
    virtual ~GdiObject() = default;
    ObjectKind kind{};
    bool stock = false;
    uintptr_t handle = 0;
    int selections = 0;  // contexts holding this object selected
};

struct BitmapObject : GdiObject {
    std::shared_ptr<PixelSurface> surface;
    bool dib = false;
    BITMAPINFOHEADER header{};
    HDC selectedIn = nullptr;
};

struct BrushObject : GdiObject {
    COLORREF color = 0;
    bool hollow = false;
    bool dcBrush = false;  // paints with the context's brush colour
};

struct RegionObject : GdiObject {
    Region region;
};

class FontFace;
struct FontObject : GdiObject {
    LOGFONTW logFont{};
    std::shared_ptr<FontFace> face;
};

enum class DcKind { kMemory, kScreen, kWindow };

struct DcState {
    HGDIOBJ bitmap = nullptr;
    HGDIOBJ font = nullptr;
    HGDIOBJ brush = nullptr;
    COLORREF textColor = 0;
    COLORREF bkColor = RGB(255, 255, 255);
    COLORREF dcBrushColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    POINT origin{};
    std::optional<Region> clip;  // device coordinates
};

struct DcObject : GdiObject {
    DcKind dcKind = DcKind::kMemory;
    DcState state;
    std::vector<DcState> saved;
    // Window contexts: the window, the surface its painting lands on (none: nowhere), where device
    // (0, 0) lies in it, and the part of the surface the context may touch.
    HWND window = nullptr;
    std::shared_ptr<PixelSurface> windowSurface;
    POINT offset{};
    Region visible;
    // Cached: the surface drawn on and the clip in surface coordinates.
    bool targetValid = false;
    PixelSurface* targetSurface = nullptr;
    Region targetClip;
};

// Where a context draws: the surface (null: nowhere), the clip in surface coordinates, and the
// offset from logical to surface coordinates.
struct DrawTarget {
    PixelSurface* surface = nullptr;
    const Region* clip = nullptr;
    int dx = 0;
    int dy = 0;
};

// Enters object in the table and answers its handle.
uintptr_t AddObject(std::shared_ptr<GdiObject> object);
// Takes an object out of the table; false when it is not there.
bool RemoveObject(uintptr_t handle);
// The object of a handle of the kind (any kind when kind is null), or null with ERROR_INVALID_HANDLE.
std::shared_ptr<GdiObject> FindObject(const void* handle, std::optional<ObjectKind> kind);
template <typename T>
std::shared_ptr<T> Find(const void* handle, ObjectKind kind) {
    return std::static_pointer_cast<T>(FindObject(handle, kind));
}
inline std::shared_ptr<DcObject> FindDc(HDC dc) { return Find<DcObject>(dc, ObjectKind::kDc); }

// The context's target (recomputed after selection, clip or origin changes).
DrawTarget TargetOf(DcObject& dc);
inline void InvalidateTarget(DcObject& dc) { dc.targetValid = false; }

// The surface of a context (its bitmap's, or its window's), or null.
PixelSurface* SurfaceOf(DcObject& dc);

// Fills a rectangle given in surface coordinates with 0xAARRGGBB, inside clip.
void FillSurface(PixelSurface& surface, const Region& clip, const RECT& rect, uint32_t argb);

// A window context's surface and visible region, asked of the painting part (window_paint.cpp).
// False when the window has none (a layered window, a hidden one).
struct WindowDrawArea {
    std::shared_ptr<PixelSurface> surface;
    POINT offset{};  // the client origin (or the window's corner, for the whole window) in the surface
    Region visible;  // surface coordinates
};
using WindowAreaProvider = bool (*)(HWND window, bool wholeWindow, WindowDrawArea* area);
void SetWindowAreaProvider(WindowAreaProvider provider);

// The window region table (window coordinates), read by painting and the compositor.
std::optional<Region> WindowRegionOf(HWND window);
void ForgetWindowRegion(HWND window);

// An icon's pixels: 32-bit top-down, straight alpha (0xAARRGGBB words); null for a bad handle.
std::shared_ptr<PixelSurface> IconPixels(HICON icon);

// The font of a context (the stock GUI font when none is selected).
std::shared_ptr<FontObject> FontOfDc(DcObject& dc);

}  // namespace vesku::platform::gui::detail
