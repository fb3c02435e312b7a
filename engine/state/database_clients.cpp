// Clients, access rights and the database versions clients hold of each share.
#include "engine/state/database_serialization.h"
#include "engine/state/version_vector.h"

namespace {

// Setting this value through setShareAccessList also removes the database version stored for the
// client and share.
constexpr int32_t kRightsDenied = 1;
// Bound as the second parameter of both listing queries, getClientsOfShare and getSharesOfClient.
constexpr int32_t kRightsAllowed = 2;

}  // namespace

void DatabaseSerialization::insertClient(const ClientInfo& client) {
    execute(kStmtInsertClient, [&](DatabaseStatement& s) {
        s.bindUInt64(1, client.ID);
        s.bindWideText(2, client.ClientName);
        s.bindBool(3, client.IsOwn);
        s.bindBool(4, client.IsOnline);
    });
}

// The id is parameter 4 here but parameter 1 in insertClient. The indexes follow each statement's
// own SQL, so the binds cannot be copied from one method to the other.
void DatabaseSerialization::updateClient(const ClientInfo& client) {
    execute(kStmtUpdateClient, [&](DatabaseStatement& s) {
        s.bindWideText(1, client.ClientName);
        s.bindBool(2, client.IsOwn);
        s.bindBool(3, client.IsOnline);
        s.bindUInt64(4, client.ID);
    });
}

// Both deletes run under one hold of the lock, the client's own row first and its share access
// second. If a statement is not available the method stops there, so the access delete is not
// tried when the client delete could not be prepared.
void DatabaseSerialization::deleteClient(uint64_t clientId) {
    CJUXLockGuard guard(&m_lock);
    for (DatabaseStatementId id : {kStmtDeleteClient, kStmtDeleteShareAccessOfClient}) {
        DatabaseStatement* s = prepared(id);
        if (s == nullptr) return;
        s->bindUInt64(1, clientId);
        s->step();
        s->reset();
    }
}

bool DatabaseSerialization::getClient(uint64_t clientId, ClientInfo& client) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetClient);
    if (s == nullptr) return false;
    s->bindUInt64(1, clientId);
    s->step();
    // The answer is saved before reset(), because reset() overwrites the lastResult that hasRow()
    // reads. The columns are also read before it, since resetting ends the current row.
    bool found = s->hasRow();
    if (found) {
        client.ID = clientId;
        client.ClientName = s->columnWideText(0);
        client.IsOwn = s->columnBool(1);
        client.IsOnline = s->columnBool(2);
    }
    s->reset();
    return found;
}

// Rows are appended, so whatever the caller already had in the vector stays in front. The loop
// ends on any step result other than a row; a failed step therefore leaves the clients read up to
// that point in the list.
void DatabaseSerialization::getClients(std::vector<ClientInfo>& clients) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetClients);
    if (s == nullptr) return;
    for (s->step(); s->hasRow(); s->step()) {
        ClientInfo client;
        client.ID = s->columnUInt64(0);
        client.ClientName = s->columnWideText(1);
        client.IsOwn = s->columnBool(2);
        client.IsOnline = s->columnBool(3);
        clients.push_back(client);
    }
    s->reset();
}

// False means either that no row exists or that the statement is not available. In both cases
// rights keeps the value the caller put there.
bool DatabaseSerialization::getShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t& rights) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetShareAccessRights);
    if (s == nullptr) return false;
    s->bindUInt64(1, clientId);
    s->bindUInt64(2, shareId);
    s->step();
    bool found = s->hasRow();
    if (found) rights = s->columnInt(0);
    s->reset();
    return found;
}

void DatabaseSerialization::insertShareAccess(uint64_t clientId, uint64_t shareId, int32_t rights) {
    execute(kStmtInsertShareAccess, [&](DatabaseStatement& s) {
        s.bindUInt64(1, clientId);
        s.bindUInt64(2, shareId);
        s.bindInt(3, rights);
    });
}

void DatabaseSerialization::updateShareAccess(uint64_t clientId, uint64_t shareId, int32_t rights) {
    execute(kStmtUpdateShareAccess, [&](DatabaseStatement& s) {
        s.bindInt(1, rights);
        s.bindUInt64(2, clientId);
        s.bindUInt64(3, shareId);
    });
}

// Reads the stored rights first and writes only when something differs: no row leads to an insert,
// stored 2 with new 1 to an update, stored 2 with new 2 to nothing. The lock is held across the
// read and the write so that no other holder can come between them, and getShareAccessRights takes
// it again on the same thread, so it has to be re-entrant.
void DatabaseSerialization::setShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t rights) {
    CJUXLockGuard guard(&m_lock);
    int32_t stored = 0;
    if (!getShareAccessRights(clientId, shareId, stored)) {
        insertShareAccess(clientId, shareId, rights);
    } else if (stored != rights) {
        updateShareAccess(clientId, shareId, rights);
    }
}

void DatabaseSerialization::setShareAccessList(uint64_t shareId, int32_t rights, const std::vector<uint64_t>& clients) {
    CJUXLockGuard guard(&m_lock);
    // Declared after the guard, so it is destroyed before the lock is released: the transaction
    // level ends while this thread still owns the database.
    TransactionLevel level(*this);
    for (uint64_t clientId : clients) {
        setShareAccessRights(clientId, shareId, rights);
        // The share comes first in this call and the client second, the reverse of
        // setShareAccessRights above. Both are uint64_t, so the compiler will not notice a swap.
        if (rights == kRightsDenied) deleteClientDatabaseVersion(shareId, clientId);
    }
}

// Share ids and client ids are told apart by position alone. The ids found are added to the end of
// the vector, which is not cleared first.
void DatabaseSerialization::getClientsOfShare(uint64_t shareId, std::vector<uint64_t>& clients) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetClientsOfShare);
    if (s == nullptr) return;
    s->bindUInt64(1, shareId);
    s->bindInt(2, kRightsAllowed);
    for (s->step(); s->hasRow(); s->step()) clients.push_back(s->columnUInt64(0));
    s->reset();
}

void DatabaseSerialization::getSharesOfClient(uint64_t clientId, std::vector<uint64_t>& shares) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetSharesOfClient);
    if (s == nullptr) return;
    s->bindUInt64(1, clientId);
    s->bindInt(2, kRightsAllowed);
    for (s->step(); s->hasRow(); s->step()) shares.push_back(s->columnUInt64(0));
    s->reset();
}

bool DatabaseSerialization::getClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t& version) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetClientDatabaseVersion);
    if (s == nullptr) return false;
    s->bindUInt64(1, clientId);
    s->bindUInt64(2, shareId);
    s->step();
    bool found = s->hasRow();
    if (found) version = s->columnUInt64(0);
    s->reset();
    return found;
}

void DatabaseSerialization::insertClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) {
    execute(kStmtInsertClientDatabaseVersion, [&](DatabaseStatement& s) {
        s.bindUInt64(1, clientId);
        s.bindUInt64(2, shareId);
        s.bindUInt64(3, version);
    });
}

void DatabaseSerialization::updateClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) {
    execute(kStmtUpdateClientDatabaseVersion, [&](DatabaseStatement& s) {
        s.bindUInt64(1, version);
        s.bindUInt64(2, clientId);
        s.bindUInt64(3, shareId);
    });
}

// Keeps the stored version from moving backwards, with 0 as the one exception, which resets it.
// With 7 stored, 9 is written, 5 is ignored and 0 is written; with 0 stored, another 0 causes no
// write. A first version is inserted whatever its value.
void DatabaseSerialization::setClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) {
    CJUXLockGuard guard(&m_lock);
    uint64_t stored = 0;
    if (!getClientDatabaseVersion(clientId, shareId, stored)) {
        insertClientDatabaseVersion(clientId, shareId, version);
    } else if (version > stored || (version == 0 && stored != 0)) {
        updateClientDatabaseVersion(clientId, shareId, version);
    }
}

void DatabaseSerialization::deleteClientDatabaseVersion(uint64_t shareId, uint64_t clientId) {
    execute(kStmtDeleteClientDatabaseVersion, [&](DatabaseStatement& s) {
        s.bindUInt64(1, shareId);
        s.bindUInt64(2, clientId);
    });
}

// Gives "[Id 5 - Name]" for a client that is in the database and "[Id 5]" for one that is not, so
// an unknown id still yields a usable text. The storage id is answered before the database is
// asked.
TJUXStringW ClientIdToString(uint64_t clientId, DatabaseSerialization& database) {
    if (clientId == VersionVector::kStorageClientId) return TJUXStringW(u"Storage");
    TJUXStringW text(u"[Id ");
    text.AppendUInt64(clientId);
    ClientInfo client;
    if (database.getClient(clientId, client)) {
        text.Append(TJUXStringW(u" - "));
        text.Append(client.ClientName);
    }
    text.AppendChar(u']');
    return text;
}
