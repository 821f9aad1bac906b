#pragma once
// The simulated system time zone: the link <root>/etc/localtime, whose text is
// the macOS path of a zone file ("/var/db/timezone/zoneinfo/Asia/Tokyo"), and
// the zone folders laid out under the root. Shared by systemsetup and the
// administrator form of osascript.

#include <optional>
#include <string>

#include "standin.h"

namespace standin {

// Points /etc/localtime at ZONE as `systemsetup -settimezone ZONE` does.
// Fails (exit 1, message on stderr) when no zone file of that name is laid out.
int set_timezone(Invocation& inv, const std::string& zone);

// The zone /etc/localtime names, or none when it is not a link into a zone folder.
std::optional<std::string> current_timezone(const Invocation& inv);

}  // namespace standin
