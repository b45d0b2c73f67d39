#pragma once
// Which ingress host a request is for. The ingress route table, the ingress processor and
// the sign-in server compare host names only through these, so they agree.
#include <string>
#include <string_view>

namespace qx::config {

// A host name as compared: lower case, without a trailing dot.
std::string HostKey(std::string_view name);

// The host name of a Host or ":authority" value, without its port: "a.test:8443" gives
// "a.test", "[::1]:8443" gives "[::1]". Case is kept.
std::string_view RequestHostName(std::string_view authority);

// HostKey of the request's host name.
inline std::string RequestHostKey(std::string_view authority) { return HostKey(RequestHostName(authority)); }

}  // namespace qx::config
