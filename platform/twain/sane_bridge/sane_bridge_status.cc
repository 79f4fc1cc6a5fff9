#include "platform/twain/sane_bridge/sane_bridge_status.h"

namespace platform::twain::sane_bridge {

TwainOutcome SaneStatusToTwain(SANE_Status status) {
  auto fail = [](TW_UINT16 cc) { return TwainOutcome{TWRC_FAILURE, cc}; };
  switch (status) {
    case SANE_STATUS_GOOD:
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    case SANE_STATUS_CANCELLED:
      return {TWRC_CANCEL, TWCC_SUCCESS};
    case SANE_STATUS_UNSUPPORTED:
      return fail(TWCC_CAPUNSUPPORTED);
    case SANE_STATUS_DEVICE_BUSY:
      return fail(TWCC_MAXCONNECTIONS);  // another program holds the device
    case SANE_STATUS_INVAL:
      return fail(TWCC_BADVALUE);
    case SANE_STATUS_EOF:
      return fail(TWCC_OPERATIONERROR);  // no data where an image was due
    case SANE_STATUS_JAMMED:
      return fail(TWCC_PAPERJAM);
    case SANE_STATUS_NO_DOCS:
      return {TWRC_FAILURE, TWCC_NOMEDIA, /*ends_batch=*/true};
    case SANE_STATUS_COVER_OPEN:
      return fail(TWCC_INTERLOCK);
    case SANE_STATUS_IO_ERROR:
      return fail(TWCC_CHECKDEVICEONLINE);
    case SANE_STATUS_NO_MEM:
      return fail(TWCC_LOWMEMORY);
    case SANE_STATUS_ACCESS_DENIED:
      return fail(TWCC_DENIED);
    default:
      // Later backends may return 12 (warming up) and 13 (locked for transport), which this
      // libsane's header does not name: the device is not ready.
      if (status == 12 || status == 13) return fail(TWCC_CHECKDEVICEONLINE);
      return fail(TWCC_BUMMER);
  }
}

}  // namespace platform::twain::sane_bridge
