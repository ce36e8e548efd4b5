// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmo::selfupdate {

// The update manifest ("update.json" on the self-update host), read for one
// platform:
//   {"version": V, "notes": N?, "pub_date": D?,
//    "platforms": {"linux-x86_64": {"url": U, "signature": S}, ...}}
// or with "url" and "signature" at the top level instead of "platforms".
// Read strictly: every member named here must have its type, "version" must
// be a semantic version, and the entry for the platform must carry both
// "url" and "signature". Unknown members are ignored.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform_key);

// The platform key of this build: "linux-x86_64", "darwin-x86_64", ...
std::string_view this_platform_key();

}  // namespace tolmo::selfupdate
