#pragma once
// Recorded exchanges as HTTP Archive (HAR 1.2) documents in JSON: the recent traffic of
// all kinds, of one kind, of one kind and API, or one exchange by id. Only what a traffic
// record holds is filled; HAR fields without a source are left out of the document.
//
// Threads: the Archive* operations read through the caller's read-only transaction of the
// traffic database and block on SQLite; call them from worker threads. The builders and
// Write are pure. The Archive* operations read only the columns an entry uses (never the
// stored bodies) and write each row as it is read, so they hold the document and one row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/traffic/traffic.h"
#include "platform/base/error.h"
#include "platform/time/time.h"

namespace qx::encoders::har {

// The log comment: the address of the maker's web site (none is known yet).
inline constexpr std::string_view kMakerWebSite = "";

// Records of the document. Optional fields, empty texts and empty lists marked
// "omitted when empty" are left out of the JSON; the rest is always written.
struct NVP {
  std::string Name;
  std::string Value;
  std::string Comment;  // omitted when empty
};

struct Creator {
  std::string Name;
  std::string Version;
  std::string Comment;  // omitted when empty
};
using Browser = Creator;

struct PageTimings {
  std::optional<double> OnContentLoad;
  std::optional<double> OnLoad;
  std::string Comment;
};

struct Page {
  std::string StartedDateTime;
  std::string Id;
  std::string Title;
  PageTimings Timings;  // "pageTimings"
  std::string Comment;
};

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string Expires;
  std::optional<bool> HttpOnly;
  std::optional<bool> Secure;
  std::string Comment;
};

struct Param {
  std::string Name;
  std::string Value;
  std::string FileName;
  std::string ContentType;
  std::string Comment;
};

struct PostData {
  std::string MimeType;
  std::vector<Param> Params;
  std::string Text;
  std::string Comment;
};

struct CacheEntry {
  std::string Expires;
  std::string LastAccess;
  std::string ETag;
  int64_t HitCount = 0;
  std::string Comment;
};

struct Cache {
  std::optional<CacheEntry> BeforeRequest;
  std::optional<CacheEntry> AfterRequest;
  std::string Comment;
};

struct Timings {
  std::optional<double> Blocked, Dns, Connect, Send, Wait, Receive, Ssl;
  std::string Comment;
};

// A header list that may be absent: absent is written as null.
using Headers = std::optional<std::vector<NVP>>;

struct Request {
  std::string Method;
  std::string Url;
  std::string HttpVersion;       // omitted when empty
  std::vector<Cookie> Cookies;   // omitted when empty
  Headers HeadersList;           // "headers"
  std::vector<NVP> QueryString;  // omitted when empty
  std::optional<PostData> Post;  // "postData", omitted when absent
  int64_t HeadersSize = 0;
  int64_t BodySize = 0;
  std::string Comment;  // omitted when empty
};

struct Content {
  int64_t Size = 0;
  int64_t Compression = 0;  // omitted when zero
  std::string MimeType;     // written even when empty
  std::string Text;         // omitted when empty
  std::string Encoding;     // omitted when empty
  std::string Comment;      // omitted when empty
  std::string File;         // "_file", omitted when empty
};

struct Response {
  int64_t Status = 0;
  std::string StatusText;       // omitted when empty
  std::string HttpVersion;      // omitted when empty
  std::vector<Cookie> Cookies;  // omitted when empty
  Headers HeadersList;          // "headers"
  Content Body;                 // "content"
  std::string RedirectURL;      // omitted when empty
  int64_t HeadersSize = 0;
  int64_t BodySize = 0;
  std::string Comment;  // omitted when empty
};

struct Entry {
  std::string Pageref;  // omitted when empty
  std::string StartedDateTime;
  float Time = 0;                          // milliseconds
  Request Req;                             // "request"
  Response Resp;                           // "response"
  std::optional<Cache> CacheInfo;          // "cache", omitted when absent
  std::optional<Timings> PageTimingsInfo;  // "pageTimings", omitted when absent
  std::string ServerIPAddress;             // omitted when empty
  std::string Connection;                  // omitted when empty
  std::string Comment;                     // omitted when empty
};

struct Log {
  std::string Version;
  Creator Maker;                 // "creator"
  std::optional<Browser> Agent;  // "browser", omitted when absent
  std::vector<Page> Pages;       // omitted when empty
  std::vector<Entry> Entries;    // omitted when empty
  std::string Comment;
};

struct Archive {
  Log Contents;  // "log"
};

// Every record newer than `since`, newest first.
platform::Result<std::string> ArchiveForRecentTraffic(storage::traffic::Rx& rx, const platform::Time& since);
// Every record of the mode's kind (KindForMode: unknown names select kind 0) newer than `since`.
platform::Result<std::string> ArchiveForRecentTrafficForKind(storage::traffic::Rx& rx, std::string_view mode,
                                                             const platform::Time& since);
// The same, restricted to records of the API or host id.
platform::Result<std::string> ArchiveForRecentTrafficForKindAndApi(storage::traffic::Rx& rx, std::string_view mode,
                                                                   std::string_view api, const platform::Time& since);
// The one record with the id; "there is no traffic for %d" when there is none.
platform::Result<std::string> ArchiveForTrafficWithId(storage::traffic::Rx& rx, int64_t id);

// Builders (pure). Header data that does not decode fails (its message is logged at
// error level), and with it the whole archive.
Archive NewArchive();
platform::Result<Archive> HarForTrafficItems(const std::vector<storage::traffic::Traffic>& items);
platform::Result<Archive> HarForTrafficItem(const storage::traffic::Traffic& item);
platform::Result<Entry> EntryForTrafficItem(const storage::traffic::Traffic& item);
// Stored header JSON ({"headers": [{"key", "value", "raw_value"}]}) to name/value pairs,
// the value from the Base64 "raw_value". No data gives no list.
platform::Result<Headers> HeadersForBytes(std::string_view data);

// The archive as JSON indented by two spaces, without a final line end.
std::string Write(const Archive& archive);

}  // namespace qx::encoders::har
