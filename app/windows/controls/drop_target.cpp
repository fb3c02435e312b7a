/*
 * Adapts OLE's drag-and-drop calls to a callback. The callback's answer to entering is kept in
 * m_accepted; while it is true, DragOver and Drop ask the callback and turn a yes into an effect,
 * and a leave or drop clears it. The object is reference counted and deletes itself at the last
 * Release.
 */
#include "app/windows/controls/drop_target.h"

#include "platform/gui/window/input.h"

CDNDDropTarget::~CDNDDropTarget() {
    if (m_accepted.load()) DragLeave();
}

HRESULT CDNDDropTarget::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IDropTarget) {
        *object = static_cast<IDropTarget*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CDNDDropTarget::AddRef() { return ++m_refs; }

ULONG CDNDDropTarget::Release() {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// Ctrl asks for copy; otherwise link goes before copy, and move is never chosen. Allowed copy and
// move gives copy; allowed copy and link gives link, or copy with Ctrl.
DWORD CDNDDropTarget::EffectFor(DWORD keyState, DWORD allowed) {
    if ((keyState & MK_CONTROL) && (allowed & DROPEFFECT_COPY)) return DROPEFFECT_COPY;
    if (allowed & DROPEFFECT_LINK) return DROPEFFECT_LINK;
    if (allowed & DROPEFFECT_COPY) return DROPEFFECT_COPY;
    return DROPEFFECT_NONE;
}

HRESULT CDNDDropTarget::DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) {
    if (data == nullptr || effect == nullptr) return E_INVALIDARG;
    // The parameter carries the allowed effects in and the chosen one out, so it is read before
    // being overwritten.
    const DWORD allowed = *effect;
    *effect = DROPEFFECT_NONE;
    if (allowed & DROPEFFECT_COPY) {
        m_accepted.exchange(m_callback != nullptr && m_callback->OnDragEnter(data, keyState, point));
    }
    return S_OK;
}

HRESULT CDNDDropTarget::DragOver(DWORD keyState, POINTL point, DWORD* effect) {
    if (effect == nullptr) return E_INVALIDARG;
    const DWORD allowed = *effect;
    *effect = DROPEFFECT_NONE;
    // m_accepted is true only when DragEnter found a callback, so the pointer needs no test here.
    if (m_accepted.load() && m_callback->OnDragOver(keyState, point)) *effect = EffectFor(keyState, allowed);
    return S_OK;
}

HRESULT CDNDDropTarget::DragLeave() {
    const bool was = m_accepted.exchange(false);
    if (m_callback != nullptr && (was || m_callback->WantsLeaveAlways())) m_callback->OnDragLeave();
    return S_OK;
}

HRESULT CDNDDropTarget::Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) {
    if (data == nullptr || effect == nullptr) return E_INVALIDARG;
    const DWORD allowed = *effect;
    *effect = DROPEFFECT_NONE;
    const bool was = m_accepted.exchange(false);
    if (was && m_callback->OnDrop(data, keyState, point)) *effect = EffectFor(keyState, allowed);
    return S_OK;
}
