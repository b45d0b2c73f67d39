#pragma once
// What the mode builders read: the stored entities of one configuration rebuild, seen
// through the read-only transaction that the rebuild opened. The xDS server supplies it;
// tests supply fixed records. Used by the rebuilding thread only.
#include <vector>

#include "internal/config/config.h"
#include "internal/config/session.h"
#include "internal/encoders/protodescriptor/lookup.h"
#include "platform/base/error.h"

namespace qx::envoy::modes {

class Reader {
 public:
  virtual ~Reader() = default;
  // In id order, or the listing's error.
  virtual platform::Result<std::vector<config::CallingApi>> ListCallingApis() = 0;
  virtual platform::Result<std::vector<config::OAuthSession>> ListOAuthSessions() = 0;
  virtual platform::Result<std::vector<config::ServingApi>> ListServingApis() = 0;
  // Every stored protobuf file descriptor, in name order.
  virtual platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>> ListDescriptors() = 0;
};

// A Reader over records held in memory.
class FixedReader : public Reader {
 public:
  platform::Result<std::vector<config::CallingApi>> calling_apis = std::vector<config::CallingApi>{};
  platform::Result<std::vector<config::OAuthSession>> sessions = std::vector<config::OAuthSession>{};
  platform::Result<std::vector<config::ServingApi>> serving_apis = std::vector<config::ServingApi>{};
  platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>> descriptors =
      std::vector<encoders::protodescriptor::DescriptorRow>{};

  platform::Result<std::vector<config::CallingApi>> ListCallingApis() override { return calling_apis; }
  platform::Result<std::vector<config::OAuthSession>> ListOAuthSessions() override { return sessions; }
  platform::Result<std::vector<config::ServingApi>> ListServingApis() override { return serving_apis; }
  platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>> ListDescriptors() override {
    return descriptors;
  }
};

}  // namespace qx::envoy::modes
