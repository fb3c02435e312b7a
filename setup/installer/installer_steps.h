// The steps of the installer (setup/installer/installer.h): registry values and keys, folders, file
// copies and deletions, programs run to register a library, resources written out, the package
// unpacked or removed, shortcuts, and a step that fails on purpose.
//
// Every step logs its success at Info and its failure through SetError. Paths are native ('/').
#pragma once

#include <vector>

#include "platform/process/resource.h"
#include "platform/registry/registry.h"
#include "setup/installer/installer.h"

#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000005u)))

// The name a message gives a registry root; the empty text for any other handle.
const WCHAR* JUXRegistryRootName(HKEY root);

class CWriteToRegistryStep : public CInstallerStep {
public:
    // A value of `type`: REG_BINARY writes `data` (`size` bytes), REG_DWORD the text read as a signed
    // decimal number, any other type the text with its terminating zero.
    CWriteToRegistryStep(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const WCHAR* valueText,
                         const BYTE* data = nullptr, DWORD size = 0);
    // The 256-byte "Salt" of HKEY_CURRENT_USER "SOFTWARE\Quorbel Vesku", copied.
    explicit CWriteToRegistryStep(const BYTE (&salt)[256]);

    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger* logger) override;

    HKEY m_root;
    TJUXStringW m_keyPath;
    TJUXStringW m_valueName;
    DWORD m_type;
    TJUXStringW m_valueText;
    std::vector<BYTE> m_data;
};

class CDeleteFromRegistryStep : public CInstallerStep {
public:
    // An empty value name deletes the whole key.
    CDeleteFromRegistryStep(HKEY root, const WCHAR* keyPath, const WCHAR* valueName);

    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger*) override {}

    // The deletion itself, reporting through `step`; shared with the undoing of a registry write.
    static void DeleteFor(CInstallerStep* step, HKEY root, const TJUXStringW& keyPath, const TJUXStringW& valueName);

    HKEY m_root;
    TJUXStringW m_keyPath;
    TJUXStringW m_valueName;
};

class CCreateFolderStep : public CInstallerStep {
public:
    explicit CCreateFolderStep(const WCHAR* folder);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger*) override {}

    TJUXStringW m_folder;
};

class CCopyFileStep : public CInstallerStep {
public:
    CCopyFileStep(const WCHAR* source, const WCHAR* target);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger* logger) override;

    TJUXStringW m_source;
    TJUXStringW m_target;
};

class CDeleteFileStep : public CInstallerStep {
public:
    explicit CDeleteFileStep(const WCHAR* file);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger*) override {}

    // Deletes `file`, reporting through `step`; shared with the undoing of a copy.
    static void DeleteFor(CInstallerStep* step, const TJUXStringW& file);

    TJUXStringW m_file;
};

class CRegisterDLLStep : public CInstallerStep {
public:
    // `registerDll`: Do registers (else unregisters); `elevateIfNeeded`: asks for elevation by the
    // rule of the account's state.
    CRegisterDLLStep(const WCHAR* dllPath, bool registerDll, bool elevateIfNeeded);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger* logger) override;

    // Runs the registrar "regsvr32.exe" of the system folder on the library, waiting at most 10 s.
    void RunRegsvr32(bool registerDll);

    TJUXStringW m_dllPath;
    bool m_register;
    bool m_elevateIfNeeded;
    // The folder that holds the registrar; empty: the system folder, which this platform does not have.
    TJUXStringW m_systemFolder;
};

class CExtractResourceStep : public CInstallerStep {
public:
    // `type` null: "RC_DATA".
    CExtractResourceStep(HMODULE module, WORD id, const WCHAR* type, const WCHAR* target);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger* logger) override;

    // The resource's bytes and size, or null after SetError.
    const BYTE* LoadResourceData(DWORD* size, HGLOBAL* handle);
    // The MD5 of the resource's bytes; false when it cannot be loaded.
    bool ComputeMd5(BYTE digest[16]);

    HMODULE m_module;
    WORD m_id;
    TJUXStringW m_type;
    TJUXStringW m_target;
};

class CDecompressStep : public CExtractResourceStep {
public:
    // `targetFolder`: the folder the package is unpacked into.
    CDecompressStep(HMODULE module, WORD id, const WCHAR* type, const WCHAR* targetFolder);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger* logger) override;

    void Unpack(const BYTE* data, DWORD size);
    void DeletePackageFiles(const BYTE* data, DWORD size);

    bool m_deleteMode = false;
};

class CCreateShortcutStep : public CInstallerStep {
public:
    // `iconIndex` negative: no icon.
    CCreateShortcutStep(const WCHAR* target, const WCHAR* arguments, const WCHAR* description,
                        const WCHAR* shortcutPath, const WCHAR* iconPath, int iconIndex);
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger*) override {}

    TJUXStringW m_target;
    TJUXStringW m_arguments;
    TJUXStringW m_description;
    TJUXStringW m_shortcutPath;
    TJUXStringW m_iconPath;
    int m_iconIndex;
};

class CFailStep : public CInstallerStep {
public:
    void Do(JUXLogger* logger) override;
    void Undo(JUXLogger*) override {}
};
