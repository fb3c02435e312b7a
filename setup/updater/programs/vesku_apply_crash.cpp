// vesku-apply-crash: one "-apply" run of the update applier, as the application object makes it, with what
// only tests may do:
//   vesku-apply-crash UPDATE-FOLDER APP-FOLDER ANCHOR-PEM [KIND:N]
// first finishes or undoes interrupted runs (as every "-apply" does), then applies the update in
// UPDATE-FOLDER to APP-FOLDER verifying its document against the certificate in ANCHOR-PEM, and with KIND:N
// kills itself (SIGKILL) at the N-th call of KIND (write, fsync, renameat2 or unlink: the platform's file
// calls) counted from the applier's start. Exit 0 when the update was applied, 1 when not, 2 on bad
// arguments. Built with the tests only.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "setup/updater/update_applier.h"
#include "tests/support/file_fault_guard.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    std::ifstream anchorFile(argv[3]);
    std::stringstream anchorText;
    anchorText << anchorFile.rdbuf();
    const std::string anchor = anchorText.str();
    if (anchor.empty()) return 2;
    const char* anchors[] = {anchor.c_str()};
    std::string kind;
    int nth = 0;
    if (argc == 5) {
        std::string spec = argv[4];
        size_t colon = spec.find(':');
        if (colon == std::string::npos) return 2;
        kind = spec.substr(0, colon);
        nth = std::atoi(spec.c_str() + colon + 1);
        if (nth < 1 || (kind != "write" && kind != "fsync" && kind != "renameat2" && kind != "unlink")) return 2;
    }
    const std::u16string update = JUXUpdaterWide(argv[1]);
    const std::u16string app = JUXUpdaterWide(argv[2]);
    if (!JUXRecoverInterruptedUpdates(update, nullptr)) return 1;
    std::unique_ptr<vesku::test::FileFaultGuard> crash;
    if (nth > 0) crash = std::make_unique<vesku::test::FileFaultGuard>(kind, nth, vesku::test::kKillProcess);
    bool ok = false;
    {
        CJUXUpdateApplierImpl applier(nullptr, anchors, 1);
        const std::u16string backup = JUXUpdaterChooseBackupFolder(update);
        ok = applier.Initialize(update, app, backup);
        ok = applier.LoadVersionInfo() && ok;
        ok = applier.ApplyFiles() && ok;
    }  // the end of the process: Cleanup
    return ok ? 0 : 1;
}
