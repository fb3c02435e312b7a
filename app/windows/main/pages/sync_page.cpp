/*
 * Finds a page's skin through the main window's current handle, and falls back to skin 0 while
 * that handle is null.
 */
#include "app/windows/main/pages/sync_page.h"

#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {

ISyncPage::ISyncPage(HWND* mainWindow, ISyncPageHost* host) : m_mainWindow(mainWindow), m_host(host) {}

ISyncPage::~ISyncPage() = default;

JUXGDI::CSkinData* ISyncPage::Skin() const {
    HWND window = MainWindow();
    return window != nullptr ? JUXGDI::GetWindowSkin(window) : JUXGDI::GetSkin(0);
}

}  // namespace vesku::app
