// End-to-end: every configuration in examples/ is imported by the real qx with the Envoy
// stand-in on PATH as "envoy"; the stand-in must accept every cluster and listener the
// example makes, and the requests its comments (and the guide) show must answer as they
// say. Each example's ports are moved to free ones first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/hcl/hcl.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kExamples = fs::path(QX_SOURCE_DIR) / "examples";

struct Request {
  std::string curl;  // curl arguments, with the example's own port numbers
  std::string want;  // text the answer (status line, headers, body) holds
};

struct Example {
  std::string file;
  std::vector<Request> requests;
};

const Example kCases[] = {
    {"demo.hcl",
     {{"http://127.0.0.1:9082/headers", "demo-only-not-a-real-token"},  // the secret reached the echo
      {"http://127.0.0.1:9082/headers", "http/1.1 200"},
      {"http://127.0.0.1:9081/echo", "\"path\": \"/echo\""},
      {"http://127.0.0.1:9080/", "http/1.1 200"}}},
    {"calling.hcl", {}},  // its targets are on the internet; the listeners must still be taken
    {"serving.hcl",
     {{"-H 'api-key: ci-example-key' http://127.0.0.1:9201/headers", "\"user-name\": [\n    \"ci\""},
      {"http://127.0.0.1:9201/", "http/1.1 401"},
      {"-H 'api-key: wrong' http://127.0.0.1:9201/", "http/1.1 401"},
      {"-u admin:example-password http://127.0.0.1:9202/headers", "http/1.1 200"},
      {"-u admin:wrong http://127.0.0.1:9202/headers", "http/1.1 401"}}},
    {"ingress.hcl",
     {{"--resolve app.localhost:8443:127.0.0.1 -k https://app.localhost:8443/headers", "proxy-host: app.localhost"},
      {"-H 'Host: app.localhost' http://127.0.0.1:8080/headers", "proxy-host: app.localhost"}}},
};

// Every port an example sets ("port = N", "http_port = N", ...) mapped to a free one.
std::map<std::string, std::string> FreePorts(const std::string& text) {
  std::map<std::string, std::string> ports;
  static const std::regex kPort(R"((^|\n)[ \t]*[a-z_]*port[ \t]*=[ \t]*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPort); it != std::sregex_iterator(); ++it) {
    ports.emplace((*it)[2].str(), std::to_string(FreePort()));
  }
  return ports;
}

// The text with each mapped port replaced where an attribute sets it ("= N") or an
// address names it (":N").
std::string MovePorts(std::string text, const std::map<std::string, std::string>& ports) {
  for (const auto& [from, to] : ports) {
    // "$01": group 1, then the digits (a bare "$1" would read them as a group number).
    text = std::regex_replace(text, std::regex("([=:][ \t]*)" + from + "\\b"), "$01" + to);
  }
  return text;
}

// The listeners and clusters QX makes for the configuration, by name.
struct Expected {
  std::vector<std::string> listeners, clusters;
};
Expected ExpectedResources(const qx::config::Config& c) {
  Expected e;
  for (const auto& api : c.CallingApis) {
    e.listeners.push_back("retrier:" + api.Id);
    if (!api.RequireJwt) e.listeners.push_back("calling:" + api.Id);  // the stand-in has no JWT filter
    e.clusters.push_back(".calling:" + api.Id);
    if (api.Target != "@") e.clusters.push_back("calling:" + api.Id);
  }
  for (const auto& api : c.ServingApis) {
    if (!api.GrpcJsonTranscoder) e.listeners.push_back("serving:" + api.Id);
    e.clusters.push_back("serving:" + api.Id);
  }
  if (!c.IngressHosts.empty()) {
    e.listeners.push_back("ingress:http");
    e.listeners.push_back("ingress:https");
  }
  for (const auto& host : c.IngressHosts) e.clusters.push_back("ingress:" + host.Id);
  return e;
}

// The version_info of one part of the admin config dump ("" when none was applied).
std::string DumpVersion(const std::string& dump, const std::string& part) {
  std::smatch m;
  const std::regex re("\"type.googleapis.com/envoy.admin.v3." + part + "\",\\s*\"version_info\": \"([^\"]*)\"");
  return std::regex_search(dump, m, re) ? m[1].str() : "";
}

void PrintTo(const Example& ex, std::ostream* os) { *os << ex.file; }

class ExamplesTest : public testing::TestWithParam<Example> {};

TEST_P(ExamplesTest, StandinTakesEveryResourceAndRequestsAnswerAsDocumented) {
  const Example& ex = GetParam();
  const std::string original = ReadFile(kExamples / ex.file);
  ASSERT_FALSE(original.empty()) << ex.file;
  auto parsed = qx::config::hcl::ReadBytes(original, ex.file);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Expected expected = ExpectedResources(*parsed);

  TempDir home;
  const auto ports = FreePorts(original);
  const auto file = home.path() / ex.file;
  std::ofstream(file) << MovePorts(original, ports);
  const auto ssh = home.path() / "ssh.hcl";
  std::ofstream(ssh) << "ssh_port = " << FreePort() << "\n";
  Child qx = StartQxWithStandin(home, {"-c", file.string(), "-c", ssh.string(), "-l", "debug"});

  auto all_listed = [&](const std::string& listeners) {
    return std::all_of(expected.listeners.begin(), expected.listeners.end(), [&](const std::string& name) {
      return listeners.find("\"" + name + "\"") != std::string::npos;
    });
  };
  std::string listeners;
  for (int i = 0; i < 400 && !all_listed(listeners) && !qx.Wait(std::chrono::milliseconds(0)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listeners = EnvoyAdmin(home, "/listeners?format=json");
  }
  for (const auto& name : expected.listeners) {
    EXPECT_THAT(listeners, HasSubstr("\"" + name + "\"")) << qx.Stderr();
  }
  const std::string clusters = EnvoyAdmin(home, "/clusters?format=json");
  for (const auto& name : expected.clusters) EXPECT_THAT(clusters, HasSubstr("\"" + name + "\""));

  // Both sets were acknowledged: a rejected set keeps the version before it (none here).
  const std::string dump = EnvoyAdmin(home, "/config_dump");
  EXPECT_NE(DumpVersion(dump, "ClustersConfigDump"), "") << dump;
  EXPECT_NE(DumpVersion(dump, "ListenersConfigDump"), "") << dump;

  for (const auto& r : ex.requests) {
    const std::string args = MovePorts(r.curl, ports);
    std::string answer;
    for (int i = 0; i < 100; ++i) {
      answer = Curl(args);
      if (answer.find(r.want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(answer, HasSubstr(r.want)) << "curl " << args;
  }
  EXPECT_THAT(qx.Stderr(), testing::Not(HasSubstr("set rejected")));
  // No example stores an SSH user, and qx says what that means.
  EXPECT_THAT(qx.Stderr(), HasSubstr("No SSH users are stored, so every SSH login is refused"));
  EXPECT_THAT(ReadFile(home.path() / "qx" / "envoy.log"), testing::Not(HasSubstr("rejected")));

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplesTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Example>& info) {
                           return info.param.file.substr(0, info.param.file.find('.'));
                         });

// A configuration added to examples/ without a case here would go untested.
TEST(ExamplesDirectory, EveryExampleHasACase) {
  std::set<std::string> files, cases;
  for (const auto& entry : fs::directory_iterator(kExamples)) {
    if (entry.path().extension() == ".hcl") files.insert(entry.path().filename().string());
  }
  for (const auto& c : kCases) cases.insert(c.file);
  EXPECT_EQ(files, cases);
}

// Every HCL snippet of the operator's guide reads as a configuration.
TEST(GuideSnippets, EveryHclSnippetReads) {
  const std::string guide = ReadFile(fs::path(QX_SOURCE_DIR) / "docs" / "GUIDE.md");
  static const std::regex kSnippet("```hcl\n([^`]*)```");
  int count = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), kSnippet); it != std::sregex_iterator(); ++it) {
    ++count;
    auto parsed = qx::config::hcl::ReadBytes((*it)[1].str(), "GUIDE.md");
    EXPECT_TRUE(parsed) << (*it)[1].str() << (parsed ? "" : parsed.error().message());
  }
  EXPECT_GE(count, 9);
}

}  // namespace
}  // namespace tests::e2e
