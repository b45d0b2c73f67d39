// A recorded body as the exchange screen shows it: decoded by its stored headers (the
// first input bytes pick the content type, gzip and the direction), then folded in the
// outline viewer, opened and closed, and read by the JSON viewer's value matcher. The
// JSON re-indenters also take the body as it is.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.pb.h>

#include "echo/v1/echo.pb.h"
#include "internal/base/base.h"
#include "internal/encoders/aes/aes.h"
#include "internal/encoders/gzip/testing/gzip.h"
#include "internal/storage/core/core.h"
#include "internal/ui/components/outline/outline.h"
#include "internal/ui/screens/jsonviewer.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/traffic_body.h"
#include "platform/base/log.h"

namespace tui = platform::tui;
namespace screens = qx::ui::screens;
namespace outline = qx::ui::components::outline;
namespace gzip = qx::encoders::gzip::testing;

namespace {

// Global because the exit handler takes no arguments and has to find the directory by itself.
std::filesystem::path g_dir;

// The overload with an error code keeps a failed removal from throwing while the process exits.
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

// Builds the stored form of the headers by hand. The values are Base64, so they need no JSON
// escaping; "gzip" becomes "Z3ppcA==".
std::string Headers(std::string_view content_type, bool gzip) {
  std::string out = R"({"headers":[)";
  out += R"({"key":"content-type","raw_value":")" + qx::encoders::aes::Base64Encode(content_type) + R"("})";
  if (gzip) out += R"(,{"key":"content-encoding","raw_value":")" + qx::encoders::aes::Base64Encode("gzip") + R"("})";
  return out + "]}";
}

void View(const std::string& content) {
  outline::NodeRef tree = outline::Parse(content);
  (void)tree->Rows();
  tree->OpenAll(false);
  (void)tree->Rows();
  tree->OpenToLevel(2);
  (void)tree->Rows();
  tree->OpenAll(true);
  std::istringstream lines(content);
  std::string line;
  // The cap of 1000 lines bounds the time one input can take. The results are dropped, as only a
  // crash or a hang counts.
  for (int i = 0; i < 1000 && std::getline(lines, line); i++) (void)screens::matchValue(line);
}

}  // namespace

// Runs once before the first input. A failed setup aborts, since without the store and its schema
// the inputs would not reach the protobuf decoding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)platform::log::SetLevelByName("fatal");
  // The process id keeps fuzzers running side by side from sharing one database.
  g_dir = std::filesystem::temp_directory_path() / ("qx-body-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  std::atexit(RemoveDir);
  if (!qx::storage::core::SetupFile((g_dir / "qx.db").string(), nullptr)) abort();
  // The echo schema, so protobuf bodies decode into JSON.
  google::protobuf::FileDescriptorProto file;
  echo::v1::EchoResponse::descriptor()->file()->CopyTo(&file);
  auto tx = qx::storage::core::ReadWriteConnection(platform::Context::Background(), "fuzz");
  if (!tx || !qx::storage::core::SaveDescriptor(*tx, "echo.proto", file.SerializeAsString())) abort();
  qx::storage::core::CloseReadWrite(*tx);
  return 0;
}

// The first byte modulo 10 picks the content type and the low four bits of the second are flags;
// the rest is the body. For example 12 and 5 give application/grpc, marked as gzip but left
// uncompressed, shown as a response with path "/x". Two bytes alone make an empty body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kTypes[] = {"application/json",
                                 "text/plain",
                                 "application/grpc",
                                 "application/grpc+proto",
                                 "application/proto",
                                 "application/x-protobuf",
                                 "application/connect+proto",
                                 "application/grpc-web+proto",
                                 "text/html",
                                 "application/octet-stream"};
  if (size < 2) return 0;
  const uint8_t pick = data[0], flags = data[1];
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  (void)screens::nicelyIndentJSON(body);
  // The re-indenters run before any compression, so they see the raw input, here with a limit of
  // 65536.
  bool cut = false;
  (void)screens::IndentCompactJSON(body, 1 << 16, cut);

  const bool gzip = flags & 1;
  if (gzip && (flags & 2)) body = gzip::Gzip(body);  // else the marker on bytes that may not inflate
  const std::string direction = (flags & 4) ? "response" : "request";
  auto record = std::make_shared<qx::storage::traffic::Traffic>();
  record->Path = (flags & 8) ? "/echo.v1.Echo/Echo" : "/x";
  record->RequestHeaders = Headers(kTypes[pick % std::size(kTypes)], gzip);
  // Both directions carry the same headers, so the direction flag does not change the content
  // type.
  record->ResponseHeaders = record->RequestHeaders;
  // DisplayBody returns a command, which is called at once. The pointers taken below point into m,
  // and a message of another type matches neither and ends the run quietly.
  tui::Msg m = screens::DisplayBody(direction, record, std::move(body), "Body")();
  if (const auto* j = tui::As<screens::DisplayJsonMsg>(m)) View(j->Content);
  if (const auto* t = tui::As<screens::DisplayTextMsg>(m)) View(t->Content);
  return 0;
}
