/*
 * Answers a popup request with a windowless object: a modal run logs, tells the owner and returns
 * the cancelled code, while a modeless creation just fails.
 */
#include "app/main/interim_popups.h"

#include "app/main/app_log.h"

namespace {

class InterimVeskuPopup : public CVeskuPopup {
public:
    explicit InterimVeskuPopup(VeskuPopupKind kind) : m_kind(kind) {}

    void SetCloseHandler(IPopupOwner* owner) override { m_owner = owner; }
    int RunModal(HWND, int) override {
        AppLog(JUX_LOG_WARNING, u"No window for share popup %d is built in yet; it ends cancelled", int(m_kind));
        // Told last: the handler may delete this popup.
        if (IPopupOwner* owner = m_owner) owner->OnPopupClosed(this);
        // Returns a constant and touches no member, because the handler may have deleted this
        // object.
        return kInterimPopupCode;
    }
    bool CreateModeless(HWND) override { return false; }
    bool IsLive() const override { return false; }
    void Close() override {}
    void MarkClosed() override {}
    void ShowAndActivate() override {}

private:
    VeskuPopupKind m_kind;
    IPopupOwner* m_owner = nullptr;
};

}  // namespace

// Nothing here deletes the popup; that is left to whoever receives the pointer.
CVeskuPopup* MakeInterimVeskuPopup(const VeskuPopupRequest& request) { return new InterimVeskuPopup(request.kind); }
