// The SANE bridge plug-in: every SANE device becomes a TWAIN source (contract in
// source_plugin.h). One Bridge per loaded plug-in; the manager opens at most one of its sources at
// a time.
//
// Threads: DS_Entry runs on the application's thread. Each open source has a worker of its own
// (sane_bridge_worker.h) that makes every SANE call of that opening: open, options, the scan
// after MSG_ENABLEDS, close. The worker tells the application MSG_XFERREADY once the page is
// started; the transfer reads its rows on the worker and writes them as they come (a JFIF file is
// encoded on a thread of its own meanwhile). Closing the source joins the worker.
//
// A feeder batch (CAP_FEEDERENABLED) feeds the next sheet inside MSG_ENDXFER, so that the count
// it answers says whether there is one: the application's thread waits for that sane_start as it
// waits for a transfer. The pages of a batch are not cancelled between them; the batch is, once
// it ends.
//
// Only one installation of the bridge should exist in a machine root: libsane is loaded once per
// process, so two bridges would make overlapping SANE calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/twain/sane_bridge/sane_bridge_caps.h"
#include "platform/twain/sane_bridge/sane_bridge_image.h"
#include "platform/twain/sane_bridge/sane_bridge_sane.h"
#include "platform/twain/sane_bridge/sane_bridge_worker.h"
#include "platform/twain/source_plugin.h"

namespace platform::twain::sane_bridge {

class Bridge {
 public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

 private:
  struct Published {
    TW_UINT32 id = 0;
    DeviceInfo device;
    TW_IDENTITY identity{};
    // The device failed to open or reported itself gone (unplugged, switched off): the next
    // opening looks for it again under its product name, since a USB device plugged back
    // usually comes with another SANE name.
    bool gone = false;
  };
  // One opening of one device.
  struct Session;

  TW_UINT16 Dispatch(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                     TW_MEMREF data);
  TW_UINT16 Setup(TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 Enumerate(TW_UINT16 msg, pTW_IDENTITY identity);
  TW_UINT16 OpenSource(pTW_IDENTITY app, pTW_IDENTITY identity);
  // Opens the device of `published` on a new session, with SANE initialised afresh; `find_again`
  // first lists the devices and takes the one of the same name or else of the same product name.
  // Throws SaneError.
  std::unique_ptr<Session> OpenDevice(Published& published, const TW_IDENTITY& app,
                                      bool find_again);
  TW_UINT16 CloseSource();
  TW_UINT16 Enable(TW_USERINTERFACE* ui);
  TW_UINT16 Disable();
  TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
  TW_UINT16 Transfer(TW_UINT16 dat, TW_MEMREF data);
  static TwainOutcome WatchedTransfer(Session& s, const std::function<TwainOutcome()>& read_page,
                                      std::chrono::seconds stall);
  TW_UINT16 SetupFileTransfer(TW_UINT16 msg, TW_SETUPFILEXFER* setup);
  // Stops a scan in progress and drops a page not yet transferred.
  void StopScan();

  TW_UINT16 Finish(TwainOutcome outcome);

  TW_ENTRYPOINT entry_{};
  std::vector<Published> published_;
  std::size_t next_ = 0;
  std::unique_ptr<Session> session_;
  TW_UINT16 condition_ = TWCC_SUCCESS;  // for DAT_STATUS
};

}  // namespace platform::twain::sane_bridge
