/*
 * Maps a service status code to a fixed text with a single switch, using no state and no
 * allocation.
 */
#include "engine/sync/ws_status.h"

// Each case returns a string literal, so the pointer stays valid for the whole run, the caller
// must not free it, and several threads can call this at once. The codes have gaps (104 is
// followed by 201), and a new code needs a case of its own.
const WCHAR* WsStatusText(DWORD code) {
    switch (code) {
        case 0:
            return u"Success";
        case 1:
            return u"Unexpected error";
        case 2:
            return u"Host attempted to access a resource on a network it is currently not part of";
        case 100:
            return u"A WS database error occurred";
        case 101:
            return u"The requested item cannot be located in the WS database";
        case 102:
            return u"Some of the items in the WS database could not be deleted";
        case 103:
            return u"Failed to insert new item into the WS database";
        case 104:
            return u"Failed to update an existing item in the WS database";
        case 201:
            return u"A remote (Kelo) database error occurred";
        case 300:
            return u"Invalid parameter passed to the service";
        case 301:
            return u"Access to the requested transaction is not allowed for host";
        case 302:
            return u"The file being uploaded does not match the one specified by the transaction";
        case 303:
            return u"The file had been already uploaded for the given transaction NO retry needed!";
        case 304:
            return u"Transaction already in progress from another host";
        case 401:
            return u"Storage file read error occurred";
        case 402:
            return u"Storage file write error occurred";
        case 403:
            return u"Storage file delete error occurred";
        case 1000:
            return u"Unspecified error occurred";
        case 1001:
            return u"Host authentication failed";
        case 1027:
            return u"Cloud quota exceeded";
        case 1036:
            return u"Existing content restored. No need to upload, the file will be restored by the website";
        case 1058:
            return u"Unknown transaction";
        // Codes in the gaps, such as 3 or 105, end here, so the result is not null for any input.
        // They share one text, so a caller that must tell them apart has to log the number too.
        default:
            return u"Unknown error";
    }
}
