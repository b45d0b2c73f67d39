/*
 * Answers requests by repeating them: four gRPC methods, one for each streaming style, send texts
 * back with a prefix, and plain HTTP handlers return the request's own headers, path and query, a
 * fixed text, or a reply after a delay. Run gives RunServer a factory that builds a router, fills
 * it through Routes and wraps it in an HTTP server on the given reactor. The handlers share no
 * mutable state, so each reply depends only on its request or stream.
 */
#include "internal/httpservers/echo/echo.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "echo/v1/echo.pb.h"
#include "internal/base/base.h"
#include "internal/httpservers/worker.h"
#include "pendrel/pendrel.h"
#include "platform/base/format.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"

namespace qx::httpservers::echo {
namespace {

using ::echo::v1::EchoRequest;
using ::echo::v1::EchoResponse;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::http::Request;
using platform::http::ResponseWriter;

EchoResponse Reply(std::string text) {
  EchoResponse r;
  r.set_text(std::move(text));
  return r;
}

// ---- gRPC methods ----

Result<pendrel::Response<EchoResponse>> get(const Context&, const pendrel::Request<EchoRequest>& req) {
  return pendrel::NewResponse(Reply("echo get: " + req.Msg.text()));
}

// One reply per word; words are separated by single blanks, so "a  b" has an empty middle word.
Status expand(const Context&, const pendrel::Request<EchoRequest>& req, pendrel::ServerStream<EchoResponse>& stream) {
  std::string_view text = req.Msg.text();
  for (;;) {
    size_t blank = text.find(' ');
    // On the last word blank is npos, and substr(0, npos) takes all that is left. An empty request
    // therefore still gets one reply, with an empty word. A failed send ends the call at once.
    if (auto s = stream.Send(Reply("echo expand: " + std::string(text.substr(0, blank)))); !s) return s;
    if (blank == std::string_view::npos) return {};
    // Drops the word and its blank, so "a  b" goes to " b" and then to "b", giving the words "a",
    // "" and "b".
    text.remove_prefix(blank + 1);
  }
}

// The joined texts one Collect keeps, at most, so that its reply is within the bound of
// one message.
constexpr size_t kMaxCollectBytes = pendrel::kMaxReceiveBytes - 64;

// Reads until the client closes its side and replies once. The end of the stream arrives as an
// error from Receive, so it has to be told apart from a real failure, which is passed on without a
// reply.
Result<pendrel::Response<EchoResponse>> collect(const Context&, pendrel::ClientStream<EchoRequest>& stream) {
  std::string joined;
  // A flag is needed because joined may still be empty after the first message: the texts "" and
  // "b" must give " b", and a test for an empty string would lose that blank.
  bool first = true;
  for (;;) {
    auto msg = stream.Receive();
    if (!msg) {
      if (pendrel::IsEof(msg.error())) break;
      return std::unexpected(msg.error());
    }
    // Checked before appending, so joined never grows past the bound. The 1 stands for the
    // separating blank and is counted for the first text too, which has none. The reply's 14-byte
    // prefix comes out of the 64 bytes held back in kMaxCollectBytes.
    if (joined.size() + 1 + msg->text().size() > kMaxCollectBytes) {
      return std::unexpected(
          pendrel::NewError(platform::Error(platform::Sprintf("collected texts exceed %d bytes", kMaxCollectBytes)),
                            pendrel::codes::ResourceExhausted));
    }
    if (!first) joined += ' ';
    joined += msg->text();
    first = false;
  }
  return pendrel::NewResponse(Reply("echo collect: " + joined));
}

// Works in lockstep: each message is answered before the next is read, so replies keep the order
// of the requests and nothing accumulates. The client closing its side is the normal end and
// returns success.
Status update(const Context&, pendrel::BidiStream<EchoRequest, EchoResponse>& stream) {
  for (;;) {
    auto msg = stream.Receive();
    if (!msg) {
      if (pendrel::IsEof(msg.error())) return {};
      return std::unexpected(msg.error());
    }
    if (auto s = stream.Send(Reply("echo update: " + msg->text())); !s) return s;
  }
}

// ---- plain handlers (write errors are ignored) ----

void WriteText(ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(text);
}

// Takes the text by value because it appends the final line break to its own copy.
void WriteJson(ResponseWriter& w, std::string text) {
  text.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(text);
}

// The header map as an object from canonical name to its values, names sorted.
void WriteHeaderMap(platform::json::Writer& j, const platform::http::Headers& header) {
  std::map<std::string, std::vector<std::string>> sorted;
  // Repeated headers gather under one key with their values in the order entries() gives them; the
  // map alone supplies the sorting by name.
  for (const auto& [key, value] : header.entries()) sorted[key].push_back(value);
  j.BeginObject();
  for (const auto& [key, values] : sorted) j.Key(key).StringList(values);
  j.EndObject();
}

void indexHandler(Request& r, ResponseWriter& w) {
  // Every other path or method that is routed here gets a 404, so a POST to "/" is answered as not
  // found too.
  if (r.path != "/" || r.method != "GET") return platform::http::WriteError(w, "Not found", 404);
  WriteText(w, "OK\n");
}

void headersHandler(Request& r, ResponseWriter& w) {
  platform::json::Writer j;
  WriteHeaderMap(j, r.header);
  WriteJson(w, j.Take());
}

void echoHandler(Request& r, ResponseWriter& w) {
  platform::json::Writer j;
  // The chain stops after the key "header" on purpose: WriteHeaderMap must follow directly to
  // supply its value, and EndObject then closes the outer object.
  j.BeginObject().Member("path", r.path).Member("query", r.raw_query).Member("method", r.method).Key("header");
  WriteHeaderMap(j, r.header);
  j.EndObject();
  WriteJson(w, j.Take());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // An escape needs two characters after the percent sign; "%4" ends too early and makes the
      // whole text malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%21" the digits 2 and 1 give 2 * 16 + 1 = 33, the exclamation mark.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of query parameter `name`; pairs that cannot be decoded are skipped.
std::string QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // At the last pair the rest is set to empty by hand, because npos + 1 wraps to 0 and would
    // bring the same pair back forever.
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A matching name with a broken value does not end the search: "t=%zz&t=5" gives "5". A
    // missing parameter and an empty one both come out as "".
    if (key && value && *key == name) return *value;
  }
  return {};
}

// "t" in milliseconds: an optionally signed decimal integer, else 10. Values whose
// nanoseconds do not fit 64 bits wait the longest time that does.
std::chrono::nanoseconds SleepDuration(std::string_view t) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::milliseconds(10);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand. Without
    // this check "+-5" would then be read as -5.
    if (!t.empty() && t.front() == '-') return kDefault;
  }
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  // The whole text must be used up: "5x" parses as 5 but stops before the end, so it counts as no
  // number. The empty text fails as well and gives the default.
  if (ec != std::errc() || end != t.data() + t.size()) return kDefault;
  // Dividing the largest nanosecond count by a million gives 9223372036854 ms. Anything above that
  // would overflow when the return statement below converts milliseconds to nanoseconds.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  if (ms > kMax.count()) return std::chrono::nanoseconds::max();
  if (ms <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::milliseconds(ms);
}

void sleepHandler(Request& r, ResponseWriter& w) {
  auto wait = SleepDuration(QueryValue(r.raw_query, "t"));
  // Blocks the thread that runs this handler for the whole wait, so the reply is written only
  // afterwards; t=250 holds it for a quarter of a second.
  if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
  WriteText(w, "OK\n");
}

void robotsTxtHandler(Request&, ResponseWriter& w) { WriteText(w, "User-Agent: *\nDisallow: /\n"); }

}  // namespace

// The first four paths follow gRPC's "/package.Service/Method" form and must match what clients
// generated from the echo.v1 definition call. The kind of each wrapper has to fit the streaming
// style of its method.
void Routes(platform::http::Router& router) {
  router.Handle("/echo.v1.Echo/Get", pendrel::HandleUnary<EchoRequest, EchoResponse>(get));
  router.Handle("/echo.v1.Echo/Expand", pendrel::HandleServerStreaming<EchoRequest, EchoResponse>(expand));
  router.Handle("/echo.v1.Echo/Collect", pendrel::HandleClientStreaming<EchoRequest, EchoResponse>(collect));
  router.Handle("/echo.v1.Echo/Update", pendrel::HandleBidiStreaming<EchoRequest, EchoResponse>(update));
  router.Handle("/", indexHandler);
  router.Handle("/headers", headersHandler);
  router.Handle("/echo", echoHandler);
  router.Handle("/sleep", sleepHandler);
  router.Handle("/robots.txt", robotsTxtHandler);
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name) {
  return RunServer(done, wg, name, base::WebEchoSocketName(), [](platform::http::Reactor& reactor) {
    // Held by a shared pointer that the request handler captures by value: this factory returns
    // before requests are served, and a router on its stack would be gone by then.
    auto router = std::make_shared<platform::http::Router>();
    Routes(*router);
    platform::http::ServerOptions options;
    options.idle_timeout = kIdleTimeout;
    return std::make_unique<platform::http::Server>(
        reactor, [router](Request& r, ResponseWriter& w) { router->Serve(r, w); }, options);
  });
}

}  // namespace qx::httpservers::echo
