// Shares in the state database.
#include "engine/state/database_serialization.h"

// Binds the 15 columns that insert and update share and leaves `index` one past the last, so the
// caller can place the share id on either side: an insert binds the id at 1 and these at 2 to 16,
// an update binds these at 1 to 15 and the id at 16. The order must match the SQL of both
// statements.
void DatabaseSerialization::bindShareColumns(const ShareInfo& share, DatabaseStatement& s, int& index) {
    // Lower-cased in a string of its own, because FolderName is bound in its original spelling
    // next to it.
    TJUXStringW lowerFolder(share.FolderName.CStr(), share.FolderName.GetLength());
    lowerFolder.MakeLower();
    s.bindWideText(index++, share.Name);
    s.bindWideText(index++, share.FolderName);
    s.bindWideText(index++, lowerFolder);
    s.bindInt64(index++, share.State);
    s.bindBool(index++, share.HasStorage);
    s.bindUInt64(index++, share.LocalClientId);
    s.bindInt64(index++, share.CentralDBID);
    s.bindBool(index++, share.IsOwner);
    s.bindBool(index++, share.HasInvitation);
    s.bindBool(index++, share.HasPublicLinks);
    s.bindWideText(index++, share.InviterEmail);
    s.bindWideText(index++, share.InviterFirstName);
    s.bindWideText(index++, share.InviterLastName);
    s.bindInt64(index++, share.ShardDBID);
    s.bindBool(index++, share.IsHS);
}

void DatabaseSerialization::insertShare(const ShareInfo& share) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtInsertShare);
    if (s == nullptr) return;
    s->bindUInt64(1, share.ShareId);
    int index = 2;
    bindShareColumns(share, *s, index);
    s->step();
    s->reset();
}

void DatabaseSerialization::updateShare(const ShareInfo& share) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtUpdateShare);
    if (s == nullptr) return;
    int index = 1;
    bindShareColumns(share, *s, index);
    s->bindUInt64(index, share.ShareId);
    s->step();
    s->reset();
}

void DatabaseSerialization::loadShares(std::map<uint64_t, ShareInfo>& shares) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtLoadShares);
    if (s == nullptr) return;
    for (s->step(); s->hasRow(); s->step()) {
        uint64_t id = s->columnUInt64(0);
        // Reuses the entry of an id already in the map; every column read below overwrites its
        // field, so a repeated load refreshes it.
        ShareInfo& share = shares[id];
        share.ShareId = id;
        share.Name = s->columnWideText(1);
        share.FolderName = s->columnWideText(2);
        share.State = s->columnInt(3);
        share.HasStorage = s->columnBool(4);
        share.LocalClientId = s->columnUInt64(5);
        share.CentralDBID = static_cast<uint8_t>(s->columnInt64(6));
        share.IsOwner = s->columnBool(7);
        share.HasInvitation = s->columnBool(8);
        share.HasPublicLinks = s->columnBool(9);
        share.InviterEmail = s->columnWideText(10);
        share.InviterFirstName = s->columnWideText(11);
        share.InviterLastName = s->columnWideText(12);
        // The key sits at column 13, between InviterLastName and ShardDBID, although
        // bindShareColumns has no place for it; reading and binding positions therefore differ
        // from here on. A NULL key has 0 bytes.
        int keyBytes = s->columnBytes(13);
        if (keyBytes > 0) {
            share.setEncCDK(static_cast<const BYTE*>(s->columnBlob(13)), keyBytes);
        } else {
            // A reused map entry may still hold an earlier key, which has to go when the row has
            // none.
            share.EncCDK = TJUXByteBuffer();
        }
        share.ShardDBID = static_cast<uint16_t>(s->columnInt64(14));
        share.IsHS = s->columnBool(15);
    }
    s->reset();
}

void DatabaseSerialization::deleteShare(uint64_t shareId) {
    CJUXLockGuard guard(&m_lock);
    // The share row goes first; access rows need their own statement because the cascade doesn't
    // reach them. One lock hold covers both.
    for (DatabaseStatementId id : {kStmtDeleteShare, kStmtDeleteShareAccessOfShare}) {
        DatabaseStatement* s = prepared(id);
        if (s == nullptr) return;
        s->bindUInt64(1, shareId);
        s->step();
        s->reset();
    }
}

void DatabaseSerialization::resetMaxDBVersion(const ShareInfo& share) {
    CJUXLockGuard guard(&m_lock);
    // Takes m_lock a second time, which works because the lock is re-entrant. The update leaves
    // MaxDBVersion alone, hence the separate reset.
    updateShare(share);
    DatabaseStatement* s = prepared(kStmtResetMaxDBVersion);
    if (s == nullptr) return;
    s->bindUInt64(1, share.ShareId);
    s->step();
    s->reset();
}

void DatabaseSerialization::setEncCDK(uint64_t shareId, const TJUXByteBuffer& key) {
    execute(kStmtSetEncCDK, [&](DatabaseStatement& s) {
        s.bindBlob(1, key.GetData(), static_cast<size_t>(key.GetLength()));
        s.bindUInt64(2, shareId);
    });
}
