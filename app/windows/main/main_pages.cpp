#include "app/windows/main/main_pages.h"

namespace vesku::app {

MainWindowPages MakeMainWindowPages(HWND* window, ISyncPageHost* host, IShareListHost* listHost) {
    MainWindowPages pages;
    auto shareList = std::make_unique<CShareListSyncPage>(window, host, listHost);
    pages.shareList = &shareList->Page();
    pages.pages[kPageShareList] = std::move(shareList);
    return pages;
}

}  // namespace vesku::app
