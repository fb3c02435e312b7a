/*
 * Turns two bare numbers, a service status code and a share id, into readable log text, building a
 * new string on each call and keeping no state between calls.
 */
#include "engine/sync/sync_texts.h"

#include "engine/core/share_collection.h"

TJUXStringW WsStatusText(DWORD status) {
    struct Row {
        DWORD code;
        const WCHAR* text;
    };
    // The table is a compile-time constant. The scan below does not depend on the rows' order, but
    // it stops at the first match, so of two rows with the same code the later one would not be
    // shown.
    static constexpr Row kRows[] = {
        {0, u"Success"},
        {1, u"Unexpected error"},
        {2, u"Host attempted to access a resource on a network it is currently not part of"},
        {100, u"A WS database error occurred"},
        {101, u"The requested item cannot be located in the WS database"},
        {102, u"Some of the items in the WS database could not be deleted"},
        {103, u"Failed to insert new item into the WS database"},
        {104, u"Failed to update an existing item in the WS database"},
        {201, u"A remote (Kelo) database error occurred"},
        {300, u"Invalid parameter passed to the service"},
        {301, u"Access to the requested transaction is not allowed for host"},
        {302, u"The file being uploaded does not match the one specified by the transaction"},
        {303, u"The file had been already uploaded for the given transaction NO retry needed!"},
        {304, u"Transaction already in progress from another host"},
        {401, u"Storage file read error occurred"},
        {402, u"Storage file write error occurred"},
        {403, u"Storage file delete error occurred"},
        {1000, u"Unspecified error occurred"},
        {1001, u"Host authentication failed"},
        {1027, u"Cloud quota exceeded"},
        {1036, u"Existing content restored. No need to upload, the file will be restored by the website"},
        {1058, u"Unknown transaction"},
    };
    for (const Row& row : kRows) {
        if (row.code == status) return TJUXStringW(row.text);
    }
    return TJUXStringW(u"Unknown error");
}

TJUXStringW ShareIdToString(CFSShareCollection* shares, uint64_t shareId) {
    TJUXStringW text(u"[Id ");
    text.AppendUInt64(shareId);
    ShareInfo share;
    // The null test comes first, so a missing collection is not dereferenced, and the name is used
    // just when GetShare reports success. Id 7 gives "[Id 7 - Photos]" when it is found under that
    // name, and "[Id 7]" otherwise.
    if (shares != nullptr && shares->GetShare(shareId, share)) {
        text.Append(TJUXStringW(u" - "));
        text.Append(share.Name);
    }
    text.AppendChar(u']');
    return text;
}
