// The skinned window classes: seven superclasses of standard classes ("JUX_VESKU_Button", ...
// "JUX_VESKU_Dialog") whose windows each own a CJuxWndClass<T> object. One class procedure runs
// every message through the non-client core, then the control's own handling, then the base
// procedure, and handles the three draw messages and the reflection of control messages.
//
// Model
// - Registration: one process-wide count of registration users; the first user's start registers
//   every class in table order, the last user's stop unregisters them in the same order.
// - Objects: created at WM_NCCREATE, found again through one map per class (window -> counted
//   reference), released at WM_NCDESTROY; a message in progress holds a reference of its own, so a
//   handler may destroy its window. The reference count is plain.
// - CurrentMessage: each call of the class procedure links a record of its message to the object
//   (restoring the previous one on the way out), so DefaultProcessing passes the innermost message.
// - The top-level dialog registry: every "JUX_VESKU_Dialog" that is not a child, for the skin
//   broadcast.
// - Threads: GUI thread only; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <type_traits>

#include "platform/gui/window/window_types.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/nc_core.h"

namespace JUX {

// A class's registration record.
struct SkinnedClassInfo {
    const WCHAR* name;
    const WCHAR* baseName;
    bool replacesBase;  // unhandled messages of a bound object go to DefWindowProcW
    bool registered = false;
    WNDPROC baseProc = nullptr;
    UINT style = 0;
};

// The message being handled, linked from the object.
struct CurrentMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    CurrentMessage* previous;
};

// The common part of every skinned window object (what CJuxWndClass<T> adds to the core).
class CJuxWndClassBase : public CJuxWcNc {
public:
    explicit CJuxWndClassBase(SkinnedClassInfo* info) : info_(info) {}
    ~CJuxWndClassBase() override = default;

    void GetHwnd(HWND* window) override { *window = m_hWnd; }
    LRESULT CallBaseProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT DefaultProcessing() override;

    void AddRef() { ++refs_; }
    void Release() {
        if (--refs_ == 0) delete this;
    }
    int32_t RefCount() const { return refs_; }

    // A control's answer that must come before the non-client core's (the static's hit test).
    virtual bool BeforeCore(UINT, WPARAM, LPARAM, LRESULT*) { return false; }
    // The control's own handling (before the base procedure); true when the message is handled.
    virtual bool OwnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
    // The class's content painter (message kMsgPaintContent), the surface in client coordinates.
    virtual void PaintContent(SkinPaintSurface& surface) = 0;
    // A reflected control message (kMsgReflect); true with the record's result filled when handled.
    virtual bool OnReflected(ReflectedMessage* /*record*/) { return false; }

    // The class procedure's body for a bound object (steps 2 to 7).
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    void Unbind() { m_hWnd = nullptr; }
    void Bind(HWND window) { m_hWnd = window; }
    const CurrentMessage* Current() const { return current_; }
    const SkinnedClassInfo& Info() const { return *info_; }

protected:
    SkinnedClassInfo* info_;

private:
    int32_t refs_ = 0;
    CurrentMessage* current_ = nullptr;
};

// The classes' own parts. Until the controls' handling and painters arrive, each is the common
// part only; the static keeps its hit-test rule and the dialog its table.
struct CJuxWndClassButton;  // button.h
struct CJuxWndClassStatic {
    static SkinnedClassInfo& Class();
    // 0x102 for icons, bitmaps and single lines without ellipsis; 0x302 for wrapping or ellipsised
    // text.
    uint32_t Traits(DWORD style) const;
    bool Own(CJuxWndClassBase&, UINT, WPARAM, LPARAM, LRESULT*) { return false; }
    // WM_NCHITTEST: HTTRANSPARENT without SS_NOTIFY (the core would answer every point inside).
    bool Before(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};
struct CJuxWndClassEdit;  // edit.h
struct CJuxWndClassScrollBar {
    static SkinnedClassInfo& Class();
    uint32_t Traits(DWORD) const { return 0x102; }
    bool Own(CJuxWndClassBase&, UINT, WPARAM, LPARAM, LRESULT*) { return false; }
};
struct CJuxWndClassProgress {
    static SkinnedClassInfo& Class();
    uint32_t Traits(DWORD) const { return 0x102; }
    bool Own(CJuxWndClassBase&, UINT, WPARAM, LPARAM, LRESULT*) { return false; }
};
struct CJuxWndClassDialog {
    static SkinnedClassInfo& Class();
    uint32_t Traits(DWORD) const { return 0x2; }
    bool Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    SkinBkDrawInfo background;
};

template <typename T>
class CJuxWndClass final : public CJuxWndClassBase, public T {
public:
    CJuxWndClass() : CJuxWndClassBase(&T::Class()) {}
    uint32_t GetTraits() override { return T::Traits(static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE))); }
    bool OwnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
        return T::Own(*this, message, wParam, lParam, result);
    }
    bool BeforeCore(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
        if constexpr (requires(T & t) { t.Before(*this, message, wParam, lParam, result); }) {
            return T::Before(*this, message, wParam, lParam, result);
        }
        return false;
    }
    void PaintContent(SkinPaintSurface& surface) override;
    // A class with its own scrolling (ScrollTo) replaces the core's.
    void SetScrollPos(int code, int position, bool vertical) override {
        if constexpr (requires(T & t) { t.ScrollTo(*this, code, position, vertical); }) {
            T::ScrollTo(*this, code, position, vertical);
        } else {
            CJuxWndClassBase::SetScrollPos(code, position, vertical);
        }
    }
    bool OnReflected(ReflectedMessage* record) override {
        if constexpr (requires(T & t) { t.Reflected(*this, record); }) {
            return T::Reflected(*this, record);
        }
        return false;
    }
};

// The dialog class paints its background as content; a control with a painter of its own paints
// with it; the others paint nothing yet.
template <typename T>
void CJuxWndClass<T>::PaintContent(SkinPaintSurface& surface) {
    if constexpr (std::is_same_v<T, CJuxWndClassDialog>) PaintBackground(surface);
    if constexpr (requires(T & t) { t.Paint(*this, surface); }) T::Paint(*this, surface);
    (void)surface;
}

namespace detail {
void NoteBound(HWND window, CJuxWndClassBase* object);
void NoteUnbound(HWND window);
template <typename T>
std::map<HWND, CJuxWndClass<T>*>& ObjectMap() {
    static auto* map = new std::map<HWND, CJuxWndClass<T>*>;
    return *map;
}
}  // namespace detail

// The class procedure of the classes of T: binds the object at WM_NCCREATE (an existing entry for the
// handle stays), holds a reference while a message runs, drops the map's at WM_NCDESTROY. Windows
// without an object get the base procedure.
template <typename T>
LRESULT SkinnedClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& map = detail::ObjectMap<T>();
    CJuxWndClass<T>* object = nullptr;
    auto found = map.find(window);
    if (found != map.end()) {
        object = found->second;
    } else if (message == WM_NCCREATE) {
        object = new (std::nothrow) CJuxWndClass<T>();
        if (object != nullptr) {
            object->AddRef();  // the map's
            object->Bind(window);
            map.emplace(window, object);
            detail::NoteBound(window, object);
        }
    }
    if (object == nullptr) return CallWindowProcW(T::Class().baseProc, window, message, wParam, lParam);
    object->AddRef();  // this message's
    const LRESULT result = object->Dispatch(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        found = map.find(window);
        if (found != map.end() && found->second == object) {
            map.erase(found);
            detail::NoteUnbound(window);
            object->Release();  // the map's
        }
    }
    object->Release();
    return result;
}

// Class window procedures.
LRESULT ButtonClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT StaticClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT EditClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ScrollBarClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ProgressClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT GroupListClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DialogClassWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// One class: true when it is (or already was) registered / is no longer registered.
bool RegisterButtonClass();
bool RegisterStaticClass();
bool RegisterEditClass();
bool RegisterScrollBarClass();
bool RegisterProgressClass();
bool RegisterGroupListClass();
bool RegisterDialogClass();
bool UnregisterButtonClass();
bool UnregisterStaticClass();
bool UnregisterEditClass();
bool UnregisterScrollBarClass();
bool UnregisterProgressClass();
bool UnregisterGroupListClass();
bool UnregisterDialogClass();

// The registration of one superclass: the base's record (from the system's classes, else the
// application's) with the class style bits 0x24800 cleared, no background brush, the application's
// module, `proc` and `info->name`. The base procedure and style are kept in `info`.
bool RegisterSkinnedClass(SkinnedClassInfo* info, WNDPROC proc);
bool UnregisterSkinnedClass(SkinnedClassInfo* info);

// A registration user starts (the first registers every class) and stops (the last unregisters).
void StartSkinnedClasses();
void StopSkinnedClasses();
int SkinnedClassUsers();

// The top-level "JUX_VESKU_Dialog" windows.
const std::set<HWND>& TopLevelDialogs();

// The object bound to a skinned window, or null.
CJuxWndClassBase* FindWindowObject(HWND window);

// Prints a skinned window into a surface in its window coordinates: non-client parts, client by its
// paint mode, then (unless asked not to) its visible direct children clipped to their shapes
// (print_window.cpp).
void PrintSkinnedWindow(CJuxWndClassBase& window, SkinPaintSurface& surface, bool withChildren = true);

}  // namespace JUX
