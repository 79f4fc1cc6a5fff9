// Configuration of the virtual scanner source: key=value lines in twain_32/NAME.conf ("#" starts
// a comment line; unknown keys are ignored). Every key is optional; the defaults are a plain
// flatbed "Quillet Virtual Scanner".
//
//   product_name=TEXT        ProductName (default "Quillet Virtual Scanner"; at most 33 bytes)
//   product_family=TEXT      ProductFamily (default "Virtual Scanner"), e.g. "WIA Virtual"
//   manufacturer=TEXT        Manufacturer (default "Quillet")
//   physical_width=8.5       page size in inches ("." decimals)
//   physical_height=11.69
//   units_at_open=inches     or centimeters: ICAP_UNITS in force when the source is opened
//   file_transfer=yes        no: MSG_SET ICAP_XFERMECH TWSX_FILE fails (native only)
//   file_formats=enumeration or onevalue: container of ICAP_IMAGEFILEFORMAT
//   jfif=no                  yes: TWFF_JFIF is offered (the enumeration holds BMP and JFIF; the
//                            one-value is TWFF_JFIF) and JPEG files can be written
//   resolutions=range        or enumeration, array, onevalue: container of ICAP_X/YRESOLUTION
//   resolution_min=75        range: minimum, maximum, step (TW_FIX32, "." decimals; step 0 is
//   resolution_max=1200             reported as it is)
//   resolution_step=1
//   resolution_list=75,100,150,200,300,600,1200   enumeration/array items ("." decimals)
//   resolution_default=300   the current value after opening
//   xfer_count=1             CAP_XFERCOUNT default: images delivered per enabling
//   transfer=deliver         what happens after MSG_ENABLEDS:
//                              deliver  - MSG_XFERREADY, then each transfer succeeds
//                              fail     - MSG_XFERREADY, transfer number fail_image fails with
//                                         TWRC_FAILURE and condition fail_condition
//                              cancel   - MSG_XFERREADY, then the transfer answers TWRC_CANCEL
//                              closereq - MSG_CLOSEDSREQ instead of MSG_XFERREADY
//                              silent   - no notification at all
//   xferready_delay_ms=0     how long the source takes to announce its transfer (or close
//                            request) after MSG_ENABLEDS, like a scanner moving its head;
//                            disabling it meanwhile cancels the announcement
//   feeder=none              or simplex, duplex: a document feeder (CAP_FEEDERENABLED and, for
//                            duplex, CAP_DUPLEXENABLED take true); none leaves a flatbed only
//   sheets=10                sheets in the feeder at each enabling (the stack is put back for
//                            the next one); 0: the feeder is empty (CAP_FEEDERLOADED false, the
//                            first transfer fails with TWCC_NOMEDIA). Duplex: two images a sheet
//   fault=jam                what goes wrong at image fault_at of a feeder batch: jam
//                            (TWCC_PAPERJAM), double_feed (TWCC_PAPERDOUBLEFEED), cover_open
//                            (TWCC_INTERLOCK); that transfer fails and the batch ends
//   fault_at=0               1-based image number of the fault (0: none)
//   slow_at=0                1-based image number of a batch (feeder or not) that takes
//   slow_ms=0                slow_ms longer than the others before its transfer completes
//                            Every feeder image carries its number as black squares along
//                            the top edge (test_page.h).
//   fail_condition=1         condition code of a failed transfer (TWCC_BUMMER)
//   fail_image=1             1-based number of the image that fails (0: every image)
//   refuse_open=no           yes: MSG_OPENDS fails (TWCC_OPERATIONERROR)
//   refuse_enable=no         yes: MSG_ENABLEDS fails (TWCC_OPERATIONERROR)
//   refuse_layout=no         yes: DAT_IMAGELAYOUT MSG_SET fails (TWCC_BADVALUE)
//   refuse_set=CAP,CAP       MSG_SET of these capabilities fails (names such as ICAP_BITDEPTH,
//                            or numbers such as 0x112B)
//   refuse_get=CAP,CAP       MSG_GET of these capabilities fails
//   picture=FILE             scan this PNM picture (8-bit P5 grey or P6 colour, stretched over
//                            the whole page) instead of the test page; a relative FILE is
//                            relative to the configuration file's folder. A file that is no
//                            such picture fails the transfer (TWCC_FILENOTFOUND)
//   log=FILE                 append what the source is told, one line each; a relative FILE is
//                            relative to the configuration file's folder. Lines:
//                              OPENDS
//                              CLOSEDS
//                              SET <CAP> <value> <SUCCESS|FAILURE>    (values: integers in
//                              GET <CAP> <SUCCESS|FAILURE>             decimal, TW_FIX32 as
//                              IMAGELAYOUT <l> <t> <r> <b> <result>    300.0 or 8.5 with ".",
//                              SETUPFILEXFER <format> <file name>      BOOL 0 or 1; CAP is the
//                              ENABLEDS <showui> <modalui> <result>    name: ICAP_XRESOLUTION)
//                              XFERREADY | CLOSEDSREQ
//                              XFER <FILE|NATIVE> <n> <result> <width>x<height>
//                              ENDXFER <pending after> | RESET
//                              DISABLEDS
//                            (results: SUCCESS, FAILURE, CHECKSTATUS, CANCEL, XFERDONE;
//                            a refused opening logs "OPENDS FAILURE"). GET lines include the
//                            application component's own reads (it asks ICAP_XFERMECH before
//                            each pass of transfers), so assert MSG_SET sequences on the SET
//                            and IMAGELAYOUT lines. MSG_SET of a capability is accepted only
//                            while the source is open and not enabled.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace platform::twain::virtual_source {

enum class Container { kOneValue, kEnumeration, kArray, kRange };
enum class TransferBehaviour { kDeliver, kFail, kCancel, kCloseRequest, kSilent };
enum class Feeder { kNone, kSimplex, kDuplex };

struct Config {
  std::string product_name = "Quillet Virtual Scanner";
  std::string product_family = "Virtual Scanner";
  std::string manufacturer = "Quillet";
  double physical_width = 8.5;  // inches
  double physical_height = 11.69;
  std::uint16_t units_at_open = 0;  // TWUN_INCHES
  bool file_transfer = true;
  Container file_formats = Container::kEnumeration;
  bool jfif = false;
  Container resolutions = Container::kRange;
  double resolution_min = 75, resolution_max = 1200, resolution_step = 1;
  std::vector<double> resolution_list = {75, 100, 150, 200, 300, 600, 1200};
  double resolution_default = 300;
  int xfer_count = 1;
  TransferBehaviour transfer = TransferBehaviour::kDeliver;
  int xferready_delay_ms = 0;
  Feeder feeder = Feeder::kNone;
  int sheets = 10;
  std::uint16_t fault_condition = 20;  // TWCC_PAPERJAM
  int fault_at = 0;
  int slow_at = 0, slow_ms = 0;
  std::uint16_t fail_condition = 1;
  int fail_image = 1;
  bool refuse_open = false, refuse_enable = false, refuse_layout = false;
  std::set<std::uint16_t> refuse_set, refuse_get;
  std::string log_path;  // absolute, or empty for no log

  std::string picture_path;  // absolute, or empty for the test page
};

// Parses the configuration text; `config_dir` resolves a relative log path. Throws
// std::invalid_argument naming the key of a malformed value.
Config ParseConfig(const std::string& text, const std::string& config_dir);

// The name of a capability as the log writes it ("ICAP_XRESOLUTION"), or "0x1234".
std::string CapabilityName(std::uint16_t cap);
// The capability of a name or a number text; false when neither.
bool CapabilityFromText(const std::string& text, std::uint16_t& cap);

}  // namespace platform::twain::virtual_source
