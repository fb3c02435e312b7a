/*
 * Does the single pieces of an installation: registry values and keys, folders, file copies, DLL
 * registration through regsvr32, files taken from resources or a compressed package, and
 * shortcuts. A step gets its inputs at construction, works in Do and reports failure through
 * SetError. The undo of a registry write or a file copy uses the static DeleteFor of the matching
 * delete step and passes itself, so log lines and errors land on the step being undone. Package
 * steps reuse the resource loading of CExtractResourceStep and read the package again to learn
 * which files to delete. Since a failed step is undone too, an Undo has to cope with work that was
 * only half done.
 */
#include "setup/installer/installer_steps.h"

#include <cstdlib>
#include <string>

#include "app/shell/ui_utilities.h"
#include "platform/base/com.h"
#include "platform/base/handle.h"
#include "platform/base/hresult.h"
#include "platform/files/copy_file.h"
#include "platform/files/file_beneath.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/shell/create_directory.h"
#include "platform/shell/shell_execute.h"
#include "platform/shell/shell_folders.h"
#include "platform/shell/shell_link.h"
#include "platform/text/wide_utf8.h"
#include "runtime/openssl/digest.h"
#include "runtime/text/messages.h"
#include "setup/installer/package_unpacker.h"

namespace {

// Catalogue numbers of the registry steps' texts.
constexpr uint32_t kTextCreateKeyFailed = 48;
constexpr uint32_t kTextWriteFailed = 8;
constexpr uint32_t kTextWritten = 91;
constexpr uint32_t kTextDeleteValueFailed = 196;
constexpr uint32_t kTextValueDeleted = 253;
constexpr uint32_t kTextDeleteKeyFailed = 14;
constexpr uint32_t kTextKeyDeleted = 31;

constexpr DWORD kRegistrarWaitMs = 10000;

TJUXStringW Text(const WCHAR* text) { return TJUXStringW(text); }

// Turns an argument left out as null into the empty text. For the registry delete step an empty
// value name has a meaning of its own: the whole key goes.
const WCHAR* OrEmpty(const WCHAR* text) { return text == nullptr ? u"" : text; }

// The folder creation results that mean the folder is there.
bool FolderIsThere(int result) { return result == 0 || result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS; }

// The signed decimal number at the start of a text, as the registry's number values are written.
int32_t DecimalValue(const TJUXStringW& text) {
    const WCHAR* p = text.CStr();
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+') ++p;
    int64_t value = 0;
    while (*p >= u'0' && *p <= u'9') {
        value = value * 10 + (*p - u'0');
        // Stopping just past 32 bits keeps the 64-bit value far from overflow; the digits that
        // follow are ignored.
        if (value > 0xFFFFFFFFll) break;
        ++p;
    }
    // Only the low 32 bits are kept, so "4294967295" and "-1" both give -1, stored as the same
    // four bytes. A text without digits gives 0.
    return static_cast<int32_t>(static_cast<uint32_t>(negative ? -value : value));
}

// The real folder behind an absolute path, so what lies below it can be reached without links.
std::u16string RealFolder(const TJUXStringW& folder) {
    char* real = vesku::platform::FileCalls().realpath(vesku::platform::WideToUtf8(folder.CStr()).c_str(), nullptr);
    // realpath fails when the folder does not exist. The empty result makes DeletePackageFiles
    // report each name as a path not found instead of deleting anything.
    if (real == nullptr) return std::u16string();
    std::u16string result = vesku::platform::Utf8ToWide(real);
    // realpath allocates the buffer itself when given null, so it must be freed here, after the
    // conversion has read it.
    std::free(real);
    return result;
}

}  // namespace

// Serves the messages only: a root that is not listed gives an empty name, and the registry call
// still goes ahead with the handle.
const WCHAR* JUXRegistryRootName(HKEY root) {
    if (root == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
    if (root == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
    if (root == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
    if (root == HKEY_USERS) return u"HKEY_USERS";
    if (root == HKEY_CURRENT_CONFIG) return u"HKEY_CURRENT_CONFIG";
    return u"";
}

// ---- Registry ----

CWriteToRegistryStep::CWriteToRegistryStep(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type,
                                           const WCHAR* valueText, const BYTE* data, DWORD size)
    : m_root(root),
      m_keyPath(OrEmpty(keyPath)),
      m_valueName(OrEmpty(valueName)),
      m_type(type),
      m_valueText(OrEmpty(valueText)) {
    // The bytes matter for REG_BINARY alone. Null data or a zero size leaves m_data empty, and Do
    // then writes a value without bytes.
    if (data != nullptr && size > 0) m_data.assign(data, data + size);
}

// Leaves m_valueText empty, so the success line that Do logs does not carry the bytes.
CWriteToRegistryStep::CWriteToRegistryStep(const BYTE (&salt)[256])
    : m_root(HKEY_CURRENT_USER),
      m_keyPath(u"SOFTWARE\\Quorbel Vesku"),
      m_valueName(u"Salt"),
      m_type(REG_BINARY),
      m_data(salt, salt + 256) {}

void CWriteToRegistryStep::Do(JUXLogger*) {
    const WCHAR* rootName = JUXRegistryRootName(m_root);
    HKEY key = nullptr;
    // Opens the key when it exists and otherwise creates it with its missing parents. Undo with a
    // value name removes only the value, so keys created here stay.
    LSTATUS status = RegCreateKeyExW(m_root, m_keyPath.CStr(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr);
    // Registry calls return their error instead of setting the last error, so status is what goes
    // to SetError.
    if (status != ERROR_SUCCESS) {
        SetError(JUXInstallerFormat(JUXLoadMessage(kTextCreateKeyFailed).CStr(), rootName, m_keyPath.CStr()),
                 static_cast<DWORD>(status), 0);
        return;
    }
    // The type picks the source: binary values come from m_data, numbers are parsed from
    // m_valueText, and other types store that text as it stands.
    if (m_type == REG_BINARY) {
        status =
            RegSetValueExW(key, m_valueName.CStr(), 0, REG_BINARY, m_data.data(), static_cast<DWORD>(m_data.size()));
    } else if (m_type == REG_DWORD) {
        int32_t number = DecimalValue(m_valueText);
        status = RegSetValueExW(key, m_valueName.CStr(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    } else {
        // The size counts bytes and includes the terminating null: "abc" takes 2 * 3 + 2 = 8.
        status = RegSetValueExW(key, m_valueName.CStr(), 0, m_type, reinterpret_cast<const BYTE*>(m_valueText.CStr()),
                                static_cast<DWORD>(2 * m_valueText.GetLength() + 2));
    }
    // Closed before the status is looked at, so the failing path releases the key as well.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        SetError(
            JUXInstallerFormat(JUXLoadMessage(kTextWriteFailed).CStr(), rootName, m_keyPath.CStr(), m_valueName.CStr()),
            static_cast<DWORD>(status), 0);
        return;
    }
    LogFormat(JUX_LOG_INFO, JUXLoadMessage(kTextWritten).CStr(), rootName, m_keyPath.CStr(), m_valueName.CStr(),
              m_valueText.CStr());
}

void CWriteToRegistryStep::Undo(JUXLogger*) {
    CDeleteFromRegistryStep::DeleteFor(this, m_root, m_keyPath, m_valueName);
}

CDeleteFromRegistryStep::CDeleteFromRegistryStep(HKEY root, const WCHAR* keyPath, const WCHAR* valueName)
    : m_root(root), m_keyPath(OrEmpty(keyPath)), m_valueName(OrEmpty(valueName)) {}

void CDeleteFromRegistryStep::Do(JUXLogger*) { DeleteFor(this, m_root, m_keyPath, m_valueName); }

void CDeleteFromRegistryStep::DeleteFor(CInstallerStep* step, HKEY root, const TJUXStringW& keyPath,
                                        const TJUXStringW& valueName) {
    const WCHAR* rootName = JUXRegistryRootName(root);
    // A value name limits the deletion to that value; an empty one selects the branch below, which
    // removes the key with everything under it.
    if (!valueName.IsEmpty()) {
        HKEY key = nullptr;
        // A key that is not there holds no value to delete.
        if (RegOpenKeyExW(root, keyPath.CStr(), 0, 0x3001F, &key) != ERROR_SUCCESS) return;
        LSTATUS status = RegDeleteValueW(key, valueName.CStr());
        RegCloseKey(key);
        // Unlike a missing key, a value missing from an existing key ends up here as an error.
        if (status != ERROR_SUCCESS) {
            step->SetError(JUXInstallerFormat(JUXLoadMessage(kTextDeleteValueFailed).CStr(), rootName, keyPath.CStr(),
                                              valueName.CStr()),
                           static_cast<DWORD>(status), 0);
            return;
        }
        step->LogFormat(JUX_LOG_INFO, JUXLoadMessage(kTextValueDeleted).CStr(), rootName, keyPath.CStr(),
                        valueName.CStr());
        return;
    }
    // Without this check an empty path would aim the recursive delete at the root itself.
    if (keyPath.IsEmpty()) return;
    // SHDeleteKeyW also removes subkeys, which RegDeleteKeyW would refuse to do.
    LSTATUS status = SHDeleteKeyW(root, keyPath.CStr());
    if (status != ERROR_SUCCESS) {
        step->SetError(JUXInstallerFormat(JUXLoadMessage(kTextDeleteKeyFailed).CStr(), rootName, keyPath.CStr()),
                       static_cast<DWORD>(status), 0);
        return;
    }
    step->LogFormat(JUX_LOG_INFO, JUXLoadMessage(kTextKeyDeleted).CStr(), rootName, keyPath.CStr());
}

// ---- Folders and files ----

CCreateFolderStep::CCreateFolderStep(const WCHAR* folder) : m_folder(OrEmpty(folder)) {}

void CCreateFolderStep::Do(JUXLogger*) {
    // Creates missing parents too. A folder that is already there counts as success, so the step
    // can run twice.
    int result = SHCreateDirectoryExW(nullptr, m_folder.CStr(), nullptr);
    if (!FolderIsThere(result)) {
        SetError(JUXInstallerFormat(u"Failed to create directory %s: ", m_folder.CStr()), GetLastError(), 0);
        return;
    }
    LogFormat(JUX_LOG_INFO, u"Successfully created directory: %s", m_folder.CStr());
}

CCopyFileStep::CCopyFileStep(const WCHAR* source, const WCHAR* target)
    : m_source(OrEmpty(source)), m_target(OrEmpty(target)) {}

void CCopyFileStep::Do(JUXLogger*) {
    std::u16string target = m_target.CStr();
    size_t slash = target.rfind(u'/');
    // For "/opt/app/tool" the folder is "/opt/app". A slash at position 0 means the file lies in
    // the root, and no slash means there is no folder part; neither needs a folder created.
    if (slash != std::u16string::npos && slash > 0) {
        std::u16string folder = target.substr(0, slash);
        int result = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if (!FolderIsThere(result)) {
            SetError(JUXInstallerFormat(u"Failed to create directory %s: ", folder.c_str()), static_cast<DWORD>(result),
                     0);
            return;
        }
    }
    // FALSE lets the copy replace an existing target.
    if (!CopyFileW(m_source.CStr(), m_target.CStr(), FALSE)) {
        SetError(JUXInstallerFormat(u"Failed to copy %s to %s: ", m_source.CStr(), m_target.CStr()), GetLastError(), 0);
        return;
    }
    // No file system here keeps the downloaded-file mark, so there is none to clear on a program.
    LogFormat(JUX_LOG_INFO, u"Copied %s to %s", m_source.CStr(), m_target.CStr());
}

// Also runs after a failed copy. If the target is missing, DeleteFor then records an error on this
// step, but Run has already copied the failure that started the rollback.
void CCopyFileStep::Undo(JUXLogger*) { CDeleteFileStep::DeleteFor(this, m_target); }

CDeleteFileStep::CDeleteFileStep(const WCHAR* file) : m_file(OrEmpty(file)) {}

void CDeleteFileStep::Do(JUXLogger*) { DeleteFor(this, m_file); }

// A file that is not there is an error here, whereas the registry counterpart passes over a
// missing key in silence.
void CDeleteFileStep::DeleteFor(CInstallerStep* step, const TJUXStringW& file) {
    if (!DeleteFileW(file.CStr())) {
        step->SetError(JUXInstallerFormat(u"Failed to delete file %s: ", file.CStr()), GetLastError(), 0);
        return;
    }
    step->LogFormat(JUX_LOG_INFO, u"Deleted file %s successfully", file.CStr());
}

// ---- Registration ----

CRegisterDLLStep::CRegisterDLLStep(const WCHAR* dllPath, bool registerDll, bool elevateIfNeeded)
    : m_dllPath(OrEmpty(dllPath)), m_register(registerDll), m_elevateIfNeeded(elevateIfNeeded) {}

void CRegisterDLLStep::Do(JUXLogger*) { RunRegsvr32(m_register); }

// Uses the unregister form whatever Do ran, and also after a registration that failed or timed
// out, since that may have got part of the way.
void CRegisterDLLStep::Undo(JUXLogger*) { RunRegsvr32(false); }

void CRegisterDLLStep::RunRegsvr32(bool registerDll) {
    WCHAR systemFolder[MAX_PATH] = {};
    // A folder set in m_systemFolder takes the place of the system lookup.
    if (!m_systemFolder.IsEmpty()) {
        JUXFormatW(systemFolder, MAX_PATH, u"%s", m_systemFolder.CStr());
    } else {
        HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, systemFolder);
        if (FAILED(hr)) {
            m_succeeded = false;
            // The result goes in with a code of 0, because SetError adds the text of an HRESULT
            // only when there is no code.
            SetError(Text(u"Failed to get system path: "), 0, hr);
            return;
        }
    }
    // The account never holds more rights than it has: there is nothing to elevate to, so "runas"
    // only names the wish (it opens as this user).
    bool administrator = false;
    bool elevated = false;
    bool elevationNeeded = false;
    // With the three flags false the bracket is false || true || true, so m_elevateIfNeeded alone
    // decides.
    bool elevate = m_elevateIfNeeded && (elevationNeeded || !elevated || !administrator);

    TJUXStringW program = JUXInstallerFormat(u"%s/regsvr32.exe", systemFolder);
    // The quotes keep a path with spaces together as one argument; /s suppresses regsvr32's
    // message boxes and /u unregisters.
    TJUXStringW parameters = JUXInstallerFormat(registerDll ? u"/s \"%s\"" : u"/s /u \"%s\"", m_dllPath.CStr());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag no process handle comes back, and the check below would take the start for
    // a failure.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = elevate ? u"runas" : u"open";
    info.lpFile = program.CStr();
    info.lpParameters = parameters.CStr();
    info.nShow = 0;
    // A start can succeed without giving a process handle; there is then nothing to wait for, so
    // it counts as a failure.
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
        SetError(Text(u"Failed to run regsvr32.exe: "), GetLastError(), 0);
        return;
    }
    // Blocks the calling thread for up to ten seconds; the three outcomes below all lead to the
    // CloseHandle at the end.
    DWORD wait = WaitForSingleObject(info.hProcess, kRegistrarWaitMs);
    if (wait == WAIT_TIMEOUT) {
        // The registrar is left running: it may still finish its work.
        SetError(Text(u"Timeout occurred during running regsvr32.exe."), 0, 0);
    } else if (wait != WAIT_OBJECT_0) {
        SetError(Text(u"Failed to wait for regsvr32.exe: "), GetLastError(), 0);
    } else {
        DWORD exitCode = 0;
        if (!GetExitCodeProcess(info.hProcess, &exitCode)) {
            SetError(Text(u"Failed to get exit code of regsvr32.exe: "), GetLastError(), 0);
        } else if (exitCode != 0) {
            // The exit code is passed as if it were a system code, so the text added is the
            // system's wording for that number.
            SetError(JUXInstallerFormat(
                         registerDll ? u"Failed to register DLL \"%s\": " : u"Failed to unregister DLL \"%s\": ",
                         m_dllPath.CStr()),
                     exitCode, 0);
        } else {
            LogFormat(JUX_LOG_INFO,
                      registerDll ? u"Successfully registered DLL: %s" : u"Successfully unregistered DLL: %s",
                      m_dllPath.CStr());
        }
    }
    // Closing the handle does not end the process, so a registrar that timed out keeps running.
    CloseHandle(info.hProcess);
}

// ---- Resources ----

CExtractResourceStep::CExtractResourceStep(HMODULE module, WORD id, const WCHAR* type, const WCHAR* target)
    : m_module(module), m_id(id), m_type(type == nullptr ? u"RC_DATA" : type), m_target(OrEmpty(target)) {}

// On null the error has already been recorded and the caller has nothing to release. Otherwise the
// caller reads size bytes and passes the handle to FreeResource when it has finished with the
// data.
const BYTE* CExtractResourceStep::LoadResourceData(DWORD* size, HGLOBAL* handle) {
    *size = 0;
    *handle = nullptr;
    // MAKEINTRESOURCEW passes the number where a name pointer is expected.
    HRSRC found = FindResourceW(m_module, MAKEINTRESOURCEW(m_id), m_type.CStr());
    if (found == nullptr) {
        SetError(JUXInstallerFormat(u"Failed to find resource %d: ", static_cast<int>(m_id)), GetLastError(), 0);
        return nullptr;
    }
    DWORD bytes = SizeofResource(m_module, found);
    HGLOBAL loaded = LoadResource(m_module, found);
    if (loaded == nullptr) {
        SetError(JUXInstallerFormat(u"Failed to load resource %d: ", static_cast<int>(m_id)), GetLastError(), 0);
        return nullptr;
    }
    const BYTE* data = static_cast<const BYTE*>(LockResource(loaded));
    if (data == nullptr) {
        SetError(JUXInstallerFormat(u"Failed to lock resource %d: ", static_cast<int>(m_id)), GetLastError(), 0);
        return nullptr;
    }
    *size = bytes;
    *handle = loaded;
    return data;
}

// Returns false when the resource cannot be loaded or the digest fails. A failed load also marks
// the step as failed, because LoadResourceData calls SetError, even though Do may not have run.
bool CExtractResourceStep::ComputeMd5(BYTE digest[16]) {
    DWORD size = 0;
    HGLOBAL handle = nullptr;
    const BYTE* data = LoadResourceData(&size, &handle);
    if (data == nullptr) return false;
    JUXDigestHolder md5;
    DWORD length = 16;
    // length goes in as the room in digest and is checked afterwards; the chain stops at the first
    // call that fails.
    bool ok = JUXDigestInit(&md5, kJUXDigestMd5) && JUXDigestUpdate(&md5, size, data) &&
              JUXDigestFinal(digest, &length, &md5) && length == 16;
    FreeResource(handle);
    return ok;
}

void CExtractResourceStep::Do(JUXLogger*) {
    DWORD size = 0;
    HGLOBAL handle = nullptr;
    const BYTE* data = LoadResourceData(&size, &handle);
    if (data == nullptr) return;
    // An empty resource is not a failure: no target file is created and the step keeps its
    // success.
    if (size == 0) return;
    HANDLE file =
        CreateFileW(m_target.CStr(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        m_succeeded = false;
        return;
    }
    DWORD written = 0;
    // WriteFile can return true after writing fewer bytes than asked, so the count is compared
    // too.
    bool ok = WriteFile(file, data, size, &written, nullptr) && written == size;
    // Saved before CloseHandle, which may change the last error.
    DWORD error = GetLastError();
    CloseHandle(file);
    // A file cut short is no copy of the resource: the step has failed (its undo removes the rest).
    if (!ok) SetError(JUXInstallerFormat(u"Failed to write %s: ", m_target.CStr()), error, 0);
    FreeResource(handle);
}

// The result is ignored, so a target that was never written causes no error during a rollback.
void CExtractResourceStep::Undo(JUXLogger*) { DeleteFileW(m_target.CStr()); }

// The target handed to the base is a folder here, not a file, which is why Undo is overridden: the
// base's would call DeleteFileW on it.
CDecompressStep::CDecompressStep(HMODULE module, WORD id, const WCHAR* type, const WCHAR* targetFolder)
    : CExtractResourceStep(module, id, type, targetFolder) {}

void CDecompressStep::Do(JUXLogger*) {
    DWORD size = 0;
    HGLOBAL handle = nullptr;
    const BYTE* data = LoadResourceData(&size, &handle);
    if (data == nullptr) return;
    int result = SHCreateDirectoryExW(nullptr, m_target.CStr(), nullptr);
    // These results say only that the name is taken. The attributes tell a folder, which is fine,
    // from a file, which would block the unpacking.
    if (result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS) {
        DWORD attributes = GetFileAttributesW(m_target.CStr());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            SetError(
                JUXInstallerFormat(
                    u"%s exists as a file. The installation directory cannot be created until that file is removed.",
                    m_target.CStr()),
                0, 0);
            return;
        }
    } else if (result != 0) {
        SetError(JUXInstallerFormat(u"Failed to create target directory (%s) while decompressing: ", m_target.CStr()),
                 GetLastError(), 0);
        return;
    }
    // In delete mode the package serves as the list of files to remove. The target folder has been
    // found or created by this point in both modes.
    if (m_deleteMode) {
        DeletePackageFiles(data, size);
    } else {
        Unpack(data, size);
    }
    FreeResource(handle);
}

// Reads the package again for its names, so files that an interrupted unpacking never wrote are
// tried too and recorded as errors.
void CDecompressStep::Undo(JUXLogger*) {
    DWORD size = 0;
    HGLOBAL handle = nullptr;
    const BYTE* data = LoadResourceData(&size, &handle);
    if (data == nullptr) return;
    DeletePackageFiles(data, size);
    FreeResource(handle);
}

void CDecompressStep::Unpack(const BYTE* data, DWORD size) {
    PackageUnpacker reader;
    if (!reader.Prepare(m_target.CStr(), false, true)) {
        SetError(Text(u"Error decompressing files."), 0, 0);
        return;
    }
    uint32_t result = PackageReadHeader(&reader, data, size);
    reader.ReleaseDecoder();
    BYTE digest[20];
    // The digest buffer is filled by FinishPackageDigest, so the comparison must come second; &&
    // skips it when the call fails.
    bool digestMatches =
        reader.FinishPackageDigest(digest) && std::equal(digest, digest + 20, reader.StoredPackageDigest());
    // One error is reported, in this order: the digest of the whole package, then mismatches, then
    // the reader's result, then write failures. A package with a wrong digest is therefore
    // reported as such even when other checks would fail as well.
    if (!digestMatches) {
        SetError(Text(u"Error decompressing files: CRC error check for the full package has failed."), 0, 0);
    } else if (reader.Mismatches() > 0) {
        SetError(Text(u"Error decompressing files: CRC error was encountered."), 0, 0);
    } else if (result != 0) {
        SetError(Text(u"Error decompressing files."), 0, 0);
    } else if (reader.WriteFailures() > 0) {
        // Every byte decoded well, but not every file reached the disk whole: the installation must not
        // go on as if it had.
        SetError(Text(u"Error decompressing files: "), reader.FirstWriteError(), 0);
    } else {
        LogFormat(JUX_LOG_INFO, u"Successfully unpacked %d files.", static_cast<int>(reader.EntriesBegun()));
    }
}

void CDecompressStep::DeletePackageFiles(const BYTE* data, DWORD size) {
    PackageUnpacker reader;
    if (!reader.Prepare(m_target.CStr(), true, true)) return;
    // The result is not looked at: whatever names the reader holds afterwards are still worked
    // through.
    PackageReadHeader(&reader, data, size);
    reader.ReleaseDecoder();
    std::u16string root = RealFolder(m_target);
    for (const std::u16string& name : reader.Names()) {
        std::u16string shown = std::u16string(m_target.CStr()) + u"/" + name;
        // Each file is reached below the package's folder without following a link on the way.
        size_t slash = name.rfind(u'/');
        // "bin/x/a.dll" splits into the parent "bin/x" and the leaf "a.dll"; a name without a
        // slash has an empty parent and is itself the leaf.
        std::u16string parent = slash == std::u16string::npos ? std::u16string() : name.substr(0, slash);
        std::u16string leaf = slash == std::u16string::npos ? name : name.substr(slash + 1);
        bool deleted = false;
        // Stands as the reason when the root could not be resolved and no call below sets another.
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (!root.empty()) {
            HANDLE folder = OpenFolderBeneath(root.c_str(), parent.c_str());
            if (folder != INVALID_HANDLE_VALUE) {
                // The path is built from the open folder handle, so the handle must stay open
                // until the delete is done.
                deleted = DeleteFileW(FolderEntryPath(folder, leaf.c_str()).c_str());
                // Read before CloseHandle can change it; it is used only when the delete failed.
                error = GetLastError();
                CloseHandle(folder);
            } else {
                error = GetLastError();
            }
        }
        if (deleted) {
            LogFormat(JUX_LOG_INFO, u"Successfully deleted file from package: %s", shown.c_str());
        } else {
            // The loop goes on after a failure, so one stubborn file does not keep the others.
            // Each failure is logged, while the step's fields keep the last one. Folders are left
            // in place.
            SetError(JUXInstallerFormat(u"Couldn't delete file from package (%s): ", shown.c_str()), error, 0);
        }
    }
}

// ---- Shortcuts ----

CCreateShortcutStep::CCreateShortcutStep(const WCHAR* target, const WCHAR* arguments, const WCHAR* description,
                                         const WCHAR* shortcutPath, const WCHAR* iconPath, int iconIndex)
    : m_target(OrEmpty(target)),
      m_arguments(OrEmpty(arguments)),
      m_description(OrEmpty(description)),
      m_shortcutPath(OrEmpty(shortcutPath)),
      m_iconPath(OrEmpty(iconPath)),
      m_iconIndex(iconIndex) {}

void CCreateShortcutStep::Do(JUXLogger*) {
    CoInitialize(nullptr);
    // A fresh home may not have the menus' or the desktop's folder yet; the entry makes its own.
    const std::u16string link = m_shortcutPath.CStr();
    const size_t slash = link.rfind(u'/');
    // Follows the rule of CCopyFileStep::Do: "/a/b" needs "/a", while a link in the root or
    // without a folder part needs nothing created.
    if (slash != std::u16string::npos && slash > 0) {
        const std::u16string folder = link.substr(0, slash);
        const int result = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if (!FolderIsThere(result)) {
            SetError(JUXInstallerFormat(u"Failed to create directory %s: ", folder.c_str()), static_cast<DWORD>(result),
                     0);
            return;
        }
    }
    HRESULT hr = CreateShellLink(m_iconPath.CStr(), m_target.CStr(), m_arguments.CStr(), m_description.CStr(),
                                 m_shortcutPath.CStr(), m_iconIndex);
    // FAILED is true for negative results only, so a positive status such as S_FALSE still counts
    // as a created shortcut.
    if (FAILED(hr)) {
        SetError(Text(u"Could not create shortcut: "), 0, hr);
        return;
    }
    LogFormat(JUX_LOG_INFO, u"Successfully created shortcut: %s", m_shortcutPath.CStr());
}

// ---- On purpose ----

void CFailStep::Do(JUXLogger*) {
    // Set before SetError, which picks the log level from it, and before Run tests it. The step
    // thus stops the run even when added as not critical, provided rollback is on.
    m_critical = true;
    // With both given, the text added belongs to 1000; E_NOINTERFACE is only stored and reaches
    // the installer through CopyInstallError.
    SetError(Text(u"Install failed on purpose (FailStep)"), 1000, E_NOINTERFACE);
}
