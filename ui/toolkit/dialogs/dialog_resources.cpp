// Dialog templates from the resources compiled into the executable (platform/process/resource.h).
#include "platform/process/resource.h"
#include "ui/toolkit/dialogs/dialog_template.h"

namespace JUX {

// Finds a resource's bytes in the loaded module without copying them, so the caller has nothing to
// free. On failure the outputs are null and 0.
bool LoadResourceBytes(HMODULE module, HRSRC resource, const BYTE** bytes, DWORD* size) {
    *bytes = nullptr;
    *size = SizeofResource(module, resource);
    // An empty resource counts as a failure and is not loaded.
    HGLOBAL loaded = *size != 0 ? LoadResource(module, resource) : nullptr;
    const void* locked = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (locked == nullptr) {
        *size = 0;
        return false;
    }
    *bytes = static_cast<const BYTE*>(locked);
    return true;
}

HRESULT LoadDialogTemplate(DialogTemplateBuilder& builder, HMODULE module, LPCWSTR name,
                           IDialogFontMeasurer& measurer) {
    // A missing name, resource or data all give E_FAIL; after that the result is the parser's.
    if (name == nullptr) return E_FAIL;
    HRSRC resource = FindResourceW(module, name, RT_DIALOG);
    const BYTE* bytes = nullptr;
    DWORD size = 0;
    if (resource == nullptr || !LoadResourceBytes(module, resource, &bytes, &size)) return E_FAIL;
    return ParseDialogTemplate(builder, bytes, size, measurer);
}

}  // namespace JUX
