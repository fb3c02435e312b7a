// Fixtures of the dialog framework's tests: a stand-in "JUX_VESKU_Dialog" class (a superclass of
// "#32770" that moves the focus on kMsgFocusChild as the skinned class does), a test dialog whose
// derived part records what reaches it and runs a script of steps inside its own message loop, and an
// owner stub that keeps a frame-state record.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/process/resource.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/dialogs/dialog_template.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"

namespace JUX::test {

inline WNDPROC g_standInBase = nullptr;

inline LRESULT StandInDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgFocusChild && wParam != 0) SetFocus(reinterpret_cast<HWND>(wParam));
    return CallWindowProcW(g_standInBase, window, message, wParam, lParam);
}

// Registers the stand-in skinned dialog class while it lives.
class StandInDialogClass {
public:
    StandInDialogClass() {
        WNDCLASSEXW base{};
        base.cbSize = sizeof base;
        if (!GetClassInfoExW(nullptr, u"#32770", &base)) return;
        g_standInBase = base.lpfnWndProc;
        base.lpfnWndProc = StandInDialogProc;
        base.lpszClassName = kSkinnedDialogClass;
        base.hInstance = GetModuleHandleW(nullptr);
        m_registered = RegisterClassExW(&base) != 0;
    }
    ~StandInDialogClass() {
        if (m_registered) UnregisterClassW(kSkinnedDialogClass, GetModuleHandleW(nullptr));
    }
    bool Registered() const { return m_registered; }

private:
    bool m_registered = false;
};

// The script's timer: a step runs when the loop has nothing else to do (input included), because
// timers come last; the fake clock is moved on at once, so nothing waits.
inline constexpr UINT_PTR kScriptTimer = 77;

struct SeenMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A dialog whose derived part records WM_COMMAND (clicks and commands, not other notifications), kMsgInputSeen and
// kMsgCtrlShiftKey, makes its controls in `build` at WM_INITDIALOG and then runs `script`, one step each time its
// message loop is idle.
class TestDialog : public CJuxDialogImpl<TestDialog> {
public:
    std::function<void(TestDialog&)> build;
    std::vector<std::function<void(TestDialog&)>> script;
    std::function<bool(TestDialog&, WPARAM, LPARAM)> onCommand;  // true: handled
    std::vector<SeenMessage> commands, inputSeen, ctrlShift;
    bool finalMessage = false;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (CJuxDialogImpl<TestDialog>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        switch (message) {
            case WM_INITDIALOG:
                if (build) build(*this);
                ArmScript();
                return false;
            case WM_TIMER:
                if (wParam != kScriptTimer) return false;
                KillTimer(window, kScriptTimer);
                if (m_step < script.size()) script[m_step++](*this);
                if (m_hWnd != nullptr && m_step < script.size()) ArmScript();
                return true;
            case WM_COMMAND:
                if (HIWORD(wParam) != 0) return false;  // control notifications other than clicks
                commands.push_back({message, wParam, lParam});
                if (onCommand && onCommand(*this, wParam, lParam)) return true;
                return false;
            case kMsgInputSeen:
                inputSeen.push_back({message, wParam, lParam});
                return true;
            case kMsgCtrlShiftKey:
                ctrlShift.push_back({message, wParam, lParam});
                return true;
            default:
                return false;
        }
    }
    void OnFinalMessage(HWND) override { finalMessage = true; }

    void ArmScript() {
        if (script.empty() || clock == nullptr) return;
        SetTimer(m_hWnd, kScriptTimer, 10, nullptr);
        clock->Advance(10);
    }

    vesku::test::FakeClock* clock = nullptr;
    size_t m_step = 0;

    HWND AddControl(LPCWSTR className, DWORD style, int id, RECT rect, DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, className, u"", WS_CHILD | WS_VISIBLE | style, rect.left, rect.top,
                               rect.right - rect.left, rect.bottom - rect.top, m_hWnd,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    }
};

// A top-level window that keeps a frame-state record (answers kMsgGetFrameState / kMsgSetFrameState)
// and records what the framework sends or posts to an owner.
class OwnerStub {
public:
    explicit OwnerStub(RECT rect = {0, 0, 300, 200}) {
        m_hWnd = vesku::test::CreateTestWindow(
            0, WS_OVERLAPPED | WS_VISIBLE, nullptr,
            [this](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                switch (m) {
                    case kMsgGetFrameState:
                        return reinterpret_cast<LRESULT>(&state);
                    case kMsgSetFrameState:
                        state = *reinterpret_cast<const SkinFrameState*>(lp);
                        return 0;
                    case kMsgAttachForm:
                    case kMsgModalResult:
                    case WM_LBUTTONDOWN:
                        seen.push_back({m, wp, lp});
                        return 0;
                    default:
                        return std::nullopt;
                }
            },
            rect);
    }
    ~OwnerStub() {
        if (IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
    std::vector<SeenMessage> Seen(UINT message) const {
        std::vector<SeenMessage> out;
        for (const SeenMessage& s : seen) {
            if (s.message == message) out.push_back(s);
        }
        return out;
    }

    HWND m_hWnd = nullptr;
    SkinFrameState state;
    std::vector<SeenMessage> seen;
};

}  // namespace JUX::test
