// The device picture of the transfer panel, without windows: which computers are shown, where they stand
// and how the bright segment on each line moves.
//
// Model
// - Items: this computer, the cloud, the more-devices item and the other computers. An other computer
//   keeps its place in the vector for the panel's life: one that loses access is only hidden and comes
//   back at the same place, so the windows the panel keeps beside each item never move between items.
// - More than five qualifying computers: the first four are shown, the more-devices item takes the fifth
//   place and carries the transfer flags of the hidden ones.
// - The segment of an item travels outwards (phase 0 to 1) for uploads, inwards for downloads, and swings
//   between 0 and 1 - segment length when both.
// - GUI thread only; plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/gui_interface.h"
#include "platform/gui/window/window_types.h"

namespace vesku::app {

// The id of the more-devices item, and of the cloud in the transfer sets.
inline constexpr uint64_t kAllDevicesId = ~uint64_t{0};

// Images of the skin list "TransferProgressItems".
enum DeviceImage : int32_t {
    kDeviceImageCloud = 0,
    kDeviceImageLocal = 1,
    kDeviceImageRemote = 2,
    kDeviceImageOffline = 3,
    kDeviceImageMore = 4,
};

// Transfer directions.
inline constexpr int32_t kDirectionUp = 0;
inline constexpr int32_t kDirectionDown = 1;
inline constexpr int32_t kDirectionBoth = 2;
inline constexpr int32_t kDirectionNone = 3;

inline constexpr double kSegmentStep = 0.0333334;
inline constexpr double kSegmentLength = 0.25;
// Names longer than this are cut in the middle.
inline constexpr int32_t kDeviceNameLength = 13;

struct DeviceInfo {
    uint64_t clientId = 0;
    std::u16string name;
    int32_t image = kDeviceImageRemote;
    bool downloading = false;
    bool uploading = false;

    int32_t Direction() const;
    bool operator==(const DeviceInfo&) const = default;
};

// The text a device's name static shows.
std::u16string ShortDeviceName(const std::u16string& name);

// One item of the picture.
struct DeviceState {
    DeviceInfo info;
    POINT centre{0, 0};
    double phase = 0.0;
    int32_t direction = 1;
    bool visible = true;

    // Takes the info; whether the image or the name changed (the windows then need a new text or image).
    bool Update(const DeviceInfo& next);
    void Step(double step, double length);
    bool IsActive() const;
};

// The positions of `total` items on the ellipse of size w x h whose top-left corner is (x0, y0).
std::vector<POINT> DevicePositions(int32_t total, int32_t x0, int32_t y0, int32_t w, int32_t h);

struct PictureInputs {
    uint64_t hostId = 0;
    std::vector<ShareClientInfo> clients;
    std::set<uint64_t> uploads;
    std::set<uint64_t> downloads;
    bool hasStorage = false;
    int32_t pictureTop = 0;  // top of the picture area in the panel
    int32_t ellipseWidth = 0;
    int32_t ellipseHeight = 0;
};

// A line the painter draws: from this computer to an item, with the item's phase.
struct PictureLine {
    POINT from{0, 0};
    POINT to{0, 0};
    double phase = 0.0;
};

class DevicePicture {
public:
    using LogSink = std::function<void(const std::u16string& line)>;

    // Derives the items from the inputs and places them; `clients` may be reordered and grow by the
    // unlisted ids of the transfer sets (the caller keeps the result as the share's list when it wants).
    // False, and nothing changed, when the client list is empty. With a log sink the transfer lines are
    // written to it.
    bool Refresh(PictureInputs inputs, const LogSink& log = nullptr);
    // Advances the segments of the other computers, the more-devices item and the cloud.
    void Animate();
    // The lines to draw, in painting order; each item gives two, the second one pixel further.
    std::vector<PictureLine> ActiveLines() const;

    DeviceState& Local() { return local_; }
    DeviceState& Cloud() { return cloud_; }
    DeviceState& More() { return more_; }
    const DeviceState& Local() const { return local_; }
    const DeviceState& Cloud() const { return cloud_; }
    const DeviceState& More() const { return more_; }
    std::vector<DeviceState>& Others() { return others_; }
    const std::vector<DeviceState>& Others() const { return others_; }
    int32_t X0() const { return x0_; }
    int32_t Y0() const { return y0_; }
    bool HasMore() const { return hasMore_; }

    // The items whose image, name or place changed since the last call (index into Others(), or kLocalItem,
    // kCloudItem, kMoreItem), in ascending order; the panel moves their windows after a refresh.
    std::set<int32_t> TakeChanged() { return std::exchange(changed_, {}); }

private:
    void Place(int32_t index, DeviceState& item, POINT point, bool force);

    DeviceState local_;
    DeviceState cloud_;
    DeviceState more_;
    std::vector<DeviceState> others_;
    int32_t x0_ = 121;
    int32_t y0_ = 0;
    bool hasMore_ = false;
    std::set<int32_t> changed_;
};

inline constexpr int32_t kLocalItem = -1;
inline constexpr int32_t kCloudItem = -2;
inline constexpr int32_t kMoreItem = -3;

}  // namespace vesku::app
