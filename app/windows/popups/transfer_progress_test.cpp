/*
 * Tests the panel from the outside: a share is put into the model, the panel is opened as a
 * callout or a plain window, and time and messages are driven by hand. The helpers pump messages
 * after opening and after each tick, so that a test reads the settled state. The earlier tests
 * look at requests, texts, rows and closing, the next ones at the lines and saved pictures. The
 * later ones count printed pixels, and some compare an image built from partial repaints with a
 * whole one, which catches both too much and too little invalidation.
 */
#include "app/windows/popups/transfer_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/shell/engine_call.h"
#include "app/windows/popups/panel_rows.h"
#include "app/windows/popups/panel_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_test_support.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

using test::kHostId;
using test::kShareId;

ShareClientInfo Client(uint64_t id, const char16_t* name, bool online = true) {
    return ShareClientInfo{id, TJUXStringW(name), true, online, true};
}

// Makes files of 1000 bytes each. The second figure is what remains, so file 2 has 200 bytes to go
// and counts as 800 done. `up` and `down` name the computers that transfer.
TransferProgressChangedEvent Progress(int files, std::set<uint64_t> up = {}, std::set<uint64_t> down = {}) {
    TransferProgressChangedEvent event;
    event.shareId = kShareId;
    for (int i = 0; i < files; ++i) {
        TJUXStringW path;
        path.Format(u"docs/file %d.txt", i);
        event.files[path] = TransferBytes{1000, static_cast<uint64_t>(100 * i)};
    }
    event.uploadingPeers = std::move(up);
    event.downloadingPeers = std::move(down);
    return event;
}

class TransferPanel : public test::PanelWindows {
protected:
    // The first refresh has run when this returns, so a share has to be set up before the call if
    // that refresh is to find it.
    std::unique_ptr<CTransferProgressDialog> Open(bool plain) {
        auto panel = std::make_unique<CTransferProgressDialog>(plain, kShareId);
        EXPECT_TRUE(panel->CreateModeless(main_));
        vesku::test::PumpMessages();
        return panel;
    }
    // Advances one poll period at a time and pumps in between, so that the polls run one after the
    // other and a test can count them.
    void Tick(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            clock_.Advance(kTransferPollMs);
            vesku::test::PumpMessages();
        }
    }
    std::u16string CellText(HWND list, int row, int cell) {
        const auto* data = reinterpret_cast<const JUX::GroupListRowInfo*>(SendMessageW(list, JUX::kGlGetRow, row, 0));
        return data != nullptr && data->cells.size() > static_cast<size_t>(cell) ? data->cells[cell].text : u"<none>";
    }
};

TEST_F(TransferPanel, AsksForTheComputersOnEverySixthTick) {
    CVesku* vesku = AddShare(u"Docs");
    // A filled list keeps the refreshes from asking on their own, so only the requests of the
    // layout and the tick counter are counted.
    vesku->SetShareClients({Client(kHostId, u"here"), Client(2, u"desk")});
    auto panel = Open(false);
    const int atOpen = clientRequests_;
    EXPECT_EQ(atOpen, 1) << "the layout's own request";
    // Five ticks bring the counter to 5, which is not yet over the limit; the next one makes 6,
    // asks and starts again at 0, so the following request takes six more.
    Tick(5);
    EXPECT_EQ(clientRequests_, atOpen);
    Tick(1);
    EXPECT_EQ(clientRequests_, atOpen + 1);
    Tick(6);
    EXPECT_EQ(clientRequests_, atOpen + 2);
}

TEST_F(TransferPanel, SevenFilesShowFiveRowsAndAShrunkListKeepsThemEmpty) {
    CVesku* vesku = AddShare(u"Docs");
    vesku->SetShareClients({Client(kHostId, u"here")});
    vesku->UpdateTransfers(Progress(7));
    vesku->SetTransferCounters(7, 7000, 0, 0);
    auto panel = Open(false);
    HWND list = panel->ListWindow();
    EXPECT_EQ(SendMessageW(list, JUX::kGlGetRowCount, 0, 0), 5);
    EXPECT_EQ(CellText(list, 0, 2), u"file 0.txt");
    EXPECT_EQ(CellText(list, 4, 2), u"file 4.txt");
    RECT listRect{};
    GetWindowRect(list, &listRect);
    EXPECT_EQ(listRect.bottom - listRect.top, 100) << "five rows of 20 pixels are shown";
    RECT bar{};
    ASSERT_EQ(SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, 7), reinterpret_cast<LPARAM>(&bar)), 0);
    EXPECT_GT(bar.bottom - bar.top, 0) << "the progress bar has a height";
    EXPECT_GT(bar.right - bar.left, 0);
    // The panel took the list as read: the next event replaces it.
    vesku->UpdateTransfers(Progress(1));
    Tick(1);
    EXPECT_EQ(SendMessageW(list, JUX::kGlGetRowCount, 0, 0), 5);
    EXPECT_EQ(CellText(list, 0, 2), u"file 0.txt");
    // The row count does not shrink with the files: the four rows without a file are sent again as
    // blanks.
    for (int row = 1; row < 5; ++row) EXPECT_EQ(CellText(list, row, 2), u" ") << row;
}

TEST_F(TransferPanel, NothingToMoveShowsTheUpToDateHeaderCutTo25) {
    // The thirty characters are cut to 25 with the dots included: "A share name of thirty" is 22,
    // and the three dots make 25.
    CVesku* vesku = AddShare(u"A share name of thirty chars!!");
    vesku->SetShareClients({Client(kHostId, u"here")});
    auto panel = Open(true);
    EXPECT_EQ(WindowText(panel->HeaderWindow()), u"\"A share name of thirty...\" is up to date");
    EXPECT_EQ(WindowText(panel->StatusWindow()), u"");
    // 2097152 is 2 * 1024 * 1024 and so shows as 2 MB. With something left to move, the share's
    // name goes from the header to the status line, cut in the same way.
    vesku->SetTransferCounters(2, 2097152, 0, 0);
    Tick(1);
    EXPECT_EQ(WindowText(panel->HeaderWindow()), u"Sync in progress");
    EXPECT_EQ(WindowText(panel->StatusWindow()), u"A share name of thirty... (2 files, 2 MB remaining)");
}

TEST_F(TransferPanel, WithoutAClientListOrShareOnlyTheComputersAreAskedFor) {
    CVesku* vesku = AddShare(u"Docs");
    // These counters would give a status text if the refresh got that far. The missing client list
    // stops it before the texts.
    vesku->SetTransferCounters(3, 100, 0, 0);
    auto panel = Open(false);
    const int atOpen = clientRequests_;
    EXPECT_EQ(WindowText(panel->StatusWindow()), u"") << "texts wait for the first client list";
    Tick(1);
    EXPECT_EQ(clientRequests_, atOpen + 1) << "every refresh asks again while the list is empty";
    // The engine answers: the list goes into the share model and the texts follow.
    auto* packet = new COMResultPacket;
    // The result is left at its default, which has to be ER_Success for the handler to take the
    // list.
    packet->code = kEngineCallGetShareClients;
    packet->clients = std::make_unique<std::vector<ShareClientInfo>>(
        std::vector<ShareClientInfo>{Client(kHostId, u"here"), Client(2, u"desk")});
    // Sent, not posted, so the handler has run and deleted the packet when the call returns;
    // `packet` must not be touched afterwards.
    SendMessageW(panel->m_hWnd, kMessageEngineResult, 0, reinterpret_cast<LPARAM>(packet));
    EXPECT_EQ(vesku->GetShareClients().size(), 2u);
    EXPECT_EQ(WindowText(panel->HeaderWindow()), u"Sync in progress");
    const std::u16string status = WindowText(panel->StatusWindow());
    EXPECT_FALSE(status.empty());
    // The share leaves the model: the texts stay, the computers are asked for again.
    DataProvider::Instance()->RebuildFromList({});
    const int before = clientRequests_;
    // The one request comes from the refresh that finds no share. This is only the second tick
    // since opening, so the sixth-tick request does not add to it.
    Tick(1);
    EXPECT_EQ(clientRequests_, before + 1);
    EXPECT_EQ(WindowText(panel->StatusWindow()), status);
}

TEST_F(TransferPanel, ForeignAndFailedPacketsAreDeletedAndIgnored) {
    CVesku* vesku = AddShare(u"Docs");
    auto panel = Open(false);
    // Each call below breaks a different condition of the handler: another call's code, a failed
    // result, and success without a list. The first two carry a valid list, which would show up in
    // the model if their check were missing.
    auto send = [&](int32_t code, ResultCode result, bool withList) {
        auto* packet = new COMResultPacket;
        packet->code = code;
        packet->result = result;
        if (withList) {
            packet->clients =
                std::make_unique<std::vector<ShareClientInfo>>(std::vector<ShareClientInfo>{Client(kHostId, u"here")});
        }
        SendMessageW(panel->m_hWnd, kMessageEngineResult, 0, reinterpret_cast<LPARAM>(packet));
    };
    send(kEngineCallLeaveShare, ER_Success, true);
    send(kEngineCallGetShareClients, static_cast<ResultCode>(3), true);
    send(kEngineCallGetShareClients, ER_Success, false);
    // The sanitizer's leak check at exit finds any packet that was not deleted.
    EXPECT_TRUE(vesku->GetShareClients().empty());
}

TEST_F(TransferPanel, TheShareModelOpensTheCalloutThroughTheFactory) {
    CVesku* vesku = AddShare(u"Docs");
    vesku->SetShareClients({Client(kHostId, u"here")});
    SetVeskuPopupFactory(&MakeTransferProgressPopup);
    vesku->ShowTransferProgress(false, POINT{300, 200});
    vesku::test::PumpMessages();
    auto* panel = dynamic_cast<CTransferProgressDialog*>(vesku->PopupInSlot(CVesku::kSlotTransferPanel));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->IsLive());
    EXPECT_TRUE(panel->HasAnchor());
    EXPECT_EQ(MakeTransferProgressPopup(VeskuPopupRequest{VeskuPopupKind::kMessage, nullptr, {}}), nullptr);
    // Closing has to reach the share model, or its slot would go on naming a panel without a
    // window.
    panel->Close();
    vesku::test::PumpMessages();
    EXPECT_EQ(vesku->PopupInSlot(CVesku::kSlotTransferPanel), nullptr) << "the share model was told";
    // The factory is set outside the fixture, so it is taken back for the tests that follow.
    SetVeskuPopupFactory(nullptr);
}

TEST_F(TransferPanel, EscapeAndTheCloseButtonEndThePanel) {
    AddShare(u"Docs");
    auto callout = Open(false);
    SendMessageW(callout->m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    vesku::test::PumpMessages();
    EXPECT_FALSE(callout->IsLive());
    auto plain = Open(true);
    ASSERT_NE(plain->CloseButton(), nullptr);
    // The id is 0 here, so it is the control's handle alone that makes the panel close.
    SendMessageW(plain->m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(plain->CloseButton()));
    vesku::test::PumpMessages();
    EXPECT_FALSE(plain->IsLive());
}

TEST_F(TransferPanel, WithoutTheEngineOnlyHeaderAndStatusShow) {
    // Leaves the panel without a host id, so the refresh skips the picture but goes on to texts
    // and rows. The client list has to be filled all the same, as an empty one would stop the
    // refresh earlier.
    engine_ = false;
    CVesku* vesku = AddShare(u"Docs");
    vesku->SetShareClients({Client(kHostId, u"here"), Client(2, u"desk")});
    vesku->SetTransferCounters(1, 10, 0, 0);
    auto panel = Open(false);
    EXPECT_EQ(WindowText(panel->HeaderWindow()), u"Sync in progress");
    EXPECT_TRUE(panel->Picture().Others().empty());
    EXPECT_EQ(panel->DeviceIcon(kLocalItem), nullptr);
}

// Whether any pixel within one pixel of (x, y) has one of the line's colours.
bool LineColourNear(const JUXGDI::SkinMemorySurface& surface, int x, int y) {
    // Looks at a 3 by 3 block, because the rounded middle of a slanting line may lie beside the
    // pixels drawn.
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            // Green well above blue: the line's colours, also where they are blended into the background
            // (the background is white and the ellipse grey).
            const uint32_t p = surface.Pixels().At(x + dx, y + dy);
            // Green is in bits 8 to 15 and blue in the lowest eight. White and grey have equal
            // channels and give 0, while green 200 with blue 100 gives 100 and counts as line.
            const int g = static_cast<int>((p >> 8) & 0xFF);
            const int b = static_cast<int>(p & 0xFF);
            if (g - b > 60) return true;
        }
    }
    return false;
}

TEST_F(TransferPanel, LinesOnlyToComputersThatTransferAndAreOnline) {
    CVesku* vesku = AddShare(u"Docs", false);
    // Client 2 transfers and is online, client 3 is online without a transfer, and client 4 has a
    // transfer but is offline. Only the first may get a line, so the test fails if either
    // condition is dropped.
    vesku->SetShareClients(
        {Client(kHostId, u"here"), Client(2, u"busy"), Client(3, u"idle"), Client(4, u"off", false)});
    vesku->UpdateTransfers(Progress(1, {2, 4}));
    auto panel = Open(false);
    const DevicePicture& picture = panel->Picture();
    ASSERT_EQ(picture.Others().size(), 3u);
    RECT client{};
    GetClientRect(panel->m_hWnd, &client);
    // The overlay is painted alone onto a white surface, without child windows that could cover a
    // line or add colours of their own.
    JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, client.right, client.bottom}, 0xFFFFFFFFu);
    panel->PaintOverlay(surface);
    const POINT from = picture.Local().centre;
    for (const DeviceState& item : picture.Others()) {
        const int mx = (from.x + item.centre.x) / 2;
        const int my = (from.y + item.centre.y) / 2;
        const bool expected = item.info.clientId == 2;
        EXPECT_EQ(LineColourNear(surface, mx, my), expected) << "client " << item.info.clientId;
    }
    // The windows follow the picture: the offline computer shows the offline image, names are cut.
    EXPECT_NE(panel->DeviceIcon(2), nullptr);
    EXPECT_TRUE(IsWindowVisible(panel->DeviceIcon(0)));
}

// Saves 18 pictures: three phases for each of the two forms and three computer counts. What is
// checked is that each can be saved.
TEST_F(TransferPanel, PicturesWithOneThreeAndSevenComputers) {
    for (const bool plain : {false, true}) {
        for (const int computers : {1, 3, 7}) {
            CVesku* vesku = AddShare(u"Holiday photos");
            std::vector<ShareClientInfo> clients{Client(kHostId, u"this laptop")};
            std::set<uint64_t> up{kAllDevicesId};
            std::set<uint64_t> down;
            for (int i = 0; i < computers; ++i) {
                TJUXStringW name;
                name.Format(u"computer number %d", i + 1);
                // The second computer is offline although it is listed as downloading, so the
                // pictures with three and seven computers contain that case too.
                clients.push_back(Client(10 + i, name.CStr(), i != 1));
                (i % 2 == 0 ? up : down).insert(10 + i);
            }
            vesku->SetShareClients(clients);
            vesku->UpdateTransfers(Progress(computers, up, down));
            vesku->SetTransferCounters(computers, 5000000, 1, 1000000);
            auto panel = Open(plain);
            SetWindowPos(panel->m_hWnd, nullptr, 150, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
            for (int phase = 0; phase < 3; ++phase) {
                // Counting just the steps sent here, the first eight move the segments three
                // times, at steps 3, 5 and 7, and each later eight move them four times.
                for (int step = 0; step < 8; ++step)
                    SendMessageW(panel->m_hWnd, JUX::kMsgAnimationStep, kTransferAnimationId, 0);
                InvalidateRect(panel->m_hWnd, nullptr, TRUE);
                vesku::test::PumpMessages();
                const std::string file = std::string(plain ? "transfer_plain_" : "transfer_callout_") +
                                         std::to_string(computers) + "_phase" + std::to_string(phase) + ".png";
                EXPECT_TRUE(SavePicture(panel->m_hWnd, file)) << file;
            }
            panel->Close();
            vesku::test::PumpMessages();
        }
    }
}

// An idle panel with lines moving: the animation step prints and pushes only the lines' part, and what the
// parts build is what a whole repaint shows.
TEST_F(TransferPanel, IdleStepsRepaintOnlyTheLinesAndMatchAWholeRepaint) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "callout");
        CVesku* vesku = AddShare(u"Holiday photos");
        vesku->SetShareClients({Client(kHostId, u"here"), Client(2, u"desk"), Client(3, u"tower")});
        vesku->UpdateTransfers(Progress(2, {2}, {3}));
        vesku->SetTransferCounters(1, 5000, 1, 7000);
        auto panel = Open(plain);
        ASSERT_NE(panel->Image(), nullptr);
        const JUXGDI::PixelView& view = panel->Image()->Pixels();
        const uint64_t whole = static_cast<uint64_t>(view.width) * view.height;
        // Without a line no step would repaint, and the loop below would skip all its checks.
        ASSERT_FALSE(panel->Picture().ActiveLines().empty());

        uint64_t before = 0;
        for (int step = 0; step < 6; ++step) {
            before = panel->PrintedPixels();
            const uint32_t refreshes = panel->Refreshes();
            SendMessageW(panel->m_hWnd, JUX::kMsgAnimationStep, kTransferAnimationId, 0);
            vesku::test::PumpMessages();
            const uint64_t printed = panel->PrintedPixels() - before;
            // Every second step moves the segments.
            if (panel->Refreshes() == refreshes) continue;
            EXPECT_GT(printed, 0u);
            EXPECT_LT(printed * 2, whole) << "step " << step << ": the lines' part, not the panel";
        }
        // The image is now the sum of partial repaints. Repainting everything must not change a
        // pixel; a difference means that a part was left stale or is drawn differently when
        // clipped.
        const std::vector<uint32_t> parts = panel->Image()->CopyPixels();
        InvalidateRect(panel->m_hWnd, nullptr, FALSE);
        vesku::test::PumpMessages();
        EXPECT_GE(panel->PrintedPixels(), whole);
        EXPECT_TRUE(parts == panel->Image()->CopyPixels()) << "the parts differ from a whole repaint";

        // A real change still repaints: a computer more.
        vesku->SetShareClients(
            {Client(kHostId, u"here"), Client(2, u"desk"), Client(3, u"tower"), Client(4, u"attic")});
        before = panel->PrintedPixels();
        // Sending the timer message runs one poll at once, without moving the clock.
        SendMessageW(panel->m_hWnd, WM_TIMER, kTransferPollTimer, 0);
        vesku::test::PumpMessages();
        EXPECT_GE(panel->PrintedPixels() - before, whole) << "a new computer moves the picture";
        panel->Close();
        vesku::test::PumpMessages();
    }
}

// A poll that finds the same texts, files and computers leaves the panel as it is: no text or row is
// set again, nothing is laid out, printed or pushed. A file that moves on still shows at the next poll.
TEST_F(TransferPanel, AnIdlePollRepaintsNothingAndAChangeStillShows) {
    // The segments stand still unless stepped (another test of the process may have left the timer on).
    JUX::CUITimerService& timers = JUX::CUITimerService::Instance();
    // Put back at the end, since the timer service is shared by the whole process.
    const uint32_t interval = timers.Interval();
    timers.SetAnimationTimerInterval(0);
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "callout");
        CVesku* vesku = AddShare(u"Holiday photos");
        vesku->SetShareClients({Client(kHostId, u"here"), Client(2, u"desk")});
        vesku->UpdateTransfers(Progress(3, {2}));
        vesku->SetTransferCounters(3, 3000, 0, 0);
        auto panel = Open(plain);
        // Lets one poll settle what opening left over, so that the figures taken next belong to an
        // idle panel.
        Tick(1);
        const uint32_t refreshes = panel->Refreshes();
        const uint64_t printed = panel->PrintedPixels();
        const std::u16string status = WindowText(panel->StatusWindow());
        // One tick has passed already, so the requests fall on the sixth and twelfth tick since
        // opening, both within these thirteen.
        Tick(13);  // two of the engine polls among them
        EXPECT_EQ(panel->Refreshes(), refreshes) << "idle polls refreshed the panel";
        EXPECT_EQ(panel->PrintedPixels(), printed) << "idle polls printed";
        EXPECT_EQ(WindowText(panel->StatusWindow()), status);

        // The second file moves on: its row and the summary follow, the other rows keep their figures.
        TransferProgressChangedEvent event = Progress(3, {2});
        // Down from 100 bytes left to 20, which makes 980 of 1000 done in the row checked below.
        event.files[TJUXStringW(u"docs/file 1.txt")] = TransferBytes{1000, 20};
        vesku->UpdateTransfers(event);
        vesku->SetTransferCounters(2, 2000, 0, 0);
        Tick(1);
        EXPECT_GT(panel->PrintedPixels(), printed);
        HWND list = panel->ListWindow();
        // The expected text comes from MakeFileRow itself, so this checks which figures reach the
        // list and not how they are written.
        EXPECT_EQ(CellText(list, 1, 4), MakeFileRow(FileRow{u"file 1.txt", 1000, 980}, nullptr).cells[4].text);
        EXPECT_EQ(CellText(list, 2, 4), MakeFileRow(FileRow{u"file 2.txt", 1000, 800}, nullptr).cells[4].text);
        EXPECT_NE(WindowText(panel->StatusWindow()), status);
        panel->Close();
        vesku::test::PumpMessages();
    }
    timers.SetAnimationTimerInterval(interval);
}

// The segments' steps repaint where the segments were and where they are, not the whole lines, and the
// parts build what a whole repaint shows, through the segments' restarts and turns. (Segments far apart on
// several lines share the one box the dialog repaints around its update, so only the pictures of one or
// two lines are held to the smaller area.)
TEST_F(TransferPanel, SegmentStepsRepaintTheirPlacesAndMatchAWholeRepaint) {
    struct Scene {
        const char* name;
        int computers;
        std::set<uint64_t> up;
        std::set<uint64_t> down;
        // Whether the average repaint has to stay under half of the lines' box.
        bool confined;
    };
    // Computers get the ids 10, 11 and so on, so the ids in the sets must fit the count. With
    // seven computers, 15 is in neither set and does not transfer.
    const Scene scenes[] = {
        {"one computer straight right, uploading", 1, {10}, {}, true},
        {"one computer both ways and the cloud", 1, {10, kAllDevicesId}, {10}, true},
        {"two computers, one each way", 2, {10}, {11}, false},
        {"seven computers", 7, {10, 12, 14, 16}, {11, 13, kAllDevicesId}, false},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        CVesku* vesku = AddShare(u"Holiday photos");
        std::vector<ShareClientInfo> clients{Client(kHostId, u"here")};
        for (int i = 0; i < scene.computers; ++i) clients.push_back(Client(10 + i, u"desk"));
        vesku->SetShareClients(clients);
        vesku->UpdateTransfers(Progress(2, scene.up, scene.down));
        vesku->SetTransferCounters(1, 5000, 1, 7000);
        auto panel = Open(false);
        ASSERT_NE(panel->Image(), nullptr);
        const std::vector<PictureLine> lines = panel->Picture().ActiveLines();
        ASSERT_FALSE(lines.empty());
        // The lines' own box with the pixel beside them: what every moving step printed before.
        LONG left = lines[0].from.x, top = lines[0].from.y, right = left, bottom = top;
        for (const PictureLine& line : lines) {
            for (const POINT& p : {line.from, line.to}) {
                left = std::min(left, p.x);
                top = std::min(top, p.y);
                right = std::max(right, p.x);
                bottom = std::max(bottom, p.y);
            }
        }
        // The + 3 is one for the inclusive end and one pixel on either side: from 10 to 50 that is
        // 9 to 51, or 43 columns.
        const uint64_t linesBox = static_cast<uint64_t>(right - left + 3) * static_cast<uint64_t>(bottom - top + 3);

        uint64_t printed = 0;
        int moves = 0;
        for (int step = 0; step < 100; ++step) {  // a round of each kind of segment
            // Read anew for each step, so the whole repaint at the end of the previous round is
            // not counted as the step's own work.
            const uint64_t before = panel->PrintedPixels();
            const uint32_t refreshes = panel->Refreshes();
            SendMessageW(panel->m_hWnd, JUX::kMsgAnimationStep, kTransferAnimationId, 0);
            vesku::test::PumpMessages();
            if (panel->Refreshes() == refreshes) continue;
            ++moves;
            printed += panel->PrintedPixels() - before;
            const std::vector<uint32_t> parts = panel->Image()->CopyPixels();
            // The whole repaint also gives the next move a complete image to start from, so a
            // failure points to the step that caused it.
            InvalidateRect(panel->m_hWnd, nullptr, FALSE);
            vesku::test::PumpMessages();
            ASSERT_TRUE(parts == panel->Image()->CopyPixels()) << "step " << step << ": the parts differ";
        }
        // A hundred steps starting with the counter at 0 give 49 moves, at steps 3, 5 and so on up
        // to 99. The bound leaves some room and makes sure that the loop did compare.
        ASSERT_GE(moves, 45);
        if (scene.confined) {
            EXPECT_LT(printed * 2, linesBox * static_cast<uint64_t>(moves))
                << "the steps printed " << printed / static_cast<uint64_t>(moves) << " pixels each, of a box of "
                << linesBox;
        }
        panel->Close();
        vesku::test::PumpMessages();
    }
}

}  // namespace
}  // namespace vesku::app
