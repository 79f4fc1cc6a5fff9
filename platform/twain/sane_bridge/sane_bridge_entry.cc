// The plug-in's one export.
#include "platform/twain/sane_bridge/sane_bridge_source.h"

namespace {

platform::twain::sane_bridge::Bridge& TheBridge() {
  // Lives as long as the plug-in is loaded; the manager's reset before unloading closes what it
  // holds, so nothing runs when it is destroyed.
  static platform::twain::sane_bridge::Bridge bridge;
  return bridge;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY origin,
                                                                     TW_UINT32 DG, TW_UINT16 DAT,
                                                                     TW_UINT16 MSG,
                                                                     TW_MEMREF data) {
  return TheBridge().Entry(origin, DG, DAT, MSG, data);
}
