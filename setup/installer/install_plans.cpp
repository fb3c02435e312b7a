/*
 * Builds the ordered lists of steps that an installer object runs to install or uninstall the
 * program. Building reads the present state (registry values, existing folders, the running
 * executable's path) and draws the salt; the writing is left to each step's Do, and taking it back
 * to its Undo. The flag given with a step marks it critical, so that its failure rolls the
 * installation back. Order matters: the folders made for the entries are noted after the shortcuts
 * are created, and removed after the shortcuts are deleted.
 */
#include "setup/installer/install_plans.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/ui_utilities.h"
#include "platform/base/handle.h"
#include "platform/registry/registry.h"
#include "platform/security/random.h"
#include "setup/installer/installer_steps.h"

namespace {

constexpr WCHAR kExeName[] = u"vesku.exe";
constexpr WCHAR kPolicyKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// The salt written into the application key. It seeds what the settings storage derives from it, so it must not
// be guessable: it comes from the platform's random source, and a source that fails fails the step (critical, so
// the installation rolls back) rather than writing a weaker value.
class CSaltStep : public CWriteToRegistryStep {
public:
    // The array reference lets only a 256-byte buffer compile. After a failed draw the base still
    // gets the buffer, but Do stops before writing it.
    CSaltStep(const BYTE (&salt)[256], DWORD drawError) : CWriteToRegistryStep(salt), m_drawError(drawError) {}

    void Do(JUXLogger* logger) override {
        if (m_drawError != 0) {
            SetError(TJUXStringW(u"Failed to generate the salt: "), m_drawError, 0);
            return;
        }
        CWriteToRegistryStep::Do(logger);
    }
    // Do wrote nothing after a failed draw, so there is nothing for the base to take back.
    void Undo(JUXLogger* logger) override {
        if (m_drawError == 0) CWriteToRegistryStep::Undo(logger);
    }

private:
    DWORD m_drawError;
};

// The '/' is put in unconditionally: "D" and "vesku.db" give "D/vesku.db", and an empty folder
// gives a name directly under the root.
TJUXStringW Join(const TJUXStringW& folder, const WCHAR* name) {
    return JUXInstallerFormat(u"%s/%s", folder.CStr(), name);
}

// Values go under the current user and are critical. Numbers are passed as text too, such as
// "6144" with REG_DWORD.
void AddValue(CInstaller* installer, const WCHAR* key, const WCHAR* name, const TJUXStringW& text,
              DWORD type = REG_SZ) {
    installer->AddStep(new CWriteToRegistryStep(HKEY_CURRENT_USER, key, name, type, text.CStr()), true);
}

// Not critical: an installation without a desktop or menu entry still stands. The icon is the
// first one of the executable itself.
void AddShortcut(CInstaller* installer, const TJUXStringW& exe, const WCHAR* arguments, const WCHAR* description,
                 const TJUXStringW& path) {
    installer->AddStep(new CCreateShortcutStep(exe.CStr(), arguments, description, path.CStr(), exe.CStr(), 0), false);
}

}  // namespace

// ---- The folders made for the entries ----------------------------------------------------------------------

namespace {

std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// stat follows links, so a link to a folder counts as a folder. Any failure of stat, not only a
// missing name, counts as "not there".
bool FolderExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders missing now on the way to the entry `path`, the deepest first.
std::vector<std::string> MissingFoldersOf(const TJUXStringW& path) {
    // With only /h present, "/h/.local/share/applications/V.desktop" gives
    // /h/.local/share/applications, /h/.local/share and /h/.local. The entry's own name is cut off
    // first, the root is never listed, and an empty path gives an empty list.
    std::vector<std::string> missing;
    std::string folder = Utf8(path);
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0; slash = folder.rfind('/')) {
        folder.resize(slash);
        // Everything above an existing folder exists too, so the walk can end here.
        if (FolderExists(folder)) break;
        missing.push_back(folder);
    }
    return missing;
}

}  // namespace

// Both plans take the path from here, so the uninstallation reads the file that the installation
// wrote.
std::string MadeFoldersFile(const TJUXStringW& dataFolder) { return Utf8(dataFolder) + "/made-folders"; }

void CRecordMadeFoldersStep::Do(JUXLogger*) {
    std::string text;
    for (const std::string& folder : m_folders) {
        // The shortcut steps may fail without ending the installation, so a folder that was
        // missing before may still be missing now; only those that exist are noted.
        if (FolderExists(folder)) text += folder + "\n";
    }
    FILE* out = std::fopen(m_file.c_str(), "w");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        // errno is taken before fclose, which may overwrite it.
        const DWORD error = static_cast<DWORD>(errno);
        if (out != nullptr) std::fclose(out);
        SetError(JUXInstallerFormat(u"Could not write %s: ", TJUXStringW::FromUtf8(m_file.c_str()).CStr()), error, 0);
        return;
    }
    std::fclose(out);
}

void CRecordMadeFoldersStep::Undo(JUXLogger*) { std::remove(m_file.c_str()); }

void CRemoveMadeFoldersStep::Do(JUXLogger*) {
    FILE* in = std::fopen(m_file.c_str(), "r");
    // Without a record there is nothing known to remove, and the step succeeds.
    if (in == nullptr) return;
    std::vector<std::string> folders;
    char line[4096];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::string folder(line);
        while (!folder.empty() && folder.back() == '\n') folder.pop_back();
        // A relative name would be resolved against the current folder, so only absolute paths are
        // taken.
        if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
    }
    std::fclose(in);
    // Deepest first, so a parent is empty once its made children are gone.
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A folder's path is longer than its parent's, so sorting by length is enough; the order of
    // unrelated folders does not matter.
    for (const std::string& folder : folders) {
        // rmdir refuses a folder that still holds something. That is the check that keeps the
        // user's files, so a failure here is passed over without an error.
        if (::rmdir(folder.c_str()) == 0) {
            LogFormat(JUX_LOG_INFO, u"Removed folder %s", TJUXStringW::FromUtf8(folder.c_str()).CStr());
        }
    }
}

// Replaces the file name of the program's menu entry, so "/h/applications/V.desktop" leads to an
// entry in /h/applications. A path without '/', the empty one included, gives an empty result.
TJUXStringW GetUninstallEntryPath() {
    TJUXStringW programs;
    GetProgramsShortcutPath(&programs);
    std::u16string path = programs.CStr();
    size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return TJUXStringW();
    return Join(TJUXStringW(path.substr(0, slash).c_str()),
                (std::u16string(kUninstallEntryName) + u".desktop").c_str());
}

void RegisterShellExtensions(CInstaller* /*installer*/, const TJUXStringW& /*dataFolder*/, bool /*asSteps*/) {
    DWORD policy = 0;
    const bool enforced = ReadRegistryDword(kPolicyKey, u"EnforceShellExtensionSecurity", &policy) && policy == 1;
    // The policy would choose elevation for the registrar; with nothing to register it has no effect.
    (void)enforced;
}

void BuildInstallPlan(const InstallRequest& request, CInstaller* installer) {
    const TJUXStringW& data = request.dataFolder;
    const TJUXStringW exe = Join(data, kExeName);
    const TJUXStringW module = GetModulePath();

    installer->AddStep(new CDecompressStep(request.instance, kPackageResourceId, u"RC_DATA", data.CStr()), true);
    if (!module.IsEmpty()) {
        // When the installed program itself is running, source and target are one file, and no
        // copy is planned.
        if (!IsSameFile(module, exe)) installer->AddStep(new CCopyFileStep(module.CStr(), exe.CStr()), true);
        AddValue(installer, kAppRegistryKey, u"GUIPath", exe);
    }

    BYTE salt[256] = {};
    // A failed draw does not stop the building: the error travels in the step and is reported when
    // the step runs, so the steps before it are undone in the usual way.
    DWORD drawError = 0;
    if (!vesku::platform::SystemRandomBytes(salt, sizeof salt)) {
        drawError = GetLastError();
        // Zero means "drawn" to the step, so a failure without an error code needs a nonzero one.
        if (drawError == 0) drawError = ERROR_GEN_FAILURE;
    }
    installer->AddStep(new CSaltStep(salt, drawError), true);
    // The step keeps its copy; none stays on the stack.
    volatile BYTE* wipe = salt;
    for (size_t i = 0; i < sizeof salt; ++i) wipe[i] = 0;

    AddValue(installer, kAppRegistryKey, u"JUXAccount", request.email);
    AddValue(installer, kAppRegistryKey, u"AppDataRoot", data);
    // The state database lives in the data folder, beside the program.
    AddValue(installer, kAppRegistryKey, u"DatabaseFile", Join(data, u"vesku.db"));
    // This write does not depend on the running executable's path, so the value is set even when
    // that path is unknown.
    AddValue(installer, kAppRegistryKey, u"GUIPath", exe);
    AddValue(installer, kAppRegistryKey, u"DatabaseVersion", TJUXStringW(u"0"), REG_DWORD);
    RegisterShellExtensions(installer, data, true);

    AddValue(installer, kUninstallRegistryKey, u"DisplayIcon", exe);
    AddValue(installer, kUninstallRegistryKey, u"DisplayName", TJUXStringW(u"Vesku"));
    AddValue(installer, kUninstallRegistryKey, u"DisplayVersion", TJUXStringW(kProductVersionText));
    AddValue(installer, kUninstallRegistryKey, u"InstallLocation", data);
    // The path keeps its '/': a command line with '\' between folders names no file here.
    AddValue(installer, kUninstallRegistryKey, u"UninstallString", JUXInstallerFormat(u"\"%s\" -u", exe.CStr()));
    AddValue(installer, kUninstallRegistryKey, u"NoModify", TJUXStringW(u"1"), REG_DWORD);
    AddValue(installer, kUninstallRegistryKey, u"NoRepair", TJUXStringW(u"1"), REG_DWORD);
    AddValue(installer, kUninstallRegistryKey, u"Publisher", TJUXStringW(u"Quorbel, Inc."));
    AddValue(installer, kUninstallRegistryKey, u"Comments", TJUXStringW(u"Install or uninstall Vesku"));
    AddValue(installer, kUninstallRegistryKey, u"EstimatedSize", TJUXStringW(u"6144"), REG_DWORD);

    const TJUXStringW shareFolder = GetDefaultShareFolder();
    installer->AddStep(new CCreateFolderStep(shareFolder.CStr()), false);
    TJUXStringW desktop;
    GetDesktopShortcutPath(&desktop);
    TJUXStringW programs;
    GetProgramsShortcutPath(&programs);
    // The folders must be looked up now: once the shortcut steps have run they exist, and none
    // would count as missing. The uninstall entry lies in the same folder as `programs` and needs
    // no lookup of its own.
    std::vector<std::string> missing = MissingFoldersOf(desktop);
    // A missing parent shared by both paths is listed twice, which does no harm: the second rmdir
    // finds nothing and fails quietly.
    for (std::string& folder : MissingFoldersOf(programs)) missing.push_back(std::move(folder));
    AddShortcut(installer, exe, u"", u"Launch Quorbel Vesku", desktop);
    AddShortcut(installer, exe, u"", u"Launch Quorbel Vesku", programs);
    AddShortcut(installer, exe, u"-u", u"Remove Quorbel Vesku from this computer", GetUninstallEntryPath());
    // Has to come after the shortcut steps, because it notes only the folders that exist when it
    // runs.
    installer->AddStep(new CRecordMadeFoldersStep(MadeFoldersFile(data), std::move(missing)), false);

    if (IsAutostartEnabled(false)) {
        // '/' between folder and name, so the autostart entry names the installed program.
        AddValue(installer, kAutostartRunKey, kAutostartValueName, JUXInstallerFormat(u"\"%s\" -hidden", exe.CStr()));
    }
    TJUXStringW links;
    GetLinksShortcutPath(&links);
    if (!links.IsEmpty()) {
        installer->AddStep(new CCreateShortcutStep(shareFolder.CStr(), u"", u"Default Vesku folder", links.CStr(),
                                                   exe.CStr(), IsPreVistaWindows() ? 7 : 6),
                           false);
    }
    installer->AddStep(new CExtractResourceStep(request.instance, kGettingStartedResourceId, u"RC_DATA",
                                                Join(shareFolder, kGettingStartedName).CStr()),
                       false);

    TJUXStringW makeError;
    // Only the exact text "1" adds the step. As the last and a critical one, it fails after the
    // whole plan has run, so the rollback covers every step before it.
    if (ReadRegistryString(260, kAppDebugSubKey, u"MakeInstallError", &makeError) && makeError == TJUXStringW(u"1"))
        installer->AddStep(new CFailStep(), true);
}

// An entry whose path is unknown gets no step. Deleting the entry files is not critical, unlike
// the two registry deletions.
void BuildUninstallPlan(CInstaller* installer, const UninstallRequest& request) {
    installer->AddStep(new CDeleteFromRegistryStep(HKEY_CURRENT_USER, kUninstallRegistryKey, u""), true);
    TJUXStringW desktop;
    GetDesktopShortcutPath(&desktop);
    if (!desktop.IsEmpty()) installer->AddStep(new CDeleteFileStep(desktop.CStr()), false);
    TJUXStringW programs;
    GetProgramsShortcutPath(&programs);
    if (!programs.IsEmpty()) installer->AddStep(new CDeleteFileStep(programs.CStr()), false);
    const TJUXStringW uninstallEntry = GetUninstallEntryPath();
    if (!uninstallEntry.IsEmpty()) installer->AddStep(new CDeleteFileStep(uninstallEntry.CStr()), false);
    installer->AddStep(new CDeleteFromRegistryStep(HKEY_CURRENT_USER, kAutostartRunKey, kAutostartValueName), true);
    // No shell extension was registered, so none is unregistered; the Links folder does not exist here.
    TJUXStringW links;
    GetLinksShortcutPath(&links);
    if (!links.IsEmpty()) installer->AddStep(new CDeleteFileStep(links.CStr()), false);
    // Must follow the deletions above, since a folder that still holds an entry is not empty. The
    // record lies in the data folder, so the step also has to run before that folder is removed.
    if (!request.dataFolder.IsEmpty())
        installer->AddStep(new CRemoveMadeFoldersStep(MadeFoldersFile(request.dataFolder)), false);
}
