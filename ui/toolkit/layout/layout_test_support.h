// Test doubles of the layout engine: a window protocol that answers the layout messages from a table
// and records every move, show and enable, and nodes that wrap such fake windows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/layout/aligned_wnd.h"

namespace JUX::test {

class FakeLayoutProtocol final : public ILayoutWindowProtocol {
public:
    struct Window {
        std::string name;
        SIZE content{0, 0};
        std::optional<CAWSizeLimits> limits;
        std::function<int32_t(int32_t width)> heightFor;  // answers kMsgHeightForWidth when set
        std::vector<int32_t> askedWidths;                 // every width kMsgHeightForWidth carried
    };

    HWND Add(std::string name) {
        HWND handle = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10001 + 2 * windows_.size()));
        windows_[handle].name = std::move(name);
        return handle;
    }
    Window& operator[](HWND handle) { return windows_.at(handle); }

    LRESULT SendLayoutMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        Window& w = windows_.at(window);
        switch (message) {
            case kMsgContentSize:
                *reinterpret_cast<SIZE*>(lParam) = w.content;
                return 1;
            case kMsgSizeLimits:
                if (!w.limits) return 0;
                *reinterpret_cast<CAWSizeLimits*>(lParam) = *w.limits;
                return 1;
            case kMsgHeightForWidth:
                w.askedWidths.push_back(static_cast<int32_t>(lParam));
                if (!w.heightFor) return 0;
                *reinterpret_cast<int32_t*>(wParam) = w.heightFor(static_cast<int32_t>(lParam));
                return 1;
            default:
                return 0;
        }
    }
    void MoveLayoutWindow(HWND window, const RECT& r) override {
        calls.push_back(windows_.at(window).name + " move " + std::to_string(r.left) + "," + std::to_string(r.top) +
                        "," + std::to_string(r.right) + "," + std::to_string(r.bottom));
    }
    void ShowLayoutWindow(HWND window, bool show) override {
        calls.push_back(windows_.at(window).name + (show ? " show" : " hide"));
    }
    void EnableLayoutWindow(HWND window, bool enable) override {
        calls.push_back(windows_.at(window).name + (enable ? " enable" : " disable"));
    }

    // Calls without the moves that ApplyState makes before showing or enabling.
    std::vector<std::string> StateCalls() const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (call.find(" move ") == std::string::npos) out.push_back(call);
        }
        return out;
    }

    std::vector<std::string> calls;

private:
    std::map<HWND, Window> windows_;
};

// A leaf around a fake window (or none).
class FakeLeaf : public CAlignedWnd {
public:
    FakeLeaf(FakeLayoutProtocol* protocol, const std::string& name, uint32_t style = AWS_VISIBLE | AWS_ENABLED)
        : CAlignedWnd(style), hwnd_(protocol->Add(name)) {
        SetWindowProtocol(protocol);
    }
    HWND GetHwnd() const override { return hwnd_; }

private:
    HWND hwnd_;
};

// A container with a fake window of its own, or without one (null protocol).
class FakeBox : public CAlignedWndCont {
public:
    explicit FakeBox(uint32_t style = AWS_VISIBLE | AWS_ENABLED, FakeLayoutProtocol* protocol = nullptr,
                     const std::string& name = {})
        : CAlignedWndCont(style), hwnd_(protocol != nullptr ? protocol->Add(name) : nullptr) {
        if (protocol != nullptr) SetWindowProtocol(protocol);
    }
    HWND GetHwnd() const override { return hwnd_; }

private:
    HWND hwnd_;
};

}  // namespace JUX::test
