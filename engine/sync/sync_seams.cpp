/*
 * Turns a client id into display text, looking up the name in the database unless the id is the
 * storage's.
 */
#include "engine/sync/sync_seams.h"

#include "engine/state/database_serialization.h"
#include "engine/state/version_vector.h"

TJUXStringW ClientIdToString(DatabaseSerialization& database, uint64_t clientId) {
    if (clientId == VersionVector::kStorageClientId) return TJUXStringW(u"Storage");
    TJUXStringW text(u"[Id ");
    text.AppendUInt64(clientId);
    ClientInfo client;
    // Id 12 gives "[Id 12 - Ann]" when found under the name Ann, otherwise "[Id 12]".
    if (database.getClient(clientId, client)) {
        text.Append(TJUXStringW(u" - "));
        text.Append(client.ClientName);
    }
    text.AppendChar(u']');
    return text;
}
