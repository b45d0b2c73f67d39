/*
 * Performs HTTP requests with libcurl on the calling thread, with a new easy handle for each one.
 * The convenience calls build a Request, and both the collecting and the streaming form end in
 * Run, which sets the options, lets Perform drive the transfer and turns the outcome into a
 * response or an error. libcurl passes headers and body pieces to callbacks that share one
 * Transfer on Run's stack. A context can end the wait from another thread by waking the multi
 * handle.
 */
#include "platform/curl/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base/format.h"

namespace platform::curl {
namespace {

std::mutex overrides_mu;
TestOverrides& Overrides() {
  static TestOverrides* o = new TestOverrides();  // never destroyed: read until exit
  return *o;
}
// Returns a copy, so a request works with one consistent set and does not hold the lock while it
// runs.
TestOverrides CurrentOverrides() {
  std::lock_guard lock(overrides_mu);
  return Overrides();
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds a copy of the line to the list. curl_slist_append returns the head, which for a non-empty
// list is the pointer already owned, so ownership is released before the reset; otherwise the
// reset would free the list it is meant to keep. On failure the old list is unchanged and still
// owned.
Status Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return Fail("out of memory building a request");
  (void)list.release();
  list.reset(next);
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for `b` and would read past it if
  // `b` were shorter.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Go-style verb for error texts: "Get", "Post".
std::string MethodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

// State shared by Run and the callbacks for one request. A null on_body collects the body in the
// response; a non-null one streams it. The two flags record why a callback stopped the transfer,
// since libcurl reports the same write error for both.
struct Transfer {
  Response response;
  size_t max_body_bytes = 0;
  bool body_too_large = false;
  // Streaming only.
  const std::function<void(const Response&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  bool stopped_by_reader = false;
};

// libcurl ends the transfer when the returned count differs from the bytes it passed in, so
// returning 0 for a non-empty piece means stop.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Streamed pieces are not stored, and max_body_bytes does not apply to them. An empty function
  // discards them and lets the transfer go on.
  if (t->on_body != nullptr) {
    if (*t->on_body && !(*t->on_body)(std::string_view(data, len))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return len;
  }
  // The test precedes the append, so the stored body never exceeds the limit: with a limit of 10
  // and 8 bytes stored, a piece of 3 is refused whole. A limit of 0 means none.
  if (t->max_body_bytes != 0 && t->response.body.size() + len > t->max_body_bytes) {
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new response, so the headers of a redirect that was followed are
  // dropped here too.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // an interim (1xx) response's headers are not kept
    const size_t sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if ((line == "\r\n" || line == "\n") && t->response.status >= 200 && t->on_head != nullptr && *t->on_head) {
    (*t->on_head)(t->response);  // the blank line ends the final response head
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  // Only the first colon splits the line, so later ones stay in the value. Repeated headers become
  // separate entries in the order received.
  t->response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return line.size();
}

// Lets a context end a multi handle's wait from any thread, also while the handle is
// being torn down (the callback may run after the registration is reset).
struct Waker {
  std::mutex mu;
  // Null once Perform is about to destroy the handle; Wake then does nothing.
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// Runs one easy handle to its end on this thread; ends early when `ctx` ends.
Result<CURLcode> Perform(const Context& ctx, CURL* easy) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Fail("out of memory starting a request");
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto reg = ctx.OnDone([waker] { waker->Wake(); });

  std::optional<CURLcode> result;
  std::optional<Error> failure;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure = Error(curl_multi_strerror(mc), ErrorKind::kNetwork);
      break;
    }
    // Tested before the context, so a transfer that has just finished counts as finished even if
    // the context ended at the same moment.
    if (running == 0) break;
    if (ctx.Done()) break;
    // Returns on socket activity, on a wake-up or after at most 1000 ms. A wake-up sent between
    // the context check and this call is not lost: libcurl remembers it and the poll returns at
    // once.
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      failure = Error(curl_multi_strerror(mc), ErrorKind::kNetwork);
      break;
    }
  }
  int left = 0;
  // A transfer that ran to its end leaves one DONE message with its result code. With none,
  // `result` stays empty, which marks an early stop.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  // The order matters: drop the registration, clear the pointer under the lock, then destroy the
  // handle. A callback already running either completes its wake-up first or finds null.
  reg.Reset();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  // Only the link to the multi handle goes; the easy handle stays with the caller, which still
  // reads the status from it.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);

  if (failure) return std::unexpected(*failure);
  if (!result) {
    // Stopped before the transfer ended: only the context does that.
    return std::unexpected(ctx.Err().value_or(Error("context canceled", ErrorKind::kCancelled)));
  }
  return *result;
}

}  // namespace

// Names match without regard to case and the first match wins. An absent header and one with an
// empty value both give an empty string.
std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

Client::Client(Options options) : options_(options) { GlobalInit(); }

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  return Run(ctx, request, nullptr, nullptr);
}

Result<Response> Client::Stream(const Context& ctx, const Request& request,
                                const std::function<void(const Response& head)>& on_head,
                                const std::function<bool(std::string_view piece)>& on_body) const {
  // Passing the addresses selects streaming even if the functions are empty, so the returned
  // response has no body text.
  return Run(ctx, request, &on_head, &on_body);
}

Result<Response> Client::Run(const Context& ctx, const Request& request,
                             const std::function<void(const Response&)>* on_head,
                             const std::function<bool(std::string_view)>* on_body) const {
  const std::string what = Sprintf("%s %q", MethodWord(request.method), request.url);
  // A context that has already ended is reported before any handle is created.
  if (auto err = ctx.Err()) return std::unexpected(Error::Wrap(Sprintf("%s: %s", what, err->message()), *err));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(what + ": out of memory");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.max_body_bytes = options_.max_body_bytes;
  transfer.on_head = on_head;
  transfer.on_body = on_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, as signal handling is shared by all threads
  // of the process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // "" switches proxies off, including the http_proxy/https_proxy/all_proxy variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Together with the next option, this gives each request its own connection: none is taken from
  // a pool and none is kept afterwards.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A decoded body is what callers read (JSON, forms); libcurl adds Accept-Encoding itself.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  auto timeout = options_.timeout;
  // The shorter of the two limits applies: with 30000 ms configured and 1500 ms left in the
  // context, 1500 is used. libcurl reads 0 as no limit, so a deadline that has passed becomes 1 ms
  // rather than 0 or a negative number.
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  const TestOverrides overrides = CurrentOverrides();
  // libcurl stores pointers to these lists without copying them, so they must outlive the
  // transfer.
  SlistPtr resolve, connect_to, headers;
  if (!overrides.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, overrides.ca_file.c_str());
  for (const auto& r : overrides.resolve) {
    if (auto s = Append(resolve, r); !s) return std::unexpected(s.error());
  }
  for (const auto& c : overrides.connect_to) {
    if (auto s = Append(connect_to, c); !s) return std::unexpected(s.error());
  }
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

  for (const auto& hd : request.headers) {
    // A line break or NUL would end the header and start another one: refuse it.
    if (hd.name.empty() || hd.name.find_first_of(":\r\n", 0) != std::string::npos ||
        hd.name.find('\0') != std::string::npos || hd.value.find_first_of("\r\n") != std::string::npos ||
        hd.value.find('\0') != std::string::npos) {
      return Fail(Sprintf("%s: invalid header %q", what, hd.name), ErrorKind::kInvalidArgument);
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    if (auto s = Append(headers, line); !s) return std::unexpected(s.error());
  }
  if (auto s = Append(headers, "Expect:"); !s) return std::unexpected(s.error());  // no 100-continue wait
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // GET with a body takes the last branch: it is set up like a POST and then renamed by
  // CUSTOMREQUEST. DELETE without a body only gets the rename, an empty POST still sends a body of
  // length 0, and HEAD ignores any body.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST") {
      // The explicit size lets the body contain NUL bytes. libcurl reads the caller's buffer
      // directly, so the request must stay unchanged until Perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  auto code = Perform(ctx, h);
  // This path means the context ended or the multi handle failed; a failure of the transfer itself
  // arrives as a code and is handled next.
  if (!code) return std::unexpected(Error::Wrap(Sprintf("%s: %s", what, code.error().message()), code.error()));
  if (*code != CURLE_OK) {
    // The flags come first because libcurl's own code says only that a write failed, not which
    // callback rule caused it.
    if (transfer.stopped_by_reader) return Fail(Sprintf("%s: stopped by the reader", what), ErrorKind::kCancelled);
    if (transfer.body_too_large) {
      return Fail(Sprintf("%s: response body exceeds %d bytes", what, options_.max_body_bytes), ErrorKind::kNetwork);
    }
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(*code));
    ErrorKind kind = ErrorKind::kNetwork;
    // The context's deadline may have set the libcurl timeout above, so its expiry can show up
    // here rather than through the context.
    if (*code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::kDeadline;
    if (*code == CURLE_URL_MALFORMAT || *code == CURLE_UNSUPPORTED_PROTOCOL) kind = ErrorKind::kInvalidArgument;
    return Fail(Sprintf("%s: %s", what, detail), kind, static_cast<int>(*code));
  }
  // Any completed exchange counts as success, including a status such as 404; callers must check
  // the status themselves.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

Result<Response> Client::Get(const Context& ctx, std::string url, std::vector<Header> headers) const {
  return Do(ctx, Request{.method = "GET", .url = std::move(url), .headers = std::move(headers)});
}

Result<Response> Client::PostForm(const Context& ctx, std::string url,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  std::vector<Header> headers) const {
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return Do(
      ctx, Request{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = FormEncode(fields)});
}

namespace {
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
// Writes one byte as a percent sign and two hex digits: 0xE9 has the halves 14 and 9 and gives
// %E9.
void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}
}  // namespace

// A space becomes + and a real plus becomes %2B, so the two stay distinct: "a b+c" gives
// "a+b%2Bc". Multi-byte characters are escaped byte by byte.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

// Escapes a single path segment: a slash is not among the kept characters, so it cannot split the
// segment. "a/b c" gives "a%2Fb%20c", and a plus stays as it is.
std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // Sorts the function's own copy by key. The stable sort keeps repeated keys in the caller's
  // order: b=2, a=1, b=1 becomes a=1&b=2&b=1.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Affects requests that take their copy afterwards; one already past that point keeps the old set.
void SetTestOverrides(TestOverrides overrides) {
  std::lock_guard lock(overrides_mu);
  Overrides() = std::move(overrides);
}

void ResetTestOverrides() { SetTestOverrides({}); }

}  // namespace platform::curl
