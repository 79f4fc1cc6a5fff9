// The one place where a SANE status becomes a TWAIN outcome.
#pragma once

#include <sane/sane.h>

#include "platform/twain/twain.h"

namespace platform::twain::sane_bridge {

struct TwainOutcome {
  TW_UINT16 return_code;     // TWRC_*
  TW_UINT16 condition_code;  // TWCC_*, what DAT_STATUS reports afterwards
};

// SANE_STATUS_GOOD is success and SANE_STATUS_CANCELLED a cancel; every other status fails with
// the condition code nearest to its meaning.
TwainOutcome SaneStatusToTwain(SANE_Status status);

}  // namespace platform::twain::sane_bridge
