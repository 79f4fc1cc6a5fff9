/*
 * Builds the XML a scanner sends to its clients, checks the XML settings a client posts back, and
 * sorts request paths into routes. The two builders share a pattern: Root starts a pugixml
 * document with its declaration and namespaces, Add appends the text elements, and Serialise turns
 * the tree into a string. ParseScanSettings goes the other way, finding elements by local name and
 * testing each value against the same ScannerInfo that the capabilities are built from, so what is
 * advertised and what is accepted must change together. The functions keep no state between calls;
 * a refusal comes back as an error text, an unknown path as kNone.
 */
#include "service/escl/escl_documents.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>
#include <sstream>

#include "common/locale_numbers.h"

namespace quillet::escl {

namespace {

// pugixml may hand over its output in several pieces, so each write appends.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

std::string Serialise(const pugi::xml_document& doc) {
  StringWriter writer;
  doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  // The text is a member of a local, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(writer.text);
}

// The declaration is appended before the root element because nodes are saved in the order they
// were added. The namespace constants are string views, hence the std::string copies to get the
// terminated text that pugixml takes; it keeps its own copy, so the temporaries may go.
pugi::xml_node Root(pugi::xml_document& doc, const char* name) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child(name);
  root.append_attribute("xmlns:pwg") = std::string(kPwgNamespace).c_str();
  root.append_attribute("xmlns:scan") = std::string(kScanNamespace).c_str();
  return root;
}

// The text goes in raw: pugixml escapes characters such as & and < when the document is saved, so
// callers must not escape them first.
pugi::xml_node Add(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node node = parent.append_child(name);
  node.text().set(text.c_str());
  return node;
}

// Takes the int arguments too, which widen to long; string literals go to the overload above.
pugi::xml_node Add(pugi::xml_node parent, const char* name, long value) {
  return Add(parent, name, std::to_string(value));
}

// Cuts at the last colon: "scan:ColorMode" gives "ColorMode", and a name without a colon is
// returned whole. The result is a view into the argument and must not outlive it.
std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element below `parent` (at any depth) with this local name.
pugi::xml_node Find(pugi::xml_node parent, std::string_view local) {
  // The search is depth-first in document order. With no match the node is null and tests as
  // false, which callers use to tell an absent element.
  return parent.find_node([local](pugi::xml_node n) {
    return n.type() == pugi::node_element && LocalName(n.name()) == local;
  });
}

std::string Trimmed(const char* text) {
  std::string_view s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A whole number of at most nine digits; nothing for anything else.
std::optional<int> WholeNumber(const std::string& text) {
  // Nine digits reach at most 999999999, which fits an int, so atoi below cannot overflow. Signs,
  // points and inner spaces fail the digit test: "-5" and "300.0" give nothing.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::atoi(text.c_str());
}

// Leaves `settings` empty, which is how the caller recognises a refusal.
SettingsResult Refuse(std::string why) {
  SettingsResult r;
  r.error = std::move(why);
  return r;
}

}  // namespace

std::vector<int> DiscreteResolutions(const std::vector<std::string>& texts,
                                     const platform::locale::FormatSettings& fs) {
  std::vector<int> out;
  for (const std::string& text : texts) {
    double value = 0;
    if (!TextToFloat(text, value, fs)) continue;
    // The range is checked before the cast, which would be undefined for a value no int can hold.
    // A NaN passes both comparisons but differs from its own floor, so it is dropped here as well.
    if (value < 1 || value > 100000 || value != std::floor(value)) continue;
    const int dpi = static_cast<int>(value);
    // A linear search instead of a set keeps the list order: 300, 600, 300 gives 300, 600.
    if (std::find(out.begin(), out.end(), dpi) == out.end()) out.push_back(dpi);
  }
  return out;
}

int ThreeHundredths(double inches) {
  // Written as a negated comparison so that a NaN gives 0 too.
  if (!(inches > 0)) return 0;
  // 8.5 inches gives 2550.
  return static_cast<int>(std::lround(inches * 300));
}

namespace {

// The sizes and settings of one input (the platen, the feeder's either side).
void AddInputCaps(pugi::xml_node caps, const ScannerInfo& info) {
  // Taking the smaller value keeps the minimum from exceeding the maximum on a tiny platen: with a
  // max_width of 10 both are 10.
  Add(caps, "scan:MinWidth", std::min(kMinRegion, info.max_width));
  Add(caps, "scan:MaxWidth", info.max_width);
  Add(caps, "scan:MinHeight", std::min(kMinRegion, info.max_height));
  Add(caps, "scan:MaxHeight", info.max_height);
  // ParseScanSettings reads the first ScanRegion it finds, which fits the single region announced
  // here.
  Add(caps, "scan:MaxScanRegions", 1);
  pugi::xml_node profile =
      caps.append_child("scan:SettingProfiles").append_child("scan:SettingProfile");
  pugi::xml_node modes = profile.append_child("scan:ColorModes");
  Add(modes, "scan:ColorMode", "RGB24");
  Add(modes, "scan:ColorMode", "Grayscale8");
  pugi::xml_node formats = profile.append_child("scan:DocumentFormats");
  // Each format is listed under both element names, as a client may answer with either one.
  for (std::string_view f : {kJpegFormat, kPdfFormat}) {
    Add(formats, "pwg:DocumentFormat", std::string(f));
    Add(formats, "scan:DocumentFormatExt", std::string(f));
  }
  pugi::xml_node discrete =
      profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
  for (int dpi : info.resolutions) {
    pugi::xml_node r = discrete.append_child("scan:DiscreteResolution");
    Add(r, "scan:XResolution", dpi);
    Add(r, "scan:YResolution", dpi);
  }
  Add(profile.append_child("scan:ColorSpaces"), "scan:ColorSpace", "RGB");
  pugi::xml_node intents = caps.append_child("scan:SupportedIntents");
  for (const char* intent : {"Document", "TextAndGraphic", "Photo", "Preview"}) {
    Add(intents, "scan:Intent", intent);
  }
  // max_element on an empty list returns its end, which must not be dereferenced, hence the
  // separate 0.
  const int max_dpi = info.resolutions.empty()
                          ? 0
                          : *std::max_element(info.resolutions.begin(), info.resolutions.end());
  Add(caps, "scan:MaxOpticalXResolution", max_dpi);
  Add(caps, "scan:MaxOpticalYResolution", max_dpi);
}

}  // namespace

std::string BuildScannerCapabilities(const ScannerInfo& info) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(doc, "scan:ScannerCapabilities");
  Add(root, "pwg:Version", "2.0");
  Add(root, "pwg:MakeAndModel", info.make_and_model);
  Add(root, "pwg:SerialNumber", info.serial_number);
  Add(root, "scan:UUID", info.uuid);
  Add(root, "scan:AdminURI", info.admin_uri);
  AddInputCaps(root.append_child("scan:Platen").append_child("scan:PlatenInputCaps"), info);
  if (info.adf) {
    // The feeder takes what the glass takes, a sheet of at most the platen's size.
    pugi::xml_node adf = root.append_child("scan:Adf");
    AddInputCaps(adf.append_child("scan:AdfSimplexInputCaps"), info);
    // Nested in the feeder's branch, so adf_duplex has no effect unless adf is set.
    if (info.adf_duplex) {
      AddInputCaps(adf.append_child("scan:AdfDuplexInputCaps"), info);
      Add(adf.append_child("scan:AdfOptions"), "scan:AdfOption", "Duplex");
    }
  }
  return Serialise(doc);
}

std::string_view JobStateName(JobState state) {
  switch (state) {
    case JobState::kProcessing:
      return "Processing";
    case JobState::kCompleted:
      return "Completed";
    case JobState::kCanceled:
      return "Canceled";
    case JobState::kAborted:
      return "Aborted";
  }
  // Reached for a value outside the enumerators; the switch has no default, so compilers can warn
  // when a new state is not handled.
  return "Processing";
}

std::string BuildScannerStatus(bool processing, const std::vector<JobInfo>& jobs,
                               std::string_view adf_state) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(doc, "scan:ScannerStatus");
  Add(root, "pwg:Version", "2.0");
  Add(root, "pwg:State", processing ? "Processing" : "Idle");
  if (!adf_state.empty()) Add(root, "scan:AdfState", std::string(adf_state));
  pugi::xml_node list = root.append_child("scan:Jobs");
  // Jobs are written in the order given; any sorting or filtering by client is the caller's.
  for (const JobInfo& job : jobs) {
    pugi::xml_node j = list.append_child("scan:JobInfo");
    // Must keep the shape that RouteFor recognises as kJob, since clients send this path back.
    Add(j, "pwg:JobUri", "/eSCL/ScanJobs/" + job.uuid);
    Add(j, "pwg:JobUuid", job.uuid);
    Add(j, "scan:Age", job.age_seconds);
    Add(j, "pwg:ImagesCompleted", job.images_completed);
    Add(j, "pwg:ImagesToTransfer", job.images_to_transfer);
    Add(j, "pwg:JobState", std::string(JobStateName(job.state)));
    if (!job.reason.empty()) {
      Add(j.append_child("pwg:JobStateReasons"), "pwg:JobStateReason", job.reason);
    }
  }
  return Serialise(doc);
}

// Checks run in sequence and the first failure returns, so the error names one problem even where
// there are several.
SettingsResult ParseScanSettings(std::string_view body, const ScannerInfo& offered) {
  pugi::xml_document doc;
  // No entity or DOCTYPE expansion beyond the five predefined entities: pugixml has none.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) return Refuse(std::string("not XML: ") + parsed.description());
  const pugi::xml_node settings = doc.document_element();
  if (LocalName(settings.name()) != "ScanSettings") return Refuse("not a ScanSettings document");

  // Tells absent from empty: a missing element gives nothing and the default stands, while an
  // empty ColorMode gives "" and is refused as not offered.
  auto text_of = [&settings](std::string_view local) -> std::optional<std::string> {
    const pugi::xml_node n = Find(settings, local);
    if (!n) return std::nullopt;
    return Trimmed(n.child_value());
  };

  ScanSettings s;
  if (const auto source = text_of("InputSource"); source && *source != "Platen") {
    if (*source != "Feeder" || !offered.adf) {
      return Refuse("input source " + *source + " is not offered");
    }
    s.feeder = true;
  }
  // Any other text, "True" included, counts as one-sided and is not refused.
  if (const auto duplex = text_of("Duplex"); duplex && (*duplex == "true" || *duplex == "1")) {
    // Both sides are the feeder's; a platen job that says so is one side of one sheet.
    if (s.feeder && !offered.adf_duplex) return Refuse("duplex is not offered");
    s.duplex = s.feeder;
  }
  if (const auto mode = text_of("ColorMode")) {
    if (*mode == "Grayscale8") {
      s.grey = true;
    } else if (*mode != "RGB24") {
      return Refuse("colour mode " + *mode + " is not offered");
    }
  }
  // The extended element names the format where a client gives both.
  std::optional<std::string> format = text_of("DocumentFormatExt");
  // Falls back on absence alone: an extended element that is present but empty is still the one
  // judged.
  if (!format) format = text_of("DocumentFormat");
  if (format) {
    if (*format == kPdfFormat) {
      s.pdf = true;
    } else if (*format != kJpegFormat) {
      return Refuse("document format " + *format + " is not offered");
    }
  }

  const auto x_res = text_of("XResolution");
  const auto y_res = text_of("YResolution");
  if (x_res || y_res) {
    const std::optional<int> x = WholeNumber(x_res.value_or(*y_res));
    const std::optional<int> y = WholeNumber(y_res.value_or(*x_res));
    if (!x || !y) return Refuse("a resolution is not a whole number");
    if (*x != *y) return Refuse("X and Y resolutions differ");
    // X and Y are equal by now, so looking up one of them is enough.
    if (std::find(offered.resolutions.begin(), offered.resolutions.end(), *x) ==
        offered.resolutions.end()) {
      return Refuse("resolution " + std::to_string(*x) + " is not offered");
    }
    s.resolution = *x;
  } else if (std::find(offered.resolutions.begin(), offered.resolutions.end(), 300) !=
             offered.resolutions.end()) {
    s.resolution = 300;
  } else if (!offered.resolutions.empty()) {
    s.resolution = offered.resolutions.front();
  } else {
    return Refuse("the scanner offers no resolution");
  }

  // The whole platen is set first; a ScanRegion below replaces these values, and the clipping
  // after it applies either way.
  s.width = offered.max_width;
  s.height = offered.max_height;
  if (const pugi::xml_node region = Find(settings, "ScanRegion")) {
    // A missing element gives the fallback, a malformed one gives nothing and leads to a refusal.
    // Since WholeNumber takes no sign, offsets and sizes are never negative from here on.
    auto number = [&region](std::string_view local, int fallback) -> std::optional<int> {
      const pugi::xml_node n = Find(region, local);
      if (!n) return fallback;
      return WholeNumber(Trimmed(n.child_value()));
    };
    if (const pugi::xml_node units = Find(region, "ContentRegionUnits")) {
      // The view that LocalName returns points into the temporary string, which lives until the
      // end of this condition; storing the view would leave it dangling. Missing units are
      // accepted.
      if (LocalName(Trimmed(units.child_value())) != "ThreeHundredthsOfInches") {
        return Refuse("region units are not escl:ThreeHundredthsOfInches");
      }
    }
    const auto x = number("XOffset", 0), y = number("YOffset", 0);
    const auto w = number("Width", offered.max_width), h = number("Height", offered.max_height);
    if (!x || !y || !w || !h) return Refuse("a region value is not a whole number");
    s.x_offset = *x;
    s.y_offset = *y;
    s.width = *w;
    s.height = *h;
  }
  // Must come before the subtractions below, which rely on the offsets being smaller than the
  // platen. A platen of size 0 is refused here even at offset 0.
  if (s.x_offset >= offered.max_width || s.y_offset >= offered.max_height) {
    return Refuse("the region starts outside the platen");
  }
  // On a platen 2550 wide, an offset of 2000 with a width of 1000 is cut to 550.
  s.width = std::min(s.width, offered.max_width - s.x_offset);
  s.height = std::min(s.height, offered.max_height - s.y_offset);
  if (s.width <= 0 || s.height <= 0) return Refuse("the region is empty");

  SettingsResult r;
  r.settings = s;
  return r;
}

// Paths are compared exactly, case included. The uuid is filled in for kJob and kNextDocument and
// stays empty for the other kinds.
Route RouteFor(std::string_view document) {
  Route r;
  constexpr std::string_view kJobs = "/eSCL/ScanJobs/";
  if (document == "/eSCL/ScannerCapabilities") {
    r.kind = Route::kCapabilities;
  } else if (document == "/eSCL/ScannerStatus") {
    r.kind = Route::kStatus;
  } else if (document == "/eSCL/ScanJobs") {
    r.kind = Route::kScanJobs;
  } else if (const auto icon = std::find_if(std::begin(kIconSizes), std::end(kIconSizes),
                                            [&](int size) { return document == IconPath(size); });
             icon != std::end(kIconSizes)) {
    r.kind = Route::kIcon;
    r.icon_size = *icon;
  } else if (document.starts_with(kJobs)) {
    std::string_view rest = document.substr(kJobs.size());
    const std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the id.
    const std::string_view id = rest.substr(0, slash);
    // Checks the characters, not the shape of a UUID; whether such a job exists is for the
    // endpoint to find out. An empty id, as in "/eSCL/ScanJobs/", stays kNone.
    const bool plain_id = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    if (!plain_id) return r;
    // "ab-1" is the job itself and "ab-1/NextDocument" its next page; any other tail, even a lone
    // trailing slash, stays kNone.
    if (slash == std::string_view::npos) {
      r.kind = Route::kJob;
    } else if (rest.substr(slash) == "/NextDocument") {
      r.kind = Route::kNextDocument;
    } else {
      return r;
    }
    r.uuid = std::string(id);
  }
  return r;
}

// RouteFor compares requests with this very text, so a change here changes the paths that are
// recognised too.
std::string IconPath(int size) { return "/eSCL/icon-" + std::to_string(size) + ".png"; }

std::string IconFileName(int size) { return "quillet-" + std::to_string(size) + ".png"; }

}  // namespace quillet::escl
