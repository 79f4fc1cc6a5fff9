/*
 * Turns the key=value text that configures the virtual scanner into a Config, and translates
 * capabilities between their ids and text. ParseConfig cuts the text into trimmed lines and hands
 * each pair to ApplySetting, which picks the field by key and a converter by the kind of value. A
 * value that a converter cannot accept ends the parse with std::invalid_argument, so the caller
 * gets either a complete Config or none.
 */
#include "platform/twain/virtual_source/config.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/twain/twain.h"

namespace platform::twain::virtual_source {
namespace {

// Searched in both directions, by id in CapabilityName and by name in CapabilityFromText. A
// capability without an entry still works, but only as a number: CAP_AUTHOR prints as 0x1000.
const struct {
  std::uint16_t cap;
  const char* name;
} kCapabilityNames[] = {
    {CAP_XFERCOUNT, "CAP_XFERCOUNT"},
    {ICAP_COMPRESSION, "ICAP_COMPRESSION"},
    {ICAP_PIXELTYPE, "ICAP_PIXELTYPE"},
    {ICAP_UNITS, "ICAP_UNITS"},
    {ICAP_XFERMECH, "ICAP_XFERMECH"},
    {CAP_SUPPORTEDCAPS, "CAP_SUPPORTEDCAPS"},
    {CAP_INDICATORS, "CAP_INDICATORS"},
    {CAP_UICONTROLLABLE, "CAP_UICONTROLLABLE"},
    {CAP_DEVICEONLINE, "CAP_DEVICEONLINE"},
    {ICAP_IMAGEFILEFORMAT, "ICAP_IMAGEFILEFORMAT"},
    {ICAP_PHYSICALWIDTH, "ICAP_PHYSICALWIDTH"},
    {ICAP_PHYSICALHEIGHT, "ICAP_PHYSICALHEIGHT"},
    {ICAP_XRESOLUTION, "ICAP_XRESOLUTION"},
    {ICAP_YRESOLUTION, "ICAP_YRESOLUTION"},
    {ICAP_BITDEPTH, "ICAP_BITDEPTH"},
    {CAP_FEEDERENABLED, "CAP_FEEDERENABLED"},
    {CAP_FEEDERLOADED, "CAP_FEEDERLOADED"},
    {CAP_AUTOFEED, "CAP_AUTOFEED"},
    {CAP_PAPERDETECTABLE, "CAP_PAPERDETECTABLE"},
    {CAP_DUPLEX, "CAP_DUPLEX"},
    {CAP_DUPLEXENABLED, "CAP_DUPLEXENABLED"},
};

std::string Trim(const std::string& s) {
  // The carriage return is in the set because std::getline leaves it at the end of lines from a
  // CRLF file.
  const auto b = s.find_first_not_of(" \t\r");
  // Text of blanks only must leave here, since substr with npos as its start would throw
  // std::out_of_range.
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Numbers in the file always use "." whatever the locale: parse them in the C locale's terms.
double Number(const std::string& key, const std::string& value) {
  std::istringstream in(value);
  in.imbue(std::locale::classic());
  double d;
  // The second test skips trailing blanks and then requires the end of the text. Without it "300
  // dpi" would pass as 300.
  if (!(in >> d) || !(in >> std::ws).eof()) {
    throw std::invalid_argument("virtual scanner: bad number for " + key + ": " + value);
  }
  return d;
}

// Only these lower-case spellings count. Anything else, an empty value included, throws instead of
// quietly meaning false.
bool Flag(const std::string& key, const std::string& value) {
  if (value == "yes" || value == "true" || value == "1") return true;
  if (value == "no" || value == "false" || value == "0") return false;
  throw std::invalid_argument("virtual scanner: " + key + " takes yes or no, not " + value);
}

Container ContainerOf(const std::string& key, const std::string& value) {
  if (value == "onevalue") return Container::kOneValue;
  if (value == "enumeration") return Container::kEnumeration;
  if (value == "array") return Container::kArray;
  if (value == "range") return Container::kRange;
  throw std::invalid_argument("virtual scanner: unknown container for " + key + ": " + value);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) {
    part = Trim(part);
    // Empty pieces are dropped, so "200, ,300," gives two parts and an empty value gives an empty
    // list.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::set<std::uint16_t> Capabilities(const std::string& key, const std::string& value) {
  std::set<std::uint16_t> caps;
  for (const auto& name : Split(value)) {
    std::uint16_t cap;
    // Names and numbers can be mixed, and the set merges duplicates: "ICAP_UNITS,0x0102" gives one
    // entry. The first unknown item rejects the whole list.
    if (!CapabilityFromText(name, cap)) {
      throw std::invalid_argument("virtual scanner: unknown capability in " + key + ": " + name);
    }
    caps.insert(cap);
  }
  return caps;
}

}  // namespace

std::string CapabilityName(std::uint16_t cap) {
  for (const auto& entry : kCapabilityNames) {
    if (entry.cap == cap) return entry.name;
  }
  char text[8];
  // Needs seven bytes with the terminator. CapabilityFromText reads this form back to the same id.
  std::snprintf(text, sizeof(text), "0x%04X", cap);
  return text;
}

bool CapabilityFromText(const std::string& text, std::uint16_t& cap) {
  for (const auto& entry : kCapabilityNames) {
    if (text == entry.name) {
      cap = entry.cap;
      return true;
    }
  }
  char* end = nullptr;
  // Base 0 lets the prefix choose the notation: "0x0102" and "258" both mean ICAP_UNITS, while a
  // leading zero means octal, so "0102" is 66.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // The empty text needs its own test because strtoul returns 0 for it with `end` already at the
  // terminator. The range is checked before the cast, which would otherwise wrap 0x10102 to
  // 0x0102. On failure `cap` keeps its old value.
  if (text.empty() || *end != '\0' || value > 0xFFFF) return false;
  cap = static_cast<std::uint16_t>(value);
  return true;
}

namespace {

std::uint16_t UnitsOf(const std::string& value) {
  if (value == "inches") return TWUN_INCHES;
  if (value == "centimeters" || value == "centimetres") return TWUN_CENTIMETERS;
  throw std::invalid_argument("virtual scanner: unknown units_at_open: " + value);
}

Feeder FeederOf(const std::string& value) {
  if (value == "none" || value == "no") return Feeder::kNone;
  if (value == "simplex") return Feeder::kSimplex;
  if (value == "duplex") return Feeder::kDuplex;
  throw std::invalid_argument("virtual scanner: feeder is none, simplex or duplex, not " + value);
}

// The results are the condition codes that the feeder notes in twain.h list for a failed image
// transfer.
std::uint16_t FaultOf(const std::string& value) {
  if (value == "jam") return TWCC_PAPERJAM;
  if (value == "double_feed") return TWCC_PAPERDOUBLEFEED;
  if (value == "cover_open") return TWCC_INTERLOCK;
  throw std::invalid_argument("virtual scanner: unknown fault: " + value);
}

int Count(const std::string& key, const std::string& value) {
  const double n = Number(key, value);
  // Comparing with the truncated value rejects fractions: 2.5 differs from 2, while "3.0" and
  // "1e2" pass as 3 and 100. Zero is allowed here, unlike for xfer_count.
  if (n < 0 || n != static_cast<int>(n)) {
    throw std::invalid_argument("virtual scanner: " + key + " takes a whole number from 0");
  }
  return static_cast<int>(n);
}

TransferBehaviour TransferOf(const std::string& value) {
  if (value == "deliver") return TransferBehaviour::kDeliver;
  if (value == "fail") return TransferBehaviour::kFail;
  if (value == "cancel") return TransferBehaviour::kCancel;
  if (value == "closereq") return TransferBehaviour::kCloseRequest;
  if (value == "silent") return TransferBehaviour::kSilent;
  throw std::invalid_argument("virtual scanner: unknown transfer: " + value);
}

// One key=value line; keys this version does not know are ignored.
void ApplySetting(Config& c, const std::string& key, const std::string& value,
                  const std::string& config_dir) {
  // Each branch overwrites its own field and reads no other key's, so a repeated key takes its
  // last value and the order of different keys does not matter.
  if (key == "product_name") {
    c.product_name = value;
  } else if (key == "product_family") {
    c.product_family = value;
  } else if (key == "manufacturer") {
    c.manufacturer = value;
  } else if (key == "physical_width") {
    c.physical_width = Number(key, value);
  } else if (key == "physical_height") {
    c.physical_height = Number(key, value);
  } else if (key == "units_at_open") {
    c.units_at_open = UnitsOf(value);
  } else if (key == "file_transfer") {
    c.file_transfer = Flag(key, value);
  } else if (key == "file_formats") {
    c.file_formats = ContainerOf(key, value);
    // ContainerOf also knows array and range, which this key does not take. The field is already
    // set by now, but the exception discards the whole Config in ParseConfig.
    if (c.file_formats != Container::kOneValue && c.file_formats != Container::kEnumeration) {
      throw std::invalid_argument("virtual scanner: file_formats is enumeration or onevalue");
    }
  } else if (key == "jfif") {
    c.jfif = Flag(key, value);
  } else if (key == "resolutions") {
    c.resolutions = ContainerOf(key, value);
  } else if (key == "resolution_min") {
    c.resolution_min = Number(key, value);
  } else if (key == "resolution_max") {
    c.resolution_max = Number(key, value);
  } else if (key == "resolution_step") {
    c.resolution_step = Number(key, value);
  } else if (key == "resolution_default") {
    c.resolution_default = Number(key, value);
  } else if (key == "resolution_list") {
    // Makes the line replace the list instead of adding to it: after "resolution_list=200,300" it
    // holds exactly those two values, whatever it held before.
    c.resolution_list.clear();
    for (const auto& item : Split(value)) c.resolution_list.push_back(Number(key, item));
  } else if (key == "xfer_count") {
    c.xfer_count = static_cast<int>(Number(key, value));
    // Tested after the cast has cut off the fraction, so 0.5 becomes 0 and is refused, while 1.5
    // counts as 1.
    if (c.xfer_count < 1) throw std::invalid_argument("virtual scanner: xfer_count below 1");
  } else if (key == "transfer") {
    c.transfer = TransferOf(value);
  } else if (key == "xferready_delay_ms") {
    c.xferready_delay_ms = static_cast<int>(Number(key, value));
    if (c.xferready_delay_ms < 0) {
      throw std::invalid_argument("virtual scanner: xferready_delay_ms below 0");
    }
  } else if (key == "feeder") {
    c.feeder = FeederOf(value);
  } else if (key == "sheets") {
    c.sheets = Count(key, value);
  } else if (key == "fault") {
    c.fault_condition = FaultOf(value);
  } else if (key == "fault_at") {
    c.fault_at = Count(key, value);
  } else if (key == "slow_at") {
    c.slow_at = Count(key, value);
  } else if (key == "slow_ms") {
    c.slow_ms = Count(key, value);
  } else if (key == "fail_condition") {
    c.fail_condition = static_cast<std::uint16_t>(Number(key, value));
  } else if (key == "fail_image") {
    c.fail_image = static_cast<int>(Number(key, value));
  } else if (key == "refuse_open") {
    c.refuse_open = Flag(key, value);
  } else if (key == "refuse_enable") {
    c.refuse_enable = Flag(key, value);
  } else if (key == "refuse_layout") {
    c.refuse_layout = Flag(key, value);
  } else if (key == "refuse_set") {
    c.refuse_set = Capabilities(key, value);
  } else if (key == "refuse_get") {
    c.refuse_get = Capabilities(key, value);
  } else if (key == "picture") {
    // A relative path is taken from the configuration's folder: with config_dir "/m/twain_32",
    // "page.png" becomes "/m/twain_32/page.png". Absolute paths stay as they are, and so does an
    // empty value, which would otherwise turn into the folder itself. With no config_dir a
    // relative path is kept and depends on the working directory of the process that opens it.
    c.picture_path = (!value.empty() && value[0] != '/' && !config_dir.empty())
                         ? config_dir + "/" + value
                         : value;
  } else if (key == "log") {
    // Same path rule as for `picture`.
    c.log_path = (!value.empty() && value[0] != '/' && !config_dir.empty())
                     ? config_dir + "/" + value
                     : value;
  }
}

}  // namespace

// Empty text gives the Config with its initial values, since only keys that appear change
// anything.
Config ParseConfig(const std::string& text, const std::string& config_dir) {
  Config c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    // Tested after trimming, so an indented # still starts a comment. A # further along the line
    // belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so a value may contain more of them: "log=a=b.log" sets the log to
    // "a=b.log". The sign is required even for a key that ApplySetting would ignore.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument("virtual scanner: not a key=value line: " + line);
    }
    const std::string key = Trim(line.substr(0, eq));
    // May be empty, as in "picture=". Text fields accept that, while numbers and flags throw.
    const std::string value = Trim(line.substr(eq + 1));
    ApplySetting(c, key, value, config_dir);
  }
  return c;
}

}  // namespace platform::twain::virtual_source
