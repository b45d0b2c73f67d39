/*
 * Runs the trace worker against real storage and queries it with curl over its unix socket.
 * Storage must be set up and a named read made first, so that the pages have something to show;
 * the worker is then started, queried, stopped and its outcome checked before the global state is
 * reset.
 */
#include "internal/httpservers/trace/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/storage.h"
#include "platform/base/sync.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::httpservers::trace {
namespace {

namespace fs = std::filesystem;

using platform::testsupport::Capture;

// The pages of storage's tracer over cleartext HTTP/2; HTTP/1.1 is refused; other paths 404.
TEST(TraceServer, ServesTracerPagesOverHttp2Only) {
  platform::testsupport::TempDir dir;
  ASSERT_TRUE(base::Setup(0, dir.str(), dir.str()));
  ASSERT_TRUE(storage::Setup(true));
  {
    // This name is what the /conns page is searched for further down. The enclosing block ends the
    // read before the server starts.
    auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "trace test read");
    ASSERT_TRUE(rx);
    storage::core::ReadOnlyScope scope(*rx);
    (void)storage::core::CountBlocks(*rx);
  }
  base::Completion done;
  platform::WaitGroup wg;
  auto stop = trace::Run(done, wg, "trace server");
  const std::string sock = base::WebTraceSocketName();
  ASSERT_TRUE(platform::testsupport::WaitUntilListening(sock, std::chrono::milliseconds(5000)));

  // The -w option prints "|" and the status after the body, so one captured string carries both,
  // as in "404 page not found\n|404".
  const std::string h2 = "curl -s --http2-prior-knowledge -w '|%{http_code}' --unix-socket " + sock + " ";
  const std::string page = Capture(h2 + "http://x/trace");
  EXPECT_TRUE(page.ends_with("|200")) << page;
  EXPECT_NE(page.find("<th><a href=\"?sort=query\">Query</a></th>"), std::string::npos) << page;
  EXPECT_TRUE(Capture(h2 + "'http://x/trace?sort=mean'").ends_with("|200"));
  EXPECT_TRUE(Capture(h2 + "'http://x/trace?sort=nonsense'").ends_with("|400"));
  const std::string conns = Capture(h2 + "http://x/conns");
  EXPECT_TRUE(conns.ends_with("|200")) << conns;
  EXPECT_NE(conns.find("trace test read"), std::string::npos) << conns;  // the latest transaction
  EXPECT_EQ(Capture(h2 + "http://x/other"), "404 page not found\n|404");
  EXPECT_EQ(Capture(h2 + "http://x/"), "404 page not found\n|404");

  const std::string h1 = Capture("curl -s --http1.1 -w '|%{http_code}' --unix-socket " + sock + " http://x/trace");
  EXPECT_FALSE(h1.ends_with("|200")) << h1;

  // The outcome is read after the wait group drains, and the resets come last, when the serving
  // thread no longer uses storage.
  stop->Send(true);
  wg.Wait();
  auto first = done.WaitFirst();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed));
  storage::core::ResetForTest();
  base::ResetForTest();
}

}  // namespace
}  // namespace qx::httpservers::trace
