/*
 * Reads what a SANE device offers and sorts it into terms the TWAIN side can use.
 * ReadDeviceOptions looks up resolution, scan frame, mode and source by name and checks each
 * descriptor before using it. Numeric constraints become a NumberOffer, and the backend's
 * free-form mode and source names go through ClassifyMode and ClassifySource. What fails a check
 * is left out of the result, so an absent entry means the device offers nothing usable there.
 */
#include "platform/twain/sane_bridge/sane_bridge_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/ascii.h"
#include "platform/twain/sane_bridge/sane_bridge_sane.h"
#include "platform/twain/twain.h"

namespace platform::twain::sane_bridge {

namespace {

// The raw word means nothing without the option's type, so both the descriptor and the value must
// be there.
std::optional<double> ReadCurrentNumber(const SaneDevice& device, int index) {
  const SANE_Option_Descriptor* d = device.Descriptor(index);
  if (d == nullptr) return std::nullopt;
  std::optional<SANE_Word> word = device.GetWord(index);
  if (!word) return std::nullopt;
  return WordToNumber(*word, d->type);
}

}  // namespace

// Gives 0 where there is no bound to report, so a caller that needs a real limit has to look at
// `kind` first.
double NumberOffer::Lowest() const {
  if (kind == Kind::kRange) return min;
  if (kind == Kind::kList && !values.empty())
    return *std::min_element(values.begin(), values.end());
  return 0;
}

double NumberOffer::Highest() const {
  if (kind == Kind::kRange) return max;
  if (kind == Kind::kList && !values.empty())
    return *std::max_element(values.begin(), values.end());
  return 0;
}

// A range only clamps and does not round to `quant`. In a list a tie keeps the earlier entry: with
// 100, 200 and 300, a value of 150 gives 100. Without a constraint the value passes unchanged.
double NumberOffer::Nearest(double value) const {
  if (kind == Kind::kRange) return std::clamp(value, min, max);
  if (kind == Kind::kList && !values.empty()) {
    double best = values.front();
    for (double v : values) {
      if (std::fabs(v - value) < std::fabs(best - value)) best = v;
    }
    return best;
  }
  return value;
}

// Fixed-point words carry 16 fraction bits: 1638400 / 65536 = 25.0. An integer word is taken as it
// is.
double WordToNumber(SANE_Word word, SANE_Value_Type type) {
  return type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : static_cast<double>(word);
}

// Nothing is returned for an option that is not a number or whose constraint is unusable. That
// differs from an unconstrained option, which does yield an offer.
std::optional<NumberOffer> ReadNumberOffer(const SANE_Option_Descriptor& d) {
  if (d.type != SANE_TYPE_INT && d.type != SANE_TYPE_FIXED) return std::nullopt;
  NumberOffer offer;
  switch (d.constraint_type) {
    case SANE_CONSTRAINT_NONE:
      return offer;
    case SANE_CONSTRAINT_RANGE:
      if (d.constraint.range == nullptr) return std::nullopt;
      offer.kind = NumberOffer::Kind::kRange;
      offer.min = WordToNumber(d.constraint.range->min, d.type);
      offer.max = WordToNumber(d.constraint.range->max, d.type);
      offer.quant = WordToNumber(d.constraint.range->quant, d.type);
      // std::clamp in Nearest is undefined for a maximum below the minimum, so such a range is
      // refused here.
      if (offer.max < offer.min) return std::nullopt;
      return offer;
    case SANE_CONSTRAINT_WORD_LIST: {
      // The first word is the number of words that follow.
      const SANE_Word* list = d.constraint.word_list;
      // The words 3, 100, 200, 300 give the three values 100, 200 and 300. A count of 0 would
      // leave an offer with nothing to choose from.
      if (list == nullptr || list[0] <= 0) return std::nullopt;
      offer.kind = NumberOffer::Kind::kList;
      for (SANE_Word i = 1; i <= list[0]; ++i)
        offer.values.push_back(WordToNumber(list[i], d.type));
      return offer;
    }
    default:
      return std::nullopt;
  }
}

// Compares the whole name, ignoring ASCII case. A name with extra words, such as "Gray 16", is not
// recognised, and the mode is then not offered.
std::optional<ColourMode> ClassifyMode(std::string_view mode) {
  const std::string m = platform::AsciiLower(mode);
  if (m == "gray" || m == "grey" || m == "grayscale" || m == "greyscale") return ColourMode::kGray;
  if (m == "color" || m == "colour") return ColourMode::kColor;
  if (m == "lineart" || m == "binary" || m == "black & white") return ColourMode::kLineart;
  return std::nullopt;
}

namespace {

// The source names of the backends we know, lower-case. Names not here are matched by their
// words below.
const struct {
  const char* name;
  SourceKind kind;
} kSourceNames[] = {
    {"flatbed", SourceKind::kFlatbed},
    {"flat bed", SourceKind::kFlatbed},
    {"normal", SourceKind::kFlatbed},
    {"document table", SourceKind::kFlatbed},
    {"platen", SourceKind::kFlatbed},
    {"glass", SourceKind::kFlatbed},
    {"adf", SourceKind::kFeeder},
    {"adf front", SourceKind::kFeeder},
    {"adf simplex", SourceKind::kFeeder},
    {"automatic document feeder", SourceKind::kFeeder},
    {"document feeder", SourceKind::kFeeder},
    {"feeder", SourceKind::kFeeder},
    {"automatic document feeder(left aligned)", SourceKind::kFeeder},
    {"automatic document feeder(centrally aligned)", SourceKind::kFeeder},
    {"adf duplex", SourceKind::kFeederDuplex},
    {"duplex", SourceKind::kFeederDuplex},
    {"duplex adf", SourceKind::kFeederDuplex},
    {"automatic document feeder(left aligned,duplex)", SourceKind::kFeederDuplex},
    {"automatic document feeder(centrally aligned,duplex)", SourceKind::kFeederDuplex},
};

// Finds `word` only where no letter or digit touches it: "adf" is in "adf-left" but not in "adfs".
// After a hit inside a longer word the search goes on one character later.
bool HasWord(const std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + word.size();
    const bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

// Exact names are settled by the table first; the word rules below then run from the most to the
// least specific, so their order matters.
std::optional<SourceKind> ClassifySource(std::string_view source) {
  const std::string s = platform::AsciiLower(source);
  for (const auto& entry : kSourceNames) {
    if (s == entry.name) return entry.kind;
  }
  // The back side alone ("ADF Back") and transparency units are not a document feeder.
  if (HasWord(s, "back") || HasWord(s, "rear") || HasWord(s, "transparency") ||
      HasWord(s, "film") || HasWord(s, "negative") || HasWord(s, "slide") || HasWord(s, "tpu")) {
    // This has to come before the feeder test, which would otherwise accept "ADF Back" for its
    // word "adf".
    return std::nullopt;
  }
  // "feeder" may also be part of a longer word, as in "sheetfeeder".
  const bool feeder = HasWord(s, "adf") || s.find("feeder") != std::string::npos;
  // Tested ahead of the plain feeder, since a name like "ADF Duplex Long" satisfies both.
  if (HasWord(s, "duplex")) return SourceKind::kFeederDuplex;
  if (feeder) return SourceKind::kFeeder;
  if (HasWord(s, "flatbed")) return SourceKind::kFlatbed;
  return std::nullopt;
}

bool DeviceOptions::Has(SourceKind kind) const {
  return std::any_of(sources.begin(), sources.end(),
                     [kind](const auto& s) { return s.first == kind; });
}

// Returns the backend's own spelling. A duplex request falls back to the one-sided feeder, and a
// one-sided request takes the duplex source when it is the only feeder listed. With no feeder at
// all the string is empty.
std::string DeviceOptions::FeederSource(bool duplex) const {
  auto value = [this](SourceKind kind) -> std::string {
    for (const auto& [k, v] : sources) {
      if (k == kind) return v;
    }
    return "";
  };
  if (duplex && Has(SourceKind::kFeederDuplex)) return value(SourceKind::kFeederDuplex);
  if (Has(SourceKind::kFeeder)) return value(SourceKind::kFeeder);
  return value(SourceKind::kFeederDuplex);
}

// The furthest right edge minus the smallest left edge: a left range from 0 and a right range up
// to 215.9 give 215.9 mm. A right edge without a constraint says nothing about the glass, whereas
// an unconstrained left edge counts as 0.
std::optional<double> DeviceOptions::PhysicalWidthMm() const {
  if (!frame[0] || !frame[2] || frame[2]->kind == NumberOffer::Kind::kAny) return std::nullopt;
  return frame[2]->Highest() - frame[0]->Lowest();
}

// Works as the width does, with entries 1 and 3 as the top and bottom edges.
std::optional<double> DeviceOptions::PhysicalHeightMm() const {
  if (!frame[1] || !frame[3] || frame[3]->kind == NumberOffer::Kind::kAny) return std::nullopt;
  return frame[3]->Highest() - frame[1]->Lowest();
}

// Each group of options is read on its own, so a device lacking one still gets the others.
DeviceOptions ReadDeviceOptions(const SaneDevice& device) {
  DeviceOptions options;

  const int resolution = device.FindOption(SANE_NAME_SCAN_RESOLUTION);
  // A resolution in another unit could not be offered as DPI, so it is treated as missing.
  if (const SANE_Option_Descriptor* d = device.Descriptor(resolution);
      d != nullptr && d->unit == SANE_UNIT_DPI && SANE_OPTION_IS_ACTIVE(d->cap)) {
    options.resolution = ReadNumberOffer(*d);
    if (std::optional<double> current = ReadCurrentNumber(device, resolution)) {
      options.resolution_current = *current;
    }
  }

  for (std::size_t i = 0; i < kFrameOptions.size(); ++i) {
    const int index = device.FindOption(kFrameOptions[i]);
    const SANE_Option_Descriptor* d = device.Descriptor(index);
    // An edge measured in pixels, for example, stays empty, and the physical size that depends on
    // it is then unknown.
    if (d == nullptr || d->unit != SANE_UNIT_MM || !SANE_OPTION_IS_ACTIVE(d->cap)) continue;
    options.frame[i] = ReadNumberOffer(*d);
    if (std::optional<double> current = ReadCurrentNumber(device, index)) {
      options.frame_current[i] = *current;
    }
  }

  const int mode = device.FindOption(SANE_NAME_SCAN_MODE);
  if (const SANE_Option_Descriptor* d = device.Descriptor(mode);
      d != nullptr && d->type == SANE_TYPE_STRING &&
      d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list != nullptr) {
    for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s) {
      std::optional<ColourMode> kind = ClassifyMode(*s);
      if (!kind) continue;
      const bool known = std::any_of(options.modes.begin(), options.modes.end(),
                                     [&](const auto& m) { return m.first == *kind; });
      // The first name of a kind wins and is kept as the backend spells it: of "Gray" and
      // "Grayscale" the list keeps "Gray".
      if (!known) options.modes.emplace_back(*kind, *s);
    }
    if (std::optional<std::string> current = device.GetString(mode)) {
      // Stays empty when the device is in a mode that ClassifyMode does not know.
      options.mode_current = ClassifyMode(*current);
    }
  }

  const int source = device.FindOption(SANE_NAME_SCAN_SOURCE);
  // A source that cannot be set gives no choice, so `sources` stays empty and Has is false for
  // each kind.
  if (const SANE_Option_Descriptor* d = device.Descriptor(source);
      d != nullptr && d->type == SANE_TYPE_STRING && SANE_OPTION_IS_ACTIVE(d->cap) &&
      SANE_OPTION_IS_SETTABLE(d->cap) && d->constraint_type == SANE_CONSTRAINT_STRING_LIST &&
      d->constraint.string_list != nullptr) {
    for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s) {
      std::optional<SourceKind> kind = ClassifySource(*s);
      if (kind && !options.Has(*kind)) options.sources.emplace_back(*kind, *s);
    }
    // Kept as raw text, so it may name a source that is not in `sources`.
    options.source_current = device.GetString(source).value_or("");
  }
  return options;
}

// Factors from inches to the unit: 8.5 inches are 8.5 * 1440 = 12240 twips. A unit without a fixed
// length, such as pixels, has no factor.
std::optional<double> UnitsPerInch(std::uint16_t twain_unit) {
  switch (twain_unit) {
    case TWUN_INCHES:
      return 1.0;
    case TWUN_CENTIMETERS:
      return 2.54;
    case TWUN_PICAS:
      return 6.0;
    case TWUN_POINTS:
      return 72.0;
    case TWUN_TWIPS:
      return 1440.0;
    default:
      return std::nullopt;
  }
}

}  // namespace platform::twain::sane_bridge
