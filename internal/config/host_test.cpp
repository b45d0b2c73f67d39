#include "internal/config/host.h"

#include <gtest/gtest.h>

namespace qx::config {
namespace {

// Host and :authority values name one host whatever their port, case or trailing dot.
TEST(Host, RequestHostKey) {
  struct Case {
    std::string_view authority, name, key;
  };
  const Case cases[] = {
      {"atp.test", "atp.test", "atp.test"},
      {"atp.test:8443", "atp.test", "atp.test"},
      {"ATP.Test.:8443", "ATP.Test.", "atp.test"},
      {"atp.test.", "atp.test.", "atp.test"},
      {"[::1]:8443", "[::1]", "[::1]"},
      {"[::1]", "[::1]", "[::1]"},
      {"127.0.0.1:80", "127.0.0.1", "127.0.0.1"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestHostName(c.authority), c.name) << c.authority;
    EXPECT_EQ(RequestHostKey(c.authority), c.key) << c.authority;
  }
  EXPECT_EQ(HostKey("Site.Test."), "site.test");
}

}  // namespace
}  // namespace qx::config
