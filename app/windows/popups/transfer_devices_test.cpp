/*
 * Tests the device picture without windows: the points on the ellipse, the items derived from a
 * client list, the stepping of the segments and the report of changed items. Small helpers build
 * clients and inputs with a fixed top of 10 and a fixed odd ellipse, so expected coordinates can
 * be worked out by hand. Several tests refresh one picture repeatedly, because the place of an
 * item depends on what earlier refreshes left behind.
 */
#include "app/windows/popups/transfer_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesku::app {
namespace {

constexpr uint64_t kHost = 1;
// An ellipse of odd size, so halves must be integer halves.
constexpr int32_t kW = 151;
constexpr int32_t kH = 101;

// The parameters run online, member, own, but the struct takes member before online. All three are
// bool, so a mix-up would compile.
ShareClientInfo Client(uint64_t id, const char16_t* name, bool online = true, bool member = true, bool own = true) {
    return ShareClientInfo{id, TJUXStringW(name), member, online, own};
}

// With storage this computer stands at (121, 60): x is fixed at 121, and y is 10 + 101 / 2 with
// the half cut to 50.
PictureInputs Inputs(std::vector<ShareClientInfo> clients, std::set<uint64_t> up = {}, std::set<uint64_t> down = {},
                     bool storage = true) {
    PictureInputs in;
    in.hostId = kHost;
    in.clients = std::move(clients);
    in.uploads = std::move(up);
    in.downloads = std::move(down);
    in.hasStorage = storage;
    in.pictureTop = 10;
    in.ellipseWidth = kW;
    in.ellipseHeight = kH;
    return in;
}

// POINT has no comparison of its own; pairs can be compared as a whole and printed by gtest.
std::vector<std::pair<int32_t, int32_t>> Pairs(const std::vector<POINT>& points) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const POINT& p : points) out.emplace_back(p.x, p.y);
    return out;
}

TEST(TransferDevices, PositionsPerTotalOnAnOddEllipse) {
    using P = std::vector<std::pair<int32_t, int32_t>>;
    // With the corner at (100, 10), the first point is 100 + 36 and 10 + 7, from 36.24 and 7.07.
    // The last y is 10 + 93 from 93.93, which shows that the products are cut, not rounded.
    const P five{{136, 17}, {214, 17}, {251, 60}, {214, 103}, {136, 103}};
    const struct {
        int32_t total;
        P expected;
    } cases[] = {
        {0, five},
        {1, {{251, 60}}},
        {2, {{199, 14}, {199, 106}}},
        {3, {{175, 10}, {251, 60}, {175, 111}}},
        {4, {{149, 107}, {149, 13}, {228, 92}, {228, 28}}},
        {5, five},
    };
    // Total 0 is covered as well: it falls back to the layout for five.
    for (const auto& c : cases) {
        EXPECT_EQ(Pairs(DevicePositions(c.total, 100, 10, kW, kH)), c.expected) << "total " << c.total;
    }
}

TEST(TransferDevices, DerivationSkipsHostAndNonMembersAndMarksOffline) {
    DevicePicture picture;
    // Of five clients the host, the one that isn't a member and the one that isn't own drop out,
    // which leaves 2 and 3. Client 3 uploads but is offline, client 2 downloads.
    ASSERT_TRUE(
        picture.Refresh(Inputs({Client(kHost, u"here"), Client(2, u"desk"), Client(3, u"gone", false),
                                Client(4, u"not member", true, false), Client(5, u"foreign", true, true, false)},
                               {3}, {2})));
    ASSERT_EQ(picture.Others().size(), 2u);
    EXPECT_EQ(picture.Local().info.name, u"here");
    EXPECT_EQ(picture.Local().info.image, kDeviceImageLocal);
    EXPECT_EQ(picture.Local().centre.x, 121);
    EXPECT_EQ(picture.Local().centre.y, 10 + kH / 2);
    // The cloud stands 77 left of this computer, at x 44.
    EXPECT_EQ(picture.Cloud().centre.x, 121 - 77);
    // Clients with transfers come first: 2 (down) and 3 (up) keep their order.
    EXPECT_EQ(picture.Others()[0].info.clientId, 2u);
    EXPECT_EQ(picture.Others()[1].info.image, kDeviceImageOffline);
    EXPECT_TRUE(picture.Others()[1].info.uploading);
    // The offline computer is in a transfer set but never gets a line; the downloading one gets two.
    const std::vector<PictureLine> lines = picture.ActiveLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].to.x, picture.Others()[0].centre.x);
}

TEST(TransferDevices, UnknownTransferIdBecomesOtherDevice) {
    DevicePicture picture;
    PictureInputs in = Inputs({Client(kHost, u"here")}, {77, kAllDevicesId}, {});
    ASSERT_TRUE(picture.Refresh(in));
    // The set holds two ids, but only 77 becomes an item; kAllDevicesId is left to the cloud.
    ASSERT_EQ(picture.Others().size(), 1u);
    EXPECT_EQ(picture.Others()[0].info.name, u"other device");
    EXPECT_EQ(picture.Others()[0].info.image, kDeviceImageRemote);
    // Alone, it stands straight right of this computer at the ellipse's right edge.
    EXPECT_EQ(picture.Others()[0].centre.x, 121 + kW);
    EXPECT_EQ(picture.Others()[0].centre.y, picture.Local().centre.y);
    // The cloud id is the cloud, not another device.
    EXPECT_TRUE(picture.Cloud().info.uploading);
    EXPECT_TRUE(picture.Cloud().IsActive());
}

TEST(TransferDevices, MoreThanFiveShowsFourAndTheMoreItemWithHiddenFlags) {
    std::vector<ShareClientInfo> clients{Client(kHost, u"here")};
    // Ids 10 to 16 make seven qualifying computers: 10 to 13 get the four slots, 14 to 16 are
    // hidden.
    for (uint64_t id = 10; id < 17; ++id) clients.push_back(Client(id, u"pc"));
    DevicePicture picture;
    // Only hidden computers transfer; partitioning puts them first, so take an existing picture first.
    auto visibleCount = [&] {
        int visible = 0;
        for (const DeviceState& item : picture.Others()) visible += item.visible ? 1 : 0;
        return visible;
    };
    ASSERT_TRUE(picture.Refresh(Inputs(clients)));
    EXPECT_EQ(visibleCount(), 4) << "items made by this refresh get a slot like the others";
    // Ids 15 and 16 stay hidden, as the order is left alone once items exist. Their flags reach
    // the more-devices item, one for each direction, so it shows both.
    ASSERT_TRUE(picture.Refresh(Inputs(clients, {15}, {16})));
    EXPECT_TRUE(picture.HasMore());
    EXPECT_EQ(visibleCount(), 4);
    EXPECT_TRUE(picture.More().visible);
    EXPECT_EQ(picture.More().info.clientId, kAllDevicesId);
    EXPECT_EQ(picture.More().info.image, kDeviceImageMore);
    EXPECT_EQ(picture.More().info.name, u"more devices");
    EXPECT_TRUE(picture.More().info.uploading);
    EXPECT_TRUE(picture.More().info.downloading);
    // Four visible computers and the more-devices item make five places, and the latter takes the
    // last, index 4.
    const std::vector<POINT> five = DevicePositions(5, 121, 10, kW, kH);
    EXPECT_EQ(picture.More().centre.x, five[4].x);
    EXPECT_EQ(picture.More().centre.y, five[4].y);
    EXPECT_EQ(picture.Others()[3].centre.x, five[3].x);
    // The more item's line is drawn, shifted by one in y.
    const std::vector<PictureLine> lines = picture.ActiveLines();
    // None of the four visible computers transfers and neither does the cloud, so both lines
    // belong to the more-devices item. Its line is steep, 36 by 43, yet it shifts in y, because
    // only the other computers choose the axis by angle.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].from.y, lines[0].from.y + 1);
}

TEST(TransferDevices, NoStorageHidesCloudAndStartsAt100) {
    DevicePicture picture;
    // The cloud has an upload here, so the missing line comes from its being hidden and not from a
    // lack of transfers.
    ASSERT_TRUE(picture.Refresh(Inputs({Client(kHost, u"here"), Client(2, u"x")}, {kAllDevicesId}, {}, false)));
    EXPECT_EQ(picture.X0(), 100);
    EXPECT_FALSE(picture.Cloud().visible);
    EXPECT_TRUE(picture.ActiveLines().empty());
}

TEST(TransferDevices, EmptyClientListChangesNothing) {
    DevicePicture picture;
    EXPECT_FALSE(picture.Refresh(Inputs({})));
    EXPECT_TRUE(picture.Others().empty());
}

TEST(TransferDevices, ItemsKeepTheirPlaceAcrossOfflineAndAccessChanges) {
    DevicePicture picture;
    auto clients = [](bool bOnline, bool bMember) {
        return std::vector<ShareClientInfo>{Client(kHost, u"here"), Client(2, u"a"), Client(3, u"b", bOnline, bMember),
                                            Client(4, u"c")};
    };
    ASSERT_TRUE(picture.Refresh(Inputs(clients(true, true))));
    // Going offline changes only the image; the item stays visible and keeps its slot.
    ASSERT_TRUE(picture.Refresh(Inputs(clients(false, true))));
    ASSERT_EQ(picture.Others().size(), 3u);
    EXPECT_EQ(picture.Others()[1].info.clientId, 3u);
    EXPECT_EQ(picture.Others()[1].info.image, kDeviceImageOffline);
    // Without membership client 3 is hidden, and the two visible items spread over the layout for
    // two. Client 4 is still at index 2 of the vector but takes the second point, x 121 + 99 =
    // 220.
    ASSERT_TRUE(picture.Refresh(Inputs(clients(true, false))));
    EXPECT_FALSE(picture.Others()[1].visible);
    EXPECT_EQ(picture.Others()[2].centre.x, DevicePositions(2, 121, 10, kW, kH)[1].x);
    // Regained access: the same slot of the vector, the middle of three positions again.
    ASSERT_TRUE(picture.Refresh(Inputs(clients(true, true), {4})));
    ASSERT_EQ(picture.Others().size(), 3u);
    EXPECT_TRUE(picture.Others()[1].visible);
    EXPECT_EQ(picture.Others()[1].info.image, kDeviceImageRemote);
    const std::vector<POINT> three = DevicePositions(3, 121, 10, kW, kH);
    EXPECT_EQ(picture.Others()[1].centre.x, three[1].x);
    EXPECT_EQ(picture.Others()[2].centre.y, three[2].y);
}

// Update comes first because it sets the direction the steps start in. Index 0 holds the phase
// after one step, not the starting phase of 0.
std::vector<double> Phases(DeviceInfo info, int steps) {
    DeviceState item;
    item.Update(info);
    std::vector<double> phases;
    for (int i = 0; i < steps; ++i) {
        item.Step(kSegmentStep, kSegmentLength);
        phases.push_back(item.phase);
    }
    return phases;
}

TEST(TransferDevices, PhaseSequencesPerDirection) {
    // Up only: outwards, restarting at 0 once 1 is reached (30 steps of 1/30 a little more than 1).
    std::vector<double> up = Phases(DeviceInfo{2, u"", kDeviceImageRemote, false, true}, 31);
    EXPECT_NEAR(up[0], kSegmentStep, 1e-9);
    // Exact, because Step assigns 0 on the wrap instead of subtracting 1.
    EXPECT_EQ(up[29], 0.0);
    EXPECT_NEAR(up[30], kSegmentStep, 1e-9);
    // Down only: inwards from 0, so the first step falls below 0 and restarts at 1.
    std::vector<double> down = Phases(DeviceInfo{2, u"", kDeviceImageRemote, true, false}, 3);
    EXPECT_EQ(down[0], 1.0);
    EXPECT_NEAR(down[1], 1.0 - kSegmentStep, 1e-9);
    // Both: swings between 0 and just past 0.75.
    std::vector<double> both = Phases(DeviceInfo{2, u"", kDeviceImageRemote, true, true}, 60);
    double high = 0.0;
    double low = 1.0;
    for (double p : both) {
        high = std::max(high, p);
        low = std::min(low, p);
    }
    EXPECT_GT(high, 1.0 - kSegmentLength);
    // The turn comes on the first step past 0.75, so the highest phase is less than one step above
    // it.
    EXPECT_LT(high, 1.0 - kSegmentLength + kSegmentStep + 1e-9);
    EXPECT_EQ(low, 0.0);
}

TEST(TransferDevices, NamesOfMoreThanThirteenAreCutInTheMiddle) {
    // Exactly 13 characters, the longest name that stays whole.
    EXPECT_EQ(ShortDeviceName(u"thirteen-char"), u"thirteen-char");
    // 14 characters become 5 + 3 dots + 5, which is 13 again.
    EXPECT_EQ(ShortDeviceName(u"fourteen-chars"), u"fourt...chars");
}

TEST(TransferDevices, ChangedItemsAreReportedOnce) {
    DevicePicture picture;
    ASSERT_TRUE(picture.Refresh(Inputs({Client(kHost, u"here"), Client(2, u"a")})));
    // The first refresh reports the three items in use; the more-devices item is missing, as two
    // clients don't need it. Reading the set also empties it, so the next check sees only the
    // second refresh.
    EXPECT_EQ(picture.TakeChanged(), (std::set<int32_t>{kCloudItem, kLocalItem, 0}));
    ASSERT_TRUE(picture.Refresh(Inputs({Client(kHost, u"here"), Client(2, u"a")})));
    EXPECT_TRUE(picture.TakeChanged().empty()) << "an unchanged refresh moves nothing";
    ASSERT_TRUE(picture.Refresh(Inputs({Client(kHost, u"here"), Client(2, u"a", false)})));
    // The computer went offline but didn't move, so it is reported for its image alone, and the
    // others are not.
    EXPECT_EQ(picture.TakeChanged(), (std::set<int32_t>{0})) << "the image changed";
}

}  // namespace
}  // namespace vesku::app
