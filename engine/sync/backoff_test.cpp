#include "engine/sync/backoff.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sync/ws_status.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;

std::string Text(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

TEST(StorageBackoff, DelayOfEachRetryCount) {
    struct Row {
        uint32_t retryCount;
        uint32_t delayMs;
    };
    const Row rows[] = {
        {0, 10000},          {1, 60000}, {2, 300000}, {3, 600000}, {4, 1800000}, {5, 1800000}, {0xFFFFFFFEu, 1800000},
        {0xFFFFFFFFu, 30000}};
    for (const Row& row : rows) EXPECT_EQ(StorageBackoffDelay(row.retryCount), row.delayMs) << row.retryCount;
}

TEST(StorageBackoff, TypeNames) {
    EXPECT_EQ(Text(BackoffTypeName(kBackoffNone)), "NO_BACKOFF_TIME");
    EXPECT_EQ(Text(BackoffTypeName(kBackoffExecutor)), "EXECUTOR");
    EXPECT_EQ(Text(BackoffTypeName(kBackoffWebsiteCall)), "WEBSITE_CALL");
    EXPECT_EQ(Text(BackoffTypeName(kBackoffGatewayCall)), "GATEWAY_CALL");
    EXPECT_EQ(Text(BackoffTypeName(4)), "Code: 4");
    EXPECT_EQ(Text(BackoffTypeName(4294967295u)), "Code: 4294967295");
}

TEST(WsStatus, TextOfEachCode) {
    struct Row {
        DWORD code;
        const char* text;
    };
    const Row rows[] = {
        {0, "Success"},
        {1, "Unexpected error"},
        {2, "Host attempted to access a resource on a network it is currently not part of"},
        {100, "A WS database error occurred"},
        {101, "The requested item cannot be located in the WS database"},
        {102, "Some of the items in the WS database could not be deleted"},
        {103, "Failed to insert new item into the WS database"},
        {104, "Failed to update an existing item in the WS database"},
        {201, "A remote (Kelo) database error occurred"},
        {300, "Invalid parameter passed to the service"},
        {301, "Access to the requested transaction is not allowed for host"},
        {302, "The file being uploaded does not match the one specified by the transaction"},
        {303, "The file had been already uploaded for the given transaction NO retry needed!"},
        {304, "Transaction already in progress from another host"},
        {401, "Storage file read error occurred"},
        {402, "Storage file write error occurred"},
        {403, "Storage file delete error occurred"},
        {1000, "Unspecified error occurred"},
        {1001, "Host authentication failed"},
        {1027, "Cloud quota exceeded"},
        {1036, "Existing content restored. No need to upload, the file will be restored by the website"},
        {1058, "Unknown transaction"},
        {3, "Unknown error"},
        {500, "Unknown error"},
        {0xFFFFFFFFu, "Unknown error"},
    };
    for (const Row& row : rows) EXPECT_EQ(Narrow(WsStatusText(row.code)), row.text) << row.code;
}

}  // namespace
