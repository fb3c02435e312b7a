/*
 * Derives the items of the device picture from a share's client list and its transfer sets, places
 * them on an ellipse and moves the segments on their lines. Refresh does the derivation: it
 * updates the item states, hands out the visible slots and notes in changed_ which items need
 * their windows touched. Animate then advances the phases, and ActiveLines turns centres and
 * phases into lines, so both build on the state the last Refresh left.
 */
#include "app/windows/popups/transfer_devices.h"

#include <algorithm>
#include <cstdlib>

#include "app/shell/ui_utilities.h"
#include "runtime/text/messages.h"

namespace vesku::app {

namespace {

constexpr uint32_t kCloudNameMessage = 269;

std::u16string Wide(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

// Puts a space after each id: 7 and kAllDevicesId give "7 Cloud ". An empty list adds nothing.
void AppendIds(std::u16string& line, const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
        TJUXStringW text(u"Cloud");
        if (id != kAllDevicesId) text.Format(u"%llu", static_cast<unsigned long long>(id));
        line += Wide(text);
        line += u' ';
    }
}

std::vector<uint64_t> Ids(const std::set<uint64_t>& set) { return std::vector<uint64_t>(set.begin(), set.end()); }

}  // namespace

int32_t DeviceInfo::Direction() const {
    // Both has to be tested first, or an item with the two flags would count as uploading only.
    if (uploading && downloading) return kDirectionBoth;
    if (uploading) return kDirectionUp;
    if (downloading) return kDirectionDown;
    return kDirectionNone;
}

std::u16string ShortDeviceName(const std::u16string& name) {
    TJUXStringW text(name.c_str());
    ShortenText(&text, kDeviceNameLength, false);
    return Wide(text);
}

// For both and for none the direction stays as it was, so a segment in mid swing doesn't jump. The
// phase isn't touched either. A change of the transfer flags alone returns false, since the result
// covers just image and name.
bool DeviceState::Update(const DeviceInfo& next) {
    const int32_t d = next.Direction();
    if (d == kDirectionUp) direction = 1;
    if (d == kDirectionDown) direction = -1;
    // Compared before info is overwritten.
    const bool changed = next.image != info.image || next.name != info.name;
    info = next;
    return changed;
}

// Uploads wrap from 1 to 0 and downloads from 0 to 1; with both, the segment turns round at the
// ends. With no transfer the phase still runs on in the last direction, but IsActive keeps it from
// being drawn.
void DeviceState::Step(double step, double length) {
    const int32_t d = info.Direction();
    if (direction > 0) {
        phase += step;
        if (d == kDirectionDown || d == kDirectionBoth) {
            // From 0 with a step of 0.0333334, the 23rd step gives about 0.767, the first value
            // over 0.75. The phase isn't clamped, so it overshoots by less than one step.
            if (phase > 1.0 - length) direction = -1;
        } else if (phase >= 1.0) {
            phase = 0.0;
        }
        return;
    }
    phase -= step;
    // A download that starts at phase 0 falls below 0 on its first step and so begins at 1, the
    // outer end.
    if (phase >= 0.0) return;
    if (d == kDirectionUp || d == kDirectionBoth) {
        phase = 0.0;
        direction = 1;
    } else {
        phase = 1.0;
    }
}

bool DeviceState::IsActive() const {
    return visible && info.image != kDeviceImageOffline && info.Direction() != kDirectionNone;
}

std::vector<POINT> DevicePositions(int32_t total, int32_t x0, int32_t y0, int32_t w, int32_t h) {
    // Fractions as tenths of thousands; 0, 5000 and 10000 are taken without products so odd sizes give
    // the integer halves.
    struct Fraction {
        int32_t fx, fy;
    };
    // Indexed by the total. Row 0 holds the layout for five and also serves totals outside 1 to 4,
    // so a total of 0 still returns five points.
    static const std::vector<Fraction> kRows[] = {
        {{2400, 700}, {7600, 700}, {10000, 5000}, {7600, 9300}, {2400, 9300}},
        {{10000, 5000}},
        {{6600, 400}, {6600, 9600}},
        {{5000, 0}, {10000, 5000}, {5000, 10000}},
        {{3300, 9700}, {3300, 300}, {8500, 8200}, {8500, 1800}},
    };
    auto scale = [](int32_t fraction, int32_t size) -> int32_t {
        if (fraction == 0) return 0;
        if (fraction == 5000) return size / 2;
        if (fraction == 10000) return size;
        return static_cast<int32_t>(fraction / 10000.0 * size);
    };
    const std::vector<Fraction>& row = total >= 1 && total <= 4 ? kRows[total] : kRows[0];
    std::vector<POINT> points;
    for (const Fraction& f : row) points.push_back(POINT{x0 + scale(f.fx, w), y0 + scale(f.fy, h)});
    return points;
}

// With force the item is noted even if it stays where it is; Refresh uses this when only the image
// or name changed.
void DevicePicture::Place(int32_t index, DeviceState& item, POINT point, bool force) {
    if (!force && point.x == item.centre.x && point.y == item.centre.y) return;
    item.centre = point;
    changed_.insert(index);
}

bool DevicePicture::Refresh(PictureInputs in, const LogSink& log) {
    std::vector<ShareClientInfo>& clients = in.clients;
    if (clients.empty()) return false;
    auto inASet = [&](uint64_t id) { return in.uploads.count(id) != 0 || in.downloads.count(id) != 0; };
    // Puts computers with transfers first, so they get the visible slots when there are more than
    // five. Once an item exists the order is left alone, or computers would swap slots whenever a
    // transfer starts or ends.
    if (others_.empty()) {
        std::stable_partition(clients.begin(), clients.end(),
                              [&](const ShareClientInfo& c) { return inASet(c.ClientId); });
    }
    if (log) {
        std::u16string line = u"TPDL Clients with active transfers - UP: ";
        AppendIds(line, Ids(in.uploads));
        line += u" - DOWN: ";
        AppendIds(line, Ids(in.downloads));
        log(line);
    }
    // An id that transfers but isn't listed gets an entry of its own, with the flags that make it
    // qualify below. The id for the cloud is skipped, as the cloud has its own item.
    std::set<uint64_t> all = in.uploads;
    all.insert(in.downloads.begin(), in.downloads.end());
    std::vector<uint64_t> invited;
    for (uint64_t id : all) {
        if (id == kAllDevicesId) continue;
        const bool listed =
            std::any_of(clients.begin(), clients.end(), [&](const ShareClientInfo& c) { return c.ClientId == id; });
        if (listed) continue;
        invited.push_back(id);
        clients.push_back(ShareClientInfo{id, TJUXStringW(u"other device"), true, true, true});
    }
    if (log && !invited.empty()) {
        std::u16string line = u"TPDL INVITED Clients with active transfers: ";
        AppendIds(line, invited);
        log(line);
    }

    // Both transfer flags stay false: this computer is the start of the lines and has none of its
    // own. Its name stays empty if the host isn't listed.
    DeviceInfo local{in.hostId, {}, kDeviceImageLocal, false, false};
    for (const ShareClientInfo& c : clients) {
        if (c.ClientId == in.hostId) {
            local.name = Wide(c.ClientName);
            break;
        }
    }
    if (local_.Update(local)) Place(kLocalItem, local_, local_.centre, true);

    cloud_.visible = in.hasStorage;
    y0_ = in.pictureTop;
    x0_ = in.hasStorage ? 121 : 100;

    auto qualifies = [&](const ShareClientInfo& c) { return c.IsMember && c.IsOwn && c.ClientId != in.hostId; };
    const auto n = static_cast<int32_t>(std::count_if(clients.begin(), clients.end(), qualifies));
    hasMore_ = n > 5;
    // Five computers get five slots; seven get four, and the more-devices item stands in for the
    // other three.
    const int32_t slots = hasMore_ ? 4 : n;
    // Items whose computer no longer qualifies are skipped by the loop below and so stay hidden,
    // without losing their place in the vector.
    for (DeviceState& item : others_) item.visible = false;
    bool moreUp = false;
    bool moreDown = false;
    int32_t i = 0;
    for (const ShareClientInfo& c : clients) {
        if (!qualifies(c)) continue;
        // The fields are downloading, then uploading; both are bool, so swapping them would
        // compile and reverse the segments.
        DeviceInfo info{c.ClientId, Wide(c.ClientName), c.IsOnline ? kDeviceImageRemote : kDeviceImageOffline,
                        in.downloads.count(c.ClientId) != 0, in.uploads.count(c.ClientId) != 0};
        auto found = std::find_if(others_.begin(), others_.end(),
                                  [&](const DeviceState& d) { return d.info.clientId == c.ClientId; });
        if (found == others_.end()) {
            others_.emplace_back();
            // Taken anew, because emplace_back can move the vector and invalidate iterators into
            // it.
            found = others_.end() - 1;
            found->info.image = -1;  // so the first update always counts as a change
            found->visible = false;  // shown below only when it gets a slot
        } else if (log) {
            TJUXStringW text;
            text.Format(u"TPDL Updating device (ID: %llu [%s], UPLOADING: %s, DOWNLOADING: %s)",
                        static_cast<unsigned long long>(c.ClientId), c.ClientName.CStr(),
                        info.uploading ? u"true" : u"false", info.downloading ? u"true" : u"false");
            log(Wide(text));
        }
        const auto index = static_cast<int32_t>(found - others_.begin());
        if (found->Update(info)) Place(index, *found, found->centre, true);
        // i counts qualifying computers in the order of the client list, while index is the place
        // in others_. The list decides who is visible, the vector who stands where.
        if (i < slots) {
            found->visible = true;
        } else {
            moreUp = moreUp || info.uploading;
            moreDown = moreDown || info.downloading;
        }
        ++i;
    }
    if (hasMore_) {
        if (more_.Update(DeviceInfo{kAllDevicesId, u"more devices", kDeviceImageMore, moreDown, moreUp})) {
            Place(kMoreItem, more_, more_.centre, true);
        }
    }
    more_.visible = hasMore_;
    // Looked up on each refresh that gets this far, so a changed text marks the cloud as changed.
    const DeviceInfo cloud{0, Wide(JUXLoadMessage(kCloudNameMessage)), kDeviceImageCloud,
                           in.downloads.count(kAllDevicesId) != 0, in.uploads.count(kAllDevicesId) != 0};
    if (cloud_.Update(cloud)) Place(kCloudItem, cloud_, cloud_.centre, true);

    // With seven qualifying computers this is 1 + 4 = 5. Visible items take the points in vector
    // order, and the more-devices item takes the last one.
    int32_t total = hasMore_ ? 1 : 0;
    for (const DeviceState& item : others_) total += item.visible ? 1 : 0;
    const std::vector<POINT> positions = DevicePositions(total, x0_, y0_, in.ellipseWidth, in.ellipseHeight);
    size_t next = 0;
    for (size_t k = 0; k < others_.size(); ++k) {
        if (!others_[k].visible) continue;
        if (next >= positions.size()) break;
        Place(static_cast<int32_t>(k), others_[k], positions[next++], false);
    }
    // total is at least 1 here, since hasMore_ counted one itself.
    if (hasMore_) Place(kMoreItem, more_, positions[static_cast<size_t>(total) - 1], false);
    // The same integer half that DevicePositions uses for 5000, so an item at the right edge is
    // exactly level with this computer.
    const int32_t middle = y0_ + in.ellipseHeight / 2;
    Place(kLocalItem, local_, POINT{x0_, middle}, false);
    Place(kCloudItem, cloud_, POINT{x0_ - 77, middle}, false);
    return true;
}

// Hidden and idle items are stepped too. Local is left out, as no line ends at it.
void DevicePicture::Animate() {
    for (DeviceState& item : others_) item.Step(kSegmentStep, kSegmentLength);
    more_.Step(kSegmentStep, kSegmentLength);
    cloud_.Step(kSegmentStep, kSegmentLength);
}

std::vector<PictureLine> DevicePicture::ActiveLines() const {
    std::vector<PictureLine> lines;
    const POINT from = local_.centre;
    auto add = [&](const DeviceState& item, bool shiftByAngle) {
        const POINT to = item.centre;
        lines.push_back(PictureLine{from, to, item.phase});
        // The second line is shifted across the main run of the first, so the two lie side by
        // side. From (121, 60) to (157, 17) the run is 36 by 43, which is steep, so x moves by
        // one; a flatter line moves in y.
        const bool steep = std::abs(to.x - from.x) < std::abs(to.y - from.y);
        const int32_t dx = shiftByAngle && steep ? 1 : 0;
        const int32_t dy = dx == 0 ? 1 : 0;
        lines.push_back(PictureLine{POINT{from.x + dx, from.y + dy}, POINT{to.x + dx, to.y + dy}, item.phase});
    };
    for (const DeviceState& item : others_) {
        if (item.IsActive()) add(item, true);
    }
    if (more_.IsActive()) add(more_, false);
    if (cloud_.IsActive()) add(cloud_, false);
    return lines;
}

}  // namespace vesku::app
