/*
 * Runs the updater engine end to end against scripted local HTTP servers and a temporary
 * application folder. Each test first queues the answers in the order the engine is expected to
 * ask for them, then calls Initialize, Check and, where needed, Download. Afterwards it compares
 * the result, the request lines, the log, the recorded client calls and the files on disk.
 * Documents are signed by the fixture's signer, whose anchors go to each updater, so an altered
 * document is refused. Request lines are read after WaitDone, when the script has run to its end.
 */
#include "setup/updater/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testdata/cabinet_writer.h"
#include "setup/updater/download_formats.h"
#include "setup/updater/testdata/update_fixture.h"
#include "tests/support/capture_log.h"
#include "tests/support/scripted_server.h"

namespace {

using vesku::test::FileSet;
using vesku::test::ReadText;
using vesku::test::ScriptedServer;
using vesku::test::WriteText;

std::u16string W(const std::filesystem::path& path) { return JUXUpdaterWide(path.string()); }

// Content-Length follows the body, so even a damaged payload arrives as a complete transfer.
// "Connection: close" gives each request its own connection, which is why requests are looked up
// by connection index.
std::string Answer(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Queues one connection with one request and one answer; the order of the calls is the order in
// which the engine must ask.
void Serve(ScriptedServer& server, const std::string& answer) {
    server.ExpectConnection().ExpectHead().Send(answer).Close();
}

std::string RequestLine(const ScriptedServer& server, int index) {
    std::string received = server.Received(index);
    // Without a CRLF, find returns npos and the whole received text comes back, which makes a
    // failed comparison easier to read.
    return received.substr(0, received.find("\r\n"));
}

struct ErrorRecord {
    DWORD code;
    int kind;
    bool fatal;
};

class RecordingClient : public IJUXUpdaterClient {
public:
    // Only records the path and reports success, so a forced update can be tested without
    // launching a process.
    DWORD StartApplier(const WCHAR* path) override {
        started.push_back(JUXUpdaterNarrow(path));
        return 0;
    }
    bool OnError(DWORD code, int kind, const WCHAR*, bool fatal) override {
        errors.push_back({code, kind, fatal});
        // Refusing the retry keeps a failing step to one request, so the scripted answers stay in
        // step with the engine.
        return false;
    }
    std::vector<std::string> started;
    std::vector<ErrorRecord> errors;
};

bool LogHas(const vesku::test::CaptureLog& log, const std::string& text) {
    for (const std::string& line : log.Messages()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

int CountLog(const vesku::test::CaptureLog& log, const std::string& text) {
    int count = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const std::string& line : log.Messages()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp makes the framework skip the test body, so no test runs
        // without keys or a server.
        ASSERT_TRUE(m_signer.ok()) << "the test PKI is missing";
        ASSERT_TRUE(m_server.listening());
        m_app = m_dir.path() / "app";
        std::filesystem::create_directories(m_app);
    }

    // A document for `files` pointing the downloads at the scripted server.
    std::string Document(const FileSet& files, const std::string& version = "1.0.10965",
                         const std::string& extra = "") {
        // The server's port is known only at run time, so the address line is built here, before
        // signing; changing the text later would break the signature. The default version
        // 1.0.10965 is one build above this program's 10964 and therefore counts as newer.
        std::string lines = vesku::test::UpdateLines(
            files, "Base server: 127.0.0.1:" + std::to_string(m_server.port()) + "\nBase directory: /dl/\n" + extra,
            version);
        return m_signer.Document(lines);
    }

    int Check(CJUXUpdater& updater) {
        EXPECT_TRUE(updater.Initialize(W(m_app), u"update", u"temp"));
        return updater.Check(m_server.Url("/check"), JUXUpdaterCheckQuery());
    }

    vesku::test::TempDir m_dir;
    vesku::test::UpdateSigner m_signer;
    ScriptedServer m_server;
    RecordingClient m_client;
    std::filesystem::path m_app;
};

TEST_F(UpdaterTest, CheckResultsFollowTheDocumentAndTheInstalledFiles) {
    const FileSet installed = {{"vesku.exe", "exe"}, {"a.dll", "a"}};
    vesku::test::WriteFiles(m_app, installed);
    // Only a.dll differs from the installed set. The "older" case uses this set as well and still
    // expects no update, which shows that build 10963 is turned down by its version, whatever the
    // files hold. In the "critical" case the range 10000-10964 includes the running build 10964.
    const FileSet changed = {{"vesku.exe", "exe"}, {"a.dll", "new a"}};
    struct Case {
        const char* what;
        std::string document;
        int result;
        bool noNewVersion;
    } cases[] = {
        {"older", Document(changed, "1.0.10963"), kJUXUpdateNone, true},
        {"equal and matching", Document(installed, "1.0.10964"), kJUXUpdateNone, false},
        {"newer", Document(changed), kJUXUpdateAvailable, false},
        {"critical", Document(changed, "1.0.10965", "Critical: 10000-10964\n"), kJUXUpdateCritical, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(Answer(c.document)).Close();
        vesku::test::CaptureLog log(9);
        CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
        ASSERT_TRUE(updater.Initialize(W(m_app), u"update", u"temp"));
        EXPECT_EQ(updater.Check(server.Url("/Host/versioncheck.ashx"), JUXUpdaterCheckQuery()), c.result);
        server.WaitDone();
        EXPECT_EQ(RequestLine(server, 0),
                  "GET /Host/versioncheck.ashx?Version=10964&OS=Linux&Architecture=amd64 HTTP/1.1");
        EXPECT_EQ(LogHas(log, "No new version available."), c.noNewVersion);
        // The answer is stored byte for byte even when it brings no update, and each case replaces
        // the file of the one before.
        EXPECT_EQ(ReadText(m_app / "update" / "version_sha.txt"), c.document);
        // Document values can be read only after a check that found an update; both positive cases
        // carry version 1.0.10965.
        if (c.result > 0) {
            std::string version;
            EXPECT_TRUE(updater.GetVersionInfoValue("Version", &version));
            EXPECT_EQ(version, "1.0.10965");
        }
    }
    EXPECT_TRUE(m_client.errors.empty());
}

TEST_F(UpdaterTest, AnEmptyOrUnsignedAnswerFailsTheCheck) {
    {
        // The transfer itself succeeds with status 200 but brings no bytes; the engine reports
        // that as a failed download, not as a parse error.
        Serve(m_server, Answer(""));
        CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
        EXPECT_EQ(Check(updater), kJUXUpdateUnknown);
        ASSERT_EQ(m_client.errors.size(), 1u);
        EXPECT_EQ(m_client.errors[0].kind, kJUXUpdaterErrorDownload);
        EXPECT_EQ(m_client.errors[0].code, JUX_E_NOT_FOUND);
        EXPECT_TRUE(m_client.errors[0].fatal);
    }
    m_server.WaitDone();
    // The client is shared by both halves, so its list is emptied to let the second count start at
    // zero.
    m_client.errors.clear();
    ScriptedServer second;
    std::string forged = Document({{"vesku.exe", "x"}});
    // The replacement has the same 9 characters in length, so the document keeps its layout and
    // only the signed content changes. Accepted, it would announce build 10966 as an update; the
    // parse error shows that it was refused.
    forged.replace(forged.find("1.0.10965"), 9, "1.0.10966");
    second.ExpectConnection().ExpectHead().Send(Answer(forged)).Close();
    CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
    ASSERT_TRUE(updater.Initialize(W(m_app), u"update", u"temp"));
    EXPECT_EQ(updater.Check(second.Url("/check"), ""), kJUXUpdateUnknown);
    ASSERT_EQ(m_client.errors.size(), 1u);
    EXPECT_EQ(m_client.errors[0].kind, kJUXUpdaterErrorParse);
    EXPECT_FALSE(updater.IsDownloadComplete());
}

TEST_F(UpdaterTest, PlainDownloadsLandAtTheirLocalPathsAndA404LeavesTheFilePending) {
    const FileSet update = {{"vesku.exe",
                             "\x7f"
                             "ELF new"},
                            {"sub/lib.so", "library"},
                            {"small.txt", "text"}};
    Serve(m_server, Answer(Document(update)));
    // Formats lists nothing: only plain downloads, in record order (the document sorts the names); names
    // go out percent-encoded as the runtime's encoder makes them.
    Serve(m_server, Answer("", "404 Not Found"));
    // The sorted names are small.txt, sub__lib.so and vesku.exe, so the 404 above goes to
    // small.txt and this answer to the library. With the document as connection 0, the three
    // downloads are connections 1 to 3.
    Serve(m_server, Answer("library"));
    Serve(m_server, Answer("\x7f"
                           "ELF new"));
    vesku::test::CaptureLog log(9);
    CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
    ASSERT_EQ(Check(updater), kJUXUpdateAvailable);
    // False because small.txt is still missing, although the two files after it arrived: one
    // failed file does not stop the rest.
    EXPECT_FALSE(updater.Download());
    m_server.WaitDone();
    EXPECT_EQ(RequestLine(m_server, 1), "GET /dl/small%2Etxt HTTP/1.1");
    // The address keeps the document's name, with "__" encoded as "%5F%5F"; only the local path
    // turns it into a folder.
    EXPECT_EQ(RequestLine(m_server, 2), "GET /dl/sub%5F%5Flib%2Eso HTTP/1.1");
    EXPECT_EQ(RequestLine(m_server, 3), "GET /dl/vesku%2Eexe HTTP/1.1");
    EXPECT_EQ(CountLog(log, "Could not download"), 1);
    EXPECT_EQ(ReadText(m_app / "update" / "sub" / "lib.so"), "library");
    EXPECT_FALSE(std::filesystem::exists(m_app / "update" / "small.txt"));
    EXPECT_FALSE(updater.IsDownloadComplete());
    EXPECT_EQ(updater.filesToDownload(), 1u);
    // An HTTP answer carries no file mode, so the owner's execute permission has to come from the
    // updater.
    EXPECT_TRUE(std::filesystem::perms::none != (std::filesystem::status(m_app / "update" / "vesku.exe").permissions() &
                                                 std::filesystem::perms::owner_exec));

    // A second check and download fetch only what is missing; the files already there are not fetched again.
    Serve(m_server, Answer(Document(update)));
    Serve(m_server, Answer("text"));
    // A new engine has no memory of the first run; it learns what is done from the files in the
    // update folder, whose size and digest match their records.
    CJUXUpdater again(&m_client, m_signer.anchors(), 1);
    ASSERT_EQ(Check(again), kJUXUpdateAvailable);
    EXPECT_EQ(again.filesToDownload(), 1u);
    EXPECT_TRUE(again.Download());
    m_server.WaitDone();
    // Four connections from the first round plus the document and small.txt make 6, so nothing was
    // fetched twice.
    EXPECT_EQ(m_server.connections(), 6);
    EXPECT_EQ(RequestLine(m_server, 5), "GET /dl/small%2Etxt HTTP/1.1");
    EXPECT_TRUE(again.IsDownloadComplete());
}

TEST_F(UpdaterTest, ADamagedCabinetTurnsCabinetsOffAndTheFileComesPlainly) {
    const std::string big(20000, 'b');
    const FileSet update = {{"big.bin", big}, {"vesku.exe", "exe"}};
    vesku::test::WriteFiles(m_app, {{"vesku.exe", "exe"}});
    Serve(m_server, Answer(Document(update, "1.0.10965", "Formats: cabinets\n")));
    std::string damaged = vesku::test::StoredCabinet({{"big.bin", big}});
    // Cuts the archive's last 10 bytes. Answer computes the length from the shortened body, so the
    // download completes and the damage shows only when the cabinet is used.
    damaged.resize(damaged.size() - 10);
    Serve(m_server, Answer(damaged));
    Serve(m_server, Answer(big));
    Serve(m_server, Answer("exe"));  // the applier's own file always comes to the update folder
    CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
    ASSERT_EQ(Check(updater), kJUXUpdateAvailable);
    EXPECT_TRUE(updater.Download());
    m_server.WaitDone();
    EXPECT_EQ(RequestLine(m_server, 1), "GET /dl/cabinets/big%2Ebin.cab HTTP/1.1");
    EXPECT_EQ(RequestLine(m_server, 2), "GET /dl/big%2Ebin HTTP/1.1");
    EXPECT_TRUE(ReadText(m_app / "update" / "big.bin") == big);
    EXPECT_FALSE(std::filesystem::exists(m_app / "update" / "cabinets"));
    EXPECT_TRUE(updater.IsDownloadComplete());
    // The format list comes from a free function, not from the updater, so a format's availability
    // is state outside the engine object.
    EXPECT_FALSE(JUXUpdaterDownloadFormats()[1]->IsAvailable());
}

TEST_F(UpdaterTest, ACabinetListedAloneNeverTriesAPatchAndAForcedUpdateStartsTheApplier) {
    const std::string big(20000, 'c');
    // The old big.bin has the same 20000 bytes in length as the new one, so only the digest can
    // tell them apart. It could also serve as the base of a patch, yet the request below must be
    // for the cabinet.
    vesku::test::WriteFiles(m_app, {{"vesku.exe", "old exe"}, {"sub/big.bin", std::string(20000, 'o')}});
    const FileSet update = {{"sub/big.bin", big}, {"vesku.exe", "new exe"}};
    Serve(m_server, Answer(Document(update, "1.0.10965", "Formats: cabinets\nForced: 10964\n")));
    // Inside the cabinet the file bears the document's name with "__", not its local path.
    Serve(m_server, Answer(vesku::test::StoredCabinet({{"sub__big.bin", big}})));
    Serve(m_server, Answer("new exe"));
    CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
    // Download is not called here: with "Forced: 10964" matching this build, Check itself fetches
    // both files and starts the applier.
    EXPECT_EQ(Check(updater), kJUXUpdateForced);
    m_server.WaitDone();
    EXPECT_EQ(RequestLine(m_server, 1), "GET /dl/cabinets/sub%5F%5Fbig%2Ebin.cab HTTP/1.1");
    EXPECT_EQ(RequestLine(m_server, 2), "GET /dl/vesku%2Eexe HTTP/1.1");
    EXPECT_TRUE(ReadText(m_app / "update" / "sub" / "big.bin") == big);
    // The applier must be started from the update folder's new copy, not from the old one in the
    // application folder.
    EXPECT_EQ(m_client.started, std::vector<std::string>{(m_app / "update" / "vesku.exe").string()});
    EXPECT_TRUE(updater.IsDownloadComplete());
}

}  // namespace

namespace {

std::string Redirect(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(UpdaterTest, FiveRedirectsAcrossHostsAreFollowedASixthFails) {
    // Five redirects are the most the engine follows, so the loop tests the last accepted count
    // and the first refused one.
    for (int redirects : {5, 6}) {
        SCOPED_TRACE(redirects);
        ScriptedServer a, b;
        ScriptedServer* hosts[] = {&a, &b};
        // Hop i is served by host i % 2 and sends the client to the other host.
        for (int i = 0; i < redirects; ++i) {
            ScriptedServer& next = *hosts[(i + 1) % 2];
            hosts[i % 2]
                ->ExpectConnection()
                .ExpectHead()
                .Send(Redirect(next.Url("/hop" + std::to_string(i + 1))))
                .Close();
        }
        if (redirects == 5) {
            // With five redirects, hops 0, 2 and 4 land on a and hops 1 and 3 on b, so the
            // document waits on b as its third connection, index 2 below. With six, the last
            // redirect points to /hop6 on a, where no answer is queued because the engine must not
            // go there.
            hosts[redirects % 2]->ExpectConnection().ExpectHead().Send(Answer(Document({{"vesku.exe", "x"}}))).Close();
        }
        m_client.errors.clear();
        vesku::test::CaptureLog log(9);
        CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
        ASSERT_TRUE(updater.Initialize(W(m_app), u"update", u"temp"));
        int result = updater.Check(a.Url("/check"), "");
        a.WaitDone();
        b.WaitDone();
        if (redirects == 5) {
            EXPECT_EQ(result, kJUXUpdateAvailable);
            EXPECT_EQ(RequestLine(*hosts[1], 2), "GET /hop5 HTTP/1.1");
        } else {
            EXPECT_EQ(result, kJUXUpdateUnknown);
            EXPECT_TRUE(LogHas(log, "Could not download"));
            EXPECT_FALSE(m_client.errors.empty());
        }
    }
}

// Shutdown while a download is stuck mid-transfer: the download ends at once with "Aborted.", and the
// next operation of the same engine runs again.
TEST_F(UpdaterTest, ConcurrentShutdownDuringATransferEndsItAborted) {
    const FileSet update = {{"vesku.exe", "new"}};
    Serve(m_server, Answer(Document(update)));
    // The download's answer never comes.
    m_server.ExpectConnection().ExpectHead().Hold("end").Close();
    vesku::test::CaptureLog log(9);
    CJUXUpdater updater(&m_client, m_signer.anchors(), 1);
    ASSERT_EQ(Check(updater), kJUXUpdateAvailable);
    // Starts as true so that the false expected below can only come from Download. The main thread
    // reads it after join, so it needs no lock.
    bool downloaded = true;
    std::thread download([&] { downloaded = updater.Download(); });
    // Once the request is in, the client waits for its answer.
    while (m_server.connections() < 2 || m_server.Received(1).find("\r\n\r\n") == std::string::npos) {
        std::this_thread::yield();
    }
    updater.AbortConnection();
    // The join comes before the server is released: the download has to end through the abort
    // alone, not because the server closed the connection.
    download.join();
    // Lets the held script run on to its Close; without it WaitDone would have an unfinished
    // script to wait for.
    m_server.Release("end");
    m_server.WaitDone();
    EXPECT_FALSE(downloaded);
    EXPECT_TRUE(LogHas(log, "Aborted."));
    EXPECT_FALSE(std::filesystem::exists(m_app / "update" / "vesku.exe")) << "no part of a cut file stays";
    EXPECT_FALSE(updater.AbortRequested()) << "the aborted operation clears the flag for the next";
}

}  // namespace
