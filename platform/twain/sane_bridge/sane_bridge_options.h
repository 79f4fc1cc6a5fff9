// What a SANE device's options offer, read into plain values the TWAIN side answers from, and the
// conversions between SANE's units and TWAIN's.
#pragma once

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::twain::sane_bridge {

class SaneDevice;

// The values a numeric (INT or FIXED) option may take, in the option's own unit.
struct NumberOffer {
  enum class Kind { kAny, kRange, kList };
  Kind kind = Kind::kAny;
  double min = 0, max = 0, quant = 0;  // kRange; quant 0 means any value in between
  std::vector<double> values;          // kList, in the backend's order

  double Lowest() const;   // kRange: min; kList: the smallest value; kAny: 0
  double Highest() const;  // kRange: max; kList: the largest value; kAny: 0
  // `value` moved into the offer: clamped into a range, the nearest of a list.
  double Nearest(double value) const;
};

// A SANE word as a number: FIXED by its 16.16 scale (exact in a double), INT as it is.
double WordToNumber(SANE_Word word, SANE_Value_Type type);

// The offer of a single numeric option; nullopt for other types or a malformed constraint.
std::optional<NumberOffer> ReadNumberOffer(const SANE_Option_Descriptor& d);

enum class ColourMode { kLineart, kGray, kColor };

// The colour kind of a SANE mode value ("Gray", "Color", "Lineart" and their common spellings,
// any case); nullopt for modes the bridge does not offer (halftone, infrared, ...).
std::optional<ColourMode> ClassifyMode(std::string_view mode);

// What a value of SANE's `source` option scans from.
enum class SourceKind { kFlatbed, kFeeder, kFeederDuplex };

// The kind of a `source` value, by meaning: backends name the same thing differently ("ADF",
// "Automatic Document Feeder", "ADF Front", "ADF Duplex", "Duplex", "Flatbed", "Normal",
// "Document Table", Brother's "Automatic Document Feeder(left aligned,Duplex)", ...), any case.
// nullopt for what the bridge does not offer: a transparency unit, film, the back side alone.
std::optional<SourceKind> ClassifySource(std::string_view source);

// The frame and its options, in SANE order tl-x, tl-y, br-x, br-y.
inline constexpr std::array<const char*, 4> kFrameOptions = {"tl-x", "tl-y", "br-x", "br-y"};

// What the bridge needs of a device, read when the source opens.
struct DeviceOptions {
  std::optional<NumberOffer> resolution;  // dots per inch
  double resolution_current = 0;
  // The frame options in millimetres; missing when the device has none or gives them in pixels.
  std::array<std::optional<NumberOffer>, 4> frame;
  std::array<double, 4> frame_current{};
  // The device's modes the bridge offers, with the SANE value that selects each (first wins).
  std::vector<std::pair<ColourMode, std::string>> modes;
  std::optional<ColourMode> mode_current;
  // The device's sources the bridge offers, with the SANE value of each (first wins); empty
  // when it has no usable `source` option.
  std::vector<std::pair<SourceKind, std::string>> sources;
  // The `source` value the device had at opening ("" without a usable option).
  std::string source_current;

  bool Has(SourceKind kind) const;
  bool HasFeeder() const { return Has(SourceKind::kFeeder) || Has(SourceKind::kFeederDuplex); }
  // The SANE value that scans from the feeder (both sides when `duplex`), else "": the simplex
  // feeder, or the duplex one when the device has no other.
  std::string FeederSource(bool duplex) const;

  // The scan bed: br-x's highest minus tl-x's lowest (br-y, tl-y), in millimetres.
  std::optional<double> PhysicalWidthMm() const;
  std::optional<double> PhysicalHeightMm() const;
};

// Reads the options above from an open device (on the worker thread).
DeviceOptions ReadDeviceOptions(const SaneDevice& device);

// Lengths per inch in a TWAIN unit (TWUN_*): inches, centimetres, picas, points, twips;
// nullopt for a unit the bridge does not take (pixels, which depend on the resolution).
std::optional<double> UnitsPerInch(std::uint16_t twain_unit);

inline double MmToUnits(double mm, double units_per_inch) { return mm / 25.4 * units_per_inch; }
inline double UnitsToMm(double units, double units_per_inch) {
  return units / units_per_inch * 25.4;
}

}  // namespace platform::twain::sane_bridge
