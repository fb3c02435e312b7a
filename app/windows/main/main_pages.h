// The main window's real pages, and the share list page as one of them.
#pragma once

#include "app/windows/main/main_dialog.h"

namespace vesku::app {

// The share list page (its own class) in the main window's page slot 7.
class CShareListSyncPage : public ISyncPage {
public:
    CShareListSyncPage(HWND* mainWindow, ISyncPageHost* host, IShareListHost* listHost)
        : ISyncPage(mainWindow, host), m_page(listHost) {}

    void CreateControls() override { m_page.CreateControls(this); }
    void ClosePopups() override { m_page.ClosePopups(); }
    LRESULT OnCommand(UINT, UINT, HWND control) override {
        m_page.OnCommand(control);
        return 0;
    }
    void OnActivate() override { m_page.OnActivate(); }
    void OnEngineResult(COMResultPacket* packet) override { m_page.OnEngineResult(packet); }
    void OnMainWindowHidden() override { m_page.OnMainWindowHidden(); }
    void OnMainWindowClosing() override { m_page.OnMainWindowClosing(); }
    void OnMainWindowMove(int, int) override { m_page.OnMainWindowMove(); }

    CNewNetworkListPage& Page() { return m_page; }

private:
    CNewNetworkListPage m_page;
};

// The eight pages of the program.
MainWindowPages MakeMainWindowPages(HWND* window, ISyncPageHost* host, IShareListHost* listHost);

}  // namespace vesku::app
