/*
 * Checks the parts of the storage transfer that run without a service or a peer: the texts for
 * statuses and shares, the length limits of the data key holder, and the state built when the
 * storage answers with another version vector. The tests share no fixture or state, so their order
 * does not matter. Status and key cases run from tables, and a failure names its row by code or
 * length.
 */
#include "engine/sync/storage_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sync/sync_texts.h"
#include "tests/support/wide_text.h"

namespace {

std::string Text(const TJUXStringW& text) {
    return vesku::test::Narrow(std::u16string_view(text.CStr(), text.GetLength()));
}

TEST(StorageTransferTextsTest, ServiceStatusTexts) {
    struct Row {
        DWORD code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {303, "The file had been already uploaded for the given transaction NO retry needed!"},
        {1027, "Cloud quota exceeded"},
        {1036, "Existing content restored. No need to upload, the file will be restored by the website"},
        {1058, "Unknown transaction"},
        {201, "A remote (Kelo) database error occurred"},
        {5, "Unknown error"},
        {0xFFFFFFFF, "Unknown error"},
    };
    for (const Row& row : rows) EXPECT_EQ(Text(WsStatusText(row.code)), row.text) << row.code;
}

TEST(StorageTransferTextsTest, AShareWithoutACollectionIsItsId) {
    // The id is 2^64 - 1, the largest 64-bit value, so a signed or narrower conversion would
    // change the text.
    EXPECT_EQ(Text(ShareIdToString(nullptr, 18446744073709551615ull)), "[Id 18446744073709551615]");
}

TEST(ShareDataKeyTest, HoldsOnlyKeysOfAUsableLength) {
    // One byte more than kMaxLength (64), so the row of 65 stays within the buffer whatever Assign
    // reads before refusing.
    const std::vector<BYTE> bytes(65, 0xA5);
    struct Row {
        size_t length;
        bool taken;
    } rows[] = {{0, false}, {1, true}, {32, true}, {64, true}, {65, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        FSShareDataKey key;
        // Each row starts from a held 16-byte key, so the refused lengths 0 and 65 must drop an
        // existing key, not just leave an empty one empty.
        ASSERT_TRUE(key.Assign(bytes.data(), 16));
        EXPECT_EQ(key.Assign(bytes.data(), row.length), row.taken);
        EXPECT_EQ(key.Length(), row.taken ? row.length : 0u) << "a refused key leaves none behind";
        EXPECT_EQ(key.Data() != nullptr, row.taken);
        if (row.taken) {
            EXPECT_EQ(std::vector<BYTE>(key.Data(), key.Data() + key.Length()),
                      std::vector<BYTE>(bytes.begin(), bytes.begin() + row.length));
        }
        key.Clear();
        EXPECT_EQ(key.Data(), nullptr);
    }
}

}  // namespace

namespace {

// The change an upload hands on when the storage knows another vector for the version: a storage
// change, numbered by the upload's transaction, so that a saved and resumed job (whose number is
// taken as the transaction to fetch) fetches this version and no unrelated one.
TEST(StorageTransferTest, ALearnedVectorIsAStorageChangeNumberedByItsTransaction) {
    FileState uploaded(3, 7, TJUXStringW(u"doc.txt"), false, false, 5, /*dbVersion=*/42, 1000);
    uploaded.transactionId = 9001;
    uploaded.versionVector = VersionVector({{1, 4}});
    const VersionVector learned({{1, 4}, {2, 1}});
    const FileState change = StorageTransfer::LearnedVectorChange(uploaded, learned);
    // The upload had dbVersion 42 and transaction 9001; distinct values show that the number came
    // from the transaction.
    EXPECT_EQ(change.dbVersion, 9001u);
    EXPECT_EQ(change.transactionId, 9001u);
    EXPECT_TRUE(VersionVector::equals(change.versionVector, learned));
    EXPECT_TRUE(change.path == uploaded.path);
    EXPECT_EQ(change.size, 5u);
}

}  // namespace
