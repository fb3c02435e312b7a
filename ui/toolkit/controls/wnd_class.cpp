/*
 * Registers skinned counterparts of system window classes and routes the messages their windows
 * receive. Registration copies a base class under a new name and keeps its procedure, so Dispatch
 * can pass on what no handler took. Bound objects sit in one process-wide map, through which code
 * finds any skinned window's object by handle. Dialogs reflect notifications back to the child
 * that sent them and keep their own frame, caption and background in step with the skin. Starts
 * and stops are counted, so the classes are registered by the first user and unregistered by the
 * last.
 */
#include "ui/toolkit/controls/wnd_class.h"

#include <map>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/process/resource.h"
#include "ui/toolkit/controls/button.h"
#include "ui/toolkit/controls/edit.h"
#include "ui/toolkit/controls/menu_painter.h"

namespace JUX {
namespace {

// Every bound object, for printing and lookups across classes.
std::map<HWND, CJuxWndClassBase*>& AllObjects() {
    // Never deleted, so windows that go away during static destruction can still be unbound. The
    // map does not own the objects.
    static auto* objects = new std::map<HWND, CJuxWndClassBase*>;
    return *objects;
}

// Dialogs created without WS_CHILD: added at WM_NCCREATE, removed at WM_NCDESTROY.
std::set<HWND>& Dialogs() {
    static auto* dialogs = new std::set<HWND>;
    return *dialogs;
}

// Starts not yet matched by a stop.
int g_users = 0;

HWND RootWindow(HWND window) { return GetAncestor(window, GA_ROOT); }

bool IsChildStyle(HWND window) { return (static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_CHILD) != 0; }

// The number is assigned by the system at run time, so it cannot be a case label; Own compares it
// before its switch.
UINT MainWindowQuery() {
    static const UINT message = RegisterWindowMessageW(u"JUX_VESKU_GetMainWindow");
    return message;
}

// Sends a reflection of the message to `control`; true with `result` set when it handled it.
bool Reflect(HWND control, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // The record can live on the stack because SendMessageW returns only after the control has
    // dealt with it. A return of 0 means the control declined, and the caller's result stays
    // untouched.
    ReflectedMessage record{message, wParam, lParam, 0};
    if (SendMessageW(control, kMsgReflect, 0, reinterpret_cast<LPARAM>(&record)) == 0) return false;
    *result = record.result;
    return true;
}

}  // namespace

// ---- The common part ---------------------------------------------------------------------------------

LRESULT CJuxWndClassBase::CallBaseProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Takes its own arguments, so a handler can pass the base procedure altered ones, as the
    // dialog does for WM_NCACTIVATE. The class must have been registered, because baseProc is not
    // checked here.
    return CallWindowProcW(info_->baseProc, m_hWnd, message, wParam, lParam);
}

// Replays the message now being dispatched with its original parameters, so it is meaningful only
// inside Dispatch. Outside it, or without a base procedure, the answer is -1.
LRESULT CJuxWndClassBase::DefaultProcessing() {
    if (info_->baseProc == nullptr || current_ == nullptr) return -1;
    return CallWindowProcW(info_->baseProc, m_hWnd, current_->message, current_->wParam, current_->lParam);
}

LRESULT CJuxWndClassBase::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    // Handlers may send further messages to the same window, so each call links its own stack
    // frame to the one before. When the inner call ends, DefaultProcessing in the outer handler
    // sees the outer message again.
    CurrentMessage frame{message, wParam, lParam, current_};
    current_ = &frame;
    LRESULT result = 0;
    bool done = false;
    if (lParam != 0 && (message == kMsgPaintContent || message == kMsgPaintBackground)) {
        auto& surface = *reinterpret_cast<SkinPaintSurface*>(lParam);
        if (message == kMsgPaintContent) {
            PaintContent(surface);
        } else {
            PaintBackground(surface);
        }
        done = true;
    } else if (lParam != 0 && message == kMsgPrintWindow) {
        // Unlike the two paint messages this one is not marked done, so it still passes through
        // the handlers below.
        PrintSkinnedWindow(*this, *reinterpret_cast<SkinPaintSurface*>(lParam));
    }
    if (!done && message == kMsgReflect && lParam != 0) {
        result = OnReflected(reinterpret_cast<ReflectedMessage*>(lParam)) ? 1 : 0;
        done = true;
    }
    // The order sets priority: BeforeCore can take a message away from the shared core, the core
    // comes before the class's OwnMessage, and the default comes last. AfterMessage runs only for
    // messages that neither BeforeCore nor the core took.
    if (!done && BeforeCore(message, wParam, lParam, &result)) done = true;
    if (!done && !HandleMessage(message, wParam, m_hWnd, lParam, &result)) {
        if (!OwnMessage(message, wParam, lParam, &result)) {
            // A class that replaces its base keeps the base procedure out of unhandled messages,
            // so the original control cannot paint or react on its own. The others still rely on
            // it, as the edit class does for its text handling.
            result = info_->replacesBase ? DefWindowProcW(m_hWnd, message, wParam, lParam) : DefaultProcessing();
        }
        AfterMessage(message, wParam, lParam);
    }
    // Restored before anything else, since frame is about to leave the stack and current_ must not
    // point at it.
    current_ = frame.previous;
    // Unbinding waits until the handlers and the default have seen WM_NCDESTROY, as they still
    // need the object and its window. The test below then skips the update for a window that is
    // gone.
    if (message == WM_NCDESTROY) Unbind();
    if (m_hWnd != nullptr) PostDeferredUpdate();
    return result;
}

// ---- The classes -------------------------------------------------------------------------------------

#define VESKU_SKINNED_CLASS(Type, Name, Base, Replaces, Proc, Register, Unregister) \
    SkinnedClassInfo& Type::Class() {                                               \
        static SkinnedClassInfo info{Name, Base, Replaces};                         \
        return info;                                                                \
    }                                                                               \
    LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {         \
        return SkinnedClassProc<Type>(window, message, wParam, lParam);             \
    }                                                                               \
    bool Register() { return RegisterSkinnedClass(&Type::Class(), &Proc); }         \
    bool Unregister() { return UnregisterSkinnedClass(&Type::Class()); }

// Each entry gives one class its shared info, window procedure and registration pair. The boolean
// picks the default for unhandled messages: true sends them to DefWindowProcW, false to the base
// class's procedure. Static and GroupList are both copied from the system "Static", but only the
// first still runs its procedure.
VESKU_SKINNED_CLASS(CJuxWndClassButton, u"JUX_VESKU_Button", u"Button", true, ButtonClassWndProc, RegisterButtonClass,
                    UnregisterButtonClass)
VESKU_SKINNED_CLASS(CJuxWndClassStatic, u"JUX_VESKU_Static", u"Static", false, StaticClassWndProc, RegisterStaticClass,
                    UnregisterStaticClass)
VESKU_SKINNED_CLASS(CJuxWndClassEdit, u"JUX_VESKU_Edit", u"Edit", false, EditClassWndProc, RegisterEditClass,
                    UnregisterEditClass)
VESKU_SKINNED_CLASS(CJuxWndClassScrollBar, u"JUX_VESKU_ScrollBar", u"ScrollBar", true, ScrollBarClassWndProc,
                    RegisterScrollBarClass, UnregisterScrollBarClass)
VESKU_SKINNED_CLASS(CJuxWndClassProgress, u"JUX_VESKU_msctls_progress32", u"msctls_progress32", true,
                    ProgressClassWndProc, RegisterProgressClass, UnregisterProgressClass)
VESKU_SKINNED_CLASS(CJuxWndClassGroupList, u"JUX_VESKU_GroupList", u"Static", true, GroupListClassWndProc,
                    RegisterGroupListClass, UnregisterGroupListClass)
VESKU_SKINNED_CLASS(CJuxWndClassDialog, u"JUX_VESKU_Dialog", u"#32770", false, DialogClassWndProc, RegisterDialogClass,
                    UnregisterDialogClass)
#undef VESKU_SKINNED_CLASS

bool RegisterSkinnedClass(SkinnedClassInfo* info, WNDPROC proc) {
    if (info->registered) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // System classes are found without an instance. A class registered by the program itself needs
    // the module handle, so the lookup is repeated with it on a freshly cleared struct.
    if (!GetClassInfoExW(nullptr, info->baseName, &wc)) {
        wc = WNDCLASSEXW{};
        wc.cbSize = sizeof wc;
        if (!GetClassInfoExW(GetModuleHandleW(nullptr), info->baseName, &wc)) return false;
    }
    info->baseProc = wc.lpfnWndProc;
    // Without CS_GLOBALCLASS the new class is local to this module, matching the instance handle
    // used to register and unregister it. The remaining fields, among them the extra window bytes
    // a base procedure may rely on, stay as copied.
    info->style = wc.style & ~(CS_DROPSHADOW | CS_GLOBALCLASS | CS_SAVEBITS);
    wc.style = info->style;
    // With no class brush the default erase paints nothing, which leaves the background to the
    // skin.
    wc.hbrBackground = nullptr;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpfnWndProc = proc;
    wc.lpszClassName = info->name;
    info->registered = RegisterClassExW(&wc) != 0;
    return info->registered;
}

bool UnregisterSkinnedClass(SkinnedClassInfo* info) {
    if (!info->registered) return true;
    // Fails while a window of the class still exists. The flag then stays set, so unregistering
    // can be tried again and a new registration returns at once.
    if (!UnregisterClassW(info->name, GetModuleHandleW(nullptr))) return false;
    info->registered = false;
    return true;
}

namespace {
struct RegistrationPair {
    bool (*registerClass)();
    bool (*unregisterClass)();
};
// Start and stop both walk this table, so a new class needs a row here to be registered at all.
constexpr RegistrationPair kClassTable[] = {
    {RegisterButtonClass, UnregisterButtonClass},     {RegisterStaticClass, UnregisterStaticClass},
    {RegisterEditClass, UnregisterEditClass},         {RegisterScrollBarClass, UnregisterScrollBarClass},
    {RegisterProgressClass, UnregisterProgressClass}, {RegisterGroupListClass, UnregisterGroupListClass},
    {RegisterDialogClass, UnregisterDialogClass},
};
}  // namespace

void StartSkinnedClasses() {
    if (g_users++ != 0) return;
    // Results are not looked at, so one class that fails to register does not keep the rest from
    // being tried.
    for (const RegistrationPair& pair : kClassTable) pair.registerClass();
    vesku::platform::gui::SetMenuPainter(&SkinMenuPainter());
}

void StopSkinnedClasses() {
    // A surplus stop returns before the decrement, so the count never goes below 0. With two users
    // the first stop takes 2 to 1 and returns; the second reaches 0 and unregisters.
    if (g_users == 0 || --g_users != 0) return;
    for (const RegistrationPair& pair : kClassTable) pair.unregisterClass();
    vesku::platform::gui::SetMenuPainter(nullptr);
}

int SkinnedClassUsers() { return g_users; }

const std::set<HWND>& TopLevelDialogs() { return Dialogs(); }

namespace detail {
void NoteBound(HWND window, CJuxWndClassBase* object) { AllObjects()[window] = object; }
void NoteUnbound(HWND window) { AllObjects().erase(window); }
}  // namespace detail

// Gives null for a window that is not bound, including one already past its WM_NCDESTROY.
CJuxWndClassBase* FindWindowObject(HWND window) {
    auto found = AllObjects().find(window);
    return found != AllObjects().end() ? found->second : nullptr;
}

CJuxWcNc* FindSkinnedWindow(HWND window) { return FindWindowObject(window); }

// ---- Static ------------------------------------------------------------------------------------------

uint32_t CJuxWndClassStatic::Traits(DWORD style) const {
    const DWORD type = style & SS_TYPEMASK;
    // Icons, bitmaps and unwrapped left text with neither 0xC000 bit set get the value without bit
    // 0x200. SS_LEFTNOWORDWRAP with 0x4000 added therefore yields 0x302.
    if (type == SS_ICON || type == SS_BITMAP || (type == SS_LEFTNOWORDWRAP && (style & 0xC000) == 0)) return 0x102;
    return 0x302;
}

bool CJuxWndClassStatic::Before(CJuxWndClassBase& self, UINT message, WPARAM, LPARAM, LRESULT* result) {
    // Without SS_NOTIFY the mouse passes to the window beneath. The style is read each time, so a
    // later change takes effect at once.
    if (message == WM_NCHITTEST && !(static_cast<DWORD>(GetWindowLongW(self.Window(), GWL_STYLE)) & SS_NOTIFY)) {
        *result = HTTRANSPARENT;
        return true;
    }
    return false;
}

// ---- Dialog ------------------------------------------------------------------------------------------

bool CJuxWndClassDialog::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND dialog = self.Window();
    const bool hasCaption = (self.Geometry().mask & PartBit(kPartCaption)) != 0;
    auto redrawCaption = [&] {
        // Posted, not sent, so the repaint comes after the current message has finished and its
        // new state is in place.
        if (IsWindowVisible(dialog)) PostMessageW(dialog, kMsgChildRepaint, 1, 0);
    };
    if (message == MainWindowQuery()) {
        auto* answer = reinterpret_cast<HWND*>(lParam);
        if (answer != nullptr) {
            // The sender passes a candidate window in wParam and a place for the answer in lParam.
            // A dialog that is the candidate names itself. Otherwise it asks through
            // kMsgMainWindowQuery and, while the answer is still null, passes the question to its
            // parent, so the search climbs until someone answers or no parent is left.
            if (reinterpret_cast<HWND>(wParam) == dialog) {
                *answer = dialog;
            } else {
                SendMessageW(dialog, kMsgMainWindowQuery, wParam, lParam);
                HWND parent = GetParent(dialog);
                if (*answer == nullptr && parent != nullptr) SendMessageW(parent, message, wParam, lParam);
            }
        }
        *result = 0;
        return true;
    }
    switch (message) {
        // The base procedure runs first and its result is returned, so a refused creation is still
        // reported. The styles added afterwards keep the dialog from painting over its children
        // and let keyboard navigation reach into it when it is nested.
        case WM_CREATE: {
            *result = self.DefaultProcessing();
            const DWORD style = static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE));
            SetWindowLongW(dialog, GWL_STYLE, static_cast<LONG>(style | WS_CLIPCHILDREN | DS_CONTROL | DS_3DLOOK));
            const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE));
            SetWindowLongW(dialog, GWL_EXSTYLE,
                           static_cast<LONG>((exStyle & ~WS_EX_TRANSPARENT) | WS_EX_CONTROLPARENT));
            return true;
        }
        case WM_SETTEXT:
            // With a caption the base procedure is called here, so the new text is stored before
            // the repaint is requested. Without one the normal default handles it.
            if (!hasCaption) return false;
            *result = self.DefaultProcessing();
            redrawCaption();
            return true;
        case WM_NCCREATE:
            if (!(reinterpret_cast<const CREATESTRUCTW*>(lParam)->style & WS_CHILD)) {
                Dialogs().insert(dialog);
                JUXGDI::RegisterSkinnedWindow(dialog);
            }
            // Loads the background before the first paint. Returning false afterwards lets
            // creation go on to the base procedure.
            SendMessageW(dialog, kMsgLoadSkinItems, 0, 0);
            return false;
        case WM_NCDESTROY:
            // The erase count tells whether this dialog was registered at creation, so child
            // dialogs are left alone even if WS_CHILD was changed in between.
            if (Dialogs().erase(dialog) != 0) JUXGDI::UnregisterSkinnedWindow(dialog);
            return false;
        // The result is 1 whatever the base procedure says, so a change of activation is never
        // refused.
        case WM_NCACTIVATE:
            // -1: the system draws no frame of its own.
            self.CallBaseProc(WM_NCACTIVATE, wParam, -1);
            if (hasCaption) {
                redrawCaption();
                SendMessageW(dialog, kMsgAddUpdateFlags, 0x38, 0);
            }
            *result = 1;
            return true;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // Only direct children get their notifications back. If the child declines, Reflect
            // returns false and the dialog's usual handling follows.
            if (header == nullptr || header->hwndFrom == nullptr || GetParent(header->hwndFrom) != dialog) return false;
            return Reflect(header->hwndFrom, message, wParam, lParam, result);
        }
        case WM_COMMAND:
            // Commands from menus and accelerators carry no control handle, so there is nobody to
            // reflect to.
            if (lParam == 0) return false;
            return Reflect(reinterpret_cast<HWND>(lParam), message, wParam, lParam, result);
        case WM_HSCROLL:
        case WM_VSCROLL: {
            // A handle in lParam means a scroll bar control, which gets the message back. Zero
            // means the dialog's own bars: the focused descendant is told, and normal scrolling
            // goes on.
            if (lParam != 0) return Reflect(reinterpret_cast<HWND>(lParam), message, wParam, lParam, result);
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(dialog, focus)) {
                SendMessageW(focus, kMsgDialogScrolled, reinterpret_cast<WPARAM>(dialog), 0);
            }
            return false;
        }
        case WM_PARENTNOTIFY: {
            const WORD event = LOWORD(wParam);
            // Only these two events carry a child handle in lParam; mouse events carry coordinates
            // there and must not be forwarded.
            if (event != WM_CREATE && event != WM_DESTROY) return false;
            // A nested dialog reports to its root, so the top-level window learns of children at
            // every depth of skinned dialogs.
            HWND target = IsChildStyle(dialog) ? RootWindow(dialog) : dialog;
            SendMessageW(target, kMsgRegisterChild, event == WM_CREATE ? 0 : 1, lParam);
            return false;
        }
        case kMsgHoverChain:
            if (hasCaption && GetActiveWindow() != dialog) {
                redrawCaption();
                SendMessageW(dialog, kMsgAddUpdateFlags, 0x38, 0);
            }
            return false;
        case kMsgFocusChild: {
            HWND child = reinterpret_cast<HWND>(wParam);
            HWND root = RootWindow(dialog);
            // Focus moves only inside the already active, non-minimized top-level window, so a
            // request cannot pull activation away from another window.
            if (child != nullptr && GetActiveWindow() == root && !IsIconic(root) && IsWindowEnabled(child) &&
                IsWindowVisible(child)) {
                // WM_NEXTDLGCTL comes first because it also keeps the default button in step with
                // the focus. SetFocus is the fallback when the focus did not arrive.
                SendMessageW(dialog, WM_NEXTDLGCTL, wParam, TRUE);
                if (GetFocus() != child) SetFocus(child);
            }
            return false;
        }
        case kMsgSetBackground:
            // The caller's struct is copied, so it need not outlive the message. A null lParam
            // resets the background to its defaults.
            background = lParam != 0 ? *reinterpret_cast<const SkinBkDrawInfo*>(lParam) : SkinBkDrawInfo{};
            SendMessageW(dialog, kMsgAddUpdateFlags, 0x0A, 0);
            *result = 0;
            return true;
        // Hands out the address of the member itself, so it is valid only as long as this object
        // and shows later changes.
        case kMsgGetBackground:
            *result = reinterpret_cast<LRESULT>(&background);
            return true;
        case kMsgLoadSkinItems: {
            const CSkinData* skin = self.Skin();
            if (skin == nullptr) return false;
            // Starts from the skin's values, so a background set earlier through kMsgSetBackground
            // is lost when the skin is loaded again. Without a skin the current one stays.
            background = skin->DialogBkDrawInfo;
            const DWORD style = static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE));
            const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE));
            const uint32_t mask = NcFeatureMask(style, exStyle, self.FrameState().options);
            if (mask & kMaskFrameParts) {
                // WS_CHILD is tested first: a child dialog with a caption still gets
                // NcChildBorder. Only for other dialogs does the caption decide between the two
                // popup frames.
                const SkinBkDrawInfo& frame = (style & WS_CHILD)               ? skin->NcChildBorder
                                              : (mask & PartBit(kPartCaption)) ? skin->NcCaptionPopupFrame
                                                                               : skin->NcPopupFrame;
                background.frame = frame.frame;
                // The frame just copied brings its own alpha range, which is replaced so that
                // border and background use the same one.
                background.frame.frameImage.background.alphaRange = background.alphaRange;
            }
            return false;
        }
        default:
            return false;
    }
}

}  // namespace JUX
