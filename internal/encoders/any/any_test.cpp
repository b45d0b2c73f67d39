#include "internal/encoders/any/any.h"

#include <gtest/gtest.h>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"

namespace qx::encoders::any {
namespace {

using envoy::config::cluster::v3::Cluster;

Cluster Named(const std::string& name) {
  Cluster c;
  c.set_name(name);
  return c;
}

// The Any carries the standard type URL and decodes back to the same message.
TEST(Wrap, CarriesTheTypeUrlAndTheEncoding) {
  auto any = Wrap(Named("calling:api"));
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->type_url(), "type.googleapis.com/envoy.config.cluster.v3.Cluster");
  Cluster back;
  ASSERT_TRUE(any->UnpackTo(&back));
  EXPECT_EQ(back.name(), "calling:api");

  envoy::extensions::upstreams::http::v3::HttpProtocolOptions options;
  EXPECT_EQ(MustWrap(options).type_url(), "type.googleapis.com/envoy.extensions.upstreams.http.v3.HttpProtocolOptions");
}

// An error given to WrapOrErr comes back unchanged and nothing is wrapped.
TEST(WrapOrErr, PassesTheErrorThroughUnchanged) {
  platform::Result<Cluster> failed = platform::Fail("no cluster", platform::ErrorKind::kNotFound);
  auto r = WrapOrErr(failed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no cluster");
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::kNotFound);

  platform::Result<Cluster> ok = Named("x");
  ASSERT_TRUE(WrapOrErr(ok).has_value());
}

// Order is kept; an empty list gives an empty list and no error.
TEST(WrapArray, KeepsOrderAndAcceptsAnEmptyList) {
  auto empty = WrapArray(std::vector<Cluster>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto two = WrapArray(std::vector<Cluster>{Named("a"), Named("b")});
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  Cluster first, second;
  ASSERT_TRUE((*two)[0].UnpackTo(&first));
  ASSERT_TRUE((*two)[1].UnpackTo(&second));
  EXPECT_EQ(first.name(), "a");
  EXPECT_EQ(second.name(), "b");
}

}  // namespace
}  // namespace qx::encoders::any
