// A SANE backend of the tests' own ("vanishing", loaded by libsane's dll backend from
// libsane-vanishing.so.1): one USB-like scanner that a test can unplug and plug back, with a
// document feeder. It reads $SANE_CONFIG_DIR/vanishing.conf, lines of "key value":
//
//   present yes|no   whether the scanner is plugged in
//   address N        its bus address; plugged back it usually gets another one, and with it
//                    another device name ("vanishing:usb:001:N")
//   sheets N         sheets in its feeder at each sane_open (default 3)
//   jam_at N         the Nth page fed in a batch jams (0: none)
//   hang_at N        sane_read of the Nth page of a session (the glass's page is the first)
//                    waits for the device for ever, halfway through the page, as a hung driver
//                    does, until sane_cancel (0: none)
//
// Like a USB backend it finds the scanner when it is initialised: sane_open of a device that was
// not plugged in at sane_init fails, so a frontend finds a returned scanner only after
// sane_exit and sane_init. Unplugged during a session, sane_start fails with SANE_STATUS_IO_ERROR.
//
// Options: mode (Gray), resolution (50..600 dpi), source ("Flatbed", "ADF Front", "ADF Duplex").
// A page is one inch square at the resolution, every sample the page's number in the session
// times 10 (the glass gives 10), so that a test sees which page came.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Conf {
  bool present = true;
  int address = 1;
  int sheets = 3;
  int jam_at = 0;
  int hang_at = 0;
};

Conf ReadConf() {
  Conf c;
  const char* dirs = std::getenv("SANE_CONFIG_DIR");
  std::string dir = dirs != nullptr ? dirs : ".";
  dir = dir.substr(0, dir.find(':'));  // the first folder of a list
  std::ifstream in(dir + "/vanishing.conf");
  std::string key, value;
  while (in >> key >> value) {
    if (key == "present") c.present = value == "yes";
    if (key == "address") c.address = std::atoi(value.c_str());
    if (key == "sheets") c.sheets = std::atoi(value.c_str());
    if (key == "jam_at") c.jam_at = std::atoi(value.c_str());
    if (key == "hang_at") c.hang_at = std::atoi(value.c_str());
  }
  return c;
}

std::string DeviceName(int address) {
  char name[64];
  std::snprintf(name, sizeof name, "vanishing:usb:001:%03d", address);
  return name;
}

// What sane_init found.
bool g_found = false;
std::string g_name;
SANE_Device g_device;
const SANE_Device* g_list[2];

enum Option { kCount, kMode, kResolution, kSource, kOptions };
SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_GRAY, nullptr};
SANE_String_Const kSources[] = {"Flatbed", "ADF Front", "ADF Duplex", nullptr};
SANE_Range kResolutionRange = {50, 600, 1};
SANE_Option_Descriptor g_options[kOptions];

struct Handle {
  SANE_Int resolution = 100;
  std::string source = "Flatbed";
  int sheets_left = 0;
  int fed = 0;            // pages fed in this session
  bool back_due = false;  // duplex: the back of the sheet just scanned comes next
  bool scanning = false;
  int page = 0;
  std::size_t sent = 0;
  bool hang = false;                   // this page's read hangs halfway
  std::atomic<bool> cancelled{false};  // sane_cancel, from any thread
};

void MakeOptions() {
  std::memset(g_options, 0, sizeof g_options);
  g_options[kCount] = {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
                       SANE_TYPE_INT,         SANE_UNIT_NONE,         sizeof(SANE_Word),
                       SANE_CAP_SOFT_DETECT,  SANE_CONSTRAINT_NONE,   {nullptr}};
  g_options[kMode] = {SANE_NAME_SCAN_MODE,
                      SANE_TITLE_SCAN_MODE,
                      SANE_DESC_SCAN_MODE,
                      SANE_TYPE_STRING,
                      SANE_UNIT_NONE,
                      16,
                      SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT,
                      SANE_CONSTRAINT_STRING_LIST,
                      {nullptr}};
  g_options[kMode].constraint.string_list = kModes;
  g_options[kResolution] = {SANE_NAME_SCAN_RESOLUTION,
                            SANE_TITLE_SCAN_RESOLUTION,
                            SANE_DESC_SCAN_RESOLUTION,
                            SANE_TYPE_INT,
                            SANE_UNIT_DPI,
                            sizeof(SANE_Word),
                            SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT,
                            SANE_CONSTRAINT_RANGE,
                            {nullptr}};
  g_options[kResolution].constraint.range = &kResolutionRange;
  g_options[kSource] = {SANE_NAME_SCAN_SOURCE,
                        SANE_TITLE_SCAN_SOURCE,
                        SANE_DESC_SCAN_SOURCE,
                        SANE_TYPE_STRING,
                        SANE_UNIT_NONE,
                        32,
                        SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT,
                        SANE_CONSTRAINT_STRING_LIST,
                        {nullptr}};
  g_options[kSource].constraint.string_list = kSources;
}

bool Feeder(const Handle& h) { return h.source != "Flatbed"; }

}  // namespace

extern "C" {

SANE_Status sane_vanishing_init(SANE_Int* version, SANE_Auth_Callback) {
  if (version != nullptr) *version = SANE_VERSION_CODE(1, 0, 0);
  const Conf c = ReadConf();
  g_found = c.present;
  g_name = DeviceName(c.address);
  g_device = {g_name.c_str(), "Quillet", "Vanishing Scanner", "flatbed scanner"};
  g_list[0] = g_found ? &g_device : nullptr;
  g_list[1] = nullptr;
  MakeOptions();
  return SANE_STATUS_GOOD;
}

void sane_vanishing_exit() { g_found = false; }

SANE_Status sane_vanishing_get_devices(const SANE_Device*** list, SANE_Bool) {
  *list = g_list;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_vanishing_open(SANE_String_Const name, SANE_Handle* handle) {
  // An empty name is the first device.
  if (!g_found || (name[0] != '\0' && g_name != name)) return SANE_STATUS_INVAL;
  if (!ReadConf().present) return SANE_STATUS_IO_ERROR;
  *handle = new Handle();
  return SANE_STATUS_GOOD;
}

void sane_vanishing_close(SANE_Handle handle) { delete static_cast<Handle*>(handle); }

const SANE_Option_Descriptor* sane_vanishing_get_option_descriptor(SANE_Handle, SANE_Int n) {
  return n >= 0 && n < kOptions ? &g_options[n] : nullptr;
}

SANE_Status sane_vanishing_control_option(SANE_Handle handle, SANE_Int n, SANE_Action action,
                                          void* value, SANE_Int* info) {
  Handle& h = *static_cast<Handle*>(handle);
  if (info != nullptr) *info = 0;
  if (n < 0 || n >= kOptions || h.scanning) return SANE_STATUS_INVAL;
  if (action == SANE_ACTION_GET_VALUE) {
    switch (n) {
      case kCount:
        *static_cast<SANE_Word*>(value) = kOptions;
        break;
      case kMode:
        std::strcpy(static_cast<char*>(value), SANE_VALUE_SCAN_MODE_GRAY);
        break;
      case kResolution:
        *static_cast<SANE_Word*>(value) = h.resolution;
        break;
      case kSource:
        std::strcpy(static_cast<char*>(value), h.source.c_str());
        break;
    }
    return SANE_STATUS_GOOD;
  }
  if (action != SANE_ACTION_SET_VALUE || n == kCount) return SANE_STATUS_INVAL;
  if (n == kResolution) {
    const SANE_Word r = *static_cast<SANE_Word*>(value);
    if (r < kResolutionRange.min || r > kResolutionRange.max) return SANE_STATUS_INVAL;
    h.resolution = r;
  } else if (n == kSource) {
    const std::string s = static_cast<const char*>(value);
    if (s != kSources[0] && s != kSources[1] && s != kSources[2]) return SANE_STATUS_INVAL;
    h.source = s;
    h.sheets_left = ReadConf().sheets;  // a stack put in the feeder
    h.back_due = false;
  }
  return SANE_STATUS_GOOD;
}

SANE_Status sane_vanishing_get_parameters(SANE_Handle handle, SANE_Parameters* p) {
  const Handle& h = *static_cast<Handle*>(handle);
  *p = {SANE_FRAME_GRAY, SANE_TRUE, h.resolution, h.resolution, h.resolution, 8};
  return SANE_STATUS_GOOD;
}

SANE_Status sane_vanishing_start(SANE_Handle handle) {
  Handle& h = *static_cast<Handle*>(handle);
  const Conf c = ReadConf();
  if (!c.present) return SANE_STATUS_IO_ERROR;
  if (h.scanning) return SANE_STATUS_DEVICE_BUSY;
  if (Feeder(h)) {
    if (h.back_due) {
      h.back_due = false;
    } else {
      if (h.sheets_left == 0) return SANE_STATUS_NO_DOCS;
      --h.sheets_left;
      if (h.source == "ADF Duplex") h.back_due = true;
    }
    if (c.jam_at != 0 && h.fed + 1 == c.jam_at) {
      h.back_due = false;
      return SANE_STATUS_JAMMED;
    }
  }
  h.page = ++h.fed;
  h.sent = 0;
  h.hang = c.hang_at == h.page;
  h.cancelled = false;
  h.scanning = true;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_vanishing_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max,
                                SANE_Int* length) {
  Handle& h = *static_cast<Handle*>(handle);
  *length = 0;
  if (!h.scanning) return SANE_STATUS_EOF;
  const std::size_t total = static_cast<std::size_t>(h.resolution) * h.resolution;
  if (h.sent == total) {
    h.scanning = false;  // the frame is over; the next sane_start feeds the next sheet
    return SANE_STATUS_EOF;
  }
  if (h.hang && h.sent >= total / 2) {
    while (!h.cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.scanning = false;
    return SANE_STATUS_CANCELLED;
  }
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(max), total - h.sent);
  if (h.hang) n = std::min(n, total / 2 - h.sent);
  std::memset(data, (h.page * 10) & 0xFF, n);
  h.sent += n;
  *length = static_cast<SANE_Int>(n);
  return SANE_STATUS_GOOD;
}

// Called from another thread too, while a read waits: only the flag is touched then.
void sane_vanishing_cancel(SANE_Handle handle) {
  Handle& h = *static_cast<Handle*>(handle);
  h.cancelled = true;
  if (!h.hang) h.scanning = false;
}

SANE_Status sane_vanishing_set_io_mode(SANE_Handle, SANE_Bool non_blocking) {
  return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_vanishing_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

}  // extern "C"
