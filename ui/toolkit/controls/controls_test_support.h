// Helpers of the skinned classes' tests: a fixture with our own skin loaded and the classes
// registered, and small builders of skinned windows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/skin/skin_data.h"

namespace JUX::test {

class SkinnedWindows : public testing::Test {
protected:
    void SetUp() override {
        JUXGDI::SubscribeSkinEvents(&listener_);
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        ASSERT_TRUE(JUXGDI::LoadSkins(&source));
        StartSkinnedClasses();
    }
    void TearDown() override {
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            if (IsWindow(*it)) DestroyWindow(*it);
        }
        StopSkinnedClasses();
        JUXGDI::UnsubscribeSkinEvents(&listener_);
    }

    // A window of a skinned class (or any class), destroyed at the end of the test.
    HWND Make(LPCWSTR className, DWORD style, RECT rect, HWND parent = nullptr, DWORD exStyle = 0, LPCWSTR text = u"") {
        HWND window = CreateWindowExW(exStyle, className, text, style, rect.left, rect.top, rect.right - rect.left,
                                      rect.bottom - rect.top, parent, nullptr, nullptr, nullptr);
        EXPECT_NE(nullptr, window) << "class " << static_cast<const void*>(className);
        if (window != nullptr) windows_.push_back(window);
        return window;
    }
    static CJuxWndClassBase& Object(HWND window) {
        CJuxWndClassBase* object = FindWindowObject(window);
        EXPECT_NE(nullptr, object);
        return *object;
    }
    const CSkinData& Skin() const { return *JUXGDI::GetSkin(0); }

private:
    struct Listener : JUXGDI::ISkin_Events {
        void OnSkinChanged() override {}
    } listener_;
    std::vector<HWND> windows_;
};

// A layered dialog built by `build` when it starts, for tests that compose controls in one picture;
// destroyed with the object.
class ShowDialog : public CJuxDialogImpl<ShowDialog>, public CPPADialogBase {
public:
    ShowDialog() { SetAlphaBase(static_cast<CPPADialogBase*>(this)); }
    ~ShowDialog() override {
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (CJuxDialogImpl<ShowDialog>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        if (message == WM_INITDIALOG && build) build(window);
        return false;
    }
    std::function<void(HWND)> build;
};

}  // namespace JUX::test
