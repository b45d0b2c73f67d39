/*
 * Turns recorded traffic into HAR text, which is JSON. Two routes share one conversion:
 * HarForTrafficItems builds an Archive in memory for Write to print, while the ArchiveFor
 * functions hand a storage query to Stream, which converts and writes each record as it is visited
 * and keeps no list of entries. EntryForTrafficItem maps one record and HeadersForBytes decodes
 * its stored headers; an error in either fails the whole export. The writing helpers share one
 * Writer, so the order of their calls is the order of members in the output.
 */
#include "internal/encoders/har/har.h"

#include <nlohmann/json.hpp>

#include "internal/encoders/aes/aes.h"
#include "internal/system/process/process.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace qx::encoders::har {
namespace {

namespace traffic = storage::traffic;
using platform::Result;
using platform::Status;
using platform::json::Writer;

// An empty text counts as absent, so the member is left out. Members that must appear even when
// empty use Member directly.
void Optional(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}
// Absence is a missing value, not zero: a set 0.0 is still written.
void Optional(Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.Key(key).Double(*v);
}
// A set false is written too; only an unset flag is left out.
void Optional(Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}

void WriteNVP(Writer& w, const NVP& p) {
  w.BeginObject().Member("name", p.name).Member("value", p.value);
  Optional(w, "comment", p.comment);
  w.EndObject();
}

void WriteNVPs(Writer& w, std::string_view key, const std::vector<NVP>& list) {
  w.Key(key).BeginArray();
  for (const auto& p : list) WriteNVP(w, p);
  w.EndArray();
}

// The key is present in either case: a missing list becomes null, while a list that is present but
// empty would become [].
void WriteHeaders(Writer& w, const Headers& headers) {
  if (!headers) {
    w.Key("headers").Null();
    return;
  }
  WriteNVPs(w, "headers", *headers);
}

void WriteCreator(Writer& w, std::string_view key, const Creator& c) {
  w.Key(key).BeginObject().Member("name", c.name).Member("version", c.version);
  Optional(w, "comment", c.comment);
  w.EndObject();
}

// Unlike the headers, an empty cookie list leaves out the key altogether.
void WriteCookies(Writer& w, const std::vector<Cookie>& cookies) {
  if (cookies.empty()) return;
  w.Key("cookies").BeginArray();
  for (const auto& c : cookies) {
    w.BeginObject().Member("name", c.name).Member("value", c.value);
    Optional(w, "path", c.path);
    Optional(w, "domain", c.domain);
    Optional(w, "expires", c.expires);
    Optional(w, "httpOnly", c.http_only);
    Optional(w, "secure", c.secure);
    Optional(w, "comment", c.comment);
    w.EndObject();
  }
  w.EndArray();
}

void WritePostData(Writer& w, const PostData& p) {
  w.Key("postData").BeginObject().Member("mimeType", p.mime_type);
  // The array is written even without parameters, and so is the text after it, so readers find
  // both members.
  w.Key("params").BeginArray();
  for (const auto& param : p.params) {
    w.BeginObject().Member("name", param.name);
    Optional(w, "value", param.value);
    Optional(w, "fileName", param.file_name);
    Optional(w, "contentType", param.content_type);
    Optional(w, "comment", param.comment);
    w.EndObject();
  }
  w.EndArray().Member("text", p.text);
  Optional(w, "comment", p.comment);
  w.EndObject();
}

void WriteRequest(Writer& w, const Request& r) {
  w.Key("request").BeginObject().Member("method", r.method).Member("url", r.url);
  Optional(w, "httpVersion", r.http_version);
  WriteCookies(w, r.cookies);
  WriteHeaders(w, r.headers);
  if (!r.query_string.empty()) WriteNVPs(w, "queryString", r.query_string);
  if (r.post_data) WritePostData(w, *r.post_data);
  // Both sizes are written whatever their value; for recorded traffic they keep the defaults of
  // Request, since EntryForTrafficItem does not set them.
  w.Key("headersSize").Int(r.headers_size).Key("bodySize").Int(r.body_size);
  Optional(w, "comment", r.comment);
  w.EndObject();
}

// The size appears even when it is 0, whereas a compression of 0 counts as not given.
void WriteContent(Writer& w, const Content& c) {
  w.Key("content").BeginObject().Key("size").Int(c.size);
  if (c.compression != 0) w.Key("compression").Int(c.compression);
  w.Member("mimeType", c.mime_type);
  Optional(w, "text", c.text);
  Optional(w, "encoding", c.encoding);
  Optional(w, "comment", c.comment);
  Optional(w, "_file", c.file);
  w.EndObject();
}

void WriteResponse(Writer& w, const Response& r) {
  w.Key("response").BeginObject().Key("status").Int(r.status);
  Optional(w, "statusText", r.status_text);
  Optional(w, "httpVersion", r.http_version);
  WriteCookies(w, r.cookies);
  WriteHeaders(w, r.headers);
  WriteContent(w, r.content);
  Optional(w, "redirectURL", r.redirect_url);
  w.Key("headersSize").Int(r.headers_size).Key("bodySize").Int(r.body_size);
  Optional(w, "comment", r.comment);
  w.EndObject();
}

// Only the expiry and the comment may be missing; last access, tag and hit count are written even
// when empty or zero.
void WriteCacheEntry(Writer& w, std::string_view key, const CacheEntry& e) {
  w.Key(key).BeginObject();
  Optional(w, "expires", e.expires);
  w.Member("lastAccess", e.last_access).Member("eTag", e.etag).Key("hitCount").Int(e.hit_count);
  Optional(w, "comment", e.comment);
  w.EndObject();
}

void WriteCache(Writer& w, const Cache& c) {
  w.Key("cache").BeginObject();
  if (c.before_request) WriteCacheEntry(w, "beforeRequest", *c.before_request);
  if (c.after_request) WriteCacheEntry(w, "afterRequest", *c.after_request);
  Optional(w, "comment", c.comment);
  w.EndObject();
}

// Each phase is written only if it is set, so a phase measured as 0 stays distinct from one that
// was not measured.
void WriteTimings(Writer& w, std::string_view key, const Timings& t) {
  w.Key(key).BeginObject();
  Optional(w, "blocked", t.blocked);
  Optional(w, "dns", t.dns);
  Optional(w, "connect", t.connect);
  Optional(w, "send", t.send);
  Optional(w, "wait", t.wait);
  Optional(w, "receive", t.receive);
  Optional(w, "ssl", t.ssl);
  Optional(w, "comment", t.comment);
  w.EndObject();
}

void WritePages(Writer& w, const std::vector<Page>& pages) {
  // Returning before the key is written keeps an archive without pages free of a "pages" member.
  if (pages.empty()) return;
  w.Key("pages").BeginArray();
  for (const auto& p : pages) {
    w.BeginObject().Member("startedDateTime", p.started_date_time).Member("id", p.id).Member("title", p.title);
    w.Key("pageTimings").BeginObject();
    Optional(w, "onContentLoad", p.page_timings.on_content_load);
    Optional(w, "onLoad", p.page_timings.on_load);
    Optional(w, "comment", p.page_timings.comment);
    w.EndObject();
    Optional(w, "comment", p.comment);
    w.EndObject();
  }
  w.EndArray();
}

void WriteEntry(Writer& w, const Entry& e) {
  w.BeginObject();
  Optional(w, "pageref", e.pageref);
  w.Member("startedDateTime", e.started_date_time).Key("time").Double(e.time);
  WriteRequest(w, e.request);
  WriteResponse(w, e.response);
  if (e.cache) WriteCache(w, *e.cache);
  if (e.page_timings) WriteTimings(w, "pageTimings", *e.page_timings);
  Optional(w, "serverIPAddress", e.server_ip_address);
  Optional(w, "connection", e.connection);
  Optional(w, "comment", e.comment);
  w.EndObject();
}

// Reads the text member `key` of a header entry; absent or null gives the empty text.
Result<std::string> TextMember(const nlohmann::json& entry, const char* key) {
  // A value of another type, such as a number, is an error and is not converted to text.
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return platform::Fail(platform::Sprintf("header %s is not a string", key));
  return it->get<std::string>();
}

// The archive of the records `walk` passes on, written one entry at a time.
Result<std::string> Stream(const std::function<Status(const traffic::Visit&)>& walk) {
  const Archive head = NewArchive();
  const Log& log = head.log;
  Writer w(2);
  w.BeginObject().Key("log").BeginObject().Member("version", log.version);
  WriteCreator(w, "creator", log.creator);
  int64_t n = 0;
  // Only the result of walk is tested afterwards, so a walk has to pass on an error that this
  // callback returns. The text written so far is then dropped with the writer.
  auto ok = walk([&](const traffic::Traffic& item) -> Status {
    auto entry = EntryForTrafficItem(item);
    if (!entry) return std::unexpected(entry.error());
    // The array is opened by the first record, and closed below only if it was opened. A walk
    // without records thus gives no "entries" member, matching what Write does for an empty list.
    if (n++ == 0) w.Key("entries").BeginArray();
    WriteEntry(w, *entry);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (n > 0) w.EndArray();
  w.Member("comment", log.comment).EndObject().EndObject();
  return w.Take();
}

}  // namespace

// The common head of both routes: Stream writes these fields directly, and HarForTrafficItems adds
// entries to them.
Archive NewArchive() {
  Archive a;
  a.log.version = "1.2";
  a.log.creator = {.name = "QX", .version = system::process::Identifier(), .comment = ""};
  a.log.comment = std::string(kMakerWebSite);
  return a;
}

// Decodes the stored JSON form of a header map. For example
// {"headers":[{"key":"a","raw_value":"Yg=="}]} gives one pair, a with value b. Order and repeated
// names are kept, as pairs are simply appended. Empty input gives no list and no error.
Result<Headers> HeadersForBytes(std::string_view data) {
  if (data.empty()) return Headers();
  // Each failure below goes through here, so it is logged once at the place where it is found and
  // then returned.
  auto fail = [](const platform::Error& e) -> Result<Headers> {
    platform::log::Errorf("%s", e.message());
    return std::unexpected(e);
  };
  auto doc = platform::json::Parse(data);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(platform::Error("header data is not a JSON object"));
  std::vector<NVP> pairs;
  auto list = doc->find("headers");
  // A missing or null list is accepted as no headers; a list of another type is an error.
  if (list != doc->end() && !list->is_null()) {
    if (!list->is_array()) return fail(platform::Error("header list is not an array"));
    for (const auto& entry : *list) {
      if (!entry.is_object()) return fail(platform::Error("header entry is not an object"));
      auto key = TextMember(entry, "key");
      if (!key) return fail(key.error());
      auto raw = TextMember(entry, "raw_value");
      if (!raw) return fail(raw.error());
      // Values are stored as Base64, names as plain text. A missing raw_value reads as empty text
      // and decodes to an empty value, so the header is kept.
      auto value = encoders::aes::Base64Decode(*raw);
      if (!value) return fail(value.error());
      pairs.push_back({.name = std::move(*key), .value = std::move(*value), .comment = ""});
    }
  }
  // A header map without entries has no list, like one never stored.
  if (pairs.empty()) return Headers();
  return Headers(std::move(pairs));
}

// Maps one stored record to an entry. The request headers are decoded first, so when both sets are
// bad the request's error is the one returned.
Result<Entry> EntryForTrafficItem(const traffic::Traffic& item) {
  Entry e;
  e.request.method = item.Method;
  // The URL member carries just the recorded path; no scheme or host is added.
  e.request.url = item.Path;
  auto request_headers = HeadersForBytes(item.RequestHeaders);
  if (!request_headers) return std::unexpected(request_headers.error());
  e.request.headers = std::move(*request_headers);

  e.response.status = item.Status;
  auto response_headers = HeadersForBytes(item.ResponseHeaders);
  if (!response_headers) return std::unexpected(response_headers.error());
  e.response.headers = std::move(*response_headers);
  // Only the recorded size and type are filled in; no body text is set, so the content object has
  // no "text" member.
  e.response.content.size = item.Size;
  e.response.content.mime_type = item.ContentType;

  e.started_date_time = item.Time.RFC3339();
  // The value passes through single precision, which holds about seven significant digits:
  // 16777217 becomes 16777216.
  e.time = static_cast<float>(item.Duration);
  e.connection = item.SourceAddress;
  return e;
}

// One record that cannot be converted fails the whole archive, and the entries built before it are
// discarded. An empty list gives an archive with no entries.
Result<Archive> HarForTrafficItems(const std::vector<traffic::Traffic>& items) {
  Archive a = NewArchive();
  a.log.entries.reserve(items.size());
  for (const auto& item : items) {
    auto e = EntryForTrafficItem(item);
    if (!e) return std::unexpected(e.error());
    a.log.entries.push_back(std::move(*e));
  }
  return a;
}

Result<Archive> HarForTrafficItem(const traffic::Traffic& item) { return HarForTrafficItems({item}); }

// Stream writes the same outer members by hand, so a change of order or layout here has to be made
// there as well. Browser and pages appear only here, because NewArchive sets neither.
std::string Write(const Archive& archive) {
  const Log& log = archive.log;
  Writer w(2);
  w.BeginObject().Key("log").BeginObject().Member("version", log.version);
  WriteCreator(w, "creator", log.creator);
  if (log.browser) WriteCreator(w, "browser", *log.browser);
  WritePages(w, log.pages);
  if (!log.entries.empty()) {
    w.Key("entries").BeginArray();
    for (const auto& e : log.entries) WriteEntry(w, e);
    w.EndArray();
  }
  w.Member("comment", log.comment).EndObject().EndObject();
  return w.Take();
}

// The lambda captures its arguments by reference, which holds because Stream runs the walk before
// it returns. If the visit succeeds without passing on a record, the result is still a complete
// archive, only without entries.
Result<std::string> ArchiveForRecentTraffic(traffic::Rx& rx, const platform::Time& since) {
  return Stream([&](const traffic::Visit& visit) { return traffic::VisitTrafficSinceTime(rx, since, visit); });
}

Result<std::string> ArchiveForRecentTrafficForKind(traffic::Rx& rx, std::string_view mode,
                                                   const platform::Time& since) {
  // The mode is translated to a kind here, so callers pass the mode text and not the stored kind.
  return Stream([&](const traffic::Visit& visit) {
    return traffic::VisitTrafficWithKindSinceTime(rx, traffic::KindForMode(mode), since, visit);
  });
}

Result<std::string> ArchiveForRecentTrafficForKindAndApi(traffic::Rx& rx, std::string_view mode, std::string_view api,
                                                         const platform::Time& since) {
  // Narrows by kind and API together; the API text goes to the query as given.
  return Stream([&](const traffic::Visit& visit) {
    return traffic::VisitTrafficWithKindAndApiSinceTime(rx, traffic::KindForMode(mode), api, since, visit);
  });
}

// Uses the same streaming route for a single record, so its text has the layout of the larger
// exports.
Result<std::string> ArchiveForTrafficWithId(traffic::Rx& rx, int64_t id) {
  return Stream([&](const traffic::Visit& visit) { return traffic::VisitTrafficWithId(rx, id, visit); });
}

}  // namespace qx::encoders::har
