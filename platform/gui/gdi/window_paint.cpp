// Update regions, the paint slot, BeginPaint/EndPaint, the painting defaults and where window
// contexts draw.
#include "platform/gui/gdi/window_paint.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/paint_tables.h"
#include "platform/gui/window/window_internal.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui::detail {

namespace {

// Null until SetPresentHook stores one, and then Present does nothing. It is atomic because the
// hook may be set on one thread while another is painting.
std::atomic<PresentHook> g_presentHook{nullptr};

// Works on its own copy of the rectangle, so the caller's stays as it was: {0, 0, 10, 10} moved by
// (5, 7) gives {5, 7, 15, 17}.
RECT Offset(RECT rect, int dx, int dy) {
    OffsetRect(&rect, dx, dy);
    return rect;
}

// Walks from the window up to, but not including, the desktop. One ancestor without WS_VISIBLE
// hides everything under it, and a chain that meets the message root is never visible.
bool VisibleChainLocked(const Tables& tables, const Window& window) {
    if (window.messageOnly || window.state == WindowState::kDead) return false;
    for (const Window* at = &window; at != nullptr && at != tables.desktop.get(); at = at->parent)
        if ((at->style & WS_VISIBLE) == 0 || at == tables.messageRoot.get()) return false;
    return true;
}

// The client area's size as a rectangle at (0, 0), the form that update regions in client
// coordinates are clipped to.
RECT ClientSize(const Window& window) {
    return RECT{0, 0, window.client.right - window.client.left, window.client.bottom - window.client.top};
}

// A window's region moved into root-surface coordinates (rootScreen: the root's screen corner).
void ClipToShape(Region& area, const Tables& tables, const Window& window, POINT rootCorner) {
    // A window without a region leaves the area as it is. The shift is the window's corner
    // relative to the root's: a window at screen (130, 80) under a root at (100, 50) moves its
    // region by (30, 30).
    if (auto shape = WindowRegionOf(window.handle)) {
        const RECT screen = ScreenRectLocked(tables, window);
        shape->Offset(screen.left - rootCorner.x, screen.top - rootCorner.y);
        area = Region::Combine(area, *shape, RGN_AND);
    }
}

// Subtracts the visible siblings above window (earlier in its parent's list).
void ClipSiblingsAbove(Region& area, const Tables& tables, const Window& window, POINT rootCorner) {
    if (!window.parent) return;
    for (const Window* sibling : window.parent->children) {
        // Children are listed topmost first, so the ones after this window lie below it and take
        // nothing from its area.
        if (sibling == &window) break;
        if ((sibling->style & WS_VISIBLE) == 0) continue;
        const RECT r = ScreenRectLocked(tables, *sibling);
        area = Region::Combine(area, Region::FromRect(Offset(r, -rootCorner.x, -rootCorner.y)), RGN_DIFF);
    }
}

// Where a window's context draws (window lock held; takes the paint lock inside).
bool AreaLocked(const Tables& tables, const Window& window, bool whole, WindowDrawArea* area) {
    // Fails for a layered root or a window hidden anywhere up its chain. On false the area may be
    // only partly filled, so callers must look at the result before using it.
    const Window* root = RootLocked(tables, const_cast<Window*>(&window));
    if (!root || (root->exStyle & WS_EX_LAYERED) != 0 || !VisibleChainLocked(tables, window)) return false;
    const RECT rootScreen = ScreenRectLocked(tables, *root);
    const POINT corner{rootScreen.left, rootScreen.top};
    const RECT screen = ScreenRectLocked(tables, window);
    const POINT client = ClientOriginLocked(tables, window);
    // The offset turns the context's own coordinates into root-surface ones. With the root at
    // (100, 50) and a client origin at (108, 80), a client context gets (8, 30).
    area->offset =
        whole ? POINT{screen.left - corner.x, screen.top - corner.y} : POINT{client.x - corner.x, client.y - corner.y};
    Region visible = Region::FromRect(whole ? Offset(screen, -corner.x, -corner.y)
                                            : Offset(ClientSize(window), area->offset.x, area->offset.y));
    ClipToShape(visible, tables, window, corner);
    if ((window.style & WS_CLIPCHILDREN) != 0)
        for (const Window* child : window.children)
            if ((child->style & WS_VISIBLE) != 0)
                visible = Region::Combine(
                    visible, Region::FromRect(Offset(ScreenRectLocked(tables, *child), -corner.x, -corner.y)),
                    RGN_DIFF);
    // The root is left out because each top-level window draws on its own surface, where other
    // top-level windows cover nothing.
    if ((window.style & WS_CLIPSIBLINGS) != 0 && &window != root) ClipSiblingsAbove(visible, tables, window, corner);
    // Every ancestor up to and including the root cuts the area to its client rectangle and its
    // region. The loop leaves at the root before subtracting siblings, and a window that is itself
    // the root skips it altogether.
    for (const Window* at = window.parent; at && &window != root; at = at->parent) {
        const POINT origin = ClientOriginLocked(tables, *at);
        visible = visible.Intersect(Offset(ClientSize(*at), origin.x - corner.x, origin.y - corner.y));
        ClipToShape(visible, tables, *at, corner);
        if (at == root) break;
        if ((at->style & WS_CLIPSIBLINGS) != 0) ClipSiblingsAbove(visible, tables, *at, corner);
    }
    area->visible = std::move(visible);
    // The paint lock is taken here while the window lock is still held. That is the only nesting
    // order allowed; the reverse elsewhere could deadlock against this.
    PaintTables& paint = GetPaintTables();
    std::lock_guard lock(paint.mutex);
    auto top = paint.tops.find(root->handle);
    if (top == paint.tops.end() || !top->second.surface) return false;
    area->surface = top->second.surface;
    return true;
}

// The provider InstallPainting registers. It takes the window lock that AreaLocked relies on, and
// answers false for a handle that is not in the tables.
bool WindowArea(HWND handle, bool whole, WindowDrawArea* area) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    return window && AreaLocked(tables, *window, whole, area);
}

// One window's share of a Redraw, copied out under the window lock so that the paint records can
// be changed afterwards without holding it.
struct Change {
    HWND window;
    Region area;  // client coordinates
    RECT client;  // the window's client area now
};

// The windows an invalidation or validation reaches, with the area in each one's client
// coordinates (window lock held).
void CollectLocked(const Tables& tables, const Window& window, const Region& area, UINT flags,
                   std::vector<Change>& out) {
    // A hidden window ends the walk for its whole subtree, so neither it nor its descendants take
    // the change.
    if (!VisibleChainLocked(tables, window)) return;
    out.push_back({window.handle, area, ClientSize(window)});
    // RDW_ALLCHILDREN wins over RDW_NOCHILDREN. With neither, children are reached only if the
    // parent lacks WS_CLIPCHILDREN, since its painting then runs over them and they must be drawn
    // again.
    const bool children =
        (flags & RDW_ALLCHILDREN) != 0 || ((flags & RDW_NOCHILDREN) == 0 && (window.style & WS_CLIPCHILDREN) == 0);
    if (!children) return;
    for (const Window* child : window.children) {
        // The child's client origin in this window's client coordinates.
        const int dx = child->rect.left + child->client.left;
        // A child whose rect.top is 20 and client.top is 2 has its client origin at 22, so rows 30
        // to 50 of the parent become rows 8 to 28 of the child.
        const int dy = child->rect.top + child->client.top;
        Region inChild = area;
        inChild.Offset(-dx, -dy);
        inChild = inChild.Intersect(ClientSize(*child));
        // A child the area misses is skipped along with its descendants, unless RDW_FRAME is set.
        // The flag is dropped for the recursion, so below the direct children an overlap is
        // required.
        if (inChild.Empty() && (flags & RDW_FRAME) == 0) continue;
        CollectLocked(tables, *child, inChild, flags & ~RDW_FRAME, out);
    }
}

// The pending windows of a thread in pre-order (the order WM_PAINT and updates go in).
void PreOrderLocked(const Window& window, std::vector<HWND>& out) {
    // Takes the whole subtree, pending or not and of any thread; PaintSource::Next filters the
    // list afterwards.
    out.push_back(window.handle);
    for (const Window* child : window.children) PreOrderLocked(*child, out);
}

// A frame on its own counts as pending here, although it leads to WM_NCPAINT and not to a WM_PAINT
// from the queue.
bool Pending(const PaintRecord& record) { return !record.update.Empty() || record.frame || record.internal; }

// Gives back a handle and lets go of the window lock, so callers can run hooks or send messages
// without holding it.
HWND RootOf(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window) return nullptr;
    Window* root = RootLocked(tables, window.get());
    return root ? root->handle : nullptr;
}

void Present(HWND window) {
    // The hook is loaded once, so the pointer tested is the one called even if SetPresentHook runs
    // in between. It gets the top-level window, whichever descendant was painted.
    if (PresentHook hook = g_presentHook.load()) {
        if (HWND root = RootOf(window)) hook(root);
    }
}

// Sends WM_NCPAINT when the frame is pending (clearing it first).
void SendFramePaint(HWND window) {
    // The flag is taken under the paint lock but the message goes out after it is released,
    // because the handler may call painting functions that need the same lock. Clearing first also
    // keeps a nested call from sending it twice.
    bool frame = false;
    {
        PaintTables& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        auto it = paint.records.find(window);
        if (it != paint.records.end()) frame = std::exchange(it->second.frame, false);
    }
    // A wParam of 1 means the whole frame is to be drawn, not a region of it.
    if (frame) SendMessageW(window, WM_NCPAINT, 1, 0);
}

// All the invalidating, validating and updating calls end here. The affected windows are gathered
// under the window lock, their records changed under the paint lock, and messages sent with
// neither held. A null client means the whole client area. A hidden window yields no changes but
// still answers true; only a failed lookup answers false.
bool Redraw(HWND handle, const Region* client, UINT flags) {
    std::vector<Change> changes;
    DWORD threadId = 0;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLockedOrFail(tables, handle);
        if (!window) return false;
        threadId = window->threadId;
        Region area = client ? client->Intersect(ClientSize(*window)) : Region::FromRect(ClientSize(*window));
        CollectLocked(tables, *window, area, flags, changes);
    }
    {
        PaintTables& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        for (size_t i = 0; i < changes.size(); ++i) {
            const Change& change = changes[i];
            // Indexing creates an empty record the first time a window is touched.
            PaintRecord& record = paint.records[change.window];
            // The flags apply in this order, so a call that both invalidates and validates ends up
            // validated. The erase flag sticks: a later invalidation without RDW_ERASE does not
            // withdraw an earlier request.
            if (flags & RDW_INVALIDATE) {
                record.update = Region::Combine(record.update, change.area, RGN_OR);
                if (flags & RDW_ERASE) record.erase = true;
                // CollectLocked puts the window itself before its descendants, so index 0 is the
                // window the call was made for.
                if ((flags & RDW_FRAME) && i == 0) record.frame = true;
            }
            if (flags & RDW_INTERNALPAINT) record.internal = true;
            if (flags & RDW_VALIDATE) {
                record.update = Region::Combine(record.update, change.area, RGN_DIFF);
                if (record.update.Empty()) record.erase = false;
                if (flags & RDW_NOINTERNALPAINT) record.internal = false;
            }
            // A window that shrank after it was invalidated keeps no update outside its client area: no
            // validation could reach that part, and it would ask for WM_PAINT for ever.
            record.update = record.update.Intersect(change.client);
            if (record.update.Empty() && (flags & RDW_VALIDATE)) record.erase = false;
            if (flags & RDW_NOERASE) record.erase = false;
            if ((flags & RDW_NOFRAME) && i == 0) record.frame = false;
        }
    }
    // The window may belong to another thread, whose queue has to wake to ask the paint slot
    // again.
    WakeThreadQueue(threadId);
    if (flags & RDW_UPDATENOW) {
        // Parent first, then its children, each painted at once.
        for (const Change& change : changes) {
            // Read afresh for each window, because painting an earlier one may have validated or
            // destroyed those still to come.
            bool pending = false;
            {
                PaintTables& paint = GetPaintTables();
                std::lock_guard lock(paint.mutex);
                auto it = paint.records.find(change.window);
                pending = it != paint.records.end() && Pending(it->second);
            }
            if (pending && IsWindow(change.window)) SendMessageW(change.window, WM_PAINT, 0, 0);
        }
    }
    return true;
}

// The paint slot: WM_PAINT for the first pending, visible window of the thread in pre-order.
class PaintSource : public QueueSource {
public:
    // Works in three steps: note the pending windows under the paint lock, order them under the
    // window lock, then send and answer with no lock held. The first two cannot be nested this way
    // round, since the paint lock must not be held when the window lock is taken.
    bool Next(DWORD threadId, const MessageFilter& filter, bool, MSG* msg) override {
        std::unordered_set<HWND> pending;
        {
            PaintTables& paint = GetPaintTables();
            std::lock_guard lock(paint.mutex);
            for (const auto& [window, record] : paint.records)
                if (Pending(record)) pending.insert(window);
        }
        if (pending.empty()) return false;
        std::vector<HWND> order;
        {
            Tables& tables = GetTables();
            std::lock_guard lock(tables.mutex);
            std::vector<HWND> all;
            for (const Window* top : tables.desktop->children) PreOrderLocked(*top, all);
            for (HWND window : all) {
                if (!pending.count(window)) continue;
                auto record = FindLocked(tables, window);
                // A thread is handed only its own windows. Hidden ones keep their record and are
                // passed over until they show again.
                if (record && record->threadId == threadId && VisibleChainLocked(tables, *record))
                    order.push_back(window);
            }
        }
        for (HWND window : order) {
            if (!FilterAccepts(filter, window, WM_PAINT)) continue;
            // A pending frame is painted on the way out; a frame alone needs no WM_PAINT.
            SendFramePaint(window);
            // Looked up again because the WM_NCPAINT handler may have validated or destroyed the
            // window. The record is not cleared here, so WM_PAINT is handed out again until
            // something validates it.
            bool client = false;
            {
                PaintTables& paint = GetPaintTables();
                std::lock_guard lock(paint.mutex);
                auto it = paint.records.find(window);
                client = it != paint.records.end() && (!it->second.update.Empty() || it->second.internal);
            }
            if (!client || !IsWindow(window)) continue;
            *msg = MSG{window, WM_PAINT, 0, 0, GetTickCount(), POINT{}};
            return true;
        }
        return false;
    }

    // Painting never waits for a time; Redraw wakes the queue instead.
    uint64_t NextDueTick(DWORD) override { return kNoDeadline; }

    // What Next would hand out, without sending a pending frame's paint on the way.
    bool HasWaiting(DWORD threadId) override {
        std::unordered_set<HWND> pending;
        {
            PaintTables& paint = GetPaintTables();
            std::lock_guard lock(paint.mutex);
            // Windows with only a frame pending are left out, as Next yields no message for them.
            for (const auto& [window, record] : paint.records)
                if (!record.update.Empty() || record.internal) pending.insert(window);
        }
        if (pending.empty()) return false;
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        for (HWND window : pending) {
            auto record = FindLocked(tables, window);
            if (record && record->threadId == threadId && VisibleChainLocked(tables, *record)) return true;
        }
        return false;
    }

    void WindowDestroyed(HWND window) override { ForgetWindow(window); }

    // Static so that WindowChanged can call it without a source object. A destroyed window may
    // come through here and through WindowDestroyed; erasing a missing table entry does nothing.
    static void ForgetWindow(HWND window) {
        {
            PaintTables& paint = GetPaintTables();
            std::lock_guard lock(paint.mutex);
            paint.records.erase(window);
            paint.tops.erase(window);
        }
        ForgetWindowRegion(window);
    }
};

// Keeps a plain top-level window's surface at its size; answers whether it was (re)made.
bool EnsureSurface(HWND handle) {
    // The size is copied under the window lock, which is released before the paint lock is taken.
    int width = 0, height = 0;
    bool plain = false;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLocked(tables, handle);
        if (!window || !IsTopLevelLocked(tables, *window) || window->messageOnly) return false;
        width = window->rect.right - window->rect.left;
        height = window->rect.bottom - window->rect.top;
        plain = (window->exStyle & WS_EX_LAYERED) == 0;
    }
    PaintTables& paint = GetPaintTables();
    std::lock_guard lock(paint.mutex);
    TopRecord& top = paint.tops[handle];
    // A layered or empty window gives up its surface, and AreaLocked then finds nowhere for its
    // contexts to draw.
    if (!plain || width <= 0 || height <= 0) {
        top.surface.reset();
        return false;
    }
    // The same size keeps the surface and its pixels, so a plain move needs no repaint. Going from
    // 300x200 to 320x200 makes a new surface, and the caller must then have everything redrawn.
    if (top.surface && top.surface->width == width && top.surface->height == height) return false;
    top.surface = PixelSurface::Make(width, height, 32, true);
    return top.surface != nullptr;
}

// Turns a window's change into surface upkeep, invalidation and a present. Destruction only drops
// the records, and text or parts changes do nothing here.
void WindowChanged(HWND window, WindowChange change) {
    if (change == WindowChange::kDestroyed) {
        PaintSource::ForgetWindow(window);
        return;
    }
    if (change == WindowChange::kText || change == WindowChange::kParts) return;
    const HWND root = RootOf(window);
    const bool topLevel = root == window;
    const UINT everything = RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN;
    // A top-level window repaints in full only when created, shown or given a new surface. Its
    // surface is in its own coordinates, so moving it leaves the pixels valid.
    if (topLevel) {
        const bool remade = EnsureSurface(window);
        if (change == WindowChange::kShown || change == WindowChange::kCreated || remade)
            Redraw(window, nullptr, everything);
    } else if (change != WindowChange::kZOrder || IsWindowVisible(window)) {
        // A child that moved, showed or hid uncovers or covers part of its parent.
        if (change != WindowChange::kHidden) Redraw(window, nullptr, everything);
        // The whole parent is invalidated, not just the old and new places of the child.
        if (HWND parent = GetParent(window)) Redraw(parent, nullptr, RDW_INVALIDATE | RDW_ERASE);
    }
    // Reached even when nothing was redrawn, because a moved or hidden window changes the screen
    // without any painting.
    Present(window);
}

PaintSource& Source() {
    static auto* source = new PaintSource;  // the slot may be asked at exit
    return *source;
}

}  // namespace

// Created on first use and never destroyed, so calls made while the process exits still find the
// tables.
PaintTables& GetPaintTables() {
    static auto* tables = new PaintTables;
    return *tables;
}

void NotifyPresent(HWND window) { Present(window); }

// Marks the whole client area along with the frame but asks for no erase, and leaves the
// children's records alone.
void InvalidateFrame(HWND window) { Redraw(window, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_NOCHILDREN); }

// True means the message was handled and *result is set; false leaves both to the caller.
bool DefaultPaintMessage(HWND window, UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            // The pair draws nothing of its own, but BeginPaint validates the window. Without it
            // the queue would hand out the same WM_PAINT again.
            if (BeginPaint(window, &paint)) EndPaint(window, &paint);
            *result = 0;
            return true;
        }
        case WM_ERASEBKGND: {
            // Without a class brush the result is 0, which BeginPaint passes on as fErase set,
            // telling the program to clear the background itself.
            auto brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
            RECT client{};
            GetClientRect(window, &client);
            *result = brush && FillRect(reinterpret_cast<HDC>(wParam), &client, brush) ? 1 : 0;
            return true;
        }
        case WM_NCPAINT:
            *result = 0;  // no frame of our own to draw
            return true;
        case WM_SETREDRAW: {
            // Silently: no style messages, nothing hidden; invalidation is ignored while it is off.
            Tables& tables = GetTables();
            // Only the style bit changes, under the window lock. VisibleChainLocked reads that
            // bit, so the window and its descendants stop taking invalidation and WM_PAINT until
            // it is set again.
            std::lock_guard lock(tables.mutex);
            if (auto record = FindLocked(tables, window)) {
                if (wParam)
                    record->style |= WS_VISIBLE;
                else
                    record->style &= ~WS_VISIBLE;
            }
            *result = 0;
            return true;
        }
        default:
            return false;
    }
}

void WindowChangedForPainting(HWND window, WindowChange change) { WindowChanged(window, change); }

}  // namespace vesku::platform::gui::detail

namespace vesku::platform::gui {

void InstallPainting() {
    static std::once_flag once;
    // A repeated call changes nothing. The three hooks let the queue, the window contexts and the
    // window code reach painting.
    std::call_once(once, [] {
        SetQueueSource(QueueSlot::kPaint, &detail::Source());
        detail::SetWindowAreaProvider(&detail::WindowArea);
        detail::SetPaintObserver(&detail::WindowChangedForPainting);
    });
}

void SetPresentHook(PresentHook hook) { detail::g_presentHook.store(hook); }

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui::detail;

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    if (!window) {
        // Every top-level window.
        std::vector<HWND> tops;
        {
            // The handles are copied first because the calls below take the window lock
            // themselves.
            Tables& tables = GetTables();
            std::lock_guard lock(tables.mutex);
            for (const Window* top : tables.desktop->children) tops.push_back(top->handle);
        }
        for (HWND top : tops) InvalidateRect(top, nullptr, erase);
        return TRUE;
    }
    const UINT flags = RDW_INVALIDATE | (erase ? RDW_ERASE : 0);
    if (!rect) return Redraw(window, nullptr, flags);
    const Region area = Region::FromRect(*rect);
    return Redraw(window, &area, flags);
}

BOOL InvalidateRgn(HWND window, HRGN region, BOOL erase) {
    const UINT flags = RDW_INVALIDATE | (erase ? RDW_ERASE : 0);
    if (!region) return Redraw(window, nullptr, flags);
    // A handle that is not a region fails the call and leaves the update region alone.
    auto object = Find<RegionObject>(region, ObjectKind::kRegion);
    return object && Redraw(window, &object->region, flags);
}

BOOL ValidateRect(HWND window, const RECT* rect) {
    // RDW_NOCHILDREN keeps the children's own updates pending, so validating a parent does not
    // lose their painting.
    if (!rect) return Redraw(window, nullptr, RDW_VALIDATE | RDW_NOCHILDREN);
    const Region area = Region::FromRect(*rect);
    return Redraw(window, &area, RDW_VALIDATE | RDW_NOCHILDREN);
}

BOOL RedrawWindow(HWND window, const RECT* rect, HRGN region, UINT flags) {
    if (!window) window = GetDesktopWindow();
    // A region takes precedence over a rectangle when both are given; with neither, the whole
    // client area is meant.
    if (region) {
        auto object = Find<RegionObject>(region, ObjectKind::kRegion);
        return object && Redraw(window, &object->region, flags);
    }
    if (rect) {
        const Region area = Region::FromRect(*rect);
        return Redraw(window, &area, flags);
    }
    return Redraw(window, nullptr, flags);
}

BOOL UpdateWindow(HWND window) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // With no invalidating or validating flag, Redraw adds nothing to the update regions and just
    // sends WM_PAINT to the window and those descendants that are already pending.
    return Redraw(window, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

BOOL GetUpdateRect(HWND window, RECT* rect, BOOL erase) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT box{};
    bool pendingErase = false;
    {
        PaintTables& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        auto it = paint.records.find(window);
        if (it != paint.records.end()) {
            box = it->second.update.Box();
            pendingErase = it->second.erase;
            // Clearing the flag here keeps a later BeginPaint from erasing a second time. The
            // update region stays, so the window is still not validated.
            if (erase) it->second.erase = false;
        }
    }
    if (rect) *rect = box;
    const bool any = box.left < box.right;
    if (any && erase && pendingErase) {
        HDC dc = GetDC(window);
        SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ReleaseDC(window, dc);
    }
    return any;
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
    if (!paint || !IsWindow(window)) {
        // The missing structure is reported ahead of a bad window when both are wrong.
        SetLastError(paint ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Must come before the record is reset below, which would otherwise drop the pending frame
    // unpainted.
    SendFramePaint(window);
    Region update;
    bool erase = false;
    {
        PaintTables& tables = GetPaintTables();
        std::lock_guard lock(tables.mutex);
        auto it = tables.records.find(window);
        if (it != tables.records.end()) {
            // Taking the region and resetting the record under one lock is what validates the
            // window. Anything invalidated during painting starts a new record and brings another
            // WM_PAINT.
            update = std::move(it->second.update);
            erase = it->second.erase;
            it->second = PaintRecord{};
        }
    }
    HDC dc = GetDC(window);
    if (!dc) return nullptr;
    if (auto object = FindDc(dc)) {
        // Drawing stays inside the update area.
        Region area = update;
        // The update region is in client coordinates and the visible one in root-surface
        // coordinates. With an offset of (8, 30), an update of {0, 0, 50, 20} becomes {8, 30, 58,
        // 50}.
        area.Offset(object->offset.x, object->offset.y);
        object->visible = Region::Combine(object->visible, area, RGN_AND);
        InvalidateTarget(*object);
    }
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    // The bounding box can be larger than the update. Corners {0, 0, 10, 10} and {90, 90, 100,
    // 100} give {0, 0, 100, 100}, while the context still clips to the two corners.
    paint->rcPaint = update.Box();
    // Sent after the clip is set, so erasing stays inside the update area too. fErase ends up true
    // only if erasing was due and the handler answered 0.
    paint->fErase = erase ? SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0 : FALSE;
    return dc;
}

// Touches no update record, since BeginPaint has already validated. Presenting comes last, when
// the painting is complete.
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
    if (!paint) return FALSE;
    ReleaseDC(window, paint->hdc);
    Present(window);
    return TRUE;
}
