/*
 * Checks the message table and the ownership of heap records on their way through a real window
 * queue. One test compares the table with a handwritten copy, and another posts to windows that
 * cannot receive. The remaining two let records arrive, either through a window callback that
 * takes them or through DrainAppMessages. In the delivery test a worker thread posts and the test
 * thread then pumps the queue, so the callback runs on the test thread.
 */
#include "app/shell/app_messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/shell/engine_call.h"
#include "app/shell/https_calls.h"
#include "tests/support/gui/gui_test_support.h"

namespace {

// The expected rows are spelled out instead of being generated from VESKU_APP_MESSAGES, so a
// changed delivery or owner in the table fails here until both agree.
TEST(AppMessages, TheTableHasOneRowPerNumberWithItsPayloadAndOwner) {
    struct Row {
        UINT number;
        MessageDelivery delivery;
        PayloadOwner owner;
    };
    // Every row of the application's messages: how it travels and who frees its record.
    const Row rows[] = {
        {30000, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30001, MessageDelivery::kPost, PayloadOwner::kNone},
        {30002, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30003, MessageDelivery::kSend, PayloadOwner::kNone},
        {30004, MessageDelivery::kSend, PayloadOwner::kNone},
        {30005, MessageDelivery::kSend, PayloadOwner::kReceiver},
        {30006, MessageDelivery::kSend, PayloadOwner::kSender},
        {30007, MessageDelivery::kPost, PayloadOwner::kNone},
        {30008, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30009, MessageDelivery::kPost, PayloadOwner::kNone},
        {30010, MessageDelivery::kSend, PayloadOwner::kNone},
        {30011, MessageDelivery::kPost, PayloadOwner::kNone},
        {30012, MessageDelivery::kSend, PayloadOwner::kNone},
        {30013, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30014, MessageDelivery::kUnused, PayloadOwner::kNone},
        {30015, MessageDelivery::kPost, PayloadOwner::kNone},
        {30016, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30017, MessageDelivery::kPost, PayloadOwner::kNone},
        {30018, MessageDelivery::kPost, PayloadOwner::kNone},
        {30019, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30020, MessageDelivery::kPost, PayloadOwner::kNone},
        {30021, MessageDelivery::kPost, PayloadOwner::kNone},
        {30022, MessageDelivery::kPost, PayloadOwner::kNone},
        {30023, MessageDelivery::kPost, PayloadOwner::kReceiver},
        {30024, MessageDelivery::kSend, PayloadOwner::kSender},
        {30025, MessageDelivery::kPost, PayloadOwner::kNone},
        {30026, MessageDelivery::kSend, PayloadOwner::kSender},
        {30027, MessageDelivery::kSend, PayloadOwner::kNone},
        {30028, MessageDelivery::kPost, PayloadOwner::kNone},
        {30029, MessageDelivery::kPost, PayloadOwner::kNone},
        {30030, MessageDelivery::kPost, PayloadOwner::kNone},
        {30031, MessageDelivery::kPost, PayloadOwner::kNone},
        {30032, MessageDelivery::kPost, PayloadOwner::kNone},
        {30033, MessageDelivery::kUnused, PayloadOwner::kNone},
        {30034, MessageDelivery::kPost, PayloadOwner::kNone},
        {30035, MessageDelivery::kUnused, PayloadOwner::kNone},
        {30036, MessageDelivery::kUnused, PayloadOwner::kNone},
        {30037, MessageDelivery::kUnused, PayloadOwner::kNone},
        {30038, MessageDelivery::kPost, PayloadOwner::kReceiver},
    };
    // With equal counts and each listed number found below, a row added to the table cannot go
    // unnoticed.
    ASSERT_EQ(std::size(rows), std::size(kAppMessages));
    for (const Row& row : rows) {
        const AppMessageRow* found = FindAppMessage(row.number);
        // This has to stop the test on null, because the next checks dereference the row.
        ASSERT_NE(nullptr, found) << row.number;
        // FindAppMessage indexes by number - 30000, so it relies on the rows standing in numeric
        // order. The header's static_assert checks only their count; two swapped rows would show
        // up here.
        EXPECT_EQ(row.number, found->number);
        EXPECT_EQ(row.delivery, found->delivery) << found->name;
        EXPECT_EQ(row.owner, found->owner) << found->name;
        // A record the receiver frees is always a heap record; an unused number carries nothing.
        if (row.owner == PayloadOwner::kReceiver) {
            EXPECT_TRUE(found->hasPayload) << found->name;
        }
        if (row.delivery == MessageDelivery::kUnused) {
            EXPECT_FALSE(found->hasPayload) << found->name;
        }
    }
    // These are the numbers just outside both ends of the range. Without the lower check, 29999 -
    // 30000 would wrap around as an unsigned value and index far past the table.
    EXPECT_EQ(nullptr, FindAppMessage(29999));
    EXPECT_EQ(nullptr, FindAppMessage(30039));
}

// A post to a window that is gone leaves the record with the sender, which frees it (LSan sees a leak
// otherwise); one that arrives is freed by the receiver alone (ASan sees a second free).
TEST(AppMessages, APostThatCannotBeDeliveredFreesItsRecordAtTheSender) {
    // The window is created and destroyed at once to get a handle that is not null but no longer
    // names a window.
    const HWND gone = vesku::test::CreateTestWindow(0, 0, HWND_MESSAGE);
    DestroyWindow(gone);
    // PostAppMessage releases its unique_ptr only after PostMessageW succeeds, so on this path the
    // parameter's destructor frees the record. The calls below repeat it with other payload types.
    EXPECT_FALSE(PostAppMessage<kMessageSyncIndicator>(gone, 1, ShareIdRecord::Of(7)));
    EXPECT_FALSE(PostAppMessage<kMessageShellCommand>(gone, 3, std::make_unique<PathHolder>()));
    EXPECT_FALSE(PostAppMessage<kMessageShareValues>(gone, 0, std::make_unique<ShareValueList>(3)));
    EXPECT_FALSE(PostAppMessage<kMessageEngineResult>(gone, 0, std::make_unique<COMResultPacket>()));
    // A null target is refused before PostMessageW is reached. Win32 would take a null window as a
    // post to the calling thread's own queue and report success, and the record would be released
    // with no window to free it.
    EXPECT_FALSE(PostAppMessage<kMessageNavigate>(nullptr, 0, std::make_unique<UrlRequestRecord>()));
    // A send returns the receiver's result, not success, so SendAppMessage asks IsWindow before it
    // releases the record and answers 0 here.
    EXPECT_EQ(0, SendAppMessage<kMessageTrayNotification>(gone, 0, std::make_unique<TrayNotificationRecord>()));
}

// Each heap-record row posted from a worker thread reaches the window with the record it was given.
TEST(AppMessages, AWorkersPostsArriveWithTheirRecordsAndAreFreedOnce) {
    // Needs no lock: the callback fills it during DispatchMessageW on this thread, after the
    // worker has been joined.
    std::vector<std::pair<UINT, uint64_t>> seen;
    const HWND window = vesku::test::CreateTestWindow(
        0, 0, HWND_MESSAGE, [&](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
            switch (message) {
                // The message number is a runtime value while TakeAppPayload needs it as a
                // template argument, hence one branch per number. The temporary unique_ptr lives
                // until the end of the full expression, so the id is read before the record is
                // freed.
                case kMessageJoinShare:
                case kMessageSyncIndicator:
                case kMessageShowTransfers: {
                    // The three share-id rows read back as the record their row names.
                    const uint64_t id =
                        message == kMessageJoinShare       ? TakeAppPayload<kMessageJoinShare>(lParam)->ShareId()
                        : message == kMessageSyncIndicator ? TakeAppPayload<kMessageSyncIndicator>(lParam)->ShareId()
                                                           : TakeAppPayload<kMessageShowTransfers>(lParam)->ShareId();
                    seen.emplace_back(message, id);
                    return 0;
                }
                case kMessageShellCommand:
                    // Each of the remaining cases reduces its record to one number, such as a
                    // length or a flag, so that one vector can hold them all.
                    seen.emplace_back(message, TakeAppPayload<kMessageShellCommand>(lParam)->path.GetLength());
                    return 0;
                case kMessageShareValues:
                    seen.emplace_back(message, TakeAppPayload<kMessageShareValues>(lParam)->size());
                    return 0;
                case kMessageEngineResult:
                    seen.emplace_back(message, TakeAppPayload<kMessageEngineResult>(lParam)->shareId);
                    return 0;
                case kMessageLoginParameters:
                    seen.emplace_back(message, TakeAppPayload<kMessageLoginParameters>(lParam)->ready ? 1 : 0);
                    return 0;
                case kMessageNavigate:
                    seen.emplace_back(message, TakeAppPayload<kMessageNavigate>(lParam)->url.size());
                    return 0;
                default:
                    return std::nullopt;
            }
        });
    std::thread worker([window] {
        // The id is wider than 32 bits on purpose: Of splits it into low 2 and high 1, and ShareId
        // joins them again. If the high half were lost, 2 would arrive.
        EXPECT_TRUE(PostAppMessage<kMessageJoinShare>(window, 0, ShareIdRecord::Of(0x100000002ull)));
        EXPECT_TRUE(PostAppMessage<kMessageSyncIndicator>(window, 1, ShareIdRecord::Of(3)));
        EXPECT_TRUE(PostAppMessage<kMessageShowTransfers>(window, 1, ShareIdRecord::Of(4)));
        EXPECT_TRUE(PostAppMessage<kMessageShellCommand>(
            window, 3, std::make_unique<PathHolder>(PathHolder{TJUXStringW(u"/a/b")})));
        EXPECT_TRUE(PostAppMessage<kMessageShareValues>(window, 0, std::make_unique<ShareValueList>(2)));
        auto packet = std::make_unique<COMResultPacket>();
        packet->shareId = 9;
        EXPECT_TRUE(PostAppMessage<kMessageEngineResult>(window, 0, std::move(packet)));
        EXPECT_TRUE(PostAppMessage<kMessageLoginParameters>(
            window, 0, std::make_unique<LoginParameterRecord>(LoginParameterRecord{{}, true})));
        EXPECT_TRUE(PostAppMessage<kMessageNavigate>(
            window, 0, std::make_unique<UrlRequestRecord>(UrlRequestRecord{u"https://x", {}})));
    });
    // Joining first puts all the posts in the queue before pumping starts. The loop below ends as
    // soon as the queue is empty, so pumping earlier could stop before the last post. The join
    // cannot hang on this thread, since a post does not wait for its receiver.
    worker.join();
    MSG message;
    while (PeekMessageW(&message, window, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    const std::vector<std::pair<UINT, uint64_t>> expected = {
        {kMessageJoinShare, 0x100000002ull}, {kMessageSyncIndicator, 3}, {kMessageShowTransfers, 4},
        {kMessageShellCommand, 4},           {kMessageShareValues, 2},   {kMessageEngineResult, 9},
        {kMessageLoginParameters, 1},        {kMessageNavigate, 9}};
    EXPECT_EQ(expected, seen);
    DestroyWindow(window);
}

// What a window at its end still has queued is taken off and freed; a row without a heap record is left alone.
TEST(AppMessages, DrainingAWindowFreesTheRecordsStillQueued) {
    const HWND window = vesku::test::CreateTestWindow(0, 0, HWND_MESSAGE);
    PostAppMessage<kMessageSyncIndicator>(window, 1, ShareIdRecord::Of(1));
    PostAppMessage<kMessageShareValues>(window, 0, std::make_unique<ShareValueList>(1));
    // Carries no record, so draining removes it from the queue without counting it.
    PostAppMessage<kMessageShareListChanged>(window);
    // WM_USER + 5 is 1029, well below 30000, so the drain's range filter must leave it queued. Its
    // lParam is a plain number that must not be treated as a pointer.
    PostMessageW(window, WM_USER + 5, 0, 1234);
    // Three table messages are taken off, but only the two with heap records count.
    EXPECT_EQ(2, DrainAppMessages(window));
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(UINT(WM_USER + 5), message.message);
    // An empty queue after the one foreign message shows that the bare table message was removed
    // as well.
    EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
    // This row's record belongs to the sender, so the answer is false whatever the lParam holds.
    EXPECT_FALSE(FreeAppMessagePayload(kMessageProxyCredentials, 0));
    // This row is receiver-owned, but a null lParam means there was nothing to free, so it is not
    // reported as freed.
    EXPECT_FALSE(FreeAppMessagePayload(kMessageSyncIndicator, 0));
    DestroyWindow(window);
}

}  // namespace
