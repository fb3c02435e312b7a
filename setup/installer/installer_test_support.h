// Shared pieces of the installer's tests: a scratch home with its registry, the catalogue, a progress
// window that records message 30027, and a capture of the installer's own log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "runtime/text/messages.h"
#include "setup/installer/installer.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {

// The progress values a window received, in order.
inline std::vector<long long>& ProgressSeen() {
    static std::vector<long long> seen;
    return seen;
}

inline LRESULT ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMessageInstallProgress) {
        ProgressSeen().push_back(static_cast<long long>(static_cast<INT_PTR>(wParam)));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class InstallerHome : public ::testing::Test {
protected:
    void SetUp() override {
        platform::CloseRegistryHives();
        environment_ = std::make_unique<EnvironmentGuard>(EnvironmentGuard::HomeOnly(home_.path().string()));
        static bool loaded = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
        ASSERT_TRUE(loaded);
        WNDCLASSEXW info{};
        info.cbSize = sizeof info;
        info.lpfnWndProc = ProgressProc;
        info.lpszClassName = u"InstallerProgressTest";
        RegisterClassExW(&info);
        window_ = CreateWindowExW(0, u"InstallerProgressTest", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, window_);
        ProgressSeen().clear();
    }
    void TearDown() override {
        DestroyWindow(window_);
        platform::CloseRegistryHives();
    }

    // An installer reporting to the progress window, its log captured in `log_`.
    std::unique_ptr<CInstaller> NewInstaller() {
        auto installer = std::make_unique<CInstaller>();
        installer->m_operationName = u"Install";
        installer->m_progressWindow = window_;
        log_ = new CaptureLogWriter();
        EXPECT_TRUE(installer->AttachLogWriter(log_));
        return installer;
    }
    std::vector<std::string> Messages() const { return log_->Messages(); }
    std::vector<CapturedLine> Captured() const { return log_->Captured(); }

    std::filesystem::path Home(const std::string& name = "") const { return home_.path() / name; }
    std::u16string HomeW(const std::string& name) const { return Wide(Home(name)); }

    TempDir home_;
    std::unique_ptr<EnvironmentGuard> environment_;
    HWND window_ = nullptr;
    CaptureLogWriter* log_ = nullptr;  // owned by the installer's logger
};

}  // namespace vesku::test
