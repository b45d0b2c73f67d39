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

void Optional(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}
void Optional(Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.Key(key).Double(*v);
}
void Optional(Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}

void WriteNVP(Writer& w, const NVP& p) {
  w.BeginObject().Member("name", p.Name).Member("value", p.Value);
  Optional(w, "comment", p.Comment);
  w.EndObject();
}

void WriteNVPs(Writer& w, std::string_view key, const std::vector<NVP>& list) {
  w.Key(key).BeginArray();
  for (const auto& p : list) WriteNVP(w, p);
  w.EndArray();
}

void WriteHeaders(Writer& w, const Headers& headers) {
  if (!headers) {
    w.Key("headers").Null();
    return;
  }
  WriteNVPs(w, "headers", *headers);
}

void WriteCreator(Writer& w, std::string_view key, const Creator& c) {
  w.Key(key).BeginObject().Member("name", c.Name).Member("version", c.Version);
  Optional(w, "comment", c.Comment);
  w.EndObject();
}

void WriteCookies(Writer& w, const std::vector<Cookie>& cookies) {
  if (cookies.empty()) return;
  w.Key("cookies").BeginArray();
  for (const auto& c : cookies) {
    w.BeginObject().Member("name", c.Name).Member("value", c.Value);
    Optional(w, "path", c.Path);
    Optional(w, "domain", c.Domain);
    Optional(w, "expires", c.Expires);
    Optional(w, "httpOnly", c.HttpOnly);
    Optional(w, "secure", c.Secure);
    Optional(w, "comment", c.Comment);
    w.EndObject();
  }
  w.EndArray();
}

void WritePostData(Writer& w, const PostData& p) {
  w.Key("postData").BeginObject().Member("mimeType", p.MimeType);
  w.Key("params").BeginArray();
  for (const auto& param : p.Params) {
    w.BeginObject().Member("name", param.Name);
    Optional(w, "value", param.Value);
    Optional(w, "fileName", param.FileName);
    Optional(w, "contentType", param.ContentType);
    Optional(w, "comment", param.Comment);
    w.EndObject();
  }
  w.EndArray().Member("text", p.Text);
  Optional(w, "comment", p.Comment);
  w.EndObject();
}

void WriteRequest(Writer& w, const Request& r) {
  w.Key("request").BeginObject().Member("method", r.Method).Member("url", r.Url);
  Optional(w, "httpVersion", r.HttpVersion);
  WriteCookies(w, r.Cookies);
  WriteHeaders(w, r.HeadersList);
  if (!r.QueryString.empty()) WriteNVPs(w, "queryString", r.QueryString);
  if (r.Post) WritePostData(w, *r.Post);
  w.Key("headersSize").Int(r.HeadersSize).Key("bodySize").Int(r.BodySize);
  Optional(w, "comment", r.Comment);
  w.EndObject();
}

void WriteContent(Writer& w, const Content& c) {
  w.Key("content").BeginObject().Key("size").Int(c.Size);
  if (c.Compression != 0) w.Key("compression").Int(c.Compression);
  w.Member("mimeType", c.MimeType);
  Optional(w, "text", c.Text);
  Optional(w, "encoding", c.Encoding);
  Optional(w, "comment", c.Comment);
  Optional(w, "_file", c.File);
  w.EndObject();
}

void WriteResponse(Writer& w, const Response& r) {
  w.Key("response").BeginObject().Key("status").Int(r.Status);
  Optional(w, "statusText", r.StatusText);
  Optional(w, "httpVersion", r.HttpVersion);
  WriteCookies(w, r.Cookies);
  WriteHeaders(w, r.HeadersList);
  WriteContent(w, r.Body);
  Optional(w, "redirectURL", r.RedirectURL);
  w.Key("headersSize").Int(r.HeadersSize).Key("bodySize").Int(r.BodySize);
  Optional(w, "comment", r.Comment);
  w.EndObject();
}

void WriteCacheEntry(Writer& w, std::string_view key, const CacheEntry& e) {
  w.Key(key).BeginObject();
  Optional(w, "expires", e.Expires);
  w.Member("lastAccess", e.LastAccess).Member("eTag", e.ETag).Key("hitCount").Int(e.HitCount);
  Optional(w, "comment", e.Comment);
  w.EndObject();
}

void WriteCache(Writer& w, const Cache& c) {
  w.Key("cache").BeginObject();
  if (c.BeforeRequest) WriteCacheEntry(w, "beforeRequest", *c.BeforeRequest);
  if (c.AfterRequest) WriteCacheEntry(w, "afterRequest", *c.AfterRequest);
  Optional(w, "comment", c.Comment);
  w.EndObject();
}

void WriteTimings(Writer& w, std::string_view key, const Timings& t) {
  w.Key(key).BeginObject();
  Optional(w, "blocked", t.Blocked);
  Optional(w, "dns", t.Dns);
  Optional(w, "connect", t.Connect);
  Optional(w, "send", t.Send);
  Optional(w, "wait", t.Wait);
  Optional(w, "receive", t.Receive);
  Optional(w, "ssl", t.Ssl);
  Optional(w, "comment", t.Comment);
  w.EndObject();
}

void WritePages(Writer& w, const std::vector<Page>& pages) {
  if (pages.empty()) return;
  w.Key("pages").BeginArray();
  for (const auto& p : pages) {
    w.BeginObject().Member("startedDateTime", p.StartedDateTime).Member("id", p.Id).Member("title", p.Title);
    w.Key("pageTimings").BeginObject();
    Optional(w, "onContentLoad", p.Timings.OnContentLoad);
    Optional(w, "onLoad", p.Timings.OnLoad);
    Optional(w, "comment", p.Timings.Comment);
    w.EndObject();
    Optional(w, "comment", p.Comment);
    w.EndObject();
  }
  w.EndArray();
}

void WriteEntry(Writer& w, const Entry& e) {
  w.BeginObject();
  Optional(w, "pageref", e.Pageref);
  w.Member("startedDateTime", e.StartedDateTime).Key("time").Double(e.Time);
  WriteRequest(w, e.Req);
  WriteResponse(w, e.Resp);
  if (e.CacheInfo) WriteCache(w, *e.CacheInfo);
  if (e.PageTimingsInfo) WriteTimings(w, "pageTimings", *e.PageTimingsInfo);
  Optional(w, "serverIPAddress", e.ServerIPAddress);
  Optional(w, "connection", e.Connection);
  Optional(w, "comment", e.Comment);
  w.EndObject();
}

// Reads the text member `key` of a header entry; absent or null gives the empty text.
Result<std::string> TextMember(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return platform::Fail(platform::Sprintf("header %s is not a string", key));
  return it->get<std::string>();
}

// The archive of the records `walk` passes on, written one entry at a time.
Result<std::string> Stream(const std::function<Status(const traffic::Visit&)>& walk) {
  const Archive head = NewArchive();
  const Log& log = head.Contents;
  Writer w(2);
  w.BeginObject().Key("log").BeginObject().Member("version", log.Version);
  WriteCreator(w, "creator", log.Maker);
  int64_t n = 0;
  auto ok = walk([&](const traffic::Traffic& item) -> Status {
    auto entry = EntryForTrafficItem(item);
    if (!entry) return std::unexpected(entry.error());
    if (n++ == 0) w.Key("entries").BeginArray();
    WriteEntry(w, *entry);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (n > 0) w.EndArray();
  w.Member("comment", log.Comment).EndObject().EndObject();
  return w.Take();
}

}  // namespace

Archive NewArchive() {
  Archive a;
  a.Contents.Version = "1.2";
  a.Contents.Maker = {.Name = "QX", .Version = system::process::Identifier(), .Comment = ""};
  a.Contents.Comment = std::string(kMakerWebSite);
  return a;
}

Result<Headers> HeadersForBytes(std::string_view data) {
  if (data.empty()) return Headers();
  auto fail = [](const platform::Error& e) -> Result<Headers> {
    platform::log::Errorf("%s", e.message());
    return std::unexpected(e);
  };
  auto doc = platform::json::Parse(data);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(platform::Error("header data is not a JSON object"));
  std::vector<NVP> pairs;
  auto list = doc->find("headers");
  if (list != doc->end() && !list->is_null()) {
    if (!list->is_array()) return fail(platform::Error("header list is not an array"));
    for (const auto& entry : *list) {
      if (!entry.is_object()) return fail(platform::Error("header entry is not an object"));
      auto key = TextMember(entry, "key");
      if (!key) return fail(key.error());
      auto raw = TextMember(entry, "raw_value");
      if (!raw) return fail(raw.error());
      auto value = encoders::aes::Base64Decode(*raw);
      if (!value) return fail(value.error());
      pairs.push_back({.Name = std::move(*key), .Value = std::move(*value), .Comment = ""});
    }
  }
  // A header map without entries has no list, like one never stored.
  if (pairs.empty()) return Headers();
  return Headers(std::move(pairs));
}

Result<Entry> EntryForTrafficItem(const traffic::Traffic& item) {
  Entry e;
  e.Req.Method = item.Method;
  e.Req.Url = item.Path;
  auto request_headers = HeadersForBytes(item.RequestHeaders);
  if (!request_headers) return std::unexpected(request_headers.error());
  e.Req.HeadersList = std::move(*request_headers);

  e.Resp.Status = item.Status;
  auto response_headers = HeadersForBytes(item.ResponseHeaders);
  if (!response_headers) return std::unexpected(response_headers.error());
  e.Resp.HeadersList = std::move(*response_headers);
  e.Resp.Body.Size = item.Size;
  e.Resp.Body.MimeType = item.ContentType;

  e.StartedDateTime = item.Time.RFC3339();
  e.Time = static_cast<float>(item.Duration);
  e.Connection = item.SourceAddress;
  return e;
}

Result<Archive> HarForTrafficItems(const std::vector<traffic::Traffic>& items) {
  Archive a = NewArchive();
  a.Contents.Entries.reserve(items.size());
  for (const auto& item : items) {
    auto e = EntryForTrafficItem(item);
    if (!e) return std::unexpected(e.error());
    a.Contents.Entries.push_back(std::move(*e));
  }
  return a;
}

Result<Archive> HarForTrafficItem(const traffic::Traffic& item) { return HarForTrafficItems({item}); }

std::string Write(const Archive& archive) {
  const Log& log = archive.Contents;
  Writer w(2);
  w.BeginObject().Key("log").BeginObject().Member("version", log.Version);
  WriteCreator(w, "creator", log.Maker);
  if (log.Agent) WriteCreator(w, "browser", *log.Agent);
  WritePages(w, log.Pages);
  if (!log.Entries.empty()) {
    w.Key("entries").BeginArray();
    for (const auto& e : log.Entries) WriteEntry(w, e);
    w.EndArray();
  }
  w.Member("comment", log.Comment).EndObject().EndObject();
  return w.Take();
}

Result<std::string> ArchiveForRecentTraffic(traffic::Rx& rx, const platform::Time& since) {
  return Stream([&](const traffic::Visit& visit) { return traffic::VisitTrafficSinceTime(rx, since, visit); });
}

Result<std::string> ArchiveForRecentTrafficForKind(traffic::Rx& rx, std::string_view mode,
                                                   const platform::Time& since) {
  return Stream([&](const traffic::Visit& visit) {
    return traffic::VisitTrafficWithKindSinceTime(rx, traffic::KindForMode(mode), since, visit);
  });
}

Result<std::string> ArchiveForRecentTrafficForKindAndApi(traffic::Rx& rx, std::string_view mode, std::string_view api,
                                                         const platform::Time& since) {
  return Stream([&](const traffic::Visit& visit) {
    return traffic::VisitTrafficWithKindAndApiSinceTime(rx, traffic::KindForMode(mode), api, since, visit);
  });
}

Result<std::string> ArchiveForTrafficWithId(traffic::Rx& rx, int64_t id) {
  return Stream([&](const traffic::Visit& visit) { return traffic::VisitTrafficWithId(rx, id, visit); });
}

}  // namespace qx::encoders::har
