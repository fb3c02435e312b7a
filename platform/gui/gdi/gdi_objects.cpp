// The object table, stock objects, selection and deletion, device contexts and their clip.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"

namespace vesku::platform::gui::detail {

namespace {

// 1 more than a multiple of 4: never a kernel handle (multiples of 4) nor a window handle (2 more).
constexpr uintptr_t kFirstObjectHandle = 0x20001;
// Starting at 0x20001, the handles run 0x20001, 0x20005, 0x20009 and so on. The step of 4 keeps
// the remainder at 1, which is what sets these values apart from the other kinds of handle.
constexpr uintptr_t kObjectHandleStep = 4;

// The mutex covers the map, next and stockCount. stockCount only ever rises, because stock objects
// stay in the table for the life of the process.
struct ObjectTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<GdiObject>> objects;
    uintptr_t next = kFirstObjectHandle;
    size_t stockCount = 0;
};

ObjectTable& Table() {
    static auto* table = new ObjectTable;  // objects may be released by threads at exit
    return *table;
}

std::atomic<int> g_logPixels{96};
// Null until SetWindowAreaProvider is called; until then window contexts get no surface.
std::atomic<WindowAreaProvider> g_areaProvider{nullptr};

struct SysColor {
    int index;
    COLORREF color;
};
constexpr SysColor kSysColors[] = {
    {COLOR_SCROLLBAR, RGB(200, 200, 200)}, {COLOR_BACKGROUND, RGB(0, 0, 0)},
    {COLOR_WINDOW, RGB(255, 255, 255)},    {COLOR_WINDOWTEXT, RGB(0, 0, 0)},
    {COLOR_HIGHLIGHT, RGB(0, 120, 215)},   {COLOR_HIGHLIGHTTEXT, RGB(255, 255, 255)},
    {COLOR_BTNFACE, RGB(240, 240, 240)},   {COLOR_GRAYTEXT, RGB(109, 109, 109)},
    {COLOR_BTNTEXT, RGB(0, 0, 0)},         {COLOR_INFOTEXT, RGB(0, 0, 0)},
    {COLOR_INFOBK, RGB(255, 255, 225)},
};

}  // namespace

// Kind and stock must be set before the call: stockCount is raised here, and other threads can
// find the object as soon as the lock is released. The handle is written into the object too, so
// DeleteObject and DeleteDC can remove it by its own field.
uintptr_t AddObject(std::shared_ptr<GdiObject> object) {
    ObjectTable& table = Table();
    std::lock_guard lock(table.mutex);
    const uintptr_t value = table.next;
    table.next += kObjectHandleStep;
    object->handle = value;
    if (object->stock) ++table.stockCount;
    table.objects.emplace(value, std::move(object));
    return value;
}

bool RemoveObject(uintptr_t handle) {
    ObjectTable& table = Table();
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // unlocked first and the object's destructor then runs without it. Swapping the two lines
    // would run destructors under the table lock.
    std::shared_ptr<GdiObject> object;  // released outside the lock
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) return false;
    object = std::move(it->second);
    table.objects.erase(it);
    return true;
}

// The handle is used only as a map key. The answer is a shared owner, so the object stays alive
// for the caller even if another thread removes it from the table meanwhile. Null fails like any
// unknown handle, since no object has the value 0.
std::shared_ptr<GdiObject> FindObject(const void* handle, std::optional<ObjectKind> kind) {
    ObjectTable& table = Table();
    {
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it != table.objects.end() && (!kind || it->second->kind == *kind)) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// The pointer is borrowed: the window context or the selected bitmap owns the pixels. Screen
// contexts have no surface and answer null.
PixelSurface* SurfaceOf(DcObject& dc) {
    if (dc.dcKind == DcKind::kWindow) return dc.windowSurface.get();
    if (dc.dcKind != DcKind::kMemory) return nullptr;
    auto bitmap = Find<BitmapObject>(dc.state.bitmap, ObjectKind::kBitmap);
    return bitmap ? bitmap->surface.get() : nullptr;
}

// Builds the clip once and keeps it until InvalidateTarget. The answer points into dc, so the
// caller must keep the context alive and not change its selection or clip while using it.
DrawTarget TargetOf(DcObject& dc) {
    if (!dc.targetValid) {
        dc.targetSurface = SurfaceOf(dc);
        dc.targetClip = Region();
        if (dc.targetSurface) {
            Region area = dc.dcKind == DcKind::kWindow ? dc.visible.Intersect(dc.targetSurface->Bounds())
                                                       : Region::FromRect(dc.targetSurface->Bounds());
            // The stored clip is in device coordinates, so a copy is shifted by the device offset:
            // with offset 8, a clip starting at x = 5 starts at 13 on the surface. A clip that is
            // set but empty differs from no clip: it leaves nothing to draw on.
            if (dc.state.clip) {
                Region clip = *dc.state.clip;
                clip.Offset(dc.offset.x, dc.offset.y);
                area = Region::Combine(area, clip, RGN_AND);
            }
            dc.targetClip = std::move(area);
        }
        dc.targetValid = true;
    }
    // The shift is worked out on each call rather than cached, so moving the origin needs no
    // invalidation. With offset 8 and origin 10, dx is -2 and logical x = 15 lands on surface x =
    // 13.
    return DrawTarget{dc.targetSurface, &dc.targetClip, dc.offset.x - dc.state.origin.x,
                      dc.offset.y - dc.state.origin.y};
}

void SetWindowAreaProvider(WindowAreaProvider provider) { g_areaProvider.store(provider); }

namespace {

HGDIOBJ StockObject(int index);

std::shared_ptr<DcObject> NewDc(DcKind kind) {
    auto dc = std::make_shared<DcObject>();
    dc->kind = ObjectKind::kDc;
    dc->dcKind = kind;
    return dc;
}

// Takes one selection of a handle away (the object's count).
void Unselect(HGDIOBJ handle) {
    if (!handle) return;
    if (auto object = FindObject(handle, std::nullopt)) {
        // Balances one increment made by EnterDc, SelectObject or SaveDC. DeleteObject refuses an
        // object until this count is back at 0.
        --object->selections;
        if (object->kind == ObjectKind::kBitmap) static_cast<BitmapObject&>(*object).selectedIn = nullptr;
    }
}

// The last step in making any context. Only memory contexts get a bitmap; for window and screen
// contexts that slot stays null. Each held object is counted once per slot, which ReleaseDcObjects
// later takes back.
HDC EnterDc(std::shared_ptr<DcObject> dc) {
    // A new context holds the stock objects until others are selected.
    if (dc->dcKind == DcKind::kMemory) dc->state.bitmap = StockObject(-1);
    dc->state.font = StockObject(DEFAULT_GUI_FONT);
    dc->state.brush = StockObject(WHITE_BRUSH);
    for (HGDIOBJ held : {dc->state.bitmap, dc->state.font, dc->state.brush})
        if (held)
            if (auto object = FindObject(held, std::nullopt)) ++object->selections;
    return reinterpret_cast<HDC>(AddObject(std::move(dc)));
}

// Makes the object without entering it in the table; StockObject marks it as stock and adds it.
// Null for an index that is not known here.
std::shared_ptr<GdiObject> MakeStock(int index) {
    auto brush = [](COLORREF color, bool hollow = false, bool dcBrush = false) {
        auto object = std::make_shared<BrushObject>();
        object->kind = ObjectKind::kBrush;
        object->color = color;
        object->hollow = hollow;
        object->dcBrush = dcBrush;
        return std::shared_ptr<GdiObject>(object);
    };
    switch (index) {
        case WHITE_BRUSH:
            return brush(RGB(255, 255, 255));
        case LTGRAY_BRUSH:
            return brush(RGB(192, 192, 192));
        case GRAY_BRUSH:
            return brush(RGB(128, 128, 128));
        case DKGRAY_BRUSH:
            return brush(RGB(64, 64, 64));
        case BLACK_BRUSH:
            return brush(RGB(0, 0, 0));
        case NULL_BRUSH:
            return brush(0, true);
        case DC_BRUSH:
            return brush(0, false, true);
        // Index -1 is internal: GetStockObject refuses negative indexes, so callers cannot ask for
        // this bitmap by number.
        case -1: {  // the memory context's first bitmap
            auto bitmap = std::make_shared<BitmapObject>();
            bitmap->kind = ObjectKind::kBitmap;
            bitmap->surface = PixelSurface::Make(1, 1, 32, true);
            return bitmap;
        }
        default:
            return nullptr;
    }
}

}  // namespace

// Stock objects: made on first use, kept for the process. Fonts are made by the font part.
HGDIOBJ MakeStockFont(int index);

namespace {

// The lock is held during creation, so two threads asking for the same index get the same handle.
// It is not recursive, so nothing called from here, MakeStockFont included, may ask for a stock
// object. The table lock is taken inside this one, never the other way round.
HGDIOBJ StockObject(int index) {
    static std::mutex mutex;
    static std::unordered_map<int, HGDIOBJ> made;
    std::lock_guard lock(mutex);
    auto it = made.find(index);
    if (it != made.end()) return it->second;
    HGDIOBJ handle = nullptr;
    if (index == DEFAULT_GUI_FONT || index == SYSTEM_FONT) {
        handle = MakeStockFont(index);
    } else if (auto object = MakeStock(index)) {
        object->stock = true;
        handle = reinterpret_cast<HGDIOBJ>(AddObject(std::move(object)));
    }
    // A failure is not remembered, so the next request tries again.
    if (handle) made.emplace(index, handle);
    return handle;
}

// Saved levels hold counts of their own, added by SaveDC, so they are released along with the
// current state. Skipping them would leave their objects undeletable. The state is then reset so
// that no handle can be released twice.
void ReleaseDcObjects(DcObject& dc) {
    Unselect(dc.state.bitmap);
    Unselect(dc.state.font);
    Unselect(dc.state.brush);
    for (const DcState& saved : dc.saved) {
        Unselect(saved.bitmap);
        Unselect(saved.font);
        Unselect(saved.brush);
    }
    dc.state = DcState{};
    dc.saved.clear();
}

}  // namespace

// Falls back to the stock GUI font when the slot holds no live font. The answer is still null if
// that font could not be made.
std::shared_ptr<FontObject> FontOfDc(DcObject& dc) {
    if (auto font = Find<FontObject>(dc.state.font, ObjectKind::kFont)) return font;
    return Find<FontObject>(StockObject(DEFAULT_GUI_FONT), ObjectKind::kFont);
}

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

namespace vesku::platform::gui {

// Counts everything in the table that is not stock: contexts and icons as well as bitmaps, fonts,
// brushes and regions. A context that was never released therefore shows up here.
size_t GdiLiveObjectCount() {
    ObjectTable& table = Table();
    std::lock_guard lock(table.mutex);
    return table.objects.size() - table.stockCount;
}

// Zero or a negative value restores 96.
void SetLogPixels(int dpi) { g_logPixels.store(dpi > 0 ? dpi : 96); }

}  // namespace vesku::platform::gui

HGDIOBJ GetStockObject(int index) {
    if (index < 0) return nullptr;
    return StockObject(index);
}

BOOL DeleteObject(HGDIOBJ handle) {
    auto object = FindObject(handle, std::nullopt);
    // Contexts and icons share the table but are not deleted through here; contexts go through
    // DeleteDC, which also releases what they hold.
    if (!object || object->kind == ObjectKind::kDc || object->kind == ObjectKind::kIcon) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Tested before the selection count, because stock objects are often selected somewhere and
    // must still answer TRUE.
    if (object->stock) return TRUE;
    if (object->selections > 0) return FALSE;
    return RemoveObject(object->handle);
}

// Finds the slot for the object's kind, then moves one selection count from the old object to the
// new one. Regions take another path: the clip gets a copy, no count changes, and the answer is
// the region kind cast to a handle, not an object to select back later.
HGDIOBJ SelectObject(HDC dcHandle, HGDIOBJ handle) {
    auto dc = FindDc(dcHandle);
    if (!dc) return nullptr;
    auto object = FindObject(handle, std::nullopt);
    if (!object) return nullptr;
    HGDIOBJ* slot = nullptr;
    switch (object->kind) {
        case ObjectKind::kRegion:
            return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(SelectClipRgn(dcHandle, static_cast<HRGN>(handle))));
        case ObjectKind::kBitmap: {
            auto& bitmap = static_cast<BitmapObject&>(*object);
            // Only memory contexts take a bitmap; window and screen contexts answer null.
            if (dc->dcKind != DcKind::kMemory) return nullptr;
            // Keeps a bitmap from being drawn on through two contexts at once. Selecting it again
            // into the same context is allowed.
            if (bitmap.selectedIn && bitmap.selectedIn != dcHandle) return nullptr;
            slot = &dc->state.bitmap;
            break;
        }
        case ObjectKind::kFont:
            slot = &dc->state.font;
            break;
        case ObjectKind::kBrush:
            slot = &dc->state.brush;
            break;
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
    }
    HGDIOBJ previous = *slot;
    // Selecting what is already there changes nothing, so the count and the cached target stay as
    // they are.
    if (previous == handle) return previous;
    Unselect(previous);
    *slot = handle;
    ++object->selections;
    if (object->kind == ObjectKind::kBitmap) static_cast<BitmapObject&>(*object).selectedIn = dcHandle;
    // The cached surface pointer may belong to the bitmap just replaced, which can now be deleted,
    // so the next TargetOf must look it up again.
    InvalidateTarget(*dc);
    return previous;
}

DWORD GetObjectType(HGDIOBJ handle) {
    auto object = FindObject(handle, std::nullopt);
    if (!object) return 0;
    if (object->kind == ObjectKind::kDc)
        return static_cast<DcObject&>(*object).dcKind == DcKind::kMemory ? OBJ_MEMDC : OBJ_DC;
    return static_cast<DWORD>(object->kind);
}

HGDIOBJ GetCurrentObject(HDC dcHandle, UINT type) {
    auto dc = FindDc(dcHandle);
    if (!dc) return nullptr;
    switch (type) {
        case OBJ_BITMAP:
            return dc->state.bitmap;
        case OBJ_FONT:
            return dc->state.font;
        case OBJ_BRUSH:
            return dc->state.brush;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

HDC CreateCompatibleDC(HDC) { return EnterDc(NewDc(DcKind::kMemory)); }

HDC CreateDCW(LPCWSTR driver, LPCWSTR, LPCWSTR, const void*) {
    static constexpr char16_t kDisplay[] = u"DISPLAY";
    // The match is exact, including case: "display" is refused, as is a null driver.
    if (!driver || std::u16string_view(driver) != kDisplay) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return EnterDc(NewDc(DcKind::kScreen));
}

// The selections are released before the context leaves the table, so a bitmap held only here can
// be deleted right after this call.
BOOL DeleteDC(HDC dcHandle) {
    auto dc = FindDc(dcHandle);
    if (!dc) return FALSE;
    ReleaseDcObjects(*dc);
    return RemoveObject(dc->handle);
}

namespace {

// Each call makes a new context, which ReleaseDC must end. The drawing area is asked for once,
// here, and the context shares ownership of the surface. If there is no provider, or it answers
// false, the context is still valid but has no surface, so its target is null.
HDC WindowDc(HWND window, bool wholeWindow) {
    if (!window) return EnterDc(NewDc(DcKind::kScreen));
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto dc = NewDc(DcKind::kWindow);
    dc->window = window;
    WindowDrawArea area;
    if (WindowAreaProvider provider = g_areaProvider.load(); provider && provider(window, wholeWindow, &area)) {
        dc->windowSurface = std::move(area.surface);
        dc->offset = area.offset;
        dc->visible = std::move(area.visible);
    }
    return EnterDc(std::move(dc));
}

}  // namespace

HDC GetDC(HWND window) { return WindowDc(window, false); }

HDC GetWindowDC(HWND window) { return WindowDc(window, true); }

int ReleaseDC(HWND, HDC dcHandle) { return DeleteDC(dcHandle) ? 1 : 0; }

// Answers the new depth, which is the level number RestoreDC takes: the first save answers 1, the
// second 2. The copied state counts as another holder, so each object in it gets one more
// selection.
int SaveDC(HDC dcHandle) {
    auto dc = FindDc(dcHandle);
    if (!dc) return 0;
    dc->saved.push_back(dc->state);
    for (HGDIOBJ held : {dc->state.bitmap, dc->state.font, dc->state.brush})
        if (held)
            if (auto object = FindObject(held, std::nullopt)) ++object->selections;
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC dcHandle, int saved) {
    auto dc = FindDc(dcHandle);
    if (!dc) return FALSE;
    const int depth = static_cast<int>(dc->saved.size());
    // A positive value names a level, a negative one counts back from the newest. At depth 3, -1
    // gives index 2 (the newest) and 1 gives index 0 (the oldest). 0 becomes -1 and is refused, as
    // is anything beyond the depth.
    const int index = saved < 0 ? depth + saved : saved - 1;
    if (index < 0 || index >= depth) return FALSE;
    // Levels newer than the wanted one are dropped, and their selections with them. At depth 3
    // with index 0, levels 3 and 2 go and level 1 is left at the back.
    while (static_cast<int>(dc->saved.size()) > index + 1) {
        const DcState& dropped = dc->saved.back();
        Unselect(dropped.bitmap);
        Unselect(dropped.font);
        Unselect(dropped.brush);
        dc->saved.pop_back();
    }
    Unselect(dc->state.bitmap);
    Unselect(dc->state.font);
    Unselect(dc->state.brush);
    // The saved level's counts pass to the current state along with its handles, so nothing is
    // incremented or released here.
    dc->state = std::move(dc->saved.back());
    dc->saved.pop_back();
    // The Unselect calls above clear selectedIn even when the restored state holds the same
    // bitmap, so the mark is set again. Without it another context could select the bitmap.
    if (auto bitmap = Find<BitmapObject>(dc->state.bitmap, ObjectKind::kBitmap)) bitmap->selectedIn = dcHandle;
    InvalidateTarget(*dc);
    return TRUE;
}

COLORREF SetTextColor(HDC dcHandle, COLORREF color) {
    auto dc = FindDc(dcHandle);
    if (!dc) return CLR_INVALID;
    // Only the 24 colour bits are kept: 0x02FF0000 is stored as 0xFF0000. A stored colour
    // therefore never equals CLR_INVALID, which is left to mean failure. The background and brush
    // colour setters do the same.
    return std::exchange(dc->state.textColor, color & 0xFFFFFF);
}

COLORREF GetTextColor(HDC dcHandle) {
    auto dc = FindDc(dcHandle);
    return dc ? dc->state.textColor : CLR_INVALID;
}

COLORREF SetBkColor(HDC dcHandle, COLORREF color) {
    auto dc = FindDc(dcHandle);
    if (!dc) return CLR_INVALID;
    return std::exchange(dc->state.bkColor, color & 0xFFFFFF);
}

COLORREF GetBkColor(HDC dcHandle) {
    auto dc = FindDc(dcHandle);
    return dc ? dc->state.bkColor : CLR_INVALID;
}

int SetBkMode(HDC dcHandle, int mode) {
    auto dc = FindDc(dcHandle);
    // 0 is the failure answer, for a bad context or an unknown mode; the current mode is then
    // kept.
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    return std::exchange(dc->state.bkMode, mode);
}

int GetBkMode(HDC dcHandle) {
    auto dc = FindDc(dcHandle);
    return dc ? dc->state.bkMode : 0;
}

COLORREF SetDCBrushColor(HDC dcHandle, COLORREF color) {
    auto dc = FindDc(dcHandle);
    if (!dc) return CLR_INVALID;
    return std::exchange(dc->state.dcBrushColor, color & 0xFFFFFF);
}

BOOL SetWindowOrgEx(HDC dcHandle, int x, int y, POINT* previous) {
    auto dc = FindDc(dcHandle);
    if (!dc) return FALSE;
    if (previous) *previous = dc->state.origin;
    // The cached target stays valid: its clip is in surface coordinates, and TargetOf applies the
    // origin on each call. A clip set earlier also stays where it is on the surface.
    dc->state.origin = POINT{x, y};
    return TRUE;
}

BOOL GetWindowOrgEx(HDC dcHandle, POINT* origin) {
    auto dc = FindDc(dcHandle);
    if (!dc || !origin) return FALSE;
    *origin = dc->state.origin;
    return TRUE;
}

BOOL OffsetWindowOrgEx(HDC dcHandle, int dx, int dy, POINT* previous) {
    auto dc = FindDc(dcHandle);
    if (!dc) return FALSE;
    if (previous) *previous = dc->state.origin;
    dc->state.origin.x += dx;
    dc->state.origin.y += dy;
    return TRUE;
}

// The context must be valid, but its kind makes no difference to the answers. An index not listed
// gives 0.
int GetDeviceCaps(HDC dcHandle, int index) {
    auto dc = FindDc(dcHandle);
    if (!dc) return 0;
    switch (index) {
        case LOGPIXELSX:
        case LOGPIXELSY:
            return g_logPixels.load();
        case HORZRES:
            return GetSystemMetrics(SM_CXSCREEN);
        case VERTRES:
            return GetSystemMetrics(SM_CYSCREEN);
        case BITSPIXEL:
            return 32;
        case PLANES:
            return 1;
        default:
            return 0;
    }
}

int SelectClipRgn(HDC dcHandle, HRGN region) {
    auto dc = FindDc(dcHandle);
    if (!dc) return ERROR;
    if (!region) {
        dc->state.clip.reset();
    } else {
        auto object = Find<RegionObject>(region, ObjectKind::kRegion);
        if (!object) return ERROR;
        // The region is copied, so the caller may change or delete it afterwards without affecting
        // the clip.
        dc->state.clip = object->region;
    }
    InvalidateTarget(*dc);
    return dc->state.clip ? dc->state.clip->Kind() : SIMPLEREGION;
}

namespace {

// Combines the clip with a logical rectangle (made device coordinates).
int CombineClipRect(HDC dcHandle, int left, int top, int right, int bottom, int mode) {
    auto dc = FindDc(dcHandle);
    if (!dc) return ERROR;
    const POINT o = dc->state.origin;
    // Subtracting the origin gives device coordinates, the space the clip is kept in: with origin
    // (10, 20), the logical corner (15, 30) becomes (5, 10). Moving the origin later does not move
    // this part of the clip.
    const Region rect = Region::FromRect(RECT{left - o.x, top - o.y, right - o.x, bottom - o.y});
    // With no clip set, a rectangle reaching 2^27 (134,217,728) each way stands for "everything",
    // so that RGN_DIFF has something to cut from. From here on the context has an explicit clip
    // until SelectClipRgn with null, or a RestoreDC, takes it away.
    Region base = dc->state.clip ? *dc->state.clip : Region::FromRect(RECT{-(1 << 27), -(1 << 27), 1 << 27, 1 << 27});
    dc->state.clip = Region::Combine(base, rect, mode);
    InvalidateTarget(*dc);
    return dc->state.clip->Kind();
}

}  // namespace

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
    return CombineClipRect(dc, left, top, right, bottom, RGN_AND);
}

int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom) {
    return CombineClipRect(dc, left, top, right, bottom, RGN_DIFF);
}

int GetClipBox(HDC dcHandle, RECT* rect) {
    auto dc = FindDc(dcHandle);
    if (!dc || !rect) return ERROR;
    DrawTarget target = TargetOf(*dc);
    if (!target.surface) {
        // A screen context clips to the screen only.
        *rect = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return SIMPLEREGION;
    }
    *rect = target.clip->Box();
    // Undoes the shift from logical to surface coordinates: with dx = -2, a clip starting at
    // surface x = 13 is reported as starting at 15.
    OffsetRect(rect, -target.dx, -target.dy);
    return target.clip->Kind();
}

HBRUSH CreateSolidBrush(COLORREF color) {
    auto brush = std::make_shared<BrushObject>();
    brush->kind = ObjectKind::kBrush;
    brush->color = color & 0xFFFFFF;
    return reinterpret_cast<HBRUSH>(AddObject(std::move(brush)));
}

// An index missing from the table gives 0, the same value as black, so the caller cannot tell the
// two apart.
DWORD GetSysColor(int index) {
    for (const SysColor& entry : kSysColors)
        if (entry.index == index) return entry.color;
    return 0;
}

// One brush is made per index and the same handle is given out each time. An index without a table
// entry gets a black brush, because GetSysColor answers 0.
HBRUSH GetSysColorBrush(int index) {
    static std::mutex mutex;
    static std::unordered_map<int, HBRUSH> brushes;
    std::lock_guard lock(mutex);
    auto it = brushes.find(index);
    if (it != brushes.end()) return it->second;
    auto brush = std::make_shared<BrushObject>();
    brush->kind = ObjectKind::kBrush;
    brush->color = GetSysColor(index);
    // Being stock makes DeleteObject leave the brush alone. Otherwise one caller's delete would
    // leave a dead handle in the map for all later callers. It also keeps these brushes out of
    // GdiLiveObjectCount.
    brush->stock = true;
    HBRUSH handle = reinterpret_cast<HBRUSH>(AddObject(std::move(brush)));
    brushes.emplace(index, handle);
    return handle;
}
