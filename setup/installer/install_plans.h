// The install and uninstall plans: the fixed lists of installer steps that put the program into the user's
// folders and hive and take it out again.
//
// Install (the request's data folder D): the package unpacked into D; the running executable copied to
// "D/vesku.exe" (unless it is that file); the application key's values ("GUIPath" twice, a fresh 256-byte
// "Salt", "JUXAccount", "AppDataRoot", "DatabaseFile", "DatabaseVersion"); the uninstall key's ten values; the
// default share folder; Desktop Entries on the desktop and in the menus, and a menu entry that uninstalls; the
// run-at-logon value when autostart is on; "Getting Started.pdf" in the default share folder; and a failing last
// step when the Debug value "MakeInstallError" is "1".
// Uninstall: the uninstall key, the Desktop Entries and the run-at-logon value. The registry settings and the
// data folder are the uninstall thread's (setup_threads.h).
//
// Paths use '/'; every command line names a file that exists once installed.
#pragma once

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

// "<programs folder>/Uninstall Quorbel Vesku.desktop"; empty when the menus' folder is unknown.
TJUXStringW GetUninstallEntryPath();
