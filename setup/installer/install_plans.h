// The install and uninstall plans: the fixed lists of installer steps that put the program into the user's
// folders and hive and take it out again.
//
// Install (the request's data folder D): the package unpacked into D; the running executable copied to
// "D/vesku.exe" (unless it is that file); the application key's values ("GUIPath" twice, a fresh 256-byte
// "Salt", "JUXAccount", "AppDataRoot", "DatabaseFile", "DatabaseVersion"); the uninstall key's ten values; the
// default share folder; Desktop Entries on the desktop and in the menus, and a menu entry that uninstalls (the
// folders made for them written down); the run-at-logon value when autostart is on; "Getting Started.pdf" in the
// default share folder; and a failing last step when the Debug value "MakeInstallError" is "1".
// Uninstall: the uninstall key, the Desktop Entries, the run-at-logon value and the folders made for the entries.
// The registry settings and the data folder are the uninstall thread's (setup_threads.h).
//
// Paths use '/'; every command line names a file that exists once installed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "setup/installer/installer.h"
#include "setup/installer/setup_requests.h"

inline constexpr WCHAR kUninstallRegistryKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vesku";
inline constexpr WCHAR kProductVersionText[] = u"1.0.0.10964";
inline constexpr WORD kPackageResourceId = 101;
inline constexpr WORD kGettingStartedResourceId = 102;
inline constexpr WCHAR kGettingStartedName[] = u"Getting Started.pdf";
// The menu entry that uninstalls: the uninstall key has no reader on this platform.
inline constexpr WCHAR kUninstallEntryName[] = u"Uninstall Quorbel Vesku";

// Appends the install steps to `installer`.
void BuildInstallPlan(const InstallRequest& request, CInstaller* installer);
// Appends the uninstall steps to `installer`.
void BuildUninstallPlan(CInstaller* installer, const UninstallRequest& request);
// Reads the shell-extension security policy; nothing is registered on this platform (no registrar, and no file
// manager loads such extensions), so no step is appended or run.
void RegisterShellExtensions(CInstaller* installer, const TJUXStringW& dataFolder, bool asSteps);

// The folders an installation made for its entries are written down, one a line, in "<data folder>/made-folders";
// the uninstallation removes them again once its entries are gone, and only while they are empty (what the user
// put there stays).
std::string MadeFoldersFile(const TJUXStringW& dataFolder);

// Writes down which of `folders` (missing when the plan was built) exist once the earlier steps ran.
class CRecordMadeFoldersStep : public CInstallerStep {
public:
    CRecordMadeFoldersStep(std::string file, std::vector<std::string> folders)
        : m_file(std::move(file)), m_folders(std::move(folders)) {}
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger* logger) override;

    std::string m_file;
    std::vector<std::string> m_folders;
};

// Removes the folders written down by the installation, deepest first, each only when it is empty.
class CRemoveMadeFoldersStep : public CInstallerStep {
public:
    explicit CRemoveMadeFoldersStep(std::string file) : m_file(std::move(file)) {}
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger*) override {}

    std::string m_file;
};

// "<programs folder>/Uninstall Quorbel Vesku.desktop"; empty when the menus' folder is unknown.
TJUXStringW GetUninstallEntryPath();
