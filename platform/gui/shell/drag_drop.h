// Drag and drop into our windows: drop targets registered per window, the data object a drop
// offers (a file list as CF_HDROP), and the drag source of tests.
//
// Model
// - RegisterDragDrop keeps one target per window (a reference is held until RevokeDragDrop or the
//   window's end); the registration table has its own lock, never held while a target runs.
// - A drag reaches the innermost registered window under the pointer: the window at the point, or its
//   nearest registered ancestor. Moving to another target gives DragLeave to the old one and
//   DragEnter to the new; staying gives DragOver; the end gives Drop to the target under the last
//   point (DragLeave when the drag is called off). Points are screen points; key states are MK_*.
// - The data object offers CF_HDROP in global memory: a wide DROPFILES header followed by the paths,
//   each NUL-terminated, and a final empty name.
// - Targets run on the thread that delivers the drag (the GUI thread: tests, the X drop target).
#pragma once

#include <string>
#include <vector>

#include "platform/base/com.h"
#include "platform/base/hresult.h"
#include "platform/gui/window/window_types.h"
#include "platform/memory/global_memory.h"

inline constexpr IID IID_IDataObject{0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDropTarget{0x00000122, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define DV_E_FORMATETC static_cast<HRESULT>(0x80040064u)
#define DV_E_TYMED static_cast<HRESULT>(0x80040069u)
#define DRAGDROP_E_NOTREGISTERED static_cast<HRESULT>(0x80040100u)
#define DRAGDROP_E_INVALIDHWND static_cast<HRESULT>(0x80040102u)
#define DRAGDROP_E_ALREADYREGISTERED static_cast<HRESULT>(0x80040101u)

#define CF_HDROP 15u
#define DVASPECT_CONTENT 1u
#define TYMED_HGLOBAL 1u

#define DROPEFFECT_NONE 0u
#define DROPEFFECT_COPY 1u
#define DROPEFFECT_MOVE 2u
#define DROPEFFECT_LINK 4u

using CLIPFORMAT = WORD;

struct POINTL {
    LONG x;
    LONG y;
};

struct FORMATETC {
    CLIPFORMAT cfFormat;
    void* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    void* pUnkForRelease;
};

// The header of a CF_HDROP block; the names start pFiles bytes from its start.
struct DROPFILES {
    DWORD pFiles;
    POINT pt;
    BOOL fNC;
    BOOL fWide;
};

// What a drop offers: only GetData and QueryGetData are asked of it here.
class IDataObject : public IUnknown {
public:
    virtual HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(const FORMATETC* format) = 0;

protected:
    ~IDataObject() = default;
};

class IDropTarget : public IUnknown {
public:
    virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;

protected:
    ~IDropTarget() = default;
};

HRESULT RegisterDragDrop(HWND window, IDropTarget* target);
HRESULT RevokeDragDrop(HWND window);
// Frees a medium's global block (or calls its release object).
void ReleaseStgMedium(STGMEDIUM* medium);
// Nothing to start here; kept for callers that pair it with OleUninitialize.
HRESULT OleInitialize(void* reserved);
void OleUninitialize();

namespace vesku::platform::gui {

// A data object offering `paths` as CF_HDROP (one reference, the caller's).
IDataObject* CreateFileDropData(const std::vector<std::u16string>& paths);

// The registered target a drag at a screen point reaches (null: none), with its window.
IDropTarget* DropTargetAt(POINT screen, HWND* window);

// One drag, delivered by the rules above.
class DragSession {
public:
    // `data` gets a reference for the session; `allowed` are the effects the source permits.
    DragSession(IDataObject* data, DWORD allowed);
    ~DragSession();  // calls the drag off when it has not ended
    DragSession(const DragSession&) = delete;
    DragSession& operator=(const DragSession&) = delete;

    // The pointer at a screen point with the keys held; the target's effect.
    DWORD Move(POINT screen, DWORD keyState);
    // Drops at the last point; the target's effect (DROPEFFECT_NONE without a target).
    DWORD Drop(DWORD keyState);
    // Calls the drag off: the current target hears DragLeave.
    void Cancel();
    HWND Target() const { return m_window; }

private:
    void Leave();
    IDataObject* m_data;
    DWORD m_allowed;
    HWND m_window = nullptr;
    IDropTarget* m_target = nullptr;
    POINT m_last{};
    bool m_ended = false;
};

// The tests' drag: the paths dragged over each point in turn, then dropped at the last one with the
// key state. The drop's effect.
DWORD DragPathsOver(const std::vector<std::u16string>& paths, const std::vector<POINT>& points, DWORD keyState,
                    DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE);

}  // namespace vesku::platform::gui
