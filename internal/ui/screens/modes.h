#pragma once
// Helpers of the mode overviews, shared with their tests.
#include <string>

#include "platform/time/time.h"

namespace qx::ui::screens {

// "05 Mar 25 14:07 CET": day, month, two-digit year, time and the zone of `t`'s offset.
std::string FormatExpiration(const platform::Time& t);
// The expiration text: StatusError once past `now`, StatusWarning within 30 days of it.
std::string ExpirationCell(const platform::Time& t, const platform::Time& now);

}  // namespace qx::ui::screens
