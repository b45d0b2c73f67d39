// The discovery streams end to end: the controller worker on its unix socket, and a
// grpcio peer (testdata/envoy_peer.py, messages compiled from our proto files) playing
// Envoy. The configuration is a real database in the test's directory.
#include "internal/envoy/xds/xds.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/base/worker.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/controlplane.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/peer/peer.h"
#include "internal/envoy/xds/response.h"
#include "internal/envoy/xds/stream_policy.h"
#include "internal/envoy/xds/testing.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::xds {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each request of a stream, and what the stream does with it.
TEST(Decide, AcknowledgementsAndRejectionsWaitOthersAreAnsweredAtOnce) {
  struct Case {
    std::string version;
    bool error;
    Answer want;
  };
  const Case cases[] = {
      {"", false, Answer::kNow},            // first request of a stream
      {"3", false, Answer::kWaitForNewer},  // acknowledges the current set
      {"2", false, Answer::kNow},           // names an older set
      {"4", false, Answer::kNow},           // names a set this process never sent (Envoy outlived QX)
      {"3", true, Answer::kWaitForNewer},   // rejection, whatever its version
      {"", true, Answer::kWaitForNewer},    // rejection of the first set
      {"03", false, Answer::kNow},          // versions compare as text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.error ? " nack" : ""));
    EXPECT_EQ(Decide(c.version, c.error, 3), c.want);
  }
}

// The one-pass encoding gives the bytes of the DiscoveryResponse built the plain way.
TEST(EncodeResponse, MatchesTheWrappedResponse) {
  using ::envoy::config::cluster::v3::Cluster;
  std::vector<Cluster> sets[] = {
      {},
      {xds::constructors::cluster::WithHTTP2Socket(".builtin:controller", "/run/control.sock"),
       xds::constructors::cluster::WithHttpsHost("calling:a", "a.example.com", 0, true, ""),
       xds::constructors::cluster::WithAddressOfHttp1Server("calling:b", "127.0.0.1", 8080)},
      {},
  };
  // Entries that grow along the set, so the buffer sized from the first ones grows again.
  for (int i = 0; i < 400; i++)
    sets[2].push_back(
        xds::constructors::cluster::WithAddressOfHttp1Server("calling:" + std::string(i * 8, 'n'), "127.0.0.1", 8080));
  const std::string type_url = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
  for (const auto& set : sets) {
    for (const std::string version : {"", "12"}) {
      SCOPED_TRACE(std::to_string(set.size()) + " v=" + version);
      ::envoy::service::discovery::v3::DiscoveryResponse want;
      want.set_version_info(version);
      auto wrapped = encoders::any::WrapArray(set);
      ASSERT_TRUE(wrapped.has_value());
      for (auto& a : *wrapped) *want.add_resources() = a;
      want.set_type_url(type_url);
      *want.mutable_control_plane() = xds::constructors::controlplane::Default();

      // Each resource handed over in turn, as a rebuild does, into a new buffer or into an
      // earlier set's buffer, large or too small, whatever it held.
      auto encode = [&](std::string buffer) {
        ResourceEncoder encoder(type_url, std::move(buffer));
        for (const auto& c : set) EXPECT_TRUE(encoder.Add(c).has_value());
        return std::move(encoder).Finish();
      };
      auto encoded = encode({});
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(encoded->count, set.size());
      auto got = EncodeResponse(version, *encoded);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want.SerializeAsString());
      ::envoy::service::discovery::v3::DiscoveryResponse back;
      ASSERT_TRUE(back.ParseFromString(*got));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, want));
      for (size_t spare : {size_t{3}, size_t{100'000}}) {
        auto into = encode(std::string(spare, '\xff'));
        ASSERT_TRUE(into.has_value());
        EXPECT_EQ(EncodeResponse(version, *into).value_or(""), want.SerializeAsString()) << spare;
      }
    }
  }
}

// Counts the readers a rebuild opens; holds no entities.
struct CountingSource {
  std::atomic<int> opens{0};
  ReaderFactory Factory() {
    return [this](const platform::Context&, std::string_view) -> platform::Result<std::unique_ptr<xds::modes::Reader>> {
      opens++;
      return std::unique_ptr<xds::modes::Reader>(std::make_unique<xds::modes::FixedReader>());
    };
  }
};

// Before Init there are no versions, and Update hands nothing over.
TEST(Versions, ZeroBeforeInit) {
  ResetForTest();
  EXPECT_EQ(ClustersVersion(), 0u);
  EXPECT_EQ(ListenersVersion(), 0u);
  Update(platform::Context::Background());
  EXPECT_EQ(ClustersVersion(), 0u);
}

// An Update whose context has already ended reads nothing.
TEST(Update, CancelledContextReadsNothing) {
  ResetForTest();
  CountingSource source;
  SetReaderFactory(source.Factory());
  ASSERT_TRUE(Init().has_value());
  const int opens = source.opens;
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  Update(ctx);
  EXPECT_EQ(source.opens, opens);
  ResetForTest();
}

constexpr const char* kClusterType = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr const char* kListenerType = "type.googleapis.com/envoy.config.listener.v3.Listener";

std::string Cds(const std::string& version, const std::string& names) {
  return "resp cds " + version + " " + kClusterType + " qx " + names;
}
std::string Lds(const std::string& version, const std::string& names) {
  return "resp lds " + version + " " + kListenerType + " qx " + names;
}

// Stores a calling API through the configuration database's own write path.
void AddApi(const std::string& id) {
  config::CallingApi a;
  a.Id = id;
  a.Target = "127.0.0.1:9";
  auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
  ASSERT_TRUE(tx.has_value());
  storage::core::ReadWriteScope scope(*tx);
  ASSERT_TRUE(storage::core::SaveCallingApi(*tx, a).has_value());
}

// The controller worker on a fresh run directory and configuration database.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ResetForTest();
    ResetForTest();
    ASSERT_TRUE(base::Setup(0, root_.str(), root_.str()).has_value());
    ASSERT_TRUE(storage::core::Setup(nullptr).has_value());
    platform::log::SetHook([this](platform::log::Level level, std::string_view text) {
      std::lock_guard lock(log_mu_);
      if (level >= platform::log::Level::kWarn) log_ += std::string(text) + "\n";
    });
    stop_ = controller::Run(done_, wg_, "envoy controller", {});
    // The socket appears once the worker listens.
    for (int i = 0; i < 1000 && !fs::exists(base::ControllerSocketName()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(base::ControllerSocketName()));
  }
  void TearDown() override {
    stop_->Send(true);
    wg_.Wait();  // open streams must not hold up the stop
    auto outcome = done_.WaitFirst();
    EXPECT_TRUE(outcome && outcome->Is(platform::ErrorKind::kServerClosed));
    platform::log::SetHook(nullptr);
    ResetForTest();
    storage::core::ResetForTest();
    base::ResetForTest();
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  platform::testsupport::TempDir root_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  std::mutex log_mu_;
  std::string log_;
};

// First requests are answered at once with version 1; acknowledgements get nothing until
// a change, which then arrives as version 2 on both streams; a rejection is logged and not
// answered until the next change; a request naming an older version is answered at once.
TEST_F(ControllerTest, DiscoveryFlow) {
  AddApi("a");
  ASSERT_TRUE(Init().has_value());  // the worker's Init ran before the store had "a"
  peer::Peer peer(base::ControllerSocketName());
  ASSERT_EQ(peer.Do("open cds"), "ok");
  ASSERT_EQ(peer.Do("open lds"), "ok");
  ASSERT_EQ(peer.Do("send cds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv cds"), Cds("1", ".builtin:controller,.calling:a,calling:a"));
  ASSERT_EQ(peer.Do("send lds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv lds"), Lds("1", "retrier:a,calling:a"));

  // Acknowledged: nothing until a change. Silence longer than the idle time-out does not
  // cut open streams.
  ASSERT_EQ(peer.Do("send cds 1"), "ok");
  ASSERT_EQ(peer.Do("send lds 1"), "ok");
  EXPECT_EQ(peer.Do("recv cds 0.5"), "timeout cds");
  AddApi("b");
  Update(platform::Context::Background());
  EXPECT_EQ(peer.Do("recv cds"), Cds("2", ".builtin:controller,.calling:a,calling:a,.calling:b,calling:b"));
  EXPECT_EQ(peer.Do("recv lds"), Lds("2", "retrier:a,calling:a,retrier:b,calling:b"));
  EXPECT_EQ(ClustersVersion(), 2u);
  EXPECT_EQ(ListenersVersion(), 2u);

  // Rejected: logged, not resent; the next change goes out as version 3.
  ASSERT_EQ(peer.Do("send cds 1 nack"), "ok");
  ASSERT_EQ(peer.Do("send lds 2"), "ok");
  EXPECT_EQ(peer.Do("recv cds 0.3"), "timeout cds");
  EXPECT_THAT(Log(), HasSubstr("rejected by the test"));
  AddApi("c");
  Update(platform::Context::Background());
  EXPECT_THAT(peer.Do("recv cds"), HasSubstr("resp cds 3 "));
  EXPECT_THAT(peer.Do("recv lds"), HasSubstr("resp lds 3 "));

  // An older version is answered at once with the current set.
  ASSERT_EQ(peer.Do("send cds 1"), "ok");
  EXPECT_THAT(peer.Do("recv cds"), HasSubstr("resp cds 3 "));
}

// Update returns at once while no peer is connected; a peer that connects (or reconnects)
// gets the newest set at once, one version above the last one sent.
TEST_F(ControllerTest, UpdateWithoutPeerAndReconnect) {
  AddApi("a");
  Update(platform::Context::Background());
  AddApi("b");
  Update(platform::Context::Background());
  EXPECT_EQ(ClustersVersion(), 1u);  // nothing sent yet

  peer::Peer peer(base::ControllerSocketName());
  ASSERT_EQ(peer.Do("open cds"), "ok");
  ASSERT_EQ(peer.Do("open lds"), "ok");
  ASSERT_EQ(peer.Do("send cds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv cds"), Cds("2", ".builtin:controller,.calling:a,calling:a,.calling:b,calling:b"));
  ASSERT_EQ(peer.Do("send lds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv lds"), Lds("2", "retrier:a,calling:a,retrier:b,calling:b"));
  ASSERT_EQ(peer.Do("send cds 2"), "ok");
  ASSERT_EQ(peer.Do("send lds 2"), "ok");

  // Envoy restarts: its old streams end, and the change made meanwhile reaches the new ones.
  ASSERT_EQ(peer.Do("reconnect"), "ok");
  AddApi("c");
  Update(platform::Context::Background());
  ASSERT_EQ(peer.Do("open cds"), "ok");
  ASSERT_EQ(peer.Do("open lds"), "ok");
  ASSERT_EQ(peer.Do("send cds \"\""), "ok");
  EXPECT_THAT(peer.Do("recv cds"), HasSubstr("resp cds 3 "));
  ASSERT_EQ(peer.Do("send lds \"\""), "ok");
  EXPECT_THAT(peer.Do("recv lds"), HasSubstr("resp lds 3 "));
}

// A listener set waits until the cluster set of the same change has gone out.
TEST_F(ControllerTest, ListenersFollowTheirClusters) {
  peer::Peer peer(base::ControllerSocketName());
  ASSERT_EQ(peer.Do("open cds"), "ok");
  ASSERT_EQ(peer.Do("open lds"), "ok");
  ASSERT_EQ(peer.Do("send cds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv cds"), Cds("1", ".builtin:controller"));  // no entities stored
  ASSERT_EQ(peer.Do("send lds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv lds"), Lds("1", "-"));
  ASSERT_EQ(peer.Do("send lds 1"), "ok");
  AddApi("a");
  Update(platform::Context::Background());
  EXPECT_EQ(peer.Do("recv lds 0.5"), "timeout lds");  // the cluster stream has not taken its set
  ASSERT_EQ(peer.Do("send cds 1"), "ok");
  EXPECT_THAT(peer.Do("recv cds"), HasSubstr("resp cds 2 "));
  EXPECT_EQ(peer.Do("recv lds"), Lds("2", "retrier:a,calling:a"));
}

// A stored session that cannot be read is skipped (the "@" routes and PDS clusters stay),
// and an ingress host without a certificate is left out of TLS with one warning over
// several rebuilds; without any certificate only the HTTP listener is sent.
TEST_F(ControllerTest, UnusableRowsLeaveTheRestServing) {
  {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    config::CallingApi pds;
    pds.Id = "pds";
    pds.Target = "@";
    ASSERT_TRUE(storage::core::SaveCallingApi(*tx, pds).has_value());
    config::OAuthSession good;
    good.Id = "s-good";
    good.ATProtoCredential.emplace();
    good.ATProtoCredential->Pds = "https://pds.example.com";
    ASSERT_TRUE(storage::core::SaveOAuthSession(*tx, good).has_value());
    ASSERT_TRUE(storage::xdb::SaveText(*tx, "oauthsessions", "s-bad", "{\"id\": 7}").has_value());
    config::IngressHost host;
    host.Id = "nocert.example.com";
    host.Backend = "internal:echo";
    ASSERT_TRUE(storage::core::SaveIngressHost(*tx, host).has_value());
  }
  ASSERT_TRUE(Init().has_value());
  Update(platform::Context::Background());
  Update(platform::Context::Background());
  peer::Peer peer(base::ControllerSocketName());
  ASSERT_EQ(peer.Do("open cds"), "ok");
  ASSERT_EQ(peer.Do("open lds"), "ok");
  ASSERT_EQ(peer.Do("send cds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv cds"), Cds("2",
                                     ".builtin:controller,.calling:pds,calling:@pds.example.com,"
                                     "ingress:nocert.example.com,.builtin:acme,.builtin:auth"));
  ASSERT_EQ(peer.Do("send lds \"\""), "ok");
  EXPECT_EQ(peer.Do("recv lds"), Lds("2", "retrier:pds,calling:pds,ingress:http"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("oauth session in row 2 cannot be read, skipped"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Unable to configure host")));
  const std::string line = "ingress host nocert.example.com: no certificate";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// A cluster stream that receives the listener type ends with status 13.
TEST_F(ControllerTest, WrongTypeUrlEndsTheStream) {
  peer::Peer peer(base::ControllerSocketName());
  ASSERT_EQ(peer.Do("open cds"), "ok");
  ASSERT_EQ(peer.Do(std::string("send cds \"\" type=") + kListenerType), "ok");
  EXPECT_EQ(peer.Do("recv cds"), std::string("end cds 13 invalid callback type ") + kListenerType);
}

// Every path that names no service answers 404 "not found".
TEST_F(ControllerTest, OtherPaths) {
  auto curl = [&](const std::string& path, const std::string& extra) {
    const std::string cmd = "curl -s -i --http2-prior-knowledge --unix-socket " + base::ControllerSocketName() + " " +
                            extra + " http://controller" + path + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  for (const std::string path : {"/", "/nothing/here", "/envoy.service.cluster.v3.ClusterDiscoveryService/Other"}) {
    SCOPED_TRACE(path);
    auto out = curl(path, "");
    EXPECT_THAT(out, HasSubstr("HTTP/2 404"));
    EXPECT_THAT(out, HasSubstr("\r\n\r\nnot found\n"));
  }
  EXPECT_THAT(Log(), HasSubstr("controller request not found /nothing/here"));
}

}  // namespace
}  // namespace qx::envoy::xds
