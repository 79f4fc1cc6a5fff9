/*
 * Answers TWAIN capability and image layout requests from the options of a SANE device and the
 * settings agreed so far. For each capability, OfferOf builds an Offer, a plain description of the
 * answer, and Container packs it into the block the application receives. A set runs the other
 * way: RequestedValue reads the application's container as a double, and SetValue checks it and
 * puts it into a copy of the settings, which replaces the real ones if it is accepted. ImageLayout
 * does the same job for the scan frame. Units matter at these edges alone, since Settings holds
 * dpi and millimetres.
 */
#include "platform/twain/sane_bridge/sane_bridge_caps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/twain/container.h"
#include "platform/twain/source_plugin.h"

namespace platform::twain::sane_bridge {

namespace {

TwainOutcome Ok() { return {TWRC_SUCCESS, TWCC_SUCCESS}; }
TwainOutcome Fail(TW_UINT16 condition) { return {TWRC_FAILURE, condition}; }
// The value was taken but altered, so the application has to ask again to learn what is in force.
// Callers store the settings on this outcome just as on success.
TwainOutcome Changed() { return {TWRC_CHECKSTATUS, TWCC_SUCCESS}; }

// FIX32 keeps 1/65536 of a unit; a value that comes back through it is "the same" within that.
constexpr double kFix32Step = 1.0 / 65536.0;

TW_UINT32 Fix32Item(double value) {
  // A TW_FIX32 reaches to just below 32768; a larger length (a bed in twips) is clamped there.
  return PackItem(ToFix32(std::clamp(value, -32768.0, 32767.0 + 65535.0 / 65536.0)));
}

// Depth is derived from the pixel type, so the two cannot drift apart in what is reported.
// Anything other than black and white or gray counts as 24-bit colour.
TW_UINT16 NaturalDepth(TW_UINT16 pixel_type) {
  switch (pixel_type) {
    case TWPT_BW:
      return 1;
    case TWPT_GRAY:
      return 8;
    default:
      return 24;
  }
}

// Empty for the TWAIN pixel types that have no SANE mode here, such as palette colour; SaneModeFor
// then finds no match.
std::optional<ColourMode> ModeOf(TW_UINT16 pixel_type) {
  switch (pixel_type) {
    case TWPT_BW:
      return ColourMode::kLineart;
    case TWPT_GRAY:
      return ColourMode::kGray;
    case TWPT_RGB:
      return ColourMode::kColor;
    default:
      return std::nullopt;
  }
}

TW_UINT16 PixelTypeOf(ColourMode mode) {
  switch (mode) {
    case ColourMode::kLineart:
      return TWPT_BW;
    case ColourMode::kGray:
      return TWPT_GRAY;
    case ColourMode::kColor:
      return TWPT_RGB;
  }
  // Reached only by a mode outside the three enumerators; the switch has no default, so a compiler
  // can warn when a new one is added.
  return TWPT_RGB;
}

// A unit without a length per inch is treated as inches, so the divisions by this factor below
// need no check of their own.
double UnitsPerInchOr1(TW_UINT16 units) { return UnitsPerInch(units).value_or(1.0); }

// What one capability answers: its items (packed as in a container) and which is current.
struct Offer {
  enum class Shape { kOneValue, kEnumeration, kArray, kRange };
  Shape shape = Shape::kOneValue;
  // Tells the application how to read each packed item, so it has to match the type the items were
  // packed from.
  TW_UINT16 item_type = TWTY_UINT16;
  std::vector<TW_UINT32> items;  // kEnumeration, kArray
  TW_UINT32 current = 0, default_value = 0;
  // Positions in items, counted from 0. The current and default values are also kept by value
  // above, because a one-value answer carries the value itself.
  TW_UINT32 current_index = 0, default_index = 0;  // kEnumeration
  TW_UINT32 min = 0, max = 0, step = 0;            // kRange
  // Capability refuses MSG_SET and MSG_RESET when this is false, before SetValue or ResetValue is
  // reached.
  bool settable = false;
};

// Packs the values in the order given and notes where the current and the default sit. A value
// that is not in the list leaves its index at 0, while the by-value field still carries it.
template <typename T>
Offer Enumeration(TW_UINT16 item_type, const std::vector<T>& values, T current, T default_value,
                  bool settable) {
  Offer o;
  o.shape = Offer::Shape::kEnumeration;
  o.item_type = item_type;
  o.settable = settable;
  for (std::size_t i = 0; i < values.size(); ++i) {
    o.items.push_back(PackItem(values[i]));
    if (values[i] == current) o.current_index = static_cast<TW_UINT32>(i);
    if (values[i] == default_value) o.default_index = static_cast<TW_UINT32>(i);
  }
  o.current = PackItem(current);
  o.default_value = PackItem(default_value);
  return o;
}

// The shape is left at its initial kOneValue, which Container answers with a TW_ONEVALUE for each
// kind of get.
template <typename T>
Offer OneValue(TW_UINT16 item_type, T current, T default_value, bool settable) {
  Offer o;
  o.item_type = item_type;
  o.current = PackItem(current);
  o.default_value = PackItem(default_value);
  o.settable = settable;
  return o;
}

// On a tie the earlier entry wins, because the comparison is strict: with 100 and 200, a value of
// 150 gives index 0. An empty list also gives 0.
std::size_t NearestIndex(const std::vector<double>& values, double value) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (std::fabs(values[i] - value) < std::fabs(values[best] - value)) best = i;
  }
  return best;
}

// Shared by both axes, which have one device option between them. Empty when the device has no
// resolution option, which makes the capability unsupported.
std::optional<Offer> ResolutionOffer(const DeviceOptions& options, double current_dpi,
                                     double default_dpi, TW_UINT16 units) {
  if (!options.resolution) return std::nullopt;
  const NumberOffer& r = *options.resolution;
  // Resolution counts pixels per unit of length in force.
  const double per = UnitsPerInchOr1(units);
  Offer o;
  o.item_type = TWTY_FIX32;
  o.settable = true;
  // In centimetres, 300 dpi is reported as 300 / 2.54, about 118.11.
  o.current = Fix32Item(current_dpi / per);
  o.default_value = Fix32Item(default_dpi / per);
  switch (r.kind) {
    case NumberOffer::Kind::kRange:
      o.shape = Offer::Shape::kRange;
      o.min = Fix32Item(r.min / per);
      o.max = Fix32Item(r.max / per);
      // A quant of 0 allows any value: the finest step a TW_FIX32 has.
      o.step = r.quant > 0 ? Fix32Item(r.quant / per) : PackItem(TW_FIX32{0, 1});
      break;
    case NumberOffer::Kind::kList:
      o.shape = Offer::Shape::kEnumeration;
      // Items are converted, but the indexes below are searched in dpi. Both lists have the same
      // order, so an index found in one is valid in the other.
      for (double v : r.values) o.items.push_back(Fix32Item(v / per));
      o.current_index = static_cast<TW_UINT32>(NearestIndex(r.values, current_dpi));
      o.default_index = static_cast<TW_UINT32>(NearestIndex(r.values, default_dpi));
      break;
    // With no limits to list, the shape stays kOneValue and the current value is the whole answer.
    case NumberOffer::Kind::kAny:
      break;
  }
  return o;
}

// A new capability needs an entry here and a case in OfferOf; one that can be set also needs a
// case in SetValue and, if it has a stored setting, in ResetValue.
const std::vector<TW_UINT16>& SupportedCaps() {
  static const std::vector<TW_UINT16> caps = {
      CAP_SUPPORTEDCAPS,    CAP_XFERCOUNT,        CAP_INDICATORS,   CAP_UICONTROLLABLE,
      CAP_DEVICEONLINE,     ICAP_XFERMECH,        ICAP_PIXELTYPE,   ICAP_BITDEPTH,
      ICAP_UNITS,           ICAP_XRESOLUTION,     ICAP_YRESOLUTION, ICAP_PHYSICALWIDTH,
      ICAP_PHYSICALHEIGHT,  ICAP_IMAGEFILEFORMAT, ICAP_COMPRESSION, CAP_FEEDERENABLED,
      CAP_FEEDERLOADED,     CAP_AUTOFEED,         CAP_DUPLEX,       CAP_DUPLEXENABLED,
      CAP_QUILLET_READSTALL};
  return caps;
}

// Whether there is an offer depends on the capability and the device options, not on the settings;
// MSG_RESET relies on this when it asks a second time. An empty result means the capability is
// unsupported.
std::optional<Offer> OfferOf(TW_UINT16 cap, const DeviceOptions& options, const Settings& defaults,
                             const Settings& s) {
  const double per = UnitsPerInchOr1(s.units);
  switch (cap) {
    case CAP_SUPPORTEDCAPS: {
      Offer o;
      o.shape = Offer::Shape::kArray;
      for (TW_UINT16 c : SupportedCaps()) o.items.push_back(PackItem(c));
      return o;
    }
    case CAP_XFERCOUNT:
      return OneValue<TW_INT16>(TWTY_INT16, s.xfer_count, defaults.xfer_count, true);
    case CAP_INDICATORS:
      return OneValue<TW_BOOL>(TWTY_BOOL, s.indicators, defaults.indicators, true);
    case CAP_QUILLET_READSTALL:
      return OneValue<TW_UINT16>(TWTY_UINT16, s.read_stall_seconds, defaults.read_stall_seconds,
                                 true);
    case CAP_UICONTROLLABLE:
    case CAP_DEVICEONLINE:
      return OneValue<TW_BOOL>(TWTY_BOOL, TW_TRUE, TW_TRUE, false);
    case ICAP_XFERMECH:
      return Enumeration<TW_UINT16>(TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE}, s.xfer_mech,
                                    defaults.xfer_mech, true);
    case ICAP_PIXELTYPE:
      return Enumeration<TW_UINT16>(TWTY_UINT16, OfferedPixelTypes(options), s.pixel_type,
                                    defaults.pixel_type, true);
    case ICAP_BITDEPTH: {
      // The depth reported follows the pixel type in force, not s.bit_depth. After an application
      // sets 8 while RGB is selected, a get still answers 24.
      const TW_UINT16 depth = NaturalDepth(s.pixel_type);
      return Enumeration<TW_UINT16>(TWTY_UINT16, {depth}, depth, NaturalDepth(defaults.pixel_type),
                                    true);
    }
    case ICAP_UNITS:
      return Enumeration<TW_UINT16>(
          TWTY_UINT16, {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PICAS, TWUN_POINTS, TWUN_TWIPS},
          s.units, defaults.units, true);
    case ICAP_XRESOLUTION:
      return ResolutionOffer(options, s.x_dpi, defaults.x_dpi, s.units);
    case ICAP_YRESOLUTION:
      return ResolutionOffer(options, s.y_dpi, defaults.y_dpi, s.units);
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: {
      const std::optional<double> mm =
          cap == ICAP_PHYSICALWIDTH ? options.PhysicalWidthMm() : options.PhysicalHeightMm();
      // Without a known bed size the capability is reported as unsupported instead of giving a
      // made-up length.
      if (!mm) return std::nullopt;
      Offer o;
      o.item_type = TWTY_FIX32;
      o.current = o.default_value = Fix32Item(MmToUnits(*mm, per));
      return o;
    }
    case ICAP_IMAGEFILEFORMAT:
      return Enumeration<TW_UINT16>(TWTY_UINT16, {TWFF_BMP, TWFF_JFIF}, s.file_format,
                                    defaults.file_format, true);
    case ICAP_COMPRESSION:
      // With a single choice there is nothing to store, yet it is settable so that an application
      // may confirm "no compression" without an error.
      return Enumeration<TW_UINT16>(TWTY_UINT16, {TWCP_NONE}, TWCP_NONE, TWCP_NONE, true);
    case CAP_FEEDERENABLED:
      return OneValue<TW_BOOL>(TWTY_BOOL, s.feeder_enabled, defaults.feeder_enabled, true);
    case CAP_DUPLEXENABLED:
      return OneValue<TW_BOOL>(TWTY_BOOL, s.duplex_enabled, defaults.duplex_enabled, true);
    case CAP_AUTOFEED: {
      // Fixed by the hardware: current and default are the same, and a set can do no more than
      // agree with it.
      const TW_BOOL on = options.HasFeeder() ? TW_TRUE : TW_FALSE;
      return OneValue<TW_BOOL>(TWTY_BOOL, on, on, true);
    }
    case CAP_FEEDERLOADED: {
      // SANE has no common paper sensor: a feeder counts as loaded until a scan finds it empty.
      const TW_BOOL loaded = options.HasFeeder() && !s.feeder_empty ? TW_TRUE : TW_FALSE;
      return OneValue<TW_BOOL>(TWTY_BOOL, loaded, loaded, false);
    }
    case CAP_DUPLEX: {
      const TW_UINT16 duplex =
          options.Has(SourceKind::kFeederDuplex) ? TWDX_1PASSDUPLEX : TWDX_NONE;
      return OneValue<TW_UINT16>(TWTY_UINT16, duplex, duplex, false);
    }
    default:
      return std::nullopt;
  }
}

// MSG_GETCURRENT and MSG_GETDEFAULT ask for one item whatever the shape, so they take the same
// path as a one-value offer. The container type is written through con_type, which callers bind to
// cap.ConType; the block passes to the application.
TW_HANDLE Container(const Offer& o, TW_UINT16 msg, TW_UINT16& con_type) {
  if (msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT || o.shape == Offer::Shape::kOneValue) {
    con_type = TWON_ONEVALUE;
    auto* one = static_cast<TW_ONEVALUE*>(AllocateBlock(sizeof(TW_ONEVALUE)));
    one->ItemType = o.item_type;
    one->Item = msg == MSG_GETDEFAULT ? o.default_value : o.current;
    return one;
  }
  switch (o.shape) {
    case Offer::Shape::kEnumeration:
      con_type = TWON_ENUMERATION;
      return MakeEnumeration(o.item_type, o.items, o.current_index, o.default_index);
    case Offer::Shape::kArray:
      con_type = TWON_ARRAY;
      return MakeArray(o.item_type, o.items);
    case Offer::Shape::kRange:
      con_type = TWON_RANGE;
      return MakeRange(o.item_type, o.min, o.max, o.step, o.default_value, o.current);
    // Already answered above; the case is here so that the switch names each shape.
    case Offer::Shape::kOneValue:
      break;
  }
  return nullptr;
}

// The value of a set request: the one-value, or an enumeration's current item.
std::optional<double> RequestedValue(const TW_CAPABILITY& cap) {
  // A set without a container is answered with TWCC_BADVALUE by Capability, as is each other empty
  // result from here.
  if (cap.hContainer == nullptr) return std::nullopt;
  TW_UINT16 type;
  const void* item;
  if (cap.ConType == TWON_ONEVALUE) {
    const auto* one = static_cast<const TW_ONEVALUE*>(cap.hContainer);
    type = one->ItemType;
    item = &one->Item;
  } else if (cap.ConType == TWON_ENUMERATION) {
    const auto* e = static_cast<const TW_ENUMERATION*>(cap.hContainer);
    // Checked before the item's address is worked out, because the index comes from the
    // application and would otherwise point past the list. This also refuses an enumeration with
    // no items.
    if (e->CurrentIndex >= e->NumItems) return std::nullopt;
    type = e->ItemType;
    item = e->ItemList + e->CurrentIndex * TwainItemSize(type);
  } else {
    return std::nullopt;
  }
  // The argument serves just to pick the type to read. Copying the bytes avoids a misaligned
  // access, since an item in a packed list may start at any offset. A double holds each of these
  // integer types, and a TW_FIX32, exactly.
  auto read = [item](auto zero) {
    decltype(zero) v;
    std::memcpy(&v, item, sizeof v);
    return static_cast<double>(v);
  };
  switch (type) {
    case TWTY_INT8:
      return read(std::int8_t{});
    case TWTY_UINT8:
      return read(std::uint8_t{});
    case TWTY_INT16:
      return read(std::int16_t{});
    case TWTY_UINT16:
    case TWTY_BOOL:
      return read(std::uint16_t{});
    case TWTY_INT32:
      return read(std::int32_t{});
    case TWTY_UINT32:
      return read(std::uint32_t{});
    case TWTY_FIX32: {
      TW_FIX32 f;
      std::memcpy(&f, item, sizeof f);
      return FromFix32(f);
    }
    default:
      return std::nullopt;
  }
}

// Moves a resolution into what the device offers; CHECKSTATUS when it had to move.
TwainOutcome SetResolution(const DeviceOptions& options, double value, TW_UINT16 units,
                           double& dpi) {
  if (!options.resolution) return Fail(TWCC_CAPUNSUPPORTED);
  const NumberOffer& r = *options.resolution;
  // The application's number is per unit of length, so multiplying by units per inch gives dpi:
  // 118.11 per centimetre times 2.54 is about 300.
  const double per = UnitsPerInchOr1(units);
  const double wanted = value * per;
  // One TW_FIX32 step in the unit in force, expressed in dpi. Without it, a value the application
  // had read from us and sent back would look altered by the rounding.
  const double tolerance = kFix32Step * per;
  if (!(wanted > 0)) return Fail(TWCC_BADVALUE);
  double got = wanted;
  if (r.kind == NumberOffer::Kind::kRange) {
    // Out of a range is refused, while a value between two steps is moved. The tolerance lets a
    // limit that was rounded on its way through TW_FIX32 back in, and the clamp below then
    // restores it exactly.
    if (wanted < r.min - tolerance || wanted > r.max + tolerance) return Fail(TWCC_BADVALUE);
    got = std::clamp(wanted, r.min, r.max);
    // Steps are counted from the minimum, not from 0. With 50..1200 in steps of 50, 310 gives
    // round(260 / 50) = 5 steps, so 300. The min guards a range that is not a whole number of
    // steps: 75..1200 by 200 would turn 1200 into 1275.
    if (r.quant > 0) got = std::min(r.max, r.min + std::round((got - r.min) / r.quant) * r.quant);
  } else if (r.kind == NumberOffer::Kind::kList) {
    // A list has no refusal by distance: a value far from its entries still moves to one and is
    // reported as changed.
    got = r.Nearest(wanted);
  }
  // The device's own value is stored, not the rounded one that came in, so rounding does not build
  // up over repeated get and set.
  if (std::fabs(got - wanted) <= tolerance) {
    dpi = got;
    return Ok();
  }
  dpi = got;
  return Changed();
}

// Capability hands in a copy of the settings and has already checked that the capability is
// offered and settable. The value may be fractional or negative, since it is whatever number the
// container held.
TwainOutcome SetValue(TW_UINT16 cap, double value, const DeviceOptions& options, Settings& s) {
  const auto as_u16 = [value]() { return static_cast<TW_UINT16>(value); };
  switch (cap) {
    case CAP_XFERCOUNT:
      // In TWAIN -1 means as many images as there are; 0 and other negative counts are refused.
      if (value != -1 && value < 1) return Fail(TWCC_BADVALUE);
      s.xfer_count = static_cast<TW_INT16>(value);
      return Ok();
    case CAP_INDICATORS:
      s.indicators = value != 0;
      return Ok();
    case CAP_QUILLET_READSTALL:
      // The range is checked before the cast, because converting a double that does not fit into a
      // 16-bit integer is undefined in C++.
      if (value < 0 || value > 65535) return Fail(TWCC_BADVALUE);
      s.read_stall_seconds = as_u16();
      return Ok();
    case ICAP_XFERMECH:
      if (value != TWSX_NATIVE && value != TWSX_FILE) return Fail(TWCC_BADVALUE);
      s.xfer_mech = as_u16();
      return Ok();
    case ICAP_PIXELTYPE: {
      const std::vector<TW_UINT16> types = OfferedPixelTypes(options);
      // Compared as doubles, so a fractional value such as 1.5 matches no type instead of being
      // cut down to one.
      if (std::find(types.begin(), types.end(), value) == types.end()) return Fail(TWCC_BADVALUE);
      s.pixel_type = as_u16();
      // Choosing a type replaces any depth set earlier: a depth of 1 followed by RGB ends as 24.
      s.bit_depth = NaturalDepth(s.pixel_type);
      return Ok();
    }
    case ICAP_BITDEPTH: {
      // Applications set the depth before the pixel type it belongs to, so a depth of any offered
      // type is taken; the pixel type decides what is scanned. 8 bits per sample counts for RGB.
      for (TW_UINT16 type : OfferedPixelTypes(options)) {
        if (value == NaturalDepth(type) || (type == TWPT_RGB && value == 8)) {
          s.bit_depth = as_u16();
          return Ok();
        }
      }
      return Fail(TWCC_BADVALUE);
    }
    case ICAP_UNITS:
      if (value < 0 || !UnitsPerInch(as_u16())) return Fail(TWCC_BADVALUE);
      s.units = as_u16();
      return Ok();
    case ICAP_XRESOLUTION:
      return SetResolution(options, value, s.units, s.x_dpi);
    case ICAP_YRESOLUTION:
      return SetResolution(options, value, s.units, s.y_dpi);
    case ICAP_IMAGEFILEFORMAT:
      if (value != TWFF_BMP && value != TWFF_JFIF) return Fail(TWCC_BADVALUE);
      s.file_format = as_u16();
      return Ok();
    case ICAP_COMPRESSION:
      // Accepted without storing anything, as there is no setting behind it. The same holds for
      // CAP_AUTOFEED below.
      return value == TWCP_NONE ? Ok() : Fail(TWCC_BADVALUE);
    case CAP_FEEDERENABLED:
      // Switching off is accepted even without a feeder, so an application may clear it on a
      // flatbed; switching on needs the hardware. Duplex follows the same rule.
      if (value != 0 && !options.HasFeeder()) return Fail(TWCC_BADVALUE);
      s.feeder_enabled = value != 0;
      return Ok();
    case CAP_DUPLEXENABLED:
      if (value != 0 && !options.Has(SourceKind::kFeederDuplex)) return Fail(TWCC_BADVALUE);
      s.duplex_enabled = value != 0;
      return Ok();
    case CAP_AUTOFEED:
      // The backend feeds the next sheet itself at each sane_start: only "on" is true.
      return value != 0 && options.HasFeeder() ? Ok() : Fail(TWCC_BADVALUE);
    default:
      return Fail(TWCC_CAPBADOPERATION);
  }
}

// Copies the one setting behind the capability from the defaults, so the others keep what was
// negotiated.
void ResetValue(TW_UINT16 cap, const Settings& d, Settings& s) {
  switch (cap) {
    case CAP_XFERCOUNT:
      s.xfer_count = d.xfer_count;
      break;
    case CAP_INDICATORS:
      s.indicators = d.indicators;
      break;
    case CAP_QUILLET_READSTALL:
      s.read_stall_seconds = d.read_stall_seconds;
      break;
    case ICAP_XFERMECH:
      s.xfer_mech = d.xfer_mech;
      break;
    // Type and depth go back together, so resetting either one also resets the other and the pair
    // stays consistent.
    case ICAP_PIXELTYPE:
    case ICAP_BITDEPTH:
      s.pixel_type = d.pixel_type;
      s.bit_depth = d.bit_depth;
      break;
    case ICAP_UNITS:
      s.units = d.units;
      break;
    case ICAP_XRESOLUTION:
      s.x_dpi = d.x_dpi;
      break;
    case ICAP_YRESOLUTION:
      s.y_dpi = d.y_dpi;
      break;
    case ICAP_IMAGEFILEFORMAT:
      s.file_format = d.file_format;
      break;
    case CAP_FEEDERENABLED:
      s.feeder_enabled = d.feeder_enabled;
      break;
    case CAP_DUPLEXENABLED:
      s.duplex_enabled = d.duplex_enabled;
      break;
    // Compression and automatic feeding come here: they can be reset, but have no stored setting
    // to restore.
    default:
      break;
  }
}

// All four edges are needed: LayoutOf and the set path read the options without testing them
// again, so this has to be checked first.
bool HasFrame(const DeviceOptions& options) {
  return std::all_of(options.frame.begin(), options.frame.end(),
                     [](const auto& f) { return f.has_value(); });
}

// Subtracts the bed's lowest x and y, so the application sees the bed's corner as 0,0 even if the
// device counts from elsewhere. With a lowest x of 5 mm, an edge at 30.4 mm becomes 25.4 mm, or 1
// inch.
TW_IMAGELAYOUT LayoutOf(const DeviceOptions& options, const std::array<double, 4>& mm,
                        TW_UINT16 units) {
  const double per = UnitsPerInchOr1(units);
  const double x0 = options.frame[0]->Lowest(), y0 = options.frame[1]->Lowest();
  auto fix = [per](double v) { return UnpackItem<TW_FIX32>(Fix32Item(MmToUnits(v, per))); };
  TW_IMAGELAYOUT layout{};
  layout.Frame.Left = fix(mm[0] - x0);
  layout.Frame.Top = fix(mm[1] - y0);
  layout.Frame.Right = fix(mm[2] - x0);
  layout.Frame.Bottom = fix(mm[3] - y0);
  layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
  return layout;
}

}  // namespace

Settings DefaultSettings(const DeviceOptions& options) {
  Settings s;
  const std::vector<TW_UINT16> types = OfferedPixelTypes(options);
  // The list has at least one entry, so front() is valid. It is sorted by TWPT value, which makes
  // the fallback the simplest type offered, black and white before gray before RGB.
  s.pixel_type = options.mode_current ? PixelTypeOf(*options.mode_current) : types.front();
  if (std::find(types.begin(), types.end(), s.pixel_type) == types.end()) {
    s.pixel_type = types.front();
  }
  s.bit_depth = NaturalDepth(s.pixel_type);
  // Moved into the offer: SANE's test backend, for one, starts at 50/65536 dpi when its test.conf
  // has no resolution line, below its own range of 1..1200.
  s.x_dpi = s.y_dpi = options.resolution ? options.resolution->Nearest(options.resolution_current)
                                         : options.resolution_current;
  s.frame_mm = options.frame_current;
  return s;
}

std::vector<TW_UINT16> OfferedPixelTypes(const DeviceOptions& options) {
  std::vector<TW_UINT16> types;
  for (const auto& [mode, value] : options.modes) types.push_back(PixelTypeOf(mode));
  std::sort(types.begin(), types.end());
  // Keeps the list non-empty, which DefaultSettings depends on.
  if (types.empty()) types.push_back(TWPT_RGB);
  return types;
}

std::string SaneModeFor(const DeviceOptions& options, TW_UINT16 pixel_type) {
  const std::optional<ColourMode> mode = ModeOf(pixel_type);
  for (const auto& [kind, value] : options.modes) {
    if (mode && kind == *mode) return value;
  }
  return "";
}

// Each request starts from a fresh Offer, so the answer reflects settings changed by an earlier
// call, for example lengths after a change of ICAP_UNITS.
TwainOutcome Capability(const DeviceOptions& options, const Settings& defaults, Settings& settings,
                        TW_UINT16 msg, TW_CAPABILITY& cap) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: {
      const std::optional<Offer> offer = OfferOf(cap.Cap, options, defaults, settings);
      if (!offer) return Fail(TWCC_CAPUNSUPPORTED);
      cap.hContainer = Container(*offer, msg, cap.ConType);
      return Ok();
    }
    case MSG_QUERYSUPPORT: {
      const std::optional<Offer> offer = OfferOf(cap.Cap, options, defaults, settings);
      // An unsupported capability is a valid question here: the call succeeds with no flags set,
      // where a get would fail.
      TW_INT32 flags = 0;
      if (offer) {
        flags = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
        if (offer->settable) flags |= TWQC_SET | TWQC_RESET;
      }
      cap.ConType = TWON_ONEVALUE;
      cap.hContainer = MakeOneValue<TW_INT32>(TWTY_INT32, flags);
      return Ok();
    }
    case MSG_SET: {
      const std::optional<Offer> offer = OfferOf(cap.Cap, options, defaults, settings);
      if (!offer) return Fail(TWCC_CAPUNSUPPORTED);
      if (!offer->settable) return Fail(TWCC_CAPBADOPERATION);
      const std::optional<double> value = RequestedValue(cap);
      if (!value) return Fail(TWCC_BADVALUE);
      // SetValue works on a copy, so a refused value leaves the negotiated settings as they were.
      Settings changed = settings;
      const TwainOutcome outcome = SetValue(cap.Cap, *value, options, changed);
      if (outcome.return_code == TWRC_SUCCESS || outcome.return_code == TWRC_CHECKSTATUS) {
        settings = changed;
      }
      return outcome;
    }
    case MSG_RESET: {
      std::optional<Offer> offer = OfferOf(cap.Cap, options, defaults, settings);
      if (!offer) return Fail(TWCC_CAPUNSUPPORTED);
      if (!offer->settable) return Fail(TWCC_CAPBADOPERATION);
      ResetValue(cap.Cap, defaults, settings);
      // The first offer was built from the settings before the reset, so it is rebuilt to answer
      // with the restored value, in the form MSG_GET would use.
      offer = OfferOf(cap.Cap, options, defaults, settings);
      cap.hContainer = Container(*offer, MSG_GET, cap.ConType);
      return Ok();
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

TwainOutcome ImageLayout(const DeviceOptions& options, const Settings& defaults, Settings& settings,
                         TW_UINT16 msg, TW_IMAGELAYOUT& layout) {
  if (!HasFrame(options)) return Fail(TWCC_CAPUNSUPPORTED);
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      layout = LayoutOf(options, settings.frame_mm, settings.units);
      return Ok();
    case MSG_GETDEFAULT:
      // The default frame is given in the units now in force, not in the default units.
      layout = LayoutOf(options, defaults.frame_mm, settings.units);
      return Ok();
    case MSG_RESET:
      settings.frame_mm = defaults.frame_mm;
      layout = LayoutOf(options, settings.frame_mm, settings.units);
      return Ok();
    case MSG_SET: {
      const double per = UnitsPerInchOr1(settings.units);
      // The reverse of LayoutOf: the application measures from the bed's corner, so the corner is
      // added back to get SANE's coordinates.
      const double x0 = options.frame[0]->Lowest(), y0 = options.frame[1]->Lowest();
      const std::array<double, 4> wanted = {x0 + UnitsToMm(FromFix32(layout.Frame.Left), per),
                                            y0 + UnitsToMm(FromFix32(layout.Frame.Top), per),
                                            x0 + UnitsToMm(FromFix32(layout.Frame.Right), per),
                                            y0 + UnitsToMm(FromFix32(layout.Frame.Bottom), per)};
      // Right must lie beyond left and bottom beyond top; equal edges enclose nothing and are
      // refused.
      if (!(wanted[2] > wanted[0]) || !(wanted[3] > wanted[1])) return Fail(TWCC_BADVALUE);
      std::array<double, 4> got{};
      bool clipped = false;
      for (std::size_t i = 0; i < 4; ++i) {
        const NumberOffer& o = *options.frame[i];
        // Each edge is fitted on its own. On a bed 215.9 mm wide, a right edge at 10 inches, 254
        // mm, comes back as 215.9.
        got[i] = o.kind == NumberOffer::Kind::kAny ? wanted[i] : o.Nearest(wanted[i]);
        // A shift below one TW_FIX32 step, 25.4 / 65536 mm when working in inches, is rounding and
        // is not reported.
        if (std::fabs(got[i] - wanted[i]) > UnitsToMm(kFix32Step, per)) clipped = true;
      }
      // Tested again because fitting can collapse a frame: left and right edges that both lie
      // beyond the bed end on the same limit.
      if (!(got[2] > got[0]) || !(got[3] > got[1])) return Fail(TWCC_BADVALUE);
      settings.frame_mm = got;
      // The caller's layout is left as it was sent, so after CHECKSTATUS a get is needed to see
      // the frame that was stored.
      return clipped ? Changed() : Ok();
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

}  // namespace platform::twain::sane_bridge
