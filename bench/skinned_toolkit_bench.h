// What the toolkit benches share: the skinned toolkit started once per process the way the application
// starts it (the GUI platform, our own skin, the skinned classes), a pump of the calling thread's
// queue, and a per-pixel-alpha dialog to hold the controls measured.
#pragma once

#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/skin/skin_data.h"

namespace toolkit_bench {

struct SkinListener : JUXGDI::ISkin_Events {
    void OnSkinChanged() override {}
};

inline void Start() {
    static const bool started = [] {
        vesku::platform::gui::RegisterGuiPlatform();
        static SkinListener listener;
        JUXGDI::SubscribeSkinEvents(&listener);
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        JUXGDI::LoadSkins(&source);
        JUX::StartSkinnedClasses();
        return true;
    }();
    (void)started;
}

inline void Pump() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class BenchDialog : public JUX::CJuxDialogImpl<BenchDialog>, public JUX::CPPADialogBase {
public:
    BenchDialog() { SetAlphaBase(static_cast<JUX::CPPADialogBase*>(this)); }
    ~BenchDialog() override {
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
};

}  // namespace toolkit_bench
