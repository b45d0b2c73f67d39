#pragma once
// What the mode builders read: the stored entities of one configuration rebuild, seen
// through the read-only transaction that the rebuild opened. The xDS server supplies it;
// tests supply fixed records. Used by the rebuilding thread only.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/names/names.h"
#include "internal/config/session.h"
#include "internal/encoders/protodescriptor/lookup.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::envoy::xds::modes {

class Reader {
 public:
  virtual ~Reader() = default;
  // In id order, or the listing's error. Sessions that cannot be read are left out. The
  // listings are read once per reader and stay valid as long as the reader.
  virtual const platform::Result<std::vector<config::CallingApi>>& ListCallingApis() = 0;
  virtual const platform::Result<std::vector<config::OAuthSession>>& ListOAuthSessions() = 0;
  virtual const platform::Result<std::vector<config::ServingApi>>& ListServingApis() = 0;
  // Every stored protobuf file descriptor, in name order.
  virtual const platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>>& ListDescriptors() = 0;
  virtual const platform::Result<std::vector<config::IngressHost>>& ListIngressHosts() = 0;
  virtual const platform::Result<std::vector<config::Block>>& ListBlocks() = 0;
  // Fails with kNotFound when no certificate is stored under the id.
  virtual platform::Result<config::Certificate> GetCertificate(std::string_view id) = 0;
  // A port setting, or its default when it is not set.
  virtual uint32_t PortValue(std::string_view key) = 0;
  // A backend reference as a socket path or host and port; may block (Nomad).
  virtual platform::Result<config::names::Backend> ResolveBackend(const platform::Context& ctx,
                                                                  std::string_view reference) = 0;
  // Hands an error to the terminal UI's status line; nothing when no UI runs.
  virtual void SendToProgram(const platform::Error& e) = 0;
};

// A Reader over records held in memory (tests). Backends not in `backends` go to name
// resolution (config::names).
class FixedReader : public Reader {
 public:
  platform::Result<std::vector<config::CallingApi>> calling_apis = std::vector<config::CallingApi>{};
  platform::Result<std::vector<config::OAuthSession>> sessions = std::vector<config::OAuthSession>{};
  platform::Result<std::vector<config::ServingApi>> serving_apis = std::vector<config::ServingApi>{};
  platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>> descriptors =
      std::vector<encoders::protodescriptor::DescriptorRow>{};
  platform::Result<std::vector<config::IngressHost>> ingress_hosts = std::vector<config::IngressHost>{};
  platform::Result<std::vector<config::Block>> blocks = std::vector<config::Block>{};
  std::map<std::string, config::Certificate, std::less<>> certificates;  // by host id
  std::map<std::string, uint32_t, std::less<>> ports;                    // unset: 443 / 80
  std::map<std::string, config::names::Backend, std::less<>> backends;   // fixed resolutions
  std::vector<platform::Error> sent;                                     // what SendToProgram got

  const platform::Result<std::vector<config::CallingApi>>& ListCallingApis() override { return calling_apis; }
  const platform::Result<std::vector<config::OAuthSession>>& ListOAuthSessions() override { return sessions; }
  const platform::Result<std::vector<config::ServingApi>>& ListServingApis() override { return serving_apis; }
  const platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>>& ListDescriptors() override {
    return descriptors;
  }
  const platform::Result<std::vector<config::IngressHost>>& ListIngressHosts() override { return ingress_hosts; }
  const platform::Result<std::vector<config::Block>>& ListBlocks() override { return blocks; }
  platform::Result<config::Certificate> GetCertificate(std::string_view id) override {
    auto it = certificates.find(id);
    if (it == certificates.end()) return platform::Fail("not found", platform::ErrorKind::kNotFound);
    return it->second;
  }
  uint32_t PortValue(std::string_view key) override {
    if (auto it = ports.find(key); it != ports.end()) return it->second;
    return key == "https-port" ? 443 : key == "http-port" ? 80 : 0;
  }
  platform::Result<config::names::Backend> ResolveBackend(const platform::Context& ctx,
                                                          std::string_view reference) override {
    if (auto it = backends.find(reference); it != backends.end()) return it->second;
    return config::names::ResolveBackend(ctx, reference);
  }
  void SendToProgram(const platform::Error& e) override { sent.push_back(e); }
};

}  // namespace qx::envoy::xds::modes
