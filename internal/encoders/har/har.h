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
  std::string name;
  std::string value;
  std::string comment;  // omitted when empty
};

struct Creator {
  std::string name;
  std::string version;
  std::string comment;  // omitted when empty
};
using Browser = Creator;

struct PageTimings {
  std::optional<double> on_content_load;
  std::optional<double> on_load;
  std::string comment;
};

struct Page {
  std::string started_date_time;
  std::string id;
  std::string title;
  PageTimings page_timings;
  std::string comment;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::string expires;
  std::optional<bool> http_only;
  std::optional<bool> secure;
  std::string comment;
};

struct Param {
  std::string name;
  std::string value;
  std::string file_name;
  std::string content_type;
  std::string comment;
};

struct PostData {
  std::string mime_type;
  std::vector<Param> params;
  std::string text;
  std::string comment;
};

struct CacheEntry {
  std::string expires;
  std::string last_access;
  std::string etag;
  int64_t hit_count = 0;
  std::string comment;
};

struct Cache {
  std::optional<CacheEntry> before_request;
  std::optional<CacheEntry> after_request;
  std::string comment;
};

struct Timings {
  std::optional<double> blocked, dns, connect, send, wait, receive, ssl;
  std::string comment;
};

// A header list that may be absent: absent is written as null.
using Headers = std::optional<std::vector<NVP>>;

struct Request {
  std::string method;
  std::string url;
  std::string http_version;     // omitted when empty
  std::vector<Cookie> cookies;  // omitted when empty
  Headers headers;
  std::vector<NVP> query_string;      // omitted when empty
  std::optional<PostData> post_data;  // omitted when absent
  int64_t headers_size = 0;
  int64_t body_size = 0;
  std::string comment;  // omitted when empty
};

struct Content {
  int64_t size = 0;
  int64_t compression = 0;  // omitted when zero
  std::string mime_type;    // written even when empty
  std::string text;         // omitted when empty
  std::string encoding;     // omitted when empty
  std::string comment;      // omitted when empty
  std::string file;         // "_file", omitted when empty
};

struct Response {
  int64_t status = 0;
  std::string status_text;      // omitted when empty
  std::string http_version;     // omitted when empty
  std::vector<Cookie> cookies;  // omitted when empty
  Headers headers;
  Content content;
  std::string redirect_url;  // omitted when empty
  int64_t headers_size = 0;
  int64_t body_size = 0;
  std::string comment;  // omitted when empty
};

struct Entry {
  std::string pageref;  // omitted when empty
  std::string started_date_time;
  float time = 0;  // milliseconds
  Request request;
  Response response;
  std::optional<Cache> cache;           // omitted when absent
  std::optional<Timings> page_timings;  // omitted when absent
  std::string server_ip_address;        // omitted when empty
  std::string connection;               // omitted when empty
  std::string comment;                  // omitted when empty
};

struct Log {
  std::string version;
  Creator creator;
  std::optional<Browser> browser;  // omitted when absent
  std::vector<Page> pages;         // omitted when empty
  std::vector<Entry> entries;      // omitted when empty
  std::string comment;
};

struct Archive {
  Log log;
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
