// The storage bar at the foot of the share list page and its quota bubble.
//
// Model
// - The bar shows one of three states: 0 offline ("connecting..."), 1 the quota as three segments
//   (current files, earlier versions, free), 2 the cloud is full. SetQuota chooses the state from
//   the record, whether the UI is online or paused, and the shares' syncing and cloud-full marks,
//   which the page gives through IStorageBarPage. The bar is laid out at least as tall as its state icon
//   reaches.
// - Segments never divide by a total of 0 (nothing is drawn), never run past the bar, and a non-zero
//   versions size always shows at least one pixel. The bubble's free space is never below 0.
// - The bubble opens from the bar (once; not while offline, with nothing to show, or over an open
//   panel or share popup), fades out when the pointer leaves the bar, and is deleted when the fade
//   has ended. The bar owns it.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ui/toolkit/dialogs/fading_popup.h"
#include "ui/toolkit/dialogs/window_subclass.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/layout/popup_layout.h"

namespace vesku::app {

struct QuotaRecord {
    uint64_t TotalQuotaSize = 0;
    uint64_t FileSize = 0;
    uint64_t PreviousVersionsSize = 0;
    bool known = false;
};

enum StorageBarState : int { kStorageOffline = 0, kStorageQuota = 1, kStorageFull = 2 };

// What the bar asks of the share list page.
class IStorageBarPage {
public:
    // The walk over every share: any syncing, any share in the cloud marked cloud-full.
    virtual void GetShareMarks(bool* anySyncing, bool* anyCloudFull) = 0;
    // An open panel or share popup.
    virtual bool HasOpenPopups() = 0;

protected:
    ~IStorageBarPage() = default;
};

// The state SetQuota chooses (`current` when nothing decides).
int ChooseStorageBarState(const QuotaRecord& quota, bool onlineOrPaused, bool anySyncing, bool anyCloudFull,
                          int current);

struct StorageSegments {
    int32_t used = 0;
    int32_t versions = 0;
    int32_t free = 0;
};
// The segment widths on a bar `width` pixels wide (all 0 for a total of 0).
StorageSegments ComputeStorageSegments(int32_t width, const QuotaRecord& quota);
// Total less files and versions; 0 when they reach the total.
uint64_t QuotaFreeSpace(const QuotaRecord& quota);

class CQuotaBubble : public JUX::IPopupWithAlphaEffect {
public:
    explicit CQuotaBubble(const QuotaRecord& quota) : m_quota(quota) {}
    ~CQuotaBubble() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void SetQuota(const QuotaRecord& quota) { m_quota = quota; }
    // Sets the texts from the record and lays the bubble out again (with its windows only).
    void RefreshTexts();
    const QuotaRecord& Quota() const { return m_quota; }
    // The value texts: total, files, versions, free.
    std::u16string TotalText() const;
    std::u16string ValueText(int row) const;

private:
    void Build(HWND window);
    void Paint(JUXGDI::SkinPaintSurface& surface);

    QuotaRecord m_quota;
    JUX::CAlignedWndCont m_header{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_title, m_total;
    struct Row {
        JUX::CAlignedWndCont line{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
        JUX::CAlignedWndDlgItem<JUX::CPlainWindow> swatch, label, value;
    };
    Row m_rows[3];
};

class CCloudProgressBar : public JUX::CAlignedWnd, public JUX::CWindowSubclass, public JUX::IPopupWithAlphaEffectOwner {
public:
    explicit CCloudProgressBar(IStorageBarPage* page) : m_page(page) {}
    ~CCloudProgressBar() override;
    HWND GetHwnd() const override { return m_hWnd; }
    // At least as tall as the state icon reaches, which hangs one pixel below the top.
    bool GetSizeLimits(JUX::CAWSizeLimits& limits) override;

    HWND Create();
    void SetQuota(const QuotaRecord& quota);
    int State() const { return m_state; }
    const QuotaRecord& Quota() const { return m_quota; }
    CQuotaBubble* Bubble() const { return m_bubble.get(); }
    // Opens the bubble unless the rules say not to.
    void OpenBubble();

    void OnPopupNotify(int value, int cookie) override;

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void Paint(JUXGDI::SkinPaintSurface& surface);
    void NotifyParent(UINT code);

    IStorageBarPage* m_page;
    QuotaRecord m_quota;
    int m_state = kStorageOffline;
    std::unique_ptr<CQuotaBubble> m_bubble;
    int32_t m_iconRight = 0;
    int32_t m_iconBottom = 0;
};

}  // namespace vesku::app
