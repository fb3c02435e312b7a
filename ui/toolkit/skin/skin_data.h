// A loaded skin: JUXGDI::CSkinRawData binds the 290 named items of the skin definition into fixed
// fields (skin_bindings.inc gives them in binding order); JUXGDI::CSkinData adds the variant, the
// DPI, the font cache, the system timings and the application icon. The module-wide state holds
// the two variants (0 normal, 1 the altItem="yes" look), the skin-event listeners and the skinned
// top-level windows; LoadSkins builds both variants from the "JUXSKIN" resources.
//
// Model: GUI thread only, plain reference counts, no locks. A skin lives from LoadSkins until the
// last listener unsubscribes (or the next LoadSkins replaces it); GetWindowSkin does not count.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/gui/window/window_types.h"
#include "ui/toolkit/skin/skin_data_source.h"
#include "ui/toolkit/skin/skin_fonts.h"
#include "ui/toolkit/skin/skin_parser.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUXGDI {

// One field per named item, empty after construction.
class CSkinRawData : public CSkinXmlParser {
public:
    // Binds every entry in order: a missing item is E_POINTER, a value that does not build its
    // builder's failure; the first failure ends the binding.
    HRESULT Load() override;

    // The number of bindings, and one binding's group, item and value keyword (for tests and tools).
    static size_t BindingCount();
    static void BindingAt(size_t index, const char** group, const char** item, int32_t* keyword);
    // Whether binding `index`'s field holds a value (scalars always; shared values, texts, images,
    // sets and records once built).
    bool BindingFilled(size_t index) const;

    // A binding's field seen by its type (one member set), for sheets and tools; scalars, texts,
    // rectangles and pairs as text.
    struct BindingView {
        const SkinGdiObject* font = nullptr;
        const uint32_t* color = nullptr;
        const SkinBkDrawInfo* bk = nullptr;
        const SkinFrameImage* frameImage = nullptr;
        const SkinDrawInfo* drawInfo = nullptr;
        const SkinStateDrawInfo* state = nullptr;
        const CSkinImage* image = nullptr;
        const SkinImageListSet* set = nullptr;
        const SkinProgressDrawInfo* progress = nullptr;
        std::string text;
    };
    BindingView BindingValue(size_t index) const;

    // Gen
    SkinPtr<SkinGdiObject> GenNormalUnderlined;
    std::u16string GenFontFaceName;
    SkinPtr<SkinGdiObject> GenNormal;
    SkinPtr<SkinGdiObject> GenEdit;
    SkinPtr<SkinGdiObject> GenNormalItalic;
    SkinPtr<SkinGdiObject> GenNormalHeavy;
    SkinPtr<SkinGdiObject> GenNormalDraft;
    int32_t GenImageTextHGap = 0;
    SkinImageListSet GenArrows;
    SkinMulDiv GenArrowSize;
    SkinPtr<CSkinImage> GenFrameRect1w;
    SkinFrameImage GenRect1w;
    SkinImageListSet GenArrowsStandard;
    SkinPtr<CSkinImage> GenRoundedFrame1w3r;
    SkinPtr<CSkinImage> GenRoundedFrameMask1w3r;
    std::array<SkinFrameImage, 2> GenFrameRounded1w3r;
    SkinPtr<CSkinImage> GenRoundedFrame1w1r;
    SkinPtr<CSkinImage> GenRoundedFrame1w1rSelected;
    SkinPtr<CSkinImage> GenRoundedFrame1w1rHovered;
    SkinPtr<CSkinImage> GenRoundedFrame1w1rDisabled;
    SkinPtr<CSkinImage> GenRoundedFrameMask1w1r;
    std::array<SkinFrameImage, 4> GenFrameRounded1w1r;
    SkinPtr<CSkinImage> GenComboLBoxDropdownListFrameUp;
    SkinPtr<CSkinImage> GenComboLBoxDropdownListFrameMaskUp;
    SkinPtr<CSkinImage> GenComboLBoxDropdownListFrameDown;
    SkinPtr<CSkinImage> GenComboLBoxDropdownListFrameMaskDown;
    SkinPtr<CSkinImage> GenScrollBarThumbFrame;
    SkinPtr<CSkinImage> GenScrollBarThumbMask;
    std::array<SkinFrameImage, 3> GenFrameCombo;
    // Nc
    int32_t NcFrameSize = 0;
    uint32_t NcFrameColorFrame = 0;
    uint32_t NcBorderColorFrame = 0;
    int32_t NcBorderSize = 0;
    SkinBkDrawInfo NcPopupFrame;
    SkinBkDrawInfo NcMaximizedPopupFrame;
    SkinBkDrawInfo NcChildBorder;
    SkinBkDrawInfo NcCaptionPopupFrame;
    int32_t NcFrameCorner = 0;
    int32_t NcVScrollSize = 0;
    int32_t NcHScrollSize = 0;
    int32_t NcVScrollArrowMin = 0;
    int32_t NcHScrollArrowMin = 0;
    int32_t NcVScrollArrowDefault = 0;
    int32_t NcHScrollArrowDefault = 0;
    int32_t NcVScrollMinThumb = 0;
    int32_t NcHScrollMinThumb = 0;
    SkinPtr<CSkinImage> NcVScrollThumbImageList;
    SkinStateDrawInfo NcCaption;
    SkinBkDrawInfo NcVScrollBkDrawInfo;
    SkinBkDrawInfo NcHScrollBkDrawInfo;
    SkinStateDrawInfo NcVScrollPage;
    SkinStateDrawInfo NcHScrollPage;
    SkinStateDrawInfo NcHScrollDeadarea;
    SkinStateDrawInfo NcVScrollDeadarea;
    SkinStateDrawInfo NcDeadarea;
    int32_t NcCaptionMinHSize = 0;
    int32_t NcCaptionMinVSize = 0;
    SkinRect NcCaptionItemGap;
    SkinStateDrawInfo NcScrollButton;
    SkinStateDrawInfo NcHScrollButton1;
    SkinStateDrawInfo NcHScrollButton2;
    SkinStateDrawInfo NcVScrollButton1;
    SkinStateDrawInfo NcVScrollButton2;
    SkinStateDrawInfo NcVScrollThumbStateDrawInfo;
    SkinPtr<CSkinImage> NcHScrollThumbImageList;
    SkinStateDrawInfo NcHScrollThumbStateDrawInfo;
    SkinStateDrawInfo NcCaptionText;
    // Button
    int32_t ButtonBorder = 0;
    SkinStateDrawInfo ButtonPushbutton;
    SkinStateDrawInfo ButtonPushbuttonFlat;
    SkinStateDrawInfo ButtonCheckAndRadio;
    SkinPtr<CSkinImage> ButtonRadio;
    SkinPtr<CSkinImage> ButtonCheck;
    // PPA
    SkinRect PPAFrameShadowGap;
    SkinRect PPAPopupInactiveGap;
    SkinRect PPADropshadowSizePopup;
    SkinRect PPADropshadowSizeChild;
    uint32_t PPADropshadowAlpha = 0;
    uint32_t PPABkAlpha = 0;
    uint32_t PPACaptionAlpha = 0;
    uint32_t PPAChildAlpha = 0;
    // Progress
    SkinProgressDrawInfo ProgressNormal;
    SkinProgressDrawInfo ProgressSmooth;
    SkinRect ProgressTextGap;
    // Dialog
    uint32_t DialogBk = 0;
    SkinBkDrawInfo DialogBkDrawInfo;
    SkinBkDrawInfo DialogChildWithBorder;
    SkinBkDrawInfo DialogPopupWithFrame;
    // Menu
    SkinPtr<CSkinImage> MenuCheck;
    SkinBkDrawInfo MenuBkDrawInfo;
    SkinBkDrawInfo MenuSeparator;
    SkinStateDrawInfo MenuItem;
    SkinRect MenuItemGap;
    SkinRect MenuCheckImageGap;
    SkinRect MenuSubMenuImageGap;
    SkinRect MenuTextAndImageGap;
    SkinRect MenuSubTextGap;
    // Animation
    int32_t AnimationTimerElapse = 0;
    int32_t AnimationStepCount = 0;
    // Static
    uint32_t StaticTextNormal = 0;
    uint32_t StaticTextDisabled = 0;
    uint32_t StaticTextWarning = 0;
    SkinStateDrawInfo StaticStateDrawInfo;
    // Edit
    SkinStateDrawInfo EditNormal;
    SkinStateDrawInfo EditReadOnly;
    SkinDrawInfo EditDrawInfo;
    // GroupList
    int32_t GroupListHScrollKeyboard = 0;
    int32_t GroupListVScrollKeyboard = 0;
    SkinBkDrawInfo GroupListBkDrawInfo;
    SkinStateDrawInfo GroupListMainCont;
    SkinStateDrawInfo GroupListItem;
    SkinStateDrawInfo GroupListItemEdit;
    SkinProgressDrawInfo GroupListProgress;
    // Sync
    int32_t SyncTooltipHoverDelay = 0;
    SkinPtr<CSkinImage> SyncInstallFinishedImage;
    SkinPtr<CSkinImage> SyncHSIcon;
    SkinPtr<CSkinImage> SyncVeskuLogoImage;
    SkinRect SyncVeskuLogoRect;
    SkinPtr<CSkinImage> SyncVeskuLogoSmallImage;
    SkinRect SyncVeskuLogoSmallRect;
    SkinPtr<CSkinImage> SyncSettingsLogo;
    SkinPtr<CSkinImage> SyncCloudLogo;
    SkinPtr<CSkinImage> SyncSystrayLogoImage;
    SkinPtr<CSkinImage> SyncSystrayUpTriangle;
    SkinPtr<CSkinImage> SyncSystrayDownTriangle;
    SkinPtr<CSkinImage> SyncSystrayLeftTriangle;
    SkinPtr<CSkinImage> SyncSystrayRightTriangle;
    SkinPtr<CSkinImage> SyncNotificationBkImg;
    SkinFrameImage SyncNotificationFrame;
    SkinBkDrawInfo SyncNotificationBk;
    SkinPtr<CSkinImage> SyncQuotaBubbleLeftBkImg;
    SkinFrameImage SyncQuotaBubbleFrameLeft;
    SkinBkDrawInfo SyncQuotaBubbleLeft;
    SkinPtr<CSkinImage> SyncQuotaBubbleRightBkImg;
    SkinFrameImage SyncQuotaBubbleFrameRight;
    SkinBkDrawInfo SyncQuotaBubbleRight;
    SkinPtr<CSkinImage> SyncQuotaBubbleLeftDownBkImg;
    SkinFrameImage SyncQuotaBubbleFrameLeftDown;
    SkinBkDrawInfo SyncQuotaBubbleLeftDown;
    SkinPtr<CSkinImage> SyncQuotaBubbleRightDownBkImg;
    SkinFrameImage SyncQuotaBubbleFrameRightDown;
    SkinBkDrawInfo SyncQuotaBubbleRightDown;
    SkinPtr<CSkinImage> SyncQuotaBubbleImage;
    uint32_t SyncFontColor = 0;
    uint32_t SyncFontColorDisabled = 0;
    uint32_t SyncFontColorFocused = 0;
    uint32_t SyncFontColorSelected = 0;
    uint32_t SynccolorLink = 0;
    uint32_t SynccolorLinkFocused = 0;
    uint32_t SynccolorLinkDisabled = 0;
    uint32_t SyncCloudFiles = 0;
    uint32_t SyncCloudArchive = 0;
    uint32_t SyncCloudFree = 0;
    uint32_t SyncCreateVeskuColorText = 0;
    uint32_t SyncCreateVeskuNormalBk = 0;
    uint32_t SyncCreateVeskuDraggedBk = 0;
    uint32_t SyncCreateVeskuNormalFrame = 0;
    uint32_t SyncCreateVeskuDraggedFrame = 0;
    std::u16string SyncFontFaceName;
    SkinPtr<SkinGdiObject> SyncNormalButtonFont;
    SkinPtr<SkinGdiObject> SyncTabButtonFont;
    SkinPtr<SkinGdiObject> SyncPageTitle;
    SkinPtr<SkinGdiObject> SyncPageTitleXL;
    SkinPtr<SkinGdiObject> SyncPageContentNormal;
    SkinPtr<SkinGdiObject> SyncPageContent;
    SkinPtr<SkinGdiObject> SyncPageContentBold;
    SkinPtr<SkinGdiObject> SyncPageSmallText;
    SkinPtr<SkinGdiObject> SyncPageSmallBold;
    SkinPtr<SkinGdiObject> SyncLinkSmall;
    SkinPtr<SkinGdiObject> SyncLinkLarge;
    SkinPtr<SkinGdiObject> SyncLinkButtonFont;
    SkinPtr<SkinGdiObject> SyncLinkButtonNormalFont;
    SkinPtr<SkinGdiObject> SyncLinkButtonSmallFont;
    SkinPtr<SkinGdiObject> SyncLinkButtonNormalUnderlinedFont;
    SkinPtr<SkinGdiObject> SyncGroupListName;
    SkinPtr<SkinGdiObject> SyncGroupListButton;
    SkinPtr<SkinGdiObject> SyncGroupListPath;
    SkinPtr<SkinGdiObject> SyncGroupListDesc;
    SkinPtr<SkinGdiObject> SyncNotSyncedYet;
    SkinPtr<SkinGdiObject> SyncDeviceListName;
    SkinPtr<SkinGdiObject> SyncDeviceListNameItalic;
    SkinPtr<SkinGdiObject> SyncDeviceListNameNormal;
    SkinPtr<SkinGdiObject> SyncTransferListNameNormal;
    SkinPtr<SkinGdiObject> SyncTransferListNameBold;
    SkinPtr<SkinGdiObject> SyncVersionListNormalFont;
    SkinPtr<SkinGdiObject> SyncVersionListBoldFont;
    SkinStateDrawInfo SyncTextPageTitle;
    SkinStateDrawInfo SyncTextPageTitleXL;
    SkinStateDrawInfo SyncTextPageContentNormal;
    SkinStateDrawInfo SyncTextPageContent;
    SkinStateDrawInfo SyncTextPageContentBold;
    SkinStateDrawInfo SyncTextPageSmallText;
    SkinStateDrawInfo SyncTextPageSmallBold;
    SkinStateDrawInfo SyncNormalButtonStateDrawInfo;
    SkinPtr<CSkinImage> SyncFrameTabRounded;
    SkinPtr<CSkinImage> SyncFrameTabRoundedMask;
    SkinFrameImage SyncTabRounded;
    SkinStateDrawInfo SyncTabButtonStateDrawInfo;
    SkinStateDrawInfo SyncSelectedTabButton;
    SkinBkDrawInfo SyncSettingsPage;
    SkinPtr<CSkinImage> SyncMessageDialog;
    SkinFrameImage SyncMessageDialogFrame;
    SkinBkDrawInfo SyncMessage;
    SkinPtr<CSkinImage> SyncResizableMainDialog;
    SkinFrameImage SyncResizableMainDialogFrame;
    SkinBkDrawInfo SyncMainDialog;
    SkinPtr<CSkinImage> SyncMainDialogDragAndDropImageList;
    SkinFrameImage SyncMainDialogDragAndDropFrame;
    SkinBkDrawInfo SyncMainDialogDragAndDropBkDrawInfo;
    SkinStateDrawInfo SyncSeparatorLine;
    SkinStateDrawInfo SyncSeparatorLineMainPanel;
    SkinStateDrawInfo SyncSeparatorLineNetworkListRowNormal;
    SkinStateDrawInfo SyncSeparatorLineNetworkListRowSelected;
    SkinStateDrawInfo SyncNetworkList;
    SkinStateDrawInfo SyncTextNetworkListName;
    SkinStateDrawInfo SyncTextNetworkListSharedBy;
    SkinStateDrawInfo SyncTextNotSyncedYet;
    SkinStateDrawInfo SyncTextNetworkListButtonText;
    SkinStateDrawInfo SyncTextNetworkListButtonTextDisabled;
    SkinPtr<CSkinImage> SyncVeskuImages;
    SkinPtr<CSkinImage> SyncNetworkListDeleteRenameImages;
    SkinPtr<CSkinImage> SyncNetworkListDeviceListButton;
    SkinPtr<CSkinImage> SyncNetworkListShareListButton;
    SkinPtr<CSkinImage> SyncNetworkListPublicLinkListButton;
    SkinPtr<CSkinImage> SyncPublicLinkListClipboardButton;
    SkinPtr<CSkinImage> SyncTooltipImage;
    SkinPtr<CSkinImage> SyncDeviceListBkImg;
    SkinFrameImage SyncDeviceListFrame;
    SkinBkDrawInfo SyncDeviceListBk;
    SkinStateDrawInfo SyncDeviceList;
    SkinPtr<CSkinImage> SyncComputerIcons;
    SkinStateDrawInfo SyncTextDeviceListName;
    SkinStateDrawInfo SyncTextDeviceListNameOffline;
    SkinStateDrawInfo SyncTextDeviceListNameItalic;
    SkinStateDrawInfo SyncTextDeviceListNameNormal;
    SkinStateDrawInfo SyncTextDeviceListDesc;
    SkinStateDrawInfo SyncTextDeviceListDescOffline;
    SkinStateDrawInfo SyncVersionListNormalStateDrawInfo;
    SkinStateDrawInfo SyncVersionListBoldStateDrawInfo;
    SkinPtr<CSkinImage> SyncVersionListIcons;
    SkinBkDrawInfo SyncTransferProgressListBk;
    SkinPtr<CSkinImage> SyncTransferProgressEllipse;
    SkinPtr<CSkinImage> SyncTransferProgressItems;
    SkinPtr<CSkinImage> SyncTransferArrows;
    SkinStateDrawInfo SyncTextTransferListNameNormal;
    SkinStateDrawInfo SyncTextTransferListNameBold;
    SkinPtr<CSkinImage> SyncFloatingWindowBkImg;
    SkinFrameImage SyncFloatingWindowFrame;
    SkinBkDrawInfo SyncFloatingWindowBk;
    SkinPtr<CSkinImage> SyncCheckboxImages;
    SkinPtr<CSkinImage> SyncCheckboxStateImages;
    SkinPtr<CSkinImage> SyncRadioButtonImages;
    SkinPtr<CSkinImage> SyncInvitationIcons;
    SkinPtr<CSkinImage> SyncPublicLinkIcons;
    SkinPtr<CSkinImage> SyncFileVersionListIcons;
    SkinStateDrawInfo SyncLinkButtonStateDrawInfo;
    SkinStateDrawInfo SyncLinkButtonLarge;
    SkinStateDrawInfo SyncLinkButtonButton;
    SkinStateDrawInfo SyncLinkButtonSmallStateDrawInfo;
    SkinStateDrawInfo SyncLinkButtonNormalStateDrawInfo;
    SkinStateDrawInfo SyncLinkButtonNormalUnderlinedStateDrawInfo;
    SkinStateDrawInfo SyncLinkLabel;
    SkinStateDrawInfo SyncErrorLabel;
    SkinStateDrawInfo SyncErrorLabelNormal;
    SkinStateDrawInfo SyncFocusedEditStateDrawInfo;
    SkinBkDrawInfo SyncDefaultEditBkDrawInfo;
    SkinBkDrawInfo SyncFocusedEditBkDrawInfo;
    SkinBkDrawInfo SyncDisabledEdit;
    SkinStateDrawInfo SyncDefaultEditStateDrawInfo;
    SkinPtr<CSkinImage> SyncMessageBubbleBkImg;
    SkinFrameImage SyncMessageBubbleFrame;
    SkinBkDrawInfo SyncMessageBubbleBk;
    SkinPtr<CSkinImage> SyncPopupBkImg;
    SkinFrameImage SyncPopupFrame;
    SkinBkDrawInfo SyncPopupBk;
    SkinStateDrawInfo SyncCaptionLabel;
    SkinPtr<CSkinImage> SyncButtonImgList;
    SkinPtr<CSkinImage> SyncCloudButton;
    int32_t SyncCloudButtonAnimationFrames = 0;
    int32_t SyncCloudButtonInactiveFrame = 0;
    SkinPtr<CSkinImage> SyncSpinner;
    SkinPtr<CSkinImage> SyncSpinnerLarge;
    SkinStateDrawInfo SyncCreateVeskuStateDrawInfo;
    SkinStateDrawInfo SyncCloudProgressBar;
};

// The system settings the skin's timings come from.
struct SkinSystemParameters {
    int32_t keyboardDelay = 1;    // SPI_GETKEYBOARDDELAY, 0-3
    uint32_t keyboardSpeed = 31;  // SPI_GETKEYBOARDSPEED, 0-31
    uint32_t menuShowDelay = 400;
    int32_t dragWidth = 4;
    int32_t dragHeight = 4;
    bool wheelLinesRead = true;
    uint32_t wheelLines = 3;
};

struct SkinSystemTimings {
    int32_t keyRepeatDelay = 0;     // 250 + delay x 750 / 4 ms
    int32_t keyRepeatInterval = 0;  // 2000 / (speed x 55 / 31 + 5) ms
    uint32_t menuShowDelay = 0;
    uint32_t menuShowDelayTenth = 0;
    int32_t dragWidth = 0;
    int32_t dragHeight = 0;
    uint32_t wheelScrollLines = 3;  // 3 when the query fails
};

SkinSystemTimings ComputeSkinSystemTimings(const SkinSystemParameters& parameters);
// The system's parameters as SystemParametersInfoW and GetSystemMetrics give them.
SkinSystemParameters ReadSkinSystemParameters();

class CSkinData : public CSkinRawData, public JUX::CFontManager, public SkinShared {
public:
    bool CreateFont(SkinPtr<SkinGdiObject>* holder, const SkinFontDesc& desc, int32_t dpi) override {
        return CreateFontHolder(holder, desc, dpi);
    }
    void LoadSystemUiTimings(const SkinSystemParameters& parameters) { timings = ComputeSkinSystemTimings(parameters); }

    SkinSystemTimings timings;
    // The application's icon as a single-cell image (given to both variants after loading).
    SkinPtr<CSkinImage> appIcon;
};

// Told after every successful LoadSkins.
class ISkin_Events {
public:
    virtual void OnSkinChanged() = 0;

protected:
    ~ISkin_Events() = default;
};

// Builds both variants from "skin_sync.xml" and its images in `source` (used only during the call),
// then tells the skinned windows and the listeners. False at the first failure; the new, partly
// bound skins then stay in their slots.
bool LoadSkins(CSkinDataSourceBase* source);
// The skin of a variant (0 or 1), not counted; null before a load.
CSkinData* GetSkin(int variant);
// The skin of a window, not counted: variant 1 when it answers WM_USER+193 with 1, else variant 0
// (a null window is not asked).
CSkinData* GetWindowSkin(HWND window);
// The decodes of image files the last LoadSkins made (each file once for both variants).
size_t LastLoadPictureDecodes();

void SubscribeSkinEvents(ISkin_Events* listener);
// Removes a listener; false when it was not registered. The last one out releases both skins.
bool UnsubscribeSkinEvents(ISkin_Events* listener);

// The skinned top-level windows (the window classes add and remove theirs).
void RegisterSkinnedWindow(HWND window);
void UnregisterSkinnedWindow(HWND window);
// Sends WM_USER+197, +198 and +199 to every registered window's tree (children first, depth
// first), then invalidates the window with erase.
void BroadcastSkinChanged();

// The arrow images for a control of a size: the size scaled by Gen ArrowSize, flag 0x10 picks Gen
// Arrows (else Gen ArrowsStandard); from the widest list down, the first whose cell width fits,
// then from it down the first whose height fits; the smallest when none does. Null for an empty set.
const CSkinImage* SelectArrowImageList(const CSkinData& skin, int32_t width, int32_t height, uint32_t flags);

}  // namespace JUXGDI
