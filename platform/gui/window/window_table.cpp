// The window and class tables: handles, atoms, classes (the system ones included), the tree and the
// stacking order, and windows of other processes.
#include <algorithm>
#include <cstring>

#include "platform/base/last_error.h"
#include "platform/gui/controls/control_shared.h"
#include "platform/gui/window/window_internal.h"
#include "platform/text/text.h"

namespace vesku::platform::gui::detail {
namespace {

// Window handles are 2 modulo 4: the kernel handle table issues only multiples of 4, so neither
// table can take the other's handles for its own. They rise and are never reused.
constexpr uintptr_t kFirstWindowHandle = 0x10002;
// Adding 4 keeps every handle at 2 modulo 4: the desktop gets 0x10002, the message root 0x10006
// and the first window after them 0x1000A.
constexpr uintptr_t kWindowHandleStep = 4;
// Atoms of registered names start where the system's fixed atoms end.
constexpr ATOM kFirstAtom = 0xC000;
// The dialog class is known by its fixed atom, as its name says.
constexpr ATOM kDialogAtom = 32770;

// The handle is the cursor's resource id itself, cast to the handle type; nothing is loaded here.
HCURSOR SystemCursor(LPCWSTR id) { return reinterpret_cast<HCURSOR>(const_cast<LPWSTR>(id)); }

// One row of the constant table that MakeTables copies into WindowClass records. Fields of
// WindowClass with no column here, such as background and clsExtra, keep their defaults.
struct SystemClass {
    const char16_t* name;
    UINT style;
    int wndExtra;
    LPCWSTR cursor;
    WNDPROC proc;
};

// The classes the dialogs and controls are made of: their class styles, extra bytes, cursors and
// procedures (controls/control_shared.h, controls/dialog.h).
const SystemClass kSystemClasses[] = {
    {u"Button", CS_DBLCLKS | CS_PARENTDC | CS_VREDRAW | CS_HREDRAW | CS_GLOBALCLASS, 2 * sizeof(LONG_PTR), IDC_ARROW,
     ButtonProc},
    {u"Static", CS_DBLCLKS | CS_PARENTDC | CS_GLOBALCLASS, 2 * sizeof(LONG_PTR), IDC_ARROW, StaticProc},
    {u"Edit", CS_DBLCLKS | CS_PARENTDC | CS_GLOBALCLASS, 2 * sizeof(LONG_PTR), IDC_IBEAM, EditProc},
    {u"ScrollBar", CS_DBLCLKS | CS_PARENTDC | CS_VREDRAW | CS_HREDRAW | CS_GLOBALCLASS, 2 * sizeof(LONG_PTR), IDC_ARROW,
     ScrollBarProc},
    {u"#32770", CS_SAVEBITS | CS_DBLCLKS | CS_GLOBALCLASS, DLGWINDOWEXTRA, IDC_ARROW, DefDlgProcW},
    {u"msctls_progress32", CS_VREDRAW | CS_HREDRAW | CS_GLOBALCLASS, sizeof(LONG_PTR), IDC_ARROW, ProgressProc},
    {u"tooltips_class32", CS_DBLCLKS | CS_SAVEBITS | CS_GLOBALCLASS, sizeof(LONG_PTR), IDC_ARROW, TooltipProc},
};

// Builds a root of the window tree. Its parent stays null, which is what ends every walk up the
// tree. The class record hangs on the window alone and is not added to tables.classes, so
// FindClassLocked does not find it by name.
std::shared_ptr<Window> MakeRoot(Tables& tables, const char16_t* className) {
    auto root = NewWindowLocked(tables);
    auto rootClass = std::make_shared<WindowClass>();
    rootClass->name = className;
    rootClass->proc = DefWindowProcW;
    rootClass->system = true;
    root->windowClass = rootClass;
    root->proc = DefWindowProcW;
    root->style = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    root->state = WindowState::kLive;
    return root;
}

// Runs once, as the initialiser of the static in GetTables, so nothing called from here may call
// GetTables itself. That is why the helpers take the tables as a parameter.
Tables* MakeTables() {
    auto* tables = new Tables;
    tables->nextHandle = kFirstWindowHandle;
    // No other thread can see the tables yet; the lock is held because NewWindowLocked and
    // AddAtomLocked are written for callers that hold it.
    std::lock_guard lock(tables->mutex);
    tables->desktop = MakeRoot(*tables, u"#32769");
    tables->messageRoot = MakeRoot(*tables, u"Message");
    for (const SystemClass& entry : kSystemClasses) {
        auto windowClass = std::make_shared<WindowClass>();
        windowClass->name = entry.name;
        windowClass->style = entry.style;
        windowClass->wndExtra = entry.wndExtra;
        windowClass->proc = entry.proc;
        windowClass->cursor = SystemCursor(entry.cursor);
        windowClass->system = true;
        if (windowClass->name == u"#32770") {
            windowClass->atom = kDialogAtom;
            // The entry is made by hand because AddAtomLocked would hand out a number from 0xC000
            // up. It still counts towards the size from which later atoms are derived: the four
            // classes before it get 0xC000 to 0xC003, and the next one after it gets 0xC005,
            // leaving 0xC004 unused.
            tables->atoms.emplace(Fold(windowClass->name), kDialogAtom);
        } else {
            windowClass->atom = AddAtomLocked(*tables, windowClass->name);
        }
        tables->classes.push_back(std::move(windowClass));
    }
    return tables;
}

// Follows the chain of owners, so indirect ownership counts: if a dialog is owned by a window that
// owner itself owns, the answer is true. Owners are kept as handles, not pointers, so one that has
// left the table simply ends the walk with false.
bool IsOwnedBy(const Tables& tables, const Window& window, const Window& owner) {
    for (HWND up = window.owner; up != nullptr;) {
        if (up == owner.handle) return true;
        auto it = tables.windows.find(reinterpret_cast<uintptr_t>(up));
        if (it == tables.windows.end()) return false;
        up = it->second->owner;
    }
    return false;
}

}  // namespace

// The language makes the initialisation of a local static safe between threads: a second thread
// arriving during the first call waits until MakeTables has finished.
Tables& GetTables() {
    static Tables* tables = MakeTables();
    return *tables;
}

// Upper-cases a copy in place, by length, so the text needs no terminator. Keys of the atom table
// are stored folded, so a lookup there must fold its name too: "Button" and "BUTTON" give the same
// key.
std::u16string Fold(std::u16string_view name) {
    std::u16string folded(name);
    CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    return folded;
}

// A null pointer gives an empty view, since building a string_view from null is undefined.
std::u16string_view View(LPCWSTR text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

// Returns a share in the record, so it stays valid for the caller even if RemoveWindowLocked takes
// it out of the table later. Dead windows need no check because removal erases their entry.
std::shared_ptr<Window> FindLocked(Tables& tables, HWND window) {
    auto it = tables.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it == tables.windows.end()) return nullptr;
    return it->second;
}

// On success the thread's last error is left as it was.
std::shared_ptr<Window> FindLockedOrFail(Tables& tables, HWND window) {
    auto found = FindLocked(tables, window);
    if (!found) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return found;
}

// Must not be called with the window lock held, as std::mutex cannot be locked twice by one
// thread. The lock is gone again on return, so the record may change or die at any time after;
// take the lock again before reading fields that can change.
std::shared_ptr<Window> Find(HWND window) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    return FindLockedOrFail(tables, window);
}

// The record starts as kCreating with no parent and no class. Lookups find it as soon as the lock
// is released, so a caller should fill it in and link it into the tree before letting go.
std::shared_ptr<Window> NewWindowLocked(Tables& tables) {
    auto window = std::make_shared<Window>();
    window->handle = reinterpret_cast<HWND>(tables.nextHandle);
    tables.nextHandle += kWindowHandleStep;
    tables.windows.emplace(reinterpret_cast<uintptr_t>(window->handle), window);
    return window;
}

// Unlinks the window in both directions. The caller must hold its own shared_ptr to the record if
// it goes on using it, because the table's share is dropped here.
void RemoveWindowLocked(Tables& tables, Window& window) {
    if (window.parent != nullptr) std::erase(window.parent->children, &window);
    // The children keep their own table entries and can still be found by handle, but now have no
    // parent; a pointer left in them would dangle once this record is freed.
    for (Window* child : window.children) child->parent = nullptr;
    window.children.clear();
    window.parent = nullptr;
    window.state = WindowState::kDead;
    // Windows of other processes have no class. The count matters to UnregisterClassW, which
    // refuses while it is above zero.
    if (window.windowClass) --window.windowClass->windows;
    // This comes last because it may release the final share and free the record that window
    // refers to.
    tables.windows.erase(reinterpret_cast<uintptr_t>(window.handle));
}

// Returns the existing atom for a name that differs only in case, otherwise the next number; 0
// means there is no room.
ATOM AddAtomLocked(Tables& tables, std::u16string_view name) {
    std::u16string folded = Fold(name);
    auto it = tables.atoms.find(folded);
    if (it != tables.atoms.end()) return it->second;
    // The size of the table serves as the counter, which works only while entries are never
    // erased: removing one would make the next new name repeat an atom already given out.
    const size_t count = tables.atoms.size();
    // The last atom handed out is 0xC000 + 0x3FFE = 0xFFFE, so the sum always fits in 16 bits.
    if (count >= 0x3FFF) return 0;  // the atom range is full
    const ATOM atom = static_cast<ATOM>(kFirstAtom + count);
    tables.atoms.emplace(std::move(folded), atom);
    return atom;
}

// Sets no error itself; the callers choose one. Null, unknown atoms and unknown names all give
// null.
std::shared_ptr<WindowClass> FindClassLocked(Tables& tables, LPCWSTR className) {
    if (className == nullptr) return nullptr;
    // A value below 0x10000 is an atom passed in place of a pointer. This must be tested before
    // View, which would read memory at that address. Passing 32770 this way finds the dialog
    // class.
    if (IS_INTRESOURCE(className)) {
        const ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(className));
        for (auto& windowClass : tables.classes) {
            if (windowClass->atom == atom) return windowClass;
        }
        return nullptr;
    }
    const std::u16string folded = Fold(View(className));
    for (auto& windowClass : tables.classes) {
        if (Fold(windowClass->name) == folded) return windowClass;
    }
    return nullptr;
}

// False for the desktop and the message root themselves, and for a window whose parent has been
// removed, as all of these have a null parent.
bool IsTopLevelLocked(const Tables& tables, const Window& window) {
    return window.parent == tables.desktop.get() || window.parent == tables.messageRoot.get();
}

// The walk starts at the parent, so a window is not its own descendant. It goes on until the
// parent is null, so the desktop counts as an ancestor of the windows below it.
bool IsDescendantLocked(const Window& ancestor, const Window& window) {
    for (const Window* up = window.parent; up != nullptr; up = up->parent) {
        if (up == &ancestor) return true;
    }
    return false;
}

// Each rect is relative to the parent's client area, so every level adds the window's own corner
// and the parent's client offset. A child at (10,10) with client offset (0,0), in a top-level
// window at (100,50) whose client area starts at (4,20), gives (10+4+100, 10+20+50) = (114,80).
POINT ClientOriginLocked(const Tables& tables, const Window& window) {
    POINT origin{window.client.left, window.client.top};
    for (const Window* at = &window; at != nullptr && at != tables.desktop.get() && at != tables.messageRoot.get();
         at = at->parent) {
        origin.x += at->rect.left;
        origin.y += at->rect.top;
        // Nothing is added for a root's client area: a top-level rect is already in screen
        // coordinates.
        if (at->parent != nullptr && at->parent != tables.desktop.get() && at->parent != tables.messageRoot.get()) {
            origin.x += at->parent->client.left;
            origin.y += at->parent->client.top;
        }
    }
    return origin;
}

// Takes the client origin and steps back by the window's own client offset to reach its outer
// corner. The size comes straight from rect, since width and height are the same in either
// coordinate system.
RECT ScreenRectLocked(const Tables& tables, const Window& window) {
    const POINT origin = ClientOriginLocked(tables, window);
    const LONG left = origin.x - window.client.left;
    const LONG top = origin.y - window.client.top;
    return RECT{left, top, left + (window.rect.right - window.rect.left), top + (window.rect.bottom - window.rect.top)};
}

// Returns null for null. A window cut off from the tree yields the highest ancestor still
// reachable, and a root yields itself.
Window* RootLocked(const Tables& tables, Window* window) {
    while (window != nullptr && window->parent != nullptr && !IsTopLevelLocked(tables, *window)) {
        window = window->parent;
    }
    return window;
}

// Works in three steps: choose an index within the window's band, adjust it for the owner, then
// pull the windows it owns up above it. The band follows WS_EX_TOPMOST in exStyle, not the value
// of after, so a caller changing topmost state must update exStyle first.
void PlaceInZOrderLocked(Tables& tables, Window& window, HWND after) {
    if (window.parent == nullptr) return;
    std::vector<Window*>& siblings = window.parent->children;
    // Taken out first, so all indexes below refer to the list without the window. Passing the
    // window's own handle as after then matches nothing and means the top of its band.
    std::erase(siblings, &window);
    const bool topLevel = IsTopLevelLocked(tables, window);
    // Top-level windows keep two bands: topmost ones above the others.
    size_t firstPlain = 0;
    if (topLevel) {
        while (firstPlain < siblings.size() && (siblings[firstPlain]->exStyle & WS_EX_TOPMOST) != 0) ++firstPlain;
    }
    const bool topmost = topLevel && (window.exStyle & WS_EX_TOPMOST) != 0;
    // For siblings [T1, T2, A, B] with T1 and T2 topmost, firstPlain is 2: a topmost window may go
    // to indexes 0 to 2, a plain one to 2 to 4. Child windows have a single band covering the
    // whole list.
    const size_t bandStart = topmost ? 0 : firstPlain;
    const size_t bandEnd = topmost ? firstPlain : siblings.size();
    size_t at = bandStart;
    if (after == HWND_BOTTOM) {
        at = bandEnd;
    } else if (after != HWND_TOP && after != HWND_TOPMOST && after != HWND_NOTOPMOST) {
        auto it = std::find_if(siblings.begin(), siblings.end(), [&](Window* w) { return w->handle == after; });
        // The clamp keeps a request from crossing bands. In the list above, a plain window placed
        // after T1 would get index 1 and is moved to 2; a topmost one placed after B would get 4
        // and is also moved to 2. An unknown handle leaves the band's start.
        if (it != siblings.end()) at = std::clamp(static_cast<size_t>(it - siblings.begin()) + 1, bandStart, bandEnd);
    }
    // An owned window never goes below its owner.
    if (topLevel && window.owner != nullptr) {
        // Inserting at the owner's index pushes the owner down by one, so the window lands
        // directly above it: with the owner at 1 and at equal to 3, at becomes 1.
        for (size_t i = 0; i < siblings.size(); ++i) {
            if (siblings[i]->handle == window.owner && at > i) at = i;
        }
    }
    siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(at), &window);
    if (!topLevel) return;
    // The windows it owns come along above it, in their order.
    std::vector<Window*> owned;
    // Collected from top to bottom, so their order among themselves survives the move. Moving W to
    // the bottom of [D, W, A], where W owns D, first gives [D, A, W] and finally [A, D, W].
    for (Window* sibling : siblings) {
        if (sibling != &window && IsOwnedBy(tables, *sibling, window)) owned.push_back(sibling);
    }
    if (owned.empty()) return;
    for (Window* w : owned) std::erase(siblings, w);
    // Searched for again because the erasures above may have shifted the window's position.
    auto self = std::find(siblings.begin(), siblings.end(), &window);
    siblings.insert(self, owned.begin(), owned.end());
}

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

// Names share one space for the whole process: hInstance is stored but plays no part in the
// duplicate check, so two modules cannot both register the same name, nor can a program reuse the
// name of a system class.
ATOM RegisterClassExW(const WNDCLASSEXW* wndClass) {
    if (wndClass == nullptr || wndClass->cbSize != sizeof(WNDCLASSEXW) || wndClass->lpszClassName == nullptr ||
        IS_INTRESOURCE(wndClass->lpszClassName) || wndClass->lpszClassName[0] == 0 || wndClass->cbClsExtra < 0 ||
        wndClass->cbWndExtra < 0 || wndClass->cbClsExtra > 40 * 1024 || wndClass->cbWndExtra > 40 * 1024) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    if (FindClassLocked(tables, wndClass->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto record = std::make_shared<WindowClass>();
    // The name is copied, so the caller's string may go away afterwards. The menu name further
    // down is kept as the bare pointer and has to outlive the class.
    record->name = View(wndClass->lpszClassName);
    record->atom = AddAtomLocked(tables, record->name);
    if (record->atom == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    record->style = wndClass->style;
    record->proc = wndClass->lpfnWndProc;
    record->clsExtra = wndClass->cbClsExtra;
    record->wndExtra = wndClass->cbWndExtra;
    record->instance = wndClass->hInstance;
    record->icon = wndClass->hIcon;
    record->iconSmall = wndClass->hIconSm;
    record->cursor = wndClass->hCursor;
    record->background = wndClass->hbrBackground;
    record->menuName = wndClass->lpszMenuName;
    // Zeroed storage for the class's extra bytes, which ClassLong reads and writes through indexes
    // from 0 up.
    record->extra.assign(static_cast<size_t>(wndClass->cbClsExtra), 0);
    // Read before the move, which leaves record null.
    const ATOM atom = record->atom;
    tables.classes.push_back(std::move(record));
    return atom;
}

// The module argument is ignored. System classes are reported as not existing, and a class with
// live windows is kept. The atom stays in the table, so registering the same name again gives the
// same atom.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto record = FindClassLocked(tables, className);
    if (!record || record->system) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (record->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    std::erase(tables.classes, record);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wndClass) {
    if (wndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto record = FindClassLocked(tables, className);
    // A program's classes are found through any module; the system ones only through none.
    if (!record || (record->system && instance != nullptr)) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    wndClass->cbSize = sizeof(WNDCLASSEXW);
    wndClass->style = record->style;
    wndClass->lpfnWndProc = record->proc;
    wndClass->cbClsExtra = record->clsExtra;
    wndClass->cbWndExtra = record->wndExtra;
    wndClass->hInstance = record->instance;
    wndClass->hIcon = record->icon;
    wndClass->hCursor = record->cursor;
    wndClass->hbrBackground = record->background;
    wndClass->lpszMenuName = record->menuName;
    wndClass->lpszClassName = className;
    wndClass->hIconSm = record->iconSmall;
    // The atom doubles as TRUE: registered and system classes all have a nonzero one.
    return record->atom;
}

namespace {

// The class field an index names; null for an index the class does not have.
LONG_PTR* ClassField(WindowClass& record, int index) {
    // These fields are as wide as a pointer, so one LONG_PTR slot serves for reading and writing
    // them all. The style and the byte counts are narrower and are handled in ClassLong instead.
    switch (index) {
        case GCLP_WNDPROC:
            return reinterpret_cast<LONG_PTR*>(&record.proc);
        case GCLP_HICON:
            return reinterpret_cast<LONG_PTR*>(&record.icon);
        case GCLP_HICONSM:
            return reinterpret_cast<LONG_PTR*>(&record.iconSmall);
        case GCLP_HCURSOR:
            return reinterpret_cast<LONG_PTR*>(&record.cursor);
        case GCLP_HBRBACKGROUND:
            return reinterpret_cast<LONG_PTR*>(&record.background);
        case GCLP_HMODULE:
            return reinterpret_cast<LONG_PTR*>(&record.instance);
        case GCLP_MENUNAME:
            return reinterpret_cast<LONG_PTR*>(&record.menuName);
        default:
            return nullptr;
    }
}

}  // namespace

namespace {

// Reads a class value and, given newValue, replaces it; the previous value either way.
ULONG_PTR ClassLong(HWND window, int index, const LONG_PTR* newValue) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    // The plain lookup is used because the error is set below for two cases at once: no such
    // window, and a window without a class.
    auto found = FindLocked(tables, window);
    if (!found || !found->windowClass) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    WindowClass& record = *found->windowClass;
    if (LONG_PTR* slot = ClassField(record, index)) {
        const LONG_PTR previous = *slot;
        // The write goes to the shared class record. Each window carries its own proc, so
        // replacing the class procedure does not touch windows that already have theirs.
        if (newValue != nullptr) *slot = *newValue;
        return static_cast<ULONG_PTR>(previous);
    }
    switch (index) {
        case GCL_STYLE: {
            const DWORD previous = record.style;
            if (newValue != nullptr) record.style = static_cast<DWORD>(*newValue);
            return previous;
        }
        // The two sizes and the atom can only be read here; newValue is ignored.
        case GCL_CBWNDEXTRA:
            return static_cast<ULONG_PTR>(record.wndExtra);
        case GCL_CBCLSEXTRA:
            return static_cast<ULONG_PTR>(record.clsExtra);
        case GCW_ATOM:
            return record.atom;
        default:
            break;
    }
    // The named indexes are negative, so those from 0 up are free to be byte offsets into the
    // extra bytes. With 16 extra bytes and an 8-byte LONG_PTR, index 8 is the last that fits and 9
    // fails.
    if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= record.extra.size()) {
        LONG_PTR previous;
        // Copied bytewise because the offset need not be aligned for a LONG_PTR.
        std::memcpy(&previous, record.extra.data() + index, sizeof previous);
        if (newValue != nullptr) std::memcpy(record.extra.data() + index, newValue, sizeof *newValue);
        return static_cast<ULONG_PTR>(previous);
    }
    SetLastError(ERROR_INVALID_INDEX);
    // A stored value can be 0 as well, and success does not clear the last error, so a caller
    // telling the two apart must clear it beforehand.
    return 0;
}

}  // namespace

ULONG_PTR GetClassLongPtrW(HWND window, int index) { return ClassLong(window, index, nullptr); }

// Returns the value that was there before, not the new one.
ULONG_PTR SetClassLongPtrW(HWND window, int index, LONG_PTR value) { return ClassLong(window, index, &value); }

int GetClassNameW(HWND window, LPWSTR buffer, int size) {
    auto found = Find(window);
    if (!found || buffer == nullptr || size <= 0) return 0;
    // Possible only because Find has already released the lock.
    std::lock_guard lock(GetTables().mutex);
    const std::u16string& name = found->windowClass->name;
    // One place is kept for the terminator: "Button" into a buffer of 4 gives "But" and returns 3.
    const size_t count = std::min(name.size(), static_cast<size_t>(size - 1));
    std::copy_n(name.data(), count, buffer);
    buffer[count] = 0;
    return static_cast<int>(count);
}

// There is nothing to do: MakeTables registers the progress bar and tooltip classes together with
// the others.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }

// Needs no lock, as the desktop is set before GetTables first returns and its handle stays the
// same.
HWND GetDesktopWindow() { return GetTables().desktop->handle; }

namespace vesku::platform::gui {

// Enters another process's window as a top-level one, at the bottom of the stack. It has no class,
// no procedure and thread id 0.
HWND CreateForeignWindow(DWORD processId, const RECT& screenRect) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = NewWindowLocked(tables);
    window->foreign = true;
    window->processId = processId;
    window->state = WindowState::kLive;
    window->style = WS_POPUP | WS_VISIBLE;
    window->rect = screenRect;
    // The client area covers the whole window: a screen rectangle of (100,50)-(500,350) gives a
    // client of (0,0)-(400,300).
    window->client = RECT{0, 0, screenRect.right - screenRect.left, screenRect.bottom - screenRect.top};
    window->parent = tables.desktop.get();
    tables.desktop->children.push_back(window.get());
    return window->handle;
}

// Hangs below the message root, so it never shows up among the desktop's children. Its rectangles
// stay empty and name becomes its text.
HWND CreateForeignMessageWindow(DWORD processId, const std::u16string& name) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = NewWindowLocked(tables);
    window->foreign = true;
    window->messageOnly = true;
    window->processId = processId;
    window->state = WindowState::kLive;
    window->text = name;
    window->parent = tables.messageRoot.get();
    tables.messageRoot->children.push_back(window.get());
    return window->handle;
}

// Changes position and size but not the stacking order. Unknown handles and this process's own
// windows are ignored without an error.
void MoveForeignWindow(HWND handle, const RECT& screenRect) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window || !window->foreign) return;
    window->rect = screenRect;
    window->client = RECT{0, 0, screenRect.right - screenRect.left, screenRect.bottom - screenRect.top};
}

void RaiseForeignWindow(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window || !window->foreign) return;
    auto& tops = tables.desktop->children;
    // Erased before the insert so that the window is not listed twice; index 0 is the top of the
    // stack.
    std::erase(tops, window.get());
    tops.insert(tops.begin(), window.get());
}

void DestroyForeignWindow(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    // This local share keeps the record alive while RemoveWindowLocked drops the table's. Only the
    // bookkeeping goes; no message is sent to the window.
    auto window = FindLocked(tables, handle);
    if (window && window->foreign) RemoveWindowLocked(tables, *window);
}

}  // namespace vesku::platform::gui
