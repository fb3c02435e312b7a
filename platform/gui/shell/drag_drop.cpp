// Drop targets, the file-list data object and drag sessions (drag_drop.h has the model).
#include "platform/gui/shell/drag_drop.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/gui/shell/xdnd.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"

namespace vesku::platform::gui {
namespace {

// Each pointer in the map carries one reference, taken on registration and given back after the
// entry is removed. Nothing here reacts when a window is destroyed: its entry, and the reference,
// stay until the next registration or lookup sweeps the table, or until it is revoked.
struct Registrations {
    std::mutex mutex;
    std::map<HWND, IDropTarget*> targets;
};

Registrations& Table() {
    static auto* table = new Registrations;  // never destroyed: threads may still ask at exit
    return *table;
}

// Takes out the registrations of windows that are gone (their references are released by the caller).
std::vector<IDropTarget*> DropDeadLocked(Registrations& table) {
    std::vector<IDropTarget*> dead;
    for (auto it = table.targets.begin(); it != table.targets.end();) {
        if (!IsWindow(it->first)) {
            dead.push_back(it->second);
            it = table.targets.erase(it);
        } else {
            ++it;
        }
    }
    return dead;
}

void ReleaseAll(const std::vector<IDropTarget*>& targets) {
    for (IDropTarget* target : targets) target->Release();
}

// Keeps its own copy of the paths and builds a new block for each GetData, so receivers never
// share memory. The private destructor leaves Release as the way to end it, which also rules out
// an instance on the stack.
class FileDropData final : public IDataObject {
public:
    explicit FileDropData(const std::vector<std::u16string>& paths) : m_paths(paths) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_INVALIDARG;
        if (iid == IID_IUnknown || iid == IID_IDataObject) {
            *object = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryGetData(const FORMATETC* format) override {
        if (format == nullptr) return E_INVALIDARG;
        if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        // tymed is a mask: a request that names several media passes as long as global memory is
        // among them. The aspect and index are not looked at.
        if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        return S_OK;
    }
    HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
        if (medium == nullptr) return E_INVALIDARG;
        const HRESULT can = QueryGetData(format);
        if (can != S_OK) return can;
        // Counts UTF-16 units, terminators included: "/a" and "/tmp/x" need 1 + 3 + 7 = 11 units,
        // 22 bytes after the header.
        size_t units = 1;  // the final empty name
        for (const std::u16string& path : m_paths) units += path.size() + 1;
        const size_t bytes = sizeof(DROPFILES) + units * sizeof(char16_t);
        HGLOBAL block = GlobalAlloc(GHND, bytes);
        if (block == nullptr) return E_OUTOFMEMORY;
        auto* base = static_cast<BYTE*>(GlobalLock(block));
        // Value-initialised, so the drop point and fNC reach the receiver as zero.
        DROPFILES header{};
        header.pFiles = sizeof(DROPFILES);
        header.fWide = TRUE;
        std::memcpy(base, &header, sizeof header);
        auto* names = reinterpret_cast<char16_t*>(base + sizeof(DROPFILES));
        for (const std::u16string& path : m_paths) {
            std::memcpy(names, path.data(), path.size() * sizeof(char16_t));
            names += path.size();
            *names++ = u'\0';
        }
        *names = u'\0';
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        // With no release object, ReleaseStgMedium frees the block itself: it belongs to the
        // receiver from here on.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }

private:
    ~FileDropData() = default;
    std::vector<std::u16string> m_paths;
    std::atomic<ULONG> m_references{1};
};

}  // namespace

IDataObject* CreateFileDropData(const std::vector<std::u16string>& paths) { return new FileDropData(paths); }

// Walks from the window at the point up through its parents and stops at the first registered one.
// The reference for the caller is taken while the lock is held, so a revocation on another thread
// cannot release the target's last reference in between. The caller must Release what it gets;
// `window` may be null.
IDropTarget* DropTargetAt(POINT screen, HWND* window) {
    HWND at = WindowFromPoint(screen);
    Registrations& table = Table();
    std::vector<IDropTarget*> dead;
    IDropTarget* found = nullptr;
    {
        std::lock_guard lock(table.mutex);
        dead = DropDeadLocked(table);
        for (HWND w = at; w != nullptr && found == nullptr; w = GetAncestor(w, GA_PARENT)) {
            // The walk ends before the desktop window is looked up, so a target registered on it
            // is not reached.
            if (w == GetDesktopWindow()) break;
            auto it = table.targets.find(w);
            if (it != table.targets.end()) {
                found = it->second;
                found->AddRef();  // the caller's, for as long as it talks to it
                if (window != nullptr) *window = w;
            }
        }
    }
    // Done after the lock is gone: a Release may run a target's own code, and if that came back to
    // register or revoke, it would block on the non-recursive mutex.
    ReleaseAll(dead);
    if (found == nullptr && window != nullptr) *window = nullptr;
    return found;
}

DragSession::DragSession(IDataObject* data, DWORD allowed) : m_data(data), m_allowed(allowed) {
    if (m_data != nullptr) m_data->AddRef();
}

DragSession::~DragSession() {
    if (!m_ended) Cancel();
    if (m_data != nullptr) m_data->Release();
}

// The session's reference is given up only after DragLeave has returned, so the target outlives
// the call. Does nothing without a current target, which lets Move and Cancel call it
// unconditionally.
void DragSession::Leave() {
    if (m_target == nullptr) return;
    m_target->DragLeave();
    m_target->Release();
    m_target = nullptr;
    m_window = nullptr;
}

// DropTargetAt hands over a new reference each time. On a change it becomes the session's, once
// Leave has released the old one; otherwise it is surplus and is released at once.
DWORD DragSession::Move(POINT screen, DWORD keyState) {
    if (m_ended) return DROPEFFECT_NONE;
    m_last = screen;
    HWND window = nullptr;
    IDropTarget* target = DropTargetAt(screen, &window);
    // In and out: the target sees the permitted effects here and overwrites them with its choice.
    DWORD effect = m_allowed;
    const POINTL point{screen.x, screen.y};
    // The window is compared as well because one target object may serve two windows; crossing
    // between them still counts as leaving and entering.
    if (window != m_window || target != m_target) {
        Leave();
        m_window = window;
        m_target = target;
        if (m_target == nullptr) return DROPEFFECT_NONE;
        if (m_target->DragEnter(m_data, keyState, point, &effect) != S_OK) return DROPEFFECT_NONE;
        // A target may decide only on its first DragOver (the desktop's own loop sends one at once, moved
        // or not); X asks nothing more until the pointer moves, so a drop right after entering would meet
        // the entry's answer and be refused.
        effect = m_allowed;
    } else {
        if (target != nullptr) target->Release();  // the session holds one already
        if (m_target == nullptr) return DROPEFFECT_NONE;
    }
    if (m_target->DragOver(keyState, point, &effect) != S_OK) effect = DROPEFFECT_NONE;
    // A target may answer more than the source permits: MOVE (2) against an allowed COPY (1) gives
    // 2 & 1 = 0, no effect.
    return effect & m_allowed;
}

DWORD DragSession::Drop(DWORD keyState) {
    if (m_ended) return DROPEFFECT_NONE;
    // Set before the target is called, so that the destructor, or a Cancel made from inside the
    // target's Drop, does not add a DragLeave to a finished drag.
    m_ended = true;
    if (m_target == nullptr) return DROPEFFECT_NONE;
    DWORD effect = m_allowed;
    // The position of the last Move; the window under the pointer is not looked up again, so the
    // drop goes to the target that heard that Move.
    const POINTL point{m_last.x, m_last.y};
    if (m_target->Drop(m_data, keyState, point, &effect) != S_OK) effect = DROPEFFECT_NONE;
    m_target->Release();
    m_target = nullptr;
    m_window = nullptr;
    return effect & m_allowed;
}

void DragSession::Cancel() {
    if (m_ended) return;
    m_ended = true;
    Leave();
}

// With no points there is no current target, and the result is DROPEFFECT_NONE.
DWORD DragPathsOver(const std::vector<std::u16string>& paths, const std::vector<POINT>& points, DWORD keyState,
                    DWORD allowed) {
    IDataObject* data = CreateFileDropData(paths);
    DWORD effect = DROPEFFECT_NONE;
    {
        // The inner scope makes the session give back its reference before the creator's own is
        // released below.
        DragSession session(data, allowed);
        for (const POINT& point : points) session.Move(point, keyState);
        effect = session.Drop(keyState);
    }
    data->Release();
    return effect;
}

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

HRESULT RegisterDragDrop(HWND window, IDropTarget* target) {
    if (target == nullptr) return E_INVALIDARG;
    if (!IsWindow(window)) return DRAGDROP_E_INVALIDHWND;
    EnsureXdndTarget();
    Registrations& table = Table();
    std::vector<IDropTarget*> dead;
    {
        std::lock_guard lock(table.mutex);
        dead = DropDeadLocked(table);
        if (table.targets.count(window) != 0) {
            ReleaseAll(dead);
            return DRAGDROP_E_ALREADYREGISTERED;
        }
        // Taken before the entry becomes visible to other threads, for as long as it stays in the
        // table.
        target->AddRef();
        table.targets[window] = target;
    }
    ReleaseAll(dead);
    return S_OK;
}

// The table is asked before the window: an entry whose window is already destroyed can still be
// revoked and gives S_OK. Only when no entry exists does IsWindow choose between the two errors.
HRESULT RevokeDragDrop(HWND window) {
    Registrations& table = Table();
    IDropTarget* target = nullptr;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.targets.find(window);
        if (it == table.targets.end()) return IsWindow(window) ? DRAGDROP_E_NOTREGISTERED : DRAGDROP_E_INVALIDHWND;
        target = it->second;
        table.targets.erase(it);
    }
    target->Release();
    return S_OK;
}

// A release object takes precedence, and the block is then left to it. Clearing both fields makes
// a second call on the same medium do nothing.
void ReleaseStgMedium(STGMEDIUM* medium) {
    if (medium == nullptr) return;
    if (medium->pUnkForRelease != nullptr) {
        static_cast<IUnknown*>(medium->pUnkForRelease)->Release();
    } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal != nullptr) {
        GlobalFree(medium->hGlobal);
    }
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

HRESULT OleInitialize(void*) { return S_OK; }
void OleUninitialize() {}
