// The TWAIN component: the application's side of TWAIN, shared by both programs.
//
// It loads the source manager library at run time, opens it with a hidden window of its own,
// enumerates the sources, and dispatches the sources' events. Everything happens on the thread
// that created the component: calls must come from it, and the manager's notifications are
// posted to it through the Poster given at construction (the service's main loop, the panel's Qt
// loop). Calls never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::twain {

// Runs a function later on the component's own thread.
using Poster = std::function<void(std::function<void()>)>;

// A capability as read with MSG_GET: the container the source answered with and its items as
// text (integers in decimal; TW_FIX32 with the locale's decimal separator; TW_BOOL as 0 or 1).
struct CapabilityValue {
  std::uint16_t container = 0;  // TWON_ONEVALUE, TWON_ENUMERATION, TWON_ARRAY, TWON_RANGE
  std::uint16_t item_type = 0;  // TWTY_*
  // ONEVALUE: the one item. ENUMERATION, ARRAY: every item in order. RANGE: empty.
  std::vector<std::string> items;
  // ENUMERATION: the current and default indices.
  std::uint32_t current_index = 0, default_index = 0;
  // RANGE: minimum, maximum, step, default and current as text.
  std::string min, max, step, default_value, current;
  // ONEVALUE of TW_FIX32: the value itself (whole + frac / 65536), exact in a double.
  double fix32_value = 0;
};

// A device-independent bitmap as native transfer delivers it: a BITMAPINFOHEADER, its palette and
// the pixel rows (bottom-up, each padded to 4 bytes), packed as one block. `dib` views the
// source's own memory block, which is freed once the handler returns: the picture is never held
// twice, and a handler that keeps it makes its own copy.
struct NativeBitmap {
  std::span<const std::uint8_t> dib;
};

// A call of a source that fails leaves its reason in its component's LastError().
class TwainSource {
 public:
  virtual ~TwainSource() = default;
  virtual std::string ProductName() const = 0;
  virtual std::string ProductFamily() const = 0;
  virtual std::string Manufacturer() const = 0;

  // MSG_OPENDS; true when the source is open afterwards.
  virtual bool Open() = 0;
  // MSG_CLOSEDS, disabling the source first when it is enabled.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // MSG_SET with a TWON_ONEVALUE container; true on TWRC_SUCCESS.
  virtual bool SetOneValueUInt16(std::uint16_t cap, std::uint16_t value) = 0;
  virtual bool SetOneValueInt16(std::uint16_t cap, std::int16_t value) = 0;  // CAP_XFERCOUNT -1
  virtual bool SetOneValueFix32(std::uint16_t cap, double value) = 0;
  virtual bool SetOneValueBool(std::uint16_t cap, bool value) = 0;
  // MSG_GET; false when the read fails.
  virtual bool GetCapability(std::uint16_t cap, CapabilityValue& out) = 0;

  // DAT_IMAGELAYOUT MSG_SET: the frame in the units in force; document, page and frame 1.
  virtual bool SetImageLayout(double left, double top, double right, double bottom) = 0;
  // DAT_SETUPFILEXFER MSG_SET: the file name (in the ANSI code page, at most 255 bytes) and format.
  virtual bool SetupFileTransfer(const std::string& file_name, std::uint16_t format) = 0;
  // MSG_ENABLEDS; true on TWRC_SUCCESS or TWRC_CHECKSTATUS.
  virtual bool Enable(bool show_ui, bool modal_ui) = 0;
};

// What a person is told of a condition that stops a scanner (twain.h: the document feeder):
// "Paper jam in the document feeder" for TWCC_PAPERJAM, and so on for TWCC_NOMEDIA,
// TWCC_PAPERDOUBLEFEED, TWCC_INTERLOCK, TWCC_CHECKDEVICEONLINE and TWCC_MAXCONNECTIONS; empty for
// the other codes, which are programming or set-up errors rather than something to clear.
std::string ScannerConditionText(std::uint16_t condition_code);

class TwainComponent {
 public:
  // Created on the thread that will own it; `post` runs work on that thread.
  explicit TwainComponent(Poster post);
  ~TwainComponent();  // closes the sources and the manager, unloads the library
  TwainComponent(const TwainComponent&) = delete;
  TwainComponent& operator=(const TwainComponent&) = delete;

  // Loads the source manager library; true when it is loaded.
  bool LoadLibrary();
  bool LibraryLoaded() const;
  // MSG_OPENDSM / MSG_CLOSEDSM.
  bool LoadSourceManager();
  void UnloadSourceManager();
  bool SourceManagerLoaded() const;

  // The sources in the manager's enumeration order, read on first use per manager opening;
  // 0 while the library or the manager is not loaded.
  int SourceCount();
  // The source at a 0-based index, or nullptr outside 0..count-1. Valid until the manager is
  // closed.
  TwainSource* Source(int index);

  // MSG_USERSELECT: the index of the chosen source; -1 on cancel or failure. The manager shows
  // the list through SelectDialog; without one the selection fails.
  int SelectSource();

  // Why the last call that failed did, for a log: the loader's text, or the TWAIN operation with
  // its return and condition codes (for instance "MSG_OPENDSM failed: return code 1
  // (TWRC_FAILURE), condition code 11 (TWCC_SEQERROR)"). Every call of the component or of one of
  // its sources that can fail empties it first; a failed transfer also sets it. Empty when the
  // last such call succeeded.
  std::string LastError() const;

  // The source selection dialog: gets the product names in enumeration order and the index of
  // the manager's default source; returns the chosen index, or -1 when the user cancels. Called
  // on the owning thread from inside SelectSource.
  std::function<int(const std::vector<std::string>& product_names, int default_index)> SelectDialog;

  // Events, raised on the owning thread while the component dispatches a source's messages.
  // Raised before each file transfer.
  std::function<void(TwainComponent& sender, int source_index)> OnSourceSetupFileXfer;
  // A file transfer completed.
  std::function<void(TwainComponent& sender, int source_index, const std::string& file_name,
                     std::uint16_t format, bool& cancel)>
      OnSourceFileTransfer;
  // A native transfer completed; the bitmap lives only during the call.
  std::function<void(TwainComponent& sender, int source_index, const NativeBitmap& bitmap,
                     bool& cancel)>
      OnTwainAcquire;
  // A transfer failed with the return code and condition code.
  std::function<void(TwainComponent& sender, int source_index, std::uint16_t return_code,
                     std::uint16_t condition_code)>
      OnAcquireError;
  // The source's transfers ended because it cancelled or asked to be closed (MSG_CLOSEDSREQ)
  // without delivering an image; the source has been disabled (and, on a close request, closed).
  std::function<void(TwainComponent& sender, int source_index)> OnSourceCancelled;
  // The source's pending transfers are over and it has been disabled (it stays open): raised
  // once per MSG_XFERREADY, after the events of its images, whether the last of them was
  // delivered, failed (a jam) or was cancelled. With a feeder it tells that the batch has ended;
  // the events before it tell how.
  std::function<void(TwainComponent& sender, int source_index)> OnSourceTransfersDone;

  // An error that escapes an event handler ends the handler only: the component finishes the
  // source's transfer sequence (end of transfers, disabling) and then lets the error go on to the
  // code that runs posted work on the owning thread.

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::twain
