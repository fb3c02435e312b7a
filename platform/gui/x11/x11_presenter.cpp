// The X presenter: puts what top-level windows show into their X windows (x11_display.h follows
// their geometry, stacking and map state).
//
// Model
// - Every change a window reports (a push of a layered window, a paint's end, a child placed) and
//   every expose only marks its top-level window; marked plain windows are presented once per pump of
//   the connection. A layered window's present recomposes all of it and sends every pixel, so a marked
//   layered window waits while the thread's loop still has posted messages or paints to do (a layout
//   places many children, each dropping and posting its dialog's refresh with a look at the queue for
//   that one message, and each look pumps the connection): it is presented on the first pump by a
//   look for more than one message that finds the loop with nothing more to do before it would sleep,
//   or once it has waited about a frame (the display's due tick wakes a sleeping queue for that), so
//   an edge drag's step costs one present. Layered windows go from the top down, after the plain ones.
// - A layered window's image is flattened over what the screen showed beneath it (read back from the
//   root once per position, while the window showed nothing there) and our own windows beneath, and
//   an XShape mask keeps only its pixels of non-zero alpha (a plain window's mask is its region); a
//   mask is sent again only when it changed, before the pixels. Before its first image a layered
//   window's mask is empty.
// - Pixels go through MIT-SHM on a local display that offers it, else XPutImage. Each window keeps
//   one shared segment for all its sizes: a segment made again at every step of an edge drag had its
//   pages faulted in on both sides each time. It grows by half as much again when a size needs more
//   and is made again at a size that needs less than a quarter of it; each put waits for the server,
//   so a segment is never written, freed or replaced while the server may still read it. Class and
//   window icons go to _NET_WM_ICON.
// - Everything runs on the GUI thread (the display's hooks and the present hook); no lock.
// Xlib's headers stay in this file.
#include "platform/gui/x11/x11_presenter.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/paint_tables.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {

namespace {

using detail::Region;

std::atomic<bool> g_forcePutImage{false};

// The longest a marked layered window waits for its loop to run out of work: about a frame.
constexpr uint64_t kLayeredWaitMs = 16;

struct Shared {
    XShmSegmentInfo info{};
    XImage* image = nullptr;  // of the size last sent, its data at the segment's start
    int width = 0;
    int height = 0;
    size_t bytes = 0;  // the segment's
};

struct Presented {
    std::optional<Region> shape;  // the mask last sent
    bool shapeSent = false;
    Shared shared;
    Visual* visual = nullptr;  // the X window's, asked once
    int depth = 0;
    SIZE size{};  // of the plain window's last image
    // A layered window's background without a compositing manager: what the screen showed beneath
    // it, read while it showed nothing there itself, for its rectangle then.
    Image beneath;
    RECT beneathRect{};
    bool hasBeneath = false;
    Shared beneathShared;  // the server writes the screen beneath into it
    Image composed;        // its last composite, kept for its memory
    // The request serial at which the last full image was sent: an expose the server made before it
    // had that image (the mask sent just before grew, say) is already answered.
    unsigned long putSerial = 0;
};

struct Presenter {
    DWORD guiThread = 0;
    std::map<HWND, Presented> windows;
    std::set<HWND> dirty;
    // When the layered windows waiting in `dirty` began to wait (a tick), kNoDeadline when none waits.
    uint64_t layeredSince = kNoDeadline;
    int shmState = -1;      // -1 unknown, 0 no, 1 yes
    uint64_t presents = 0;  // images sent so far (tests count them)
};

Presenter& State() {
    static auto* presenter = new Presenter;
    return *presenter;
}

::Display* Connection() { return static_cast<::Display*>(X11Connection()); }

// display null: the connection is gone (closed or lost at exit), so the server's side went with it;
// the image record and our mapping of the segment are still ours to free.
void FreeShared(::Display* display, Shared& shared) {
    if (!shared.image) return;
    if (display) {
        XShmDetach(display, &shared.info);
        XSync(display, False);
    }
    XDestroyImage(shared.image);  // frees the XImage, not the segment's memory
    shmdt(shared.info.shmaddr);
    shared = Shared{};
}

bool UseShm(::Display* display) {
    Presenter& presenter = State();
    if (presenter.shmState < 0) {
        const std::string name = X11DisplayName();
        const bool local = !name.empty() && (name[0] == ':' || name.rfind("unix:", 0) == 0);
        presenter.shmState = local && XShmQueryExtension(display) ? 1 : 0;
    }
    return presenter.shmState == 1 && !g_forcePutImage.load();
}

// Keeps an image of the size over the window's shared segment, making the segment again when it is
// too small or far too large for the size.
bool EnsureShared(::Display* display, Shared& shared, int width, int height, Visual* visual, int depth) {
    if (shared.image && shared.width == width && shared.height == height) return true;
    // Only the image's record: no memory of its own, nothing sent to the server.
    XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shared.info,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height);
    if (shared.image && bytes <= shared.bytes && bytes > shared.bytes / 4) {
        XDestroyImage(shared.image);  // the record only
        image->data = shared.info.shmaddr;
        shared.image = image;
        shared.width = width;
        shared.height = height;
        return true;
    }
    const size_t before = shared.image && bytes > shared.bytes ? shared.bytes : 0;
    FreeShared(display, shared);
    shared.image = image;
    const size_t capacity = std::max(bytes, before + before / 2);
    shared.info.shmid = shmget(IPC_PRIVATE, capacity, IPC_CREAT | 0600);
    if (shared.info.shmid < 0) {
        XDestroyImage(shared.image);
        shared = Shared{};
        return false;
    }
    shared.info.shmaddr = shared.image->data = static_cast<char*>(shmat(shared.info.shmid, nullptr, 0));
    shared.info.readOnly = False;
    const bool attached = shared.info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shared.info);
    XSync(display, False);
    shmctl(shared.info.shmid, IPC_RMID, nullptr);  // goes when both sides detach
    if (!attached) {
        if (shared.info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shared.info.shmaddr);
        shared.image->data = nullptr;
        XDestroyImage(shared.image);
        shared = Shared{};
        return false;
    }
    shared.width = width;
    shared.height = height;
    shared.bytes = capacity;
    return true;
}

// Fills an XImage from 0xAARRGGBB pixels (alpha kept only by 32-bit deep windows).
void Fill(XImage* image, const Image& pixels) {
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                        image->blue_mask == 0xFF && image->byte_order == LSBFirst;
    const uint32_t keep = image->depth == 32 ? 0xFFFFFFFFu : 0xFFFFFFu;
    for (int y = 0; y < pixels.height; ++y) {
        const uint32_t* row = pixels.pixels.data() + static_cast<size_t>(y) * pixels.width;
        if (direct) {
            std::memcpy(image->data + static_cast<size_t>(y) * image->bytes_per_line, row,
                        static_cast<size_t>(pixels.width) * 4);
            continue;
        }
        for (int x = 0; x < pixels.width; ++x) XPutPixel(image, x, y, row[x] & keep);
    }
}

// The X window's visual and depth, asked once.
void Describe(::Display* display, uint32_t xid, Presented& presented) {
    if (presented.visual) return;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, xid, &attributes);
    presented.visual = attributes.visual;
    presented.depth = attributes.depth;
}

// Sends the whole image and remembers the request serial it went at.
void PutPixels(::Display* display, uint32_t xid, Presented& presented, const Image& pixels) {
    const unsigned long serial = NextRequest(display);
    Describe(display, xid, presented);
    Visual* visual = presented.visual;
    const int depth = presented.depth;
    // A GC of the window's depth.
    GC gc = depth == DefaultDepth(display, DefaultScreen(display)) ? DefaultGC(display, DefaultScreen(display))
                                                                   : XCreateGC(display, xid, 0, nullptr);
    struct GcRelease {
        ::Display* display;
        GC gc;
        bool own;
        ~GcRelease() {
            if (own) XFreeGC(display, gc);
        }
    } release{display, gc, gc != DefaultGC(display, DefaultScreen(display))};
    if (UseShm(display) && EnsureShared(display, presented.shared, pixels.width, pixels.height, visual, depth)) {
        Fill(presented.shared.image, pixels);
        XShmPutImage(display, xid, gc, presented.shared.image, 0, 0, 0, 0, static_cast<unsigned>(pixels.width),
                     static_cast<unsigned>(pixels.height), False);
        XSync(display, False);  // the segment is written again only after the server has read it
        presented.putSerial = serial;
        return;
    }
    XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(pixels.width), static_cast<unsigned>(pixels.height), 32, 0);
    if (!image) return;
    std::vector<char> data(static_cast<size_t>(image->bytes_per_line) * pixels.height);
    image->data = data.data();
    Fill(image, pixels);
    XPutImage(display, xid, gc, image, 0, 0, 0, 0, static_cast<unsigned>(pixels.width),
              static_cast<unsigned>(pixels.height));
    image->data = nullptr;
    XDestroyImage(image);
    presented.putSerial = serial;
}

void SendShape(::Display* display, uint32_t xid, Presented& presented, const std::optional<Region>& shape) {
    if (presented.shapeSent && presented.shape.has_value() == shape.has_value() &&
        (!shape || *presented.shape == *shape))
        return;
    if (!shape) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, 0, ShapeSet);
    } else {
        std::vector<XRectangle> rects;
        shape->ForEachRect([&](const RECT& r) {
            rects.push_back(XRectangle{static_cast<short>(r.left), static_cast<short>(r.top),
                                       static_cast<unsigned short>(r.right - r.left),
                                       static_cast<unsigned short>(r.bottom - r.top)});
        });
        XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                                ShapeSet, YXBanded);
    }
    presented.shape = shape;
    presented.shapeSent = true;
}

// Copies screen pixels the server gave into pixels at (x, y) as opaque 0xRRGGBB. 32-bit pixels in this
// machine's byte order (what a local server sends) go row by row: a pixel at a time through XGetPixel
// took a tenth of an edge drag's step.
void CopyScreen(XImage* image, Image& pixels, int x, int y) {
    const int hostOrder = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    const bool direct =
        image->bits_per_pixel == 32 && image->byte_order == hostOrder && (image->depth == 24 || image->depth == 32);
    for (int row = 0; row < image->height; ++row) {
        uint32_t* out = pixels.pixels.data() + static_cast<size_t>(y + row) * pixels.width + x;
        if (direct) {
            // Read and made opaque in one pass over the row.
            const char* in = image->data + static_cast<size_t>(row) * image->bytes_per_line;
            for (int column = 0; column < image->width; ++column) {
                uint32_t p;
                std::memcpy(&p, in + static_cast<size_t>(column) * 4, 4);
                out[column] = 0xFF000000u | (p & 0xFFFFFFu);
            }
            continue;
        }
        for (int column = 0; column < image->width; ++column)
            out[column] = 0xFF000000u | (static_cast<uint32_t>(XGetPixel(image, column, row)) & 0xFFFFFFu);
    }
}

// Reads the screen beneath a layered window once per rectangle. The window must not show in what
// is read: while it shows pixels its shape is emptied first (it is presented again right after).
// Parts off the screen keep the desktop colour.
const Image& Beneath(::Display* display, uint32_t xid, Presented& presented, const RECT& rect) {
    if (presented.hasBeneath && EqualRect(&presented.beneathRect, &rect)) return presented.beneath;
    if (presented.shapeSent && (!presented.shape || !presented.shape->Empty())) {
        SendShape(display, xid, presented, Region());
        XSync(display, False);
    }
    Image& beneath = presented.beneath;
    beneath.width = std::max<int>(1, rect.right - rect.left);
    beneath.height = std::max<int>(1, rect.bottom - rect.top);
    const size_t count = static_cast<size_t>(beneath.width) * beneath.height;
    beneath.Reserve(count);
    const int screen = DefaultScreen(display);
    const int left = std::max<int>(0, rect.left), top = std::max<int>(0, rect.top);
    const int right = std::min<int>(DisplayWidth(display, screen), rect.right);
    const int bottom = std::min<int>(DisplayHeight(display, screen), rect.bottom);
    // A rectangle all on the screen is read whole: the desktop colour would only be written over.
    const bool whole = left == rect.left && top == rect.top && right == rect.right && bottom == rect.bottom &&
                       right > left && bottom > top;
    if (whole) {
        beneath.pixels.resize(count);
    } else {
        beneath.pixels.assign(count, kDesktopColor);
    }
    bool read = false;
    if (right > left && bottom > top) {
        // Through the shared segment the server writes the pixels straight into our memory; a reply
        // carried them through the socket into fresh memory at every step of an edge drag.
        Shared& shared = presented.beneathShared;
        if (UseShm(display) &&
            EnsureShared(display, shared, right - left, bottom - top, DefaultVisual(display, screen),
                         DefaultDepth(display, screen)) &&
            XShmGetImage(display, RootWindow(display, screen), shared.image, left, top, AllPlanes)) {
            CopyScreen(shared.image, beneath, left - rect.left, top - rect.top);
            read = true;
        } else if (XImage* image = XGetImage(display, RootWindow(display, screen), left, top,
                                             static_cast<unsigned>(right - left),
                                             static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap)) {
            CopyScreen(image, beneath, left - rect.left, top - rect.top);
            XDestroyImage(image);
            read = true;
        }
    }
    if (whole && !read) beneath.pixels.assign(count, kDesktopColor);
    presented.beneathRect = rect;
    presented.hasBeneath = true;
    return beneath;
}

bool IsArgb(::Display* display, uint32_t xid, Presented& presented) {
    Describe(display, xid, presented);
    return presented.depth == 32;
}

// Whether the window or a visible window inside it still waits for its paint.
bool PaintPending(HWND window) {
    if (GetUpdateRect(window, nullptr, FALSE)) return true;
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (IsWindowVisible(child) && PaintPending(child)) return true;
    return false;
}

void Present(HWND window) {
    ::Display* display = Connection();
    const uint32_t xid = X11WindowOf(window);
    if (!display || !xid) return;
    Presented& presented = State().windows[window];
    detail::ShownState shown;
    if (!detail::ShownPixels(window, &shown)) {
        // Nothing to show yet: an empty mask for a layered window (an ARGB one is clear already).
        if ((GetWindowLongW(window, GWL_EXSTYLE) & static_cast<LONG>(WS_EX_LAYERED)) &&
            !IsArgb(display, xid, presented))
            SendShape(display, xid, presented, Region());
        return;
    }
    RECT rect{};
    GetWindowRect(window, &rect);
    Image pixels;
    if (shown.layered && IsArgb(display, xid, presented)) {
        // A compositing manager blends it: premultiplied pixels times the constant alpha, no mask.
        pixels.width = shown.pixels->width;
        pixels.height = shown.pixels->height;
        pixels.pixels.resize(static_cast<size_t>(pixels.width) * pixels.height);
        for (int y = 0; y < pixels.height; ++y)
            for (int x = 0; x < pixels.width; ++x) {
                const uint32_t p = shown.pixels->Read(x, y);
                uint32_t out = p;
                if (shown.alpha != 255)
                    out = detail::Mul255(p >> 24, shown.alpha) << 24 |
                          detail::Mul255((p >> 16) & 0xFF, shown.alpha) << 16 |
                          detail::Mul255((p >> 8) & 0xFF, shown.alpha) << 8 | detail::Mul255(p & 0xFF, shown.alpha);
                pixels.pixels[static_cast<size_t>(y) * pixels.width + x] = out;
            }
        SendShape(display, xid, presented, std::nullopt);
        PutPixels(display, xid, presented, pixels);
        ++State().presents;
        XFlush(display);
        return;
    }
    if (shown.layered) {
        // Flattened over what the screen shows beneath it, with our own windows beneath as we
        // compose them.
        ComposeAreaOver(rect, window, &Beneath(display, xid, presented, rect), presented.composed);
    } else {
        // A plain window new or at a new size shows nothing of its surface before its paint: the
        // screen keeps what it showed (the desktop, or the old pixels in place) until then.
        const SIZE size{shown.pixels->width, shown.pixels->height};
        if ((size.cx != presented.size.cx || size.cy != presented.size.cy) && PaintPending(window)) return;
        presented.size = size;
        pixels.width = shown.pixels->width;
        pixels.height = shown.pixels->height;
        pixels.pixels.resize(static_cast<size_t>(pixels.width) * pixels.height);
        for (int y = 0; y < pixels.height; ++y)
            std::memcpy(pixels.pixels.data() + static_cast<size_t>(y) * pixels.width, shown.pixels->Row(y),
                        static_cast<size_t>(pixels.width) * 4);
    }
    // The mask goes first: pixels put outside the mask the window had (empty before its first image or
    // while the screen beneath was read, smaller before it grew) would show nowhere until an expose.
    SendShape(display, xid, presented, shown.shape);
    PutPixels(display, xid, presented, shown.layered ? presented.composed : pixels);
    ++State().presents;
    XFlush(display);
}

// Appends one icon's size and pixels in _NET_WM_ICON's layout.
void AppendIcon(std::vector<unsigned long>& data, const std::shared_ptr<detail::PixelSurface>& pixels) {
    if (!pixels) return;
    data.push_back(static_cast<unsigned long>(pixels->width));
    data.push_back(static_cast<unsigned long>(pixels->height));
    for (int y = 0; y < pixels->height; ++y)
        for (int x = 0; x < pixels->width; ++x) data.push_back(pixels->Read(x, y));
}

// _NET_WM_ICON: the window's icons (big and small), else its class's. A window with neither shows the
// program's icon (icon group 1 of the executable, big and small), as a taskbar shows a program's icon for
// its windows that name none; tool windows, which have no taskbar button, get none.
void SetIcons(HWND window) {
    ::Display* display = Connection();
    const uint32_t xid = X11WindowOf(window);
    if (!display || !xid) return;
    std::vector<unsigned long> data;
    for (const int kind : {ICON_BIG, ICON_SMALL}) {
        auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, static_cast<WPARAM>(kind), 0));
        if (!icon)
            icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, kind == ICON_BIG ? GCLP_HICON : GCLP_HICONSM));
        if (icon) AppendIcon(data, detail::IconPixels(icon));
    }
    if (data.empty() && (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) == 0) {
        for (const int size : {32, 16}) {
            auto icon = static_cast<HICON>(
                LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
            if (!icon) break;
            AppendIcon(data, detail::IconPixels(icon));
            DestroyIcon(icon);
        }
    }
    if (data.empty()) return;
    XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void OnShown(HWND window) {
    SetIcons(window);
    Present(window);
}

bool IsLayered(HWND window) { return (GetWindowLongW(window, GWL_EXSTYLE) & static_cast<LONG>(WS_EX_LAYERED)) != 0; }

// Marks the top-level window for the next pass.
void Mark(HWND window) {
    Presenter& presenter = State();
    presenter.dirty.insert(window);
    if (presenter.layeredSince == kNoDeadline && IsLayered(window)) presenter.layeredSince = GetTickCount64();
}

void OnPass(bool forOneMessage) {
    Presenter& presenter = State();
    std::set<HWND> dirty;
    dirty.swap(presenter.dirty);
    // Plain windows first: a layered window flattened over the screen may read what they show.
    std::vector<HWND> layered;
    for (HWND window : dirty) {
        if (!IsWindow(window)) continue;
        if (IsLayered(window)) {
            layered.push_back(window);
        } else {
            Present(window);
        }
    }
    if (layered.empty()) {
        presenter.layeredSince = kNoDeadline;
        return;
    }
    const uint64_t now = GetTickCount64();
    if (presenter.layeredSince == kNoDeadline) presenter.layeredSince = now;
    // A look for one message is a handler dropping its own queued duplicates in the middle of its work,
    // never a loop about to sleep.
    if (now < presenter.layeredSince + kLayeredWaitMs && (forOneMessage || ThreadQueueBusy(GetCurrentThreadId()))) {
        presenter.dirty.insert(layered.begin(), layered.end());
        return;
    }
    presenter.layeredSince = kNoDeadline;
    // From the top down: a layered window reads the screen beneath it before the layered windows
    // beneath it show new pixels there (their first ones, say), which our composite adds itself.
    for (HWND top = GetWindow(GetDesktopWindow(), GW_CHILD); top; top = GetWindow(top, GW_HWNDNEXT))
        if (std::find(layered.begin(), layered.end(), top) != layered.end()) Present(top);
}

// When a waiting layered window is due, so that a sleeping queue wakes to present it.
uint64_t OnDue() {
    const uint64_t since = State().layeredSince;
    return since == kNoDeadline ? kNoDeadline : since + kLayeredWaitMs;
}

void OnDestroyed(HWND window) {
    Presenter& presenter = State();
    auto it = presenter.windows.find(window);
    if (it != presenter.windows.end()) {
        FreeShared(Connection(), it->second.shared);
        FreeShared(Connection(), it->second.beneathShared);
        presenter.windows.erase(it);
    }
    presenter.dirty.erase(window);
}

void OnStopping() {
    Presenter& presenter = State();
    ::Display* display = Connection();
    for (auto& [window, presented] : presenter.windows) {
        FreeShared(display, presented.shared);
        FreeShared(display, presented.beneathShared);
    }
    presenter.windows.clear();
    presenter.dirty.clear();
    presenter.layeredSince = kNoDeadline;
    presenter.shmState = -1;
}

// The painting side's hook: the window is presented at the end of the pump pass.
void OnPresent(HWND window) {
    if (!Connection() || !X11WindowOf(window)) return;
    Mark(window);
    // A window that moved or changed uncovers the layered windows above it: they show our composite.
    for (HWND above = GetWindow(window, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV))
        if (IsWindowVisible(above) && IsLayered(above)) Mark(above);
}

// Part of the X window lost its pixels: presented on the pass that follows the events, unless the
// image sent last came after the expose.
void OnExposed(HWND window, unsigned long serial) {
    auto it = State().windows.find(window);
    if (it != State().windows.end() && it->second.putSerial != 0 && serial < it->second.putSerial) return;
    Mark(window);
}

}  // namespace

void InstallX11Presenter() {
    X11PresenterHooks hooks;
    hooks.shown = &OnShown;
    hooks.exposed = &OnExposed;
    hooks.pass = &OnPass;
    hooks.due = &OnDue;
    hooks.destroyed = &OnDestroyed;
    hooks.stopping = &OnStopping;
    SetX11PresenterHooks(hooks);
    SetPresentHook(&OnPresent);
}

void ForceX11PutImage(bool force) { g_forcePutImage.store(force); }

uint64_t X11PresentCount() { return State().presents; }

bool X11PresenterUsesShm() {
    ::Display* display = Connection();
    return display && UseShm(display);
}

}  // namespace vesku::platform::gui
