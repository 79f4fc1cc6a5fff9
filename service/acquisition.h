// Scan configuration and acquisition: StartScan sets up and enables the configured TWAIN source,
// and the component's events place the delivered image under docroot and mark the session.
// Everything here runs on the main loop, the thread that owns the TWAIN component.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"
#include "platform/twain/twain.h"
#include "service/image_folders.h"
#include "service/scan_request.h"
#include "service/scan_session.h"
#include "service/server_state.h"

namespace quillet {

// Bit depth and pixel type for a colour mode: 8-bit grey or 24-bit RGB.
struct ModeSettings {
  std::uint16_t bit_depth;
  std::uint16_t pixel_type;
  bool operator==(const ModeSettings&) const = default;
};
ModeSettings ModeRule(ColourMode mode);

// A WIA source takes its frame as origin and size; it is known by "WIA" in its product family,
// or else in its product name, in any letter case.
bool IsWiaSource(std::string_view product_family, std::string_view product_name);

// The image layout to set, in inches: the frame's edges as they are, or origin and size for a
// WIA source.
FrameInches FrameRule(bool wia, const FrameInches& frame);

// How a feeder batch ends for a transfer's condition code: no paper, a jam or double feed, an
// open cover, or another failure.
BatchEnd BatchEndOf(std::uint16_t condition_code);

// True when the file formats came as an enumeration that lists TWFF_JFIF.
bool OffersJfif(const platform::twain::CapabilityValue& formats);

// The name of a scan's image files: the id text, "-", and 128 random bits in hex, so that
// knowing when someone scanned is not enough to fetch the picture. Throws std::system_error when
// the system has no randomness to give.
std::string ImageFileName(std::string_view id_text);

class Acquisition {
 public:
  using LogFn = std::function<void(std::string_view line)>;

  // Attaches the component's events to the handlers below; `write_log` defaults to WriteLog.
  Acquisition(platform::twain::TwainComponent& twain, ServerState& state, ScanSession& session,
              ImageFolders folders, LogFn write_log = nullptr);
  ~Acquisition();  // detaches the events
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // Configures and enables the source at ScannerIndex for the scan `request` names. An error
  // before enabling marks the scan failed and is passed on to the main loop's guard. An older
  // scan's acquisition still waiting for its image is ended first: its scan is no longer
  // current, so its image could reach nobody.
  void StartScan(double scan_id, const ScanRequest& request);
  // After STARTTRANS: ends the acquisition of the scan `scan_id`, or of an older one, if it is
  // still running (source disabled, its files removed, the scan marked failed while current).
  void EndAcquisition(double scan_id);

  // The component's events.
  // Before a file transfer; names the file and its format.
  void TwainSourceSetupFileXfer(platform::twain::TwainComponent& sender, int source_index);
  // The source wrote the image file.
  void TwainSourceFileTransfer(platform::twain::TwainComponent& sender, int source_index,
                               const std::string& file_name, std::uint16_t format, bool& cancel);
  // The source delivered the image as a bitmap in memory.
  void TwainTwainAcquire(platform::twain::TwainComponent& sender, int source_index,
                         const platform::twain::NativeBitmap& bitmap, bool& cancel);
  // A transfer failed.
  void TwainAcquireError(platform::twain::TwainComponent& sender, int source_index,
                         std::uint16_t return_code, std::uint16_t condition_code);
  // The source ended its transfers without an image.
  void TwainSourceCancelled(platform::twain::TwainComponent& sender, int source_index);
  // The source's transfers are over: a feeder batch has ended, as its events before said.
  void TwainSourceTransfersDone(platform::twain::TwainComponent& sender, int source_index);

  std::uint16_t TransferFormat() const { return transfer_format_; }

  // Told, on the main loop, where the JPEG of a driverless scan of the glass is about to be
  // written (the source's file, or the finishing of its bitmap file): the file grows from its
  // start while the page is scanned, so that it can be sent as it is made.
  using PageFileFn = std::function<void(double scan_id, const std::filesystem::path& jpeg)>;
  void SetPageFileStarting(PageFileFn fn) { page_file_starting_ = std::move(fn); }

  // How long a page may go without a byte from the scanner before its source gives it up (told to
  // sources that take CAP_QUILLET_READSTALL): a driver hung in its read would otherwise hold the
  // main loop, and with it the scan's time-out, for ever. 0: not told.
  void SetReadStallLimit(std::chrono::seconds limit) { read_stall_ = limit; }

 private:
  PageFileFn page_file_starting_;
  std::chrono::seconds read_stall_{0};
  // The acquisition in progress, or the last one.
  struct Job {
    double scan_id = 0;
    ScanRequest request;
    std::string name;   // of its files, without extension: ImageFileName
    int delivered = 0;  // images handed to the session; each further one gets a name of its own
    // A feeder batch: every page is handed to the session as it is finished, under a name of
    // its own, and the batch ends when the source's transfers are over, as `end` says.
    bool batch = false;
    BatchEnd end = BatchEnd::kNone;
    std::string end_text;
    // Enabled for this scan and none of its events handled yet. Once the source reports, the
    // whole transfer sequence runs within that one event on the main loop.
    bool running = false;
  };

  void ConfigureAndEnable(const ScanRequest& request);
  // Sets the feeder up for a batch; false when the source has no feeder (or no duplex) for it,
  // and the batch has then been ended.
  bool ConfigureFeeder(platform::twain::TwainSource* source, const ScanRequest& request);
  // Where a job's files are written and finished: beside the image, under a name the web server
  // refuses, until the file is whole. `ext` is ".bmp" or ".jpg".
  std::filesystem::path PartialFile(const Job& job, TransferKind kind, std::string_view ext) const;
  // Converts the BMP at `bmp` to a partial JPEG with the job's resolution; returns that JPEG.
  std::filesystem::path Finish(const Job& job, TransferKind kind, const std::filesystem::path& bmp);
  // The same for a bitmap in memory, encoded from its rows where they lie.
  std::filesystem::path FinishDib(const Job& job, TransferKind kind,
                                  std::span<const std::uint8_t> dib);
  // The whole JPEG `partial` is moved into place as the job's image, readable by this user
  // alone. It becomes the session's, or is removed when nobody may have it: the scan is no
  // longer current, or its image has already gone to its client. True when the source is to
  // stop after this image (a batch ended by its owner, or one whose page could not be kept).
  bool Deliver(Job& job, TransferKind kind, const std::filesystem::path& partial);
  bool DeliverPage(Job& job, TransferKind kind, const std::filesystem::path& partial);
  // A page could not be finished: the scan fails, or a batch stops with the pages before it.
  void FinishingFailed(bool& cancel);
  // Disables the source and removes the files that the job's transfers were writing.
  void End(Job& job);
  void RemovePartialFiles(const Job& job);

  platform::twain::TwainComponent& twain_;
  ServerState& state_;
  ScanSession& session_;
  ImageFolders folders_;
  LogFn write_log_;
  std::optional<Job> job_;
  // Chosen for a file transfer by the set-up handler, used by the file-transfer handler.
  std::string transfer_ext_ = ".bmp";
  std::uint16_t transfer_format_ = TWFF_BMP;
};

}  // namespace quillet
