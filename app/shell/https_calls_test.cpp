/*
 * Drives HTTPSCalls with a scripted registration object and checks what each finished request
 * reports to the window that asked. A test fills a request record, posts it and runs its own
 * messages until the requester window has stored the answer, then compares that answer with the
 * call texts the scripted object recorded. The fake can hold one call open, which lets the stop
 * tests ask for the end of the thread while a call is in progress. Its script fields carry no
 * lock, so they are set before a post or after the previous answer has arrived. The closing test
 * needs no thread and compares error texts with the message catalogue.
 */
#include "app/shell/https_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/registration_stand_in.h"
#include "platform/base/event.h"
#include "platform/base/handle.h"
#include "platform/gui/window/window.h"
#include "platform/registry/registry.h"
#include "runtime/text/messages.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::EnvironmentGuard;
using vesku::test::TempDir;

// Narrow text lets the expectations be written as plain literals and keeps a mismatch readable in
// the test output.
std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// A manual-reset event of the platform, closed with the holder.
struct Event {
    // Starts unsignalled, and nothing here resets it: after one Set every later Wait passes at
    // once, so a fake can hold one call in its life.
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
    void Set() const { SetEvent(handle); }
    // Waits without a limit and without serving messages. The test thread may use it only while
    // the other side is not sending to one of its windows, else both would stand still.
    void Wait() const { WaitForSingleObject(handle, INFINITE); }
};

// The engine's registration interface as the tests script it: every account and sharing call answers with
// `made` and `status`; a call can be held until the test lets it go.
class FakeRegistration : public RegistrationStandIn {
public:
    // The return value of an answered call. It is independent of `status`, so a script can make a
    // call that succeeds with a status or fails with 0.
    bool made = true;
    DWORD status = 0;
    // Read by IsRegistrationReady alone, which looks at neither `made` nor `status`.
    bool ready = true;
    bool invited = false;
    bool newRegistration = false;
    // Goes into the output of ShareVesku, beside the status that Answer writes.
    uint64_t returnCode = 0;
    // Counted apart from the call texts, so the preparation does not show up in Calls().
    std::atomic<int> initCalls{0};
    // Statuses of the next calls, one each, before `status` takes over (set before the calls are posted).
    std::vector<DWORD> statuses;
    // When set, the next call signals `entered` and waits for `release`.
    std::atomic<bool> hold{false};
    // Signalled after the held call has been recorded, so a test that waited for it already finds
    // the call in Calls().
    Event entered;
    // The test must set this before the held call can return and its thread can end.
    Event release;

    // Returns a copy made under the lock, because the call thread may append while the test still
    // reads.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    ResultCode InitRegistration() override {
        ++initCalls;
        return ResultCode(0);
    }
    // Both flags are filled before Answer picks the outcome, so a failed check still brings them
    // back: the failed row of 1040 expects "new valid" together with -1.
    bool CheckBetaInvite(const TJUXStringA& email, bool* isNewRegistration, bool* isValid, DWORD* out) override {
        *isNewRegistration = newRegistration;
        *isValid = invited;
        return Answer("CheckBetaInvite " + std::string(email.CStr()), out);
    }
    bool GetShareInfo(uint64_t shareId, std::vector<InvitationInfo>& invitations, DWORD* out) override {
        // Two empty entries are enough: the rows compare the size, "2", also when the call fails.
        invitations.resize(2);
        return Answer("GetShareInfo " + std::to_string(shareId), out);
    }
    bool ShareVesku(uint64_t shareId, const TJUXStringA& email, DWORD* out, TShareVeskuOutput& output) override {
        output.ReturnCode = returnCode;
        return Answer("ShareVesku " + std::to_string(shareId) + " " + email.CStr(), out);
    }
    bool StopShareVesku(uint64_t shareId, int64_t guest, DWORD* out) override {
        return Answer("StopShareVesku " + std::to_string(shareId) + " " + std::to_string(guest), out);
    }
    bool GetPublicLinks(uint64_t shareId, std::vector<PublicLinkInfo>& links, DWORD* out) override {
        // Appends instead of replacing, so the expected "1" also shows that the record's list was
        // empty before the call.
        links.emplace_back(1, 9, TJUXStringW(u"a"), TJUXStringW(u"b"), TJUXStringW(u"https://l/1"));
        return Answer("GetPublicLinks " + std::to_string(shareId), out);
    }
    bool CreatePublicLink(uint64_t shareId, const TJUXStringA& path, uint64_t* fileId, TJUXStringA& url,
                          DWORD* out) override {
        *fileId = 77;
        url = TJUXStringA("https://l/77");
        return Answer("CreatePublicLink " + std::to_string(shareId) + " " + path.CStr(), out);
    }
    bool DeletePublicLink(uint64_t shareId, uint64_t fileId, DWORD* out) override {
        return Answer("DeletePublicLink " + std::to_string(shareId) + " " + std::to_string(fileId), out);
    }
    bool GetNetworksWithPublicLinks(std::vector<uint64_t>& shareIds, DWORD* out) override {
        shareIds = {5, 6};
        return Answer("GetNetworksWithPublicLinks", out);
    }
    // Goes around Answer: it writes no status, takes none from `statuses` and cannot be held.
    bool IsRegistrationReady() override {
        Record("IsRegistrationReady");
        return ready;
    }

private:
    // Takes the lock itself, so a caller must not hold mutex_, which is not recursive.
    void Record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // The common end of the scripted calls: record the text, wait if held, then hand out the
    // status and `made`. The lock is not kept during the wait, else Calls() on the test thread
    // would block until the release.
    bool Answer(const std::string& call, DWORD* out) {
        Record(call);
        // The exchange clears the flag in the same step, so exactly one call is held and those
        // after it run through.
        if (hold.exchange(false)) {
            entered.Set();
            release.Wait();
        }
        std::lock_guard lock(mutex_);
        // With statuses {12, 1027} the first call gets 12, the second 1027 and a third falls back
        // to `status`.
        if (!statuses.empty()) {
            *out = statuses.front();
            statuses.erase(statuses.begin());
        } else {
            *out = status;
        }
        return made;
    }

    // Guards calls_ and the taking of `statuses`; mutable because Calls() is const.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// What a requesting window saw of one 30026.
struct Answer {
    UINT message;  // the record's thread message
    // The wParam read as a signed number, so that a failure compares as -1.
    int32_t value;
    std::string detail;  // what the call filled into the record
};

// Turns the output fields of a record into one string, so that a single table column can cover
// every record type. The message alone picks the cast, which is unchecked: a record must carry the
// message of its own type.
std::string DetailOf(const HTTPSParams* request) {
    switch (request->message) {
        case kHTTPSGetInvitationInformation:
            return std::to_string(
                static_cast<const HTTPS_GetInvitationInformationParams*>(request)->invitations.size());
        case kHTTPSShareVesku:
            return std::to_string(static_cast<const HTTPS_ShareVeskuParams*>(request)->output.ReturnCode);
        case kHTTPSGetPublicLinks:
            return std::to_string(static_cast<const HTTPS_GetPublicLinksParams*>(request)->links.size());
        case kHTTPSCreatePublicLink: {
            const auto* create = static_cast<const HTTPS_CreatePublicLinkParams*>(request);
            return std::to_string(create->fileId) + " " + create->link.CStr();
        }
        case kHTTPSGetNetworksWithPublicLinks: {
            // Each id is followed by a comma, the last one too: {5, 6} gives "5,6,".
            std::string ids;
            for (uint64_t id : static_cast<const HTTPS_GetNetworksWithPublicLinkParams*>(request)->shareIds) {
                ids += std::to_string(id) + ",";
            }
            return ids;
        }
        case kHTTPSBetaInviteCheck: {
            const auto* check = static_cast<const HTTPS_BetaInviteCheckParams*>(request);
            return std::string(check->newRegistration ? "new" : "old") + (check->valid ? " valid" : " invalid");
        }
        // Stop share, delete link and file versions end here; their rows expect an empty detail.
        default:
            return "";
    }
}

// A window of the test's thread that keeps every 30026 it is sent.
class Requester {
public:
    // The handler keeps `this`, so the object must stay where it was built. Window procedures run
    // on the thread that made the window, so answers_ is written and read by the test thread alone
    // and needs no lock.
    Requester() {
        window_ = vesku::test::CreateTestWindow(
            0, 0, HWND_MESSAGE,
            [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
                if (message != kMessageWebResult) return std::nullopt;
                // What the tests compare is copied out during the send. No pointer to the record
                // is kept, because the call thread frees its copy later.
                const auto* request = reinterpret_cast<const HTTPSParams*>(lParam);
                answers_.push_back(
                    {request->message, static_cast<int32_t>(static_cast<intptr_t>(wParam)), DetailOf(request)});
                // The send alone does not end a wait for messages: this post does.
                PostMessageW(window, WM_APP, 0, 0);
                return 0;
            });
    }
    // A window can be destroyed only by the thread that made it, so a Requester has to end on the
    // test's thread.
    ~Requester() { DestroyWindow(window_); }

    HWND window() const { return window_; }
    const std::vector<Answer>& answers() const { return answers_; }

    // Runs the thread's messages until `count` answers have come.
    void WaitForAnswers(size_t count) {
        // The count is looked at before blocking, since an answer may have been served earlier,
        // for instance inside a stop. GetMessageW runs sent messages while it waits but returns
        // only for posted ones. A quit message or an error ends the loop early, so reaching the
        // end does not prove that the answers came.
        MSG msg{};
        while (answers_.size() < count && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

private:
    HWND window_ = nullptr;
    std::vector<Answer> answers_;
};

// A request record that counts its living copies, so a test sees every copy freed.
struct CountedRequest : HTTPS_GetNetworksWithPublicLinkParams {
    // One counter for all copies, atomic because the copies of the call thread end on that thread
    // while the test reads the number.
    static std::atomic<int>& Live() {
        static std::atomic<int> live{0};
        return live;
    }
    CountedRequest() { ++Live(); }
    // The copy constructor has to count as well: the destructor counts down for copies too, and
    // the number would otherwise fall below the truth.
    CountedRequest(const CountedRequest& other) : HTTPS_GetNetworksWithPublicLinkParams(other) { ++Live(); }
    ~CountedRequest() override { --Live(); }
    // Copies as the derived type. An inherited Clone would make plain parent records, which this
    // counter does not see.
    HTTPSParams* Clone() const override { return new CountedRequest(*this); }
};

// Each test makes its HTTPSCalls as a local of its body, so that object is gone before the fake
// and the requester window it uses.
class HTTPSCallsTest : public ::testing::Test {
protected:
    // dir_ must stay declared before env_: members are built in that order, and the path for env_
    // is taken from dir_.
    HTTPSCallsTest() : env_({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}}) {}
    // The destructor body runs before the members are destroyed, so the hives are closed while the
    // directory and the environment are still in place.
    ~HTTPSCallsTest() override { vesku::platform::CloseRegistryHives(); }

    // Stops the thread and lets its last sends through.
    void Stop(HTTPSCalls& calls) {
        // The request does not wait for the thread to end; the wait below does, and it also serves
        // the thread's sends to windows of this thread.
        calls.RequestStop();
        EXPECT_TRUE(calls.WaitForStop());
    }

    TempDir dir_;
    EnvironmentGuard env_;
    FakeRegistration fake_;
    Requester requester_;
};

// One row: a record, how the fake answers, the value of 30026 and what the record carries back.
struct Row {
    const char* name;
    // Returns a new record that the caller owns.
    std::function<HTTPSParams*()> make;
    // The fake keeps what earlier rows set, so a script must set each field its outcome depends
    // on, unless the value left behind is the one it needs.
    std::function<void(FakeRegistration&)> script;
    int32_t value;
    std::string call;
    std::string detail;
};

// The table of the first test. The number that starts a row's name is the message of its record,
// and the rows of one message share one maker and differ in the script.
std::vector<Row> Rows() {
    auto made = [](bool m, DWORD status) {
        // Captures by value, because the script runs long after the maker has returned.
        return [m, status](FakeRegistration& f) {
            f.made = m;
            f.status = status;
        };
    };
    auto invitation = [] {
        auto* r = new HTTPS_GetInvitationInformationParams;
        r->shareId = 11;
        return r;
    };
    auto share = [] {
        auto* r = new HTTPS_ShareVeskuParams;
        r->shareId = 12;
        r->email = TJUXStringA("bob@example.com");
        return r;
    };
    auto stopShare = [] {
        auto* r = new HTTPS_StopShareVeskuParams;
        r->shareId = 13;
        r->guestLoginUserId = 99;
        return r;
    };
    auto links = [] {
        auto* r = new HTTPS_GetPublicLinksParams;
        r->shareId = 14;
        return r;
    };
    auto create = [] {
        auto* r = new HTTPS_CreatePublicLinkParams;
        r->shareId = 15;
        // The accented letters show that the path reaches the engine as UTF-8: each U+00E9 of the
        // wide text is the two bytes C3 A9 in the expected call.
        r->relativePath = TJUXStringW(u"docs/r\u00e9sum\u00e9.txt");
        return r;
    };
    auto remove = [] {
        auto* r = new HTTPS_DeletePublicLinkParams;
        r->shareId = 16;
        r->fileId = 77;
        return r;
    };
    auto networks = [] { return new HTTPS_GetNetworksWithPublicLinkParams; };
    auto beta = [] {
        auto* r = new HTTPS_BetaInviteCheckParams;
        r->email = TJUXStringW(u"ann@example.com");
        return r;
    };
    auto versions = [] {
        auto* r = new HTTPS_GetFileVersionsParams;
        r->shareId = 17;
        r->path = TJUXStringW(u"/a");
        return r;
    };
    // The check for an invitation needs its two flags besides the outcome, so it has a maker of
    // its own.
    auto beta_answer = [](bool m, DWORD status, bool invited, bool fresh) {
        return [=](FakeRegistration& f) {
            f.made = m;
            f.status = status;
            f.invited = invited;
            f.newRegistration = fresh;
        };
    };
    // The messages treat a status differently when the call was made. 1032 and 1034 report 0
    // whatever it is; 1035, 1037, 1038 and 1040 turn a status other than 0 into -1; 1036 passes
    // its 1027 on. 1033 reports the return code, and 1040 with status 0 chooses between 0, 1001
    // and 1002 from the flags. A call that was not made gives -1 throughout, although the fake has
    // filled the record.
    return {
        {"1032 made", invitation, made(true, 0), 0, "GetShareInfo 11", "2"},
        {"1032 made with a status", invitation, made(true, 1005), 0, "GetShareInfo 11", "2"},
        {"1032 failed", invitation, made(false, 0), -1, "GetShareInfo 11", "2"},
        {"1033 return code", share,
         [](FakeRegistration& f) {
             // The status is still the 0 of the row before, so the 1055 in the answer can only
             // come from the return code.
             f.made = true;
             f.returnCode = 1055;
         },
         1055, "ShareVesku 12 bob@example.com", "1055"},
        {"1033 failed", share,
         [](FakeRegistration& f) {
             // A return code of 0 must not hide the failure: the answer is -1 while the record
             // still shows 0.
             f.made = false;
             f.returnCode = 0;
         },
         -1, "ShareVesku 12 bob@example.com", "0"},
        {"1034 made", stopShare, made(true, 7), 0, "StopShareVesku 13 99", ""},
        {"1034 failed", stopShare, made(false, 0), -1, "StopShareVesku 13 99", ""},
        {"1035 clean", links, made(true, 0), 0, "GetPublicLinks 14", "1"},
        {"1035 status", links, made(true, 1005), -1, "GetPublicLinks 14", "1"},
        {"1035 failed", links, made(false, 0), -1, "GetPublicLinks 14", "1"},
        {"1036 clean", create, made(true, 0), 0, "CreatePublicLink 15 docs/r\xc3\xa9sum\xc3\xa9.txt",
         "77 https://l/77"},
        {"1036 status", create, made(true, 1027), 1027, "CreatePublicLink 15 docs/r\xc3\xa9sum\xc3\xa9.txt",
         "77 https://l/77"},
        {"1036 failed", create, made(false, 0), -1, "CreatePublicLink 15 docs/r\xc3\xa9sum\xc3\xa9.txt",
         "77 https://l/77"},
        {"1037 clean", remove, made(true, 0), 0, "DeletePublicLink 16 77", ""},
        {"1037 status", remove, made(true, 3), -1, "DeletePublicLink 16 77", ""},
        {"1038 clean", networks, made(true, 0), 0, "GetNetworksWithPublicLinks", "5,6,"},
        {"1038 status", networks, made(true, 2), -1, "GetNetworksWithPublicLinks", "5,6,"},
        {"1040 not invited", beta, beta_answer(true, 0, false, false), 0, "CheckBetaInvite ann@example.com",
         "old invalid"},
        {"1040 invited, existing account", beta, beta_answer(true, 0, true, false), 1001,
         "CheckBetaInvite ann@example.com", "old valid"},
        {"1040 invited, new registration", beta, beta_answer(true, 0, true, true), 1002,
         "CheckBetaInvite ann@example.com", "new valid"},
        {"1040 status", beta, beta_answer(true, 4, true, true), -1, "CheckBetaInvite ann@example.com", "new valid"},
        {"1040 failed", beta, beta_answer(false, 0, true, true), -1, "CheckBetaInvite ann@example.com", "new valid"},
        {"1041 ready", versions, [](FakeRegistration& f) { f.ready = true; }, 0, "IsRegistrationReady", ""},
        {"1041 no caller", versions, [](FakeRegistration& f) { f.ready = false; }, -1, "IsRegistrationReady", ""},
    };
}

// All rows run through one object and one thread, so the test also shows that no outcome leaks
// from one row into the next.
TEST_F(HTTPSCallsTest, EachMessageAndOutcomeReportsItsValue) {
    HTTPSCalls calls([this] { return &fake_; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/api/ws/hostservice.svc/HostServiceV3/")));
    size_t count = 0;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // The fake may be changed here without a lock, since the answer of the previous row has
        // been waited for and no call is in progress.
        row.script(fake_);
        // Posting does not take the record over: the thread works on a copy, and this one is freed
        // at the end of the row.
        std::unique_ptr<HTTPSParams> request(row.make());
        request->requester = requester_.window();
        calls.Post(request.get());
        // The count grows over the whole table because the requester keeps all its answers; the
        // newest one belongs to this row.
        requester_.WaitForAnswers(++count);
        ASSERT_EQ(count, requester_.answers().size());
        const Answer& answer = requester_.answers().back();
        EXPECT_EQ(request->message, answer.message);
        EXPECT_EQ(row.value, answer.value);
        EXPECT_EQ(row.detail, answer.detail);
        EXPECT_EQ(row.call, fake_.Calls().back());
        // The window's own record is never the one the thread worked on.
        EXPECT_EQ(nullptr, request->owner);
    }
    Stop(calls);
    EXPECT_EQ(1, fake_.initCalls.load());
}

TEST_F(HTTPSCallsTest, StatusCodesUpTo999AreLoggedAlsoWithoutARequester) {
    CaptureLog log;
    HTTPSCalls calls([this] { return &fake_; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    // Requests run in the order of their posts, so the one without a window gets 12 and the one
    // with a window gets 1027.
    fake_.statuses = {12, 1027};
    HTTPS_CreatePublicLinkParams silent;
    calls.Post(&silent);
    HTTPS_CreatePublicLinkParams answered;
    answered.requester = requester_.window();
    calls.Post(&answered);
    // One answer is enough to wait for: when the second request reports, the first has already
    // run.
    requester_.WaitForAnswers(1);
    Stop(calls);

    ASSERT_EQ(1u, requester_.answers().size());
    EXPECT_EQ(1027, requester_.answers()[0].value);
    EXPECT_EQ(2u, fake_.Calls().size());
    // Of the two statuses only 12 is logged, being at most 999; 1027 reaches the window instead
    // and leaves no line.
    ASSERT_EQ(1u, log.Captured().size());
    EXPECT_EQ(JUX_LOG_ERROR, log.Captured()[0].level);
    EXPECT_EQ("HTTPS call CreatePublicLink returned 12.", log.Captured()[0].message);
}

TEST_F(HTTPSCallsTest, AFailedCallsStatusNeverReachesTheNextCall) {
    HTTPSCalls calls([this] { return &fake_; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    // The call itself is made here; it is the status 1005 that turns its answer into -1.
    fake_.status = 1005;
    HTTPS_GetPublicLinksParams links;
    links.requester = requester_.window();
    calls.Post(&links);
    // This call takes no status from the fake, so anything but 0 in its answer would have been
    // left over from the first.
    HTTPS_GetFileVersionsParams versions;
    versions.requester = requester_.window();
    calls.Post(&versions);
    requester_.WaitForAnswers(2);
    Stop(calls);
    ASSERT_EQ(2u, requester_.answers().size());
    EXPECT_EQ(-1, requester_.answers()[0].value);
    EXPECT_EQ(0, requester_.answers()[1].value);
}

TEST_F(HTTPSCallsTest, WithoutAnEngineNothingRunsAndNothingIsSent) {
    // The source of the engine answers null, so the thread finds nobody to call.
    HTTPSCalls calls([] { return nullptr; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    HTTPS_GetPublicLinksParams links;
    links.requester = requester_.window();
    calls.Post(&links);
    // The stop comes after the request in the queue; every send of the thread is served while we wait.
    Stop(calls);
    EXPECT_TRUE(requester_.answers().empty());

    // Run on this thread: without an owner the call is refused, without an engine the success stays.
    bool success = true;
    // An odd starting value: if it is still 5 at the end, the method has not written a status.
    DWORD status = 5;
    // The owner is still null here because posting left this record alone and set the owner in the
    // thread's copy.
    calls.GetPublicLinks(&links, &success, &status, false);
    EXPECT_FALSE(success);
    links.owner = &calls;
    calls.GetPublicLinks(&links, &success, &status, false);
    EXPECT_FALSE(success);
    // Success is raised again first, since the call before has shown that a false one stays false.
    success = true;
    calls.GetPublicLinks(&links, &success, &status, false);
    EXPECT_TRUE(success);
    EXPECT_EQ(5u, status);
}

TEST_F(HTTPSCallsTest, TheCallTimeOutComesFromTheRegistryAndTheThreadRestarts) {
    ASSERT_EQ(0,
              vesku::test::SetUserValue(u"SOFTWARE\\Quorbel Vesku", u"WSCallTimeout", REG_DWORD, {0x88, 0x13, 0, 0}));
    HTTPSCalls calls([this] { return &fake_; });
    // Before Setup the default of two minutes holds; the registry value is read by Setup. Its
    // bytes 88 13 00 00 are little-endian for 0x1388, which is 5000.
    EXPECT_EQ(120000u, calls.GetCallTimeout());
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    EXPECT_EQ(5000u, calls.GetCallTimeout());
    EXPECT_EQ("https://ws.test/", std::string(calls.GetBaseUrl().CStr()));
    Stop(calls);
    EXPECT_FALSE(calls.IsRunning());

    // The install flow stops the thread and sets it up again; the registration side is prepared once.
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws2.test/")));
    // A request that is answered after the second Setup shows that a new thread is really running.
    HTTPS_GetNetworksWithPublicLinkParams networks;
    networks.requester = requester_.window();
    calls.Post(&networks);
    requester_.WaitForAnswers(1);
    EXPECT_EQ(0, requester_.answers()[0].value);
    Stop(calls);
    // Two setups, yet a single preparation of the registration side.
    EXPECT_EQ(1, fake_.initCalls.load());
}

// Setup is left out on purpose: no thread exists that could free a record later, so Post itself
// has to deal with what it refuses.
TEST_F(HTTPSCallsTest, RecordsOfNoCallAreFreedAndNeverPosted) {
    HTTPSCalls calls([this] { return &fake_; });
    HTTPSParams base;  // message 1024: no call
    calls.Post(&base);
    calls.Post(nullptr);
    CountedRequest counted;
    // Replaces the message the record's type came with, so a window's record pretends to be the
    // internal stop request.
    counted.message = kHTTPSStopThread;
    calls.Post(&counted);
    // The one left is the local record; a copy made by Post would have to be gone already.
    EXPECT_EQ(1, CountedRequest::Live().load());
    // Stopping must also succeed when no thread was ever started.
    Stop(calls);
    EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(HTTPSCallsTest, ConcurrentStopDuringACallEndsAfterItAndFreesWhatIsQueued) {
    HTTPSCalls calls([this] { return &fake_; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    // Set before the post, otherwise the thread could run through the call before it is told to
    // hold.
    fake_.hold = true;
    {
        CountedRequest first;
        first.requester = requester_.window();
        calls.Post(&first);
        // From here the first call is known to be in progress, so the stop and the later requests
        // are sure to come behind it in the queue.
        fake_.entered.Wait();
        calls.RequestStop();
        // One record posted twice must give two separate copies. With the running one that makes
        // three, and the block ends here so that the local records no longer count.
        CountedRequest later;
        later.requester = requester_.window();
        calls.Post(&later);
        calls.Post(&later);
    }
    EXPECT_EQ(3, CountedRequest::Live().load());  // the thread's copies
    fake_.release.Set();
    // The call in progress ends with its answer, served during the wait; the later requests never run.
    ASSERT_TRUE(calls.WaitForStop());
    EXPECT_EQ(1u, requester_.answers().size());
    EXPECT_EQ(1u, fake_.Calls().size());
    // The copy that was worked on and the two that never ran are all freed by the time the wait
    // returns.
    EXPECT_EQ(0, CountedRequest::Live().load());
}

TEST_F(HTTPSCallsTest, ConcurrentStopFromAHandlerServesTheThreadsSendToThatVeryThread) {
    HTTPSCalls calls([this] { return &fake_; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    // The stop is asked from inside a message handler of this thread while the call thread is about to send
    // its answer here: the wait must serve that send, else neither thread moves again.
    bool stopped = false;
    // The handler reaches the test's locals by reference, so they must outlive the window.
    HWND stopper = vesku::test::CreateTestWindow(0, 0, HWND_MESSAGE,
                                                 [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                                                     if (message != WM_APP + 7) return std::nullopt;
                                                     calls.RequestStop();
                                                     // The release has to come before the wait, as the
                                                     // held call could not finish otherwise.
                                                     fake_.release.Set();
                                                     stopped = calls.WaitForStop();
                                                     return 0;
                                                 });
    fake_.hold = true;
    HTTPS_GetPublicLinksParams links;
    links.requester = requester_.window();
    calls.Post(&links);
    fake_.entered.Wait();
    // A send to a window of the same thread runs the handler directly, so the stop is complete
    // when this returns.
    SendMessageW(stopper, WM_APP + 7, 0, 0);
    EXPECT_TRUE(stopped);
    // No message loop has run in this test, so the answer can only have been served inside
    // WaitForStop.
    ASSERT_EQ(1u, requester_.answers().size());
    EXPECT_EQ(0, requester_.answers()[0].value);
    DestroyWindow(stopper);
}

TEST_F(HTTPSCallsTest, ConcurrentStopGivesUpAtTheCallTimeOutPlusTenSeconds) {
    // Declared before the calls object, so the clock outlives it.
    vesku::test::FakeClock clock;
    HTTPSCalls calls([this] { return &fake_; });
    ASSERT_TRUE(calls.Setup(TJUXStringA("https://ws.test/")));
    fake_.hold = true;
    HTTPS_GetPublicLinksParams links;
    // Without a requester there is no send to serve, and the wait is left with nothing but the
    // time.
    calls.Post(&links);
    fake_.entered.Wait();
    calls.RequestStop();

    // The call never returns; only the clock moves the wait to its end.
    std::atomic<bool> waiting{true};
    // The wait blocks this thread, so another one has to move the clock, one second at a time.
    std::thread mover([&] {
        while (waiting.load()) {
            clock.Advance(1000);
            std::this_thread::yield();
        }
    });
    const uint64_t start = clock.TickMs();
    const bool ended = calls.WaitForStop();
    const uint64_t waited = clock.TickMs() - start;
    // The flag must fall before the join, or the mover would never leave its loop.
    waiting = false;
    mover.join();
    EXPECT_FALSE(ended);
    // The default time-out of 120000 ms plus 10000 ms gives 130000. The mover may step further
    // before the clock is read again, so more is accepted.
    EXPECT_GE(waited, 130000u);
    EXPECT_TRUE(calls.IsRunning());

    // Giving up has left the thread alive inside the fake. It must be let go and waited for before
    // the objects it uses are destroyed.
    fake_.release.Set();
    EXPECT_TRUE(calls.WaitForStop());
}

TEST(HTTPSCallsErrorTexts, SetupPageFailuresPickTheirCatalogueText) {
    // The texts come from this catalogue, so it has to be loaded before the first of them is
    // formatted.
    ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
    struct Case {
        TJUXStringW (*format)(int32_t);
        int32_t status;
        uint32_t text;
    };
    // For all three functions the tested codes up to 999 mean the connection text 78. Above that
    // each has its own texts and a fallback: login 120, register 217, host 274. So 1044 is 60 for
    // the first two but falls back to 274 for a host.
    const std::vector<Case> cases = {
        {FormatLoginError, 1001, 25},       {FormatLoginError, -1, 78},        {FormatLoginError, 0, 78},
        {FormatLoginError, 999, 78},        {FormatLoginError, 1044, 60},      {FormatLoginError, 1004, 120},
        {FormatRegisterError, 1001, 217},   {FormatRegisterError, 1010, 95},   {FormatRegisterError, 1044, 60},
        {FormatRegisterError, -1, 78},      {FormatRegisterError, 1004, 217},  {FormatRegisterHostError, 1001, 274},
        {FormatRegisterHostError, 500, 78}, {FormatRegisterHostError, -1, 78}, {FormatRegisterHostError, 1044, 274},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " -> " + std::to_string(c.text));
        const TJUXStringW text = c.format(c.status);
        // Without this check a text missing from the catalogue would compare equal to itself as
        // empty.
        EXPECT_FALSE(text.IsEmpty());
        EXPECT_EQ(Utf8(JUXLoadMessage(c.text)), Utf8(text));
    }
    // The table compares ids only; these literals pin the wording that a user sees.
    EXPECT_EQ("invalid email or password", Utf8(FormatLoginError(1001)));
    EXPECT_EQ("connection problem, please try again", Utf8(FormatLoginError(-1)));
    EXPECT_EQ("user exists, please log in", Utf8(FormatRegisterError(1010)));
}

}  // namespace
