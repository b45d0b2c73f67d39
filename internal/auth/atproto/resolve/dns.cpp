// DNS TXT lookups through the C resolver (libresolv) with a private resolver state, so that
// the servers can be replaced (tests) without touching the process's own state.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>

#include "internal/auth/atproto/resolve/resolve.h"
#include "internal/auth/atproto/resolve/settings.h"
#include "platform/base/format.h"

namespace qx::auth::atproto::resolve {

namespace {

// Bounds a lookup at about retrans * retry per server.
constexpr std::chrono::seconds kRetrans{2};
constexpr int kRetries = 2;
constexpr int kAnswerBytes = 65535;

// res_state is a pointer type; "__res_state" also names a libc function.
using State = std::remove_pointer_t<res_state>;

struct StateCloser {
  void operator()(res_state s) const {
    res_nclose(s);
    delete s;
  }
};

platform::Status UseServers(res_state st, const std::vector<std::string>& servers) {
  int n = 0;
  for (const auto& s : servers) {
    if (n == MAXNS) break;
    const auto colon = s.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    std::string host = s;
    if (colon != std::string::npos) {
      host = s.substr(0, colon);
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
    }
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      return platform::Fail(platform::Sprintf("dns server %q is not an IPv4 address", s),
                            platform::ErrorKind::kInvalidArgument);
    }
    st->nsaddr_list[n++] = a;
  }
  st->nscount = n;
  return {};
}

}  // namespace

platform::Result<std::vector<std::string>> LookupTXT(std::string_view name) {
  const Settings settings = CurrentSettings();
  std::unique_ptr<State, StateCloser> st(new State{});
  if (res_ninit(st.get()) != 0)
    return platform::Fail("dns: resolver could not be set up", platform::ErrorKind::kNetwork);
  st->retrans = static_cast<int>(kRetrans.count());
  st->retry = kRetries;
  if (!settings.nameservers.empty()) {
    if (auto s = UseServers(st.get(), settings.nameservers); !s) return std::unexpected(s.error());
  }
  const std::string qname(name);
  auto answer = std::make_unique<unsigned char[]>(kAnswerBytes);
  const int len = res_nquery(st.get(), qname.c_str(), ns_c_in, ns_t_txt, answer.get(), kAnswerBytes);
  if (len < 0) {
    return platform::Fail(platform::Sprintf("lookup %s: %s", qname, hstrerror(st->res_h_errno)),
                          platform::ErrorKind::kNetwork);
  }
  ns_msg msg;
  if (ns_initparse(answer.get(), len, &msg) != 0) {
    return platform::Fail(platform::Sprintf("lookup %s: malformed answer", qname), platform::ErrorKind::kNetwork);
  }
  std::vector<std::string> records;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
    if (ns_rr_type(rr) != ns_t_txt) continue;
    // The rdata is a run of length-prefixed strings; one record is their concatenation.
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    while (p < end) {
      const size_t n = *p++;
      if (n > static_cast<size_t>(end - p)) break;
      text.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
    records.push_back(std::move(text));
  }
  return records;
}

}  // namespace qx::auth::atproto::resolve
