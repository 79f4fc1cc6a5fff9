// The one place where a SANE status becomes a TWAIN outcome.
#pragma once

#include <sane/sane.h>

#include "platform/twain/twain.h"

namespace platform::twain::sane_bridge {

struct TwainOutcome {
  TW_UINT16 return_code;     // TWRC_*
  TW_UINT16 condition_code;  // TWCC_*, what DAT_STATUS reports afterwards
  // The status ends a feeder batch without an error once a page has been delivered: the feeder
  // ran out (before the first page it is the failure above).
  bool ends_batch = false;
};

// SANE_STATUS_GOOD is success and SANE_STATUS_CANCELLED a cancel; every other status fails with
// the condition code nearest to its meaning. The conditions a person can clear have their own
// codes, each with its text (ScannerConditionText in component.h): SANE_STATUS_NO_DOCS
// TWCC_NOMEDIA, JAMMED TWCC_PAPERJAM, COVER_OPEN TWCC_INTERLOCK, DEVICE_BUSY
// TWCC_MAXCONNECTIONS, IO_ERROR TWCC_CHECKDEVICEONLINE.
TwainOutcome SaneStatusToTwain(SANE_Status status);

}  // namespace platform::twain::sane_bridge
