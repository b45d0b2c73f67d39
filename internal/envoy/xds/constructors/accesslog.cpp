/*
 * Builds Envoy's file access log message around one inline format string. FileAccessLog asks
 * Format for the line, and Format upper-cases the mode word and joins the fixed fields to it.
 * Envoy, not this code, expands the percent operators for each request.
 */
#include "internal/envoy/xds/constructors/accesslog.h"

#include <utf8proc.h>

#include <array>
#include <string_view>

namespace qx::envoy::xds::constructors::accesslog {
namespace {

constexpr std::array<std::string_view, 12> kFields = {
    "[%START_TIME%]",
    "%RESPONSE_CODE%",
    "%RESPONSE_FLAGS%",
    "\"%REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% %PROTOCOL%\"",
    "%BYTES_RECEIVED%",
    "%BYTES_SENT%",
    "%DURATION%",
    "%RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)%",
    "\"%DOWNSTREAM_REMOTE_ADDRESS%\"",
    "\"%REQ(USER-AGENT)%\"",
    "\"%REQ(:AUTHORITY)%\"",
    "\"%UPSTREAM_HOST%\"",
};

// Unicode upper case, code point by code point; invalid UTF-8 bytes are kept as they are.
std::string Upper(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that does not decode is copied and skipped alone, so the loop always advances and
    // decoding resumes at the next byte.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence. The upper-case form may differ in length from
    // the input, so m bytes are appended while n are consumed.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string Format(const std::string& mode) {
  std::string f = Upper(mode);
  for (std::string_view field : kFields) {
    f.push_back(' ');
    f.append(field);
  }
  // Envoy adds no line break to a text format, so without this one entries would run together.
  f.push_back('\n');
  return f;
}

::envoy::extensions::access_loggers::file::v3::FileAccessLog FileAccessLog(const std::string& path,
                                                                           const std::string& mode) {
  ::envoy::extensions::access_loggers::file::v3::FileAccessLog log;
  log.set_path(path);
  log.mutable_log_format()->mutable_text_format_source()->set_inline_string(Format(mode));
  return log;
}

}  // namespace qx::envoy::xds::constructors::accesslog
