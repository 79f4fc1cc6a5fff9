// The TWAIN face of a SANE device: capability and image layout negotiation over what the device's
// options offer (sane_bridge_options.h). Pure: nothing here calls SANE; what is agreed is applied
// to the device when a scan starts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/twain/sane_bridge/sane_bridge_options.h"
#include "platform/twain/sane_bridge/sane_bridge_status.h"
#include "platform/twain/twain.h"

namespace platform::twain::sane_bridge {

// What the application has negotiated. Lengths are kept in millimetres and resolutions in dots
// per inch, whatever ICAP_UNITS says; they are converted on the way in and out.
struct Settings {
  TW_UINT16 units = TWUN_INCHES;
  TW_UINT16 xfer_mech = TWSX_NATIVE;
  TW_UINT16 pixel_type = TWPT_RGB;
  TW_UINT16 bit_depth = 24;
  double x_dpi = 0, y_dpi = 0;
  // tl-x, tl-y, br-x, br-y in SANE's coordinates.
  std::array<double, 4> frame_mm{};
  TW_INT16 xfer_count = -1;
  bool indicators = true;
  std::string file_name = "TWAIN.BMP";
  TW_UINT16 file_format = TWFF_BMP;
  // The feeder (CAP_FEEDERENABLED) and both sides (CAP_DUPLEXENABLED). Off, the bridge leaves
  // the device's source as it is and scans one page per enabling.
  bool feeder_enabled = false, duplex_enabled = false;
  // The feeder was found empty during this opening (CAP_FEEDERLOADED reads false until a batch
  // feeds a page again). Not negotiated: the bridge keeps it.
  bool feeder_empty = false;
  // CAP_QUILLET_READSTALL: seconds a transfer may go without a byte; 0 for ever.
  TW_UINT16 read_stall_seconds = 0;
};

// The settings a freshly opened source has: the device's current values, inches.
Settings DefaultSettings(const DeviceOptions& options);

// The TWAIN pixel types the device offers, in TWPT order; RGB alone when it has no usable mode
// option (the device then scans as it is set).
std::vector<TW_UINT16> OfferedPixelTypes(const DeviceOptions& options);

// The SANE mode value that selects a pixel type; empty when the device has no mode option or does
// not offer the type.
std::string SaneModeFor(const DeviceOptions& options, TW_UINT16 pixel_type);

// DAT_CAPABILITY. MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT and MSG_QUERYSUPPORT fill
// cap.ConType and cap.hContainer (a block the caller frees with std::free); MSG_SET reads the
// container the application built and MSG_RESET restores the default. `settings` changes only on
// TWRC_SUCCESS or TWRC_CHECKSTATUS.
TwainOutcome Capability(const DeviceOptions& options, const Settings& defaults, Settings& settings,
                        TW_UINT16 msg, TW_CAPABILITY& cap);

// DAT_IMAGELAYOUT MSG_GET/GETCURRENT/GETDEFAULT/SET/RESET, in the units in force. The frame is
// measured from the top left corner of the scan bed. A frame reaching beyond the bed is clipped
// (TWRC_CHECKSTATUS); one with no area is refused.
TwainOutcome ImageLayout(const DeviceOptions& options, const Settings& defaults, Settings& settings,
                         TW_UINT16 msg, TW_IMAGELAYOUT& layout);

}  // namespace platform::twain::sane_bridge
