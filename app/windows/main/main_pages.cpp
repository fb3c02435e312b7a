/*
 * Builds every page of the main window and the callbacks through which the window reaches
 * particular pages. The returned MainWindowPages owns the pages, while its callbacks and shareList
 * point into them without owning them.
 */
#include "app/windows/main/main_pages.h"

#include "app/windows/main/pages/account_pages.h"
#include "app/windows/main/pages/setup_pages.h"
#include "app/windows/main/pages/welcome_page.h"

namespace vesku::app {

MainWindowPages MakeMainWindowPages(HWND* window, ISyncPageHost* host, IShareListHost* listHost) {
    MainWindowPages pages;
    auto welcome = std::make_unique<CWelcomePage>(window, host);
    auto registration = std::make_unique<CRegisterPage>(window, host);
    auto login = std::make_unique<CLoginPage>(window, host);
    auto progress = std::make_unique<CInstallProgressPage>(window, host);
    auto shareList = std::make_unique<CShareListSyncPage>(window, host, listHost);
    // Raw pointers are taken before the moves below empty the unique_ptrs. Moving a unique_ptr
    // leaves the page at its address, so the pointers stay good while the pages array keeps the
    // pages.
    CWelcomePage* welcomePage = welcome.get();
    CAccountPage* accountPages[2] = {registration.get(), login.get()};
    CInstallProgressPage* progressPage = progress.get();
    pages.shareList = &shareList->Page();
    pages.setInstallProgress = [progressPage](int position) { progressPage->SetProgress(position); };
    pages.welcomeResult = [welcomePage](const HTTPSParams&, int code) { welcomePage->OnInvitationResult(code); };
    // Errors for other pages are dropped. ShowError comes first and EndBusy leaves the error text
    // visible, so the user can read it and try again.
    pages.showInstallError = [accountPages](int page, const std::u16string& text) {
        if (page != kPageRegister && page != kPageLogin) return;
        CAccountPage* account = accountPages[page == kPageRegister ? 0 : 1];
        account->ShowError(text);
        account->EndBusy();
    };
    pages.pages[kPageWelcome] = std::move(welcome);
    pages.pages[kPageRegister] = std::move(registration);
    pages.pages[kPageLogin] = std::move(login);
    pages.pages[kPageNoInvitation] = std::make_unique<CNoInvitationPage>(window, host);
    pages.pages[kPageInstallProgress] = std::move(progress);
    pages.pages[kPageInstallFinished] = std::make_unique<CInstallFinishedPage>(window, host);
    pages.pages[kPageInstallError] = std::make_unique<CInstallErrorPage>(window, host);
    pages.pages[kPageShareList] = std::move(shareList);
    return pages;
}

}  // namespace vesku::app
