// Stacked window subclassing (window_subclass.h).
#include "ui/toolkit/dialogs/window_subclass.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/gui/window/window.h"
#include "platform/process/thread.h"

namespace JUX {

// Proc is the one procedure installed in a window, Run walks the layers and Gone clears up at the
// end. The CWindowSubclass methods edit the same table, so layers may join or leave in the middle
// of a message.
struct SubclassDispatch {
    struct Record {
        WNDPROC replaced = nullptr;
        // The index in this vector is the layer's position, which Run takes as its exclusive upper
        // bound.
        std::vector<CWindowSubclass*> layers;  // bottom first
    };
    static std::unordered_map<HWND, Record>& Table() {
        static thread_local std::unordered_map<HWND, Record> table;
        return table;
    }

    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto& table = Table();
        auto found = table.find(window);
        // Without a record there is no replaced procedure to forward to, so the default handling
        // stands in.
        if (found == table.end()) return DefWindowProcW(window, message, wParam, lParam);
        // The height is taken once, so a layer pushed on top while the message runs does not see
        // that message.
        const size_t top = found->second.layers.size();
        const LRESULT result = Run(window, message, wParam, lParam, top);
        // The clean-up follows the walk, so the layers are still attached while they handle
        // WM_NCDESTROY, and it happens even when one of them consumes the message.
        if (message == WM_NCDESTROY) Gone(window);
        return result;
    }

    // Runs the layers below position `below` (exclusive), top down, then the replaced procedure.
    static LRESULT Run(HWND window, UINT message, WPARAM wParam, LPARAM lParam, size_t below) {
        // A bound of 3 visits positions 2, 1 and 0; a bound of 0 goes straight to the replaced
        // procedure.
        for (size_t i = below; i-- > 0;) {
            // A layer may leave or be destroyed while an upper one runs: look it up again each time.
            auto found = Table().find(window);
            if (found == Table().end()) return 0;
            auto& layers = found->second.layers;
            // The stack may have shrunk below this position. If the top two of three layers leave
            // while the top one runs, position 1 no longer exists and the walk goes on at 0.
            if (i >= layers.size()) continue;
            CWindowSubclass* layer = layers[i];
            LRESULT result = 0;
            if (layer->ProcessSubclassMessage(window, message, wParam, lParam, result)) return result;
        }
        auto found = Table().find(window);
        if (found == Table().end()) return 0;
        return CallWindowProcW(found->second.replaced, window, message, wParam, lParam);
    }

    static void Gone(HWND window) {
        auto found = Table().find(window);
        if (found == Table().end()) return;
        // The list is moved out and the record erased before any callback, so a callback that
        // changes the table cannot disturb these loops. All layers forget the window first, so
        // none still holds it when the first one is notified.
        std::vector<CWindowSubclass*> layers = std::move(found->second.layers);
        Table().erase(found);
        for (CWindowSubclass* layer : layers) layer->m_hWnd = nullptr;
        for (CWindowSubclass* layer : layers) layer->OnSubclassedWindowGone(window);
    }
};

// Without this the table would keep a pointer to a dead object. Leaving calls no virtual function,
// so it works although the derived part is already gone.
CWindowSubclass::~CWindowSubclass() { UnsubclassWindow(); }

bool CWindowSubclass::SubclassWindow(HWND window) {
    // The table belongs to the calling thread; a record made on another thread would not be found
    // by the window's messages.
    if (m_hWnd != nullptr || !IsWindow(window) || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
        return false;
    }
    auto& table = SubclassDispatch::Table();
    auto found = table.find(window);
    // Only a window without a record gets Proc installed. When a foreign procedure sits in front
    // of a kept record, installing Proc again would record the foreign one as replaced, and the
    // two would call each other endlessly.
    if (found == table.end()) {
        const auto replaced = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
        if (replaced == nullptr) return false;
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassDispatch::Proc));
        found = table.emplace(window, SubclassDispatch::Record{replaced, {}}).first;
    }
    found->second.layers.push_back(this);
    m_hWnd = window;
    return true;
}

bool CWindowSubclass::UnsubclassWindow() {
    if (m_hWnd == nullptr) return false;
    const HWND window = m_hWnd;
    m_hWnd = nullptr;
    auto& table = SubclassDispatch::Table();
    auto found = table.find(window);
    // The object did hold a window, so the answer is true even when the record is gone.
    if (found == table.end()) return true;
    auto& layers = found->second.layers;
    layers.erase(std::remove(layers.begin(), layers.end(), this), layers.end());
    const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
    // With someone else's procedure in front of ours, ours must keep forwarding to the replaced one.
    if (layers.empty() && current == &SubclassDispatch::Proc) {
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(found->second.replaced));
        table.erase(found);
    }
    return true;
}

LRESULT CWindowSubclass::CallNextProc(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND window = m_hWnd;
    if (window == nullptr) return 0;
    auto& table = SubclassDispatch::Table();
    auto found = table.find(window);
    if (found == table.end()) return 0;
    const auto& layers = found->second.layers;
    // The object's own position is the exclusive bound, so the walk starts just below it. With a,
    // b and c stacked, b is at 1 and reaches a, then the replaced procedure; the bottom layer
    // reaches the replaced procedure directly.
    const size_t position = static_cast<size_t>(std::find(layers.begin(), layers.end(), this) - layers.begin());
    return SubclassDispatch::Run(window, message, wParam, lParam, position);
}

}  // namespace JUX
