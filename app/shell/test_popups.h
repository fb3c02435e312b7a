// Stand-ins for the share model's tests: popups that run a scripted modal loop, and an application object
// with settable answers. Header-only; tests only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/vesku.h"

namespace vesku::test {

// What the stand-in popups did; outlives them.
struct PopupJournal {
    std::vector<VeskuPopupKind> made;
    int deleted = 0;
    int activations = 0;
    int closes = 0;
    std::vector<std::string> texts;  // title, text and buttons of message popups
    std::vector<POINT> anchors;      // the anchor points panels were given
    // The code a modal run ends with when nobody closed it, and what happens inside its loop.
    int endCode = 0;
    std::function<void()> duringRun;
};

// A popup that "runs" by calling the journal's hook inside its loop and ending with the scripted code; a
// close during the run ends it with 2. Like a real popup it tells its close handler as its very last act.
class StandInPopup : public CVeskuPopup {
public:
    StandInPopup(PopupJournal& journal, VeskuPopupKind kind) : m_journal(journal) { m_journal.made.push_back(kind); }
    ~StandInPopup() override { ++m_journal.deleted; }

    void SetCloseHandler(IPopupOwner* owner) override { m_owner = owner; }
    int RunModal(HWND, int) override {
        m_live = true;
        if (m_journal.duringRun) std::exchange(m_journal.duringRun, nullptr)();
        const int code = m_closed ? 2 : m_journal.endCode;
        m_live = false;
        if (IPopupOwner* owner = m_owner) owner->OnPopupClosed(this);
        return code;
    }
    bool CreateModeless(HWND) override {
        m_live = true;
        return true;
    }
    bool IsLive() const override { return m_live; }
    void Close() override {
        if (!m_live) return;
        ++m_journal.closes;
        m_closed = true;
        m_live = false;
        if (m_modeless && m_owner != nullptr) m_owner->OnPopupClosed(this);
    }
    void MarkClosed() override {}
    void SetAnchor(POINT anchor) override { m_journal.anchors.push_back(anchor); }
    void ShowAndActivate() override { ++m_journal.activations; }
    void SetTitle(const TJUXStringW& title) override { m_journal.texts.push_back(Utf8(title)); }
    void SetText(const TJUXStringW& text) override { m_journal.texts.push_back(Utf8(text)); }
    void AddButton(int index, const TJUXStringW& text) override {
        m_journal.texts.push_back(std::to_string(index) + ":" + Utf8(text));
    }
    void PlaceAtAnchor(int) override {
        m_live = true;
        m_modeless = true;
    }

private:
    static std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

    PopupJournal& m_journal;
    IPopupOwner* m_owner = nullptr;
    bool m_live = false;
    bool m_closed = false;
    bool m_modeless = false;
};

// An application object with settable answers; without `blocked` set, IsSyncBlocked answers the data
// provider's connection flag, as the application does.
class TestApp : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return uninstalling; }
    HWND GetMainWindow() override { return mainWindow; }
    bool HasMainWindow() override { return mainWindow != nullptr; }
    bool IsSyncBlocked() override { return blocked.has_value() ? *blocked : DataProvider::Instance()->IsConnected(); }
    bool logTransferDisplay() const override { return logTransfers; }

    HWND mainWindow = nullptr;
    std::optional<bool> blocked = true;
    bool uninstalling = false;
    bool logTransfers = false;
};

}  // namespace vesku::test
