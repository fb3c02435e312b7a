// The application's OLE drop target: checks the arguments, keeps one "accepted" flag per drag, turns
// the key state into a drop effect and forwards the drag to a callback.
//
// Model
// - CDNDDropTarget starts with reference count 0; RegisterDragDrop takes the reference that keeps it.
//   The count is interlocked (a drag source may hold the object from another thread); the callback is
//   not owned and must outlive the registration.
// - A drag is accepted only when the source allows a copy; the callback then decides. An accepted
//   drag reports a copy when Ctrl is held, else a link when the source allows one, else a copy. It
//   never reports a move: a source that honours a move deletes its original, which would be the folder
//   the user just dropped to share.
// - Leaving (or a drop) clears the flag; the callback hears the leave when the drag had been accepted
//   or when it asks for every leave. Destroying the object during an accepted drag runs the leave.
#pragma once

#include <atomic>

#include "platform/gui/shell/drag_drop.h"

class IDNDDropTargetCallback {
public:
    virtual bool OnDragEnter(IDataObject* data, DWORD keyState, POINTL point) = 0;
    virtual bool OnDragOver(DWORD keyState, POINTL point) = 0;
    virtual void OnDragLeave() = 0;
    virtual bool OnDrop(IDataObject* data, DWORD keyState, POINTL point) = 0;
    // True: OnDragLeave runs even for a refused drag (to undo what OnDragEnter showed).
    virtual bool WantsLeaveAlways() { return false; }

protected:
    ~IDNDDropTargetCallback() = default;
};

class CDNDDropTarget : public IDropTarget {
public:
    explicit CDNDDropTarget(IDNDDropTargetCallback* callback) : m_callback(callback) {}
    CDNDDropTarget(const CDNDDropTarget&) = delete;
    CDNDDropTarget& operator=(const CDNDDropTarget&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;
    HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) override;
    HRESULT DragLeave() override;
    HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;

    bool Accepted() const { return m_accepted.load(); }

protected:
    ~CDNDDropTarget() override;

private:
    // The effect of an accepted drag: `allowed` is what the source permits.
    static DWORD EffectFor(DWORD keyState, DWORD allowed);

    std::atomic<ULONG> m_refs{0};
    IDNDDropTargetCallback* m_callback;
    std::atomic<bool> m_accepted{false};
};
