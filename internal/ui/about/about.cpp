/*
 * Builds the manual's pages as terminal text for a given width. The root and Envoy pages set
 * fixed-width diagrams among blocks of Markdown: Box and the Join functions draw the diagrams, and
 * Compose stacks the parts. The other four pages hand a single Markdown text to RenderMarkdown.
 * Rendering errors go back to the caller in the Result. The page constants at the end tie each
 * function to a title, and the root page points at the other five.
 */
#include "internal/ui/about/about.h"

#include <string>
#include <vector>

#include "internal/ui/components/style/style.h"
#include "platform/tui/layout.h"

namespace qx::ui::about {
namespace {

namespace pages = components::pages;
namespace style = components::style;
using platform::Result;
using platform::tui::JoinHorizontal;
using platform::tui::JoinVertical;
using platform::tui::kCenter;
using platform::tui::kLeft;

// A framed box of centred lines.
std::string Box(const std::vector<std::string>& lines, std::string_view colour) {
  // Shorter lines are padded to the widest one. Some callers end a line with a space so that the
  // padding splits evenly: "QX " over "Ingress" leaves 7 - 3 = 4 columns, two on each side, where
  // "QX" would leave 5.
  return style::Regular()
      .BorderStyle(platform::tui::NormalBorder())
      .BorderForeground(platform::tui::Color(colour))
      .Render(JoinVertical(kCenter, lines));
}

// Markdown parts and diagrams, top to bottom; the first rendering error ends it.
Result<std::string> Compose(int width, const std::vector<std::string>& parts, const std::vector<bool>& is_markdown) {
  // `parts` and `is_markdown` run in step, so the second needs an entry for each of the first; a
  // shorter one would be read past its end.
  std::vector<std::string> blocks;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Diagrams skip the Markdown renderer, which would wrap their lines again and break the boxes.
    // They therefore ignore `width` and can be wider than it.
    if (!is_markdown[i]) {
      blocks.push_back(parts[i]);
      continue;
    }
    auto rendered = pages::RenderMarkdown(width, parts[i]);
    if (!rendered) return std::unexpected(rendered.error());
    blocks.push_back(*rendered);
  }
  return JoinVertical(kLeft, blocks);
}

// The page texts are raw strings, so line breaks and leading spaces in the source reach the
// renderer. Four leading spaces would make a Markdown code block, which is why the text starts at
// the first column, and each paragraph is one long line for the renderer to wrap. A closing
// parenthesis directly before a double quote would end the literal early.
constexpr std::string_view kQxIntro = R"(# Hello and Welcome to QX!

This is a preview of QX, a new kind of network proxy.

# Your Friendly Neighborhood Network Proxy

QX is a network proxy that runs locally, easily and interactively. It is powered by [Envoy](https://www.envoyproxy.io), a proxy that is very powerful but also complex. QX wraps Envoy in a control surface for three common uses:

* **Calling Mode** is a forward proxy that lets your applications call remote APIs securely.
* **Serving Mode** is a reverse proxy that observes and secures the calls made to your application.
* **Ingress Mode** is a TLS gateway that serves several backends over HTTPS.

One QX instance can run all three modes, or the modes can be spread over several cooperating instances.

# How QX Works

All traffic passes through an Envoy proxy that QX runs as a child process. QX controls it with the Cluster Discovery Service (CDS), the Listener Discovery Service (LDS) and the External Processing (ext_proc) filter. This terminal interface is optional: QX can also run as a daemon. QX stores its configuration and its observations in a local SQLite database. Remote control and logging can come from Google's Service Infrastructure APIs, and secrets live in QX's own database or in secret managers such as HashiCorp's Vault.

# How QX is Used

The three modes are independent but composable. A common set-up wraps an application like this:
)";

constexpr std::string_view kQxMiddle =
    R"(Remote clients reach your application through an ingress that provides HTTPS and a serving interface that adds user authentication, rate limiting and quota management. Your application reaches its dependencies through a calling interface that adds their credentials. Each of these interfaces is optional.

# Simplify and secure your applications with QX

QX can manage all of your application's API traffic. It opens doors to the outside world that you control and observe, with the performance and security of Envoy.
)";

Result<std::string> aboutQX(int width) {
  // The chain follows a request from the remote clients to the dependencies. Each box is four rows
  // high, two of text and two of border, and the one-row arrows are centred against it. That
  // leaves three spare rows, and the arrows land on the lower text row, beside "Clients" and
  // "Ingress".
  std::string modes =
      JoinHorizontal(kCenter, {" ", Box({"Remote API ", "Clients"}, "13"), "->", Box({"QX ", "Ingress"}, "11"), "->",
                               Box({"QX ", "Serving"}, "11"), "->", Box({"Your ", "Application"}, "10"), "->",
                               Box({"QX ", "Calling"}, "11"), "->", Box({"Remote API", "Dependencies"}, "13")});
  std::string world = JoinHorizontal(kCenter, {" ", Box({"The Outside World"}, "13"), "<->", Box({"QX"}, "11"), "<->",
                                               Box({"Your Applications"}, "10")});
  return Compose(width, {std::string(kQxIntro), modes, std::string(kQxMiddle), world}, {true, false, true, false});
}

Result<std::string> aboutCalling(int width) {
  // With one text and no diagram, Compose isn't needed, and the whole page wraps to `width`.
  return pages::RenderMarkdown(width, R"(# → Calling Mode

Calling Mode is a forward proxy through which your applications call remote APIs easily and securely. Applications send their requests to QX, which adds the tokens that authenticate them and forwards the requests to the right servers.

QX holds all of the API credentials, so your application code needs no secrets and cannot leak them. Secrets are stored in QX or fetched from secret managers such as HashiCorp's [Vault](https://www.vaultproject.io), and your applications never see them.

Calling Mode can also record traffic, so that requests and responses can be reviewed to audit your applications and replayed to test both the calling code and the services it calls.
)");
}

Result<std::string> aboutServing(int width) {
  return pages::RenderMarkdown(width, R"(# ← Serving Mode

Serving Mode is a reverse proxy that observes and secures the API calls made to your application. It keeps unauthorized callers out and enforces quotas, rate limits and other constraints on the use of your API.

Serving Mode builds on Google's [Service Infrastructure](https://cloud.google.com/service-infrastructure), so it fits Google Cloud especially well, but it works in any public or private environment.
)");
}

Result<std::string> aboutIngress(int width) {
  return pages::RenderMarkdown(width, R"(# ↕ Ingress Mode

Ingress Mode is a TLS gateway in front of several backends. QX publishes your backend services over HTTPS, usually on the public ports 80 (HTTP) and 443 (HTTPS).

Backends can be Calling Mode or Serving Mode interfaces or any other service that QX can reach, typically in internal networks that speak plain HTTP.

With its support of the ACME protocol ([RFC 8555](https://www.rfc-editor.org/rfc/rfc8555)), QX obtains certificates automatically from [Let's Encrypt](https://letsencrypt.org) and other ACME providers.
)");
}

Result<std::string> aboutTraffic(int width) {
  // The same arrows open the headings of the three mode pages (→ calling, ← serving, ↕ ingress),
  // so a change to one place needs the other.
  return pages::RenderMarkdown(width, R"(# ←↕→ Managed Network Traffic

For each mode, QX configures Envoy to handle the traffic, and when QX runs interactively, the traffic is recorded in its internal database. Selecting an item shows its details, from which you can view the headers and bodies of its request and response.

# About the Arrows

The traffic list marks the kind of each exchange with arrows:

* Right arrows (**→**) mark calling traffic (forward proxying).
* Left arrows (**←**) mark serving traffic (reverse proxying).
* Up/down arrows (**↕**) mark ingress traffic (north/south traffic).
)");
}

constexpr std::string_view kEnvoyIntro = R"(# The Envoy Proxy

[Envoy](https://www.envoyproxy.io) is a powerful, feature-rich network proxy with tens of thousands of users. QX puts Envoy between clients and servers to handle all of the traffic that QX manages.
)";

constexpr std::string_view kEnvoyRest =
    R"(Clients send their requests to Envoy, which relays them to the servers, and the servers' responses travel back the same way. This lets Envoy monitor, modify and sometimes block the traffic.

# How QX includes Envoy

QX runs Envoy as a child process, for isolation and simplicity. It uses off-the-shelf Envoy executables from trusted sources, with direct support for Linux on amd64 and arm64. Envoy security updates only need a new Envoy executable, and QX builds stay fast because they do not include Envoy's build.

# How QX configures Envoy

QX serves Envoy's configuration APIs on a local socket and updates the configuration whenever a relevant setting changes. You can also trigger an update by hand on the proxy screen with the key **x**; that screen also offers views of Envoy's current configuration.
)";

Result<std::string> aboutEnvoy(int width) {
  // Five lines match the height of a box with three lines of text and two of border, so the
  // columns line up row for row: the blank third line falls beside the names, with the request
  // arrow above it and the response arrow below. The empty strings in the boxes are there to give
  // them that height.
  std::string arrows = JoinVertical(kCenter, {"requests", "———————————>", "", "<———————————", "responses"});
  std::string diagram =
      JoinHorizontal(kCenter, {" ", Box({"", " API Clients ", ""}, "13"), arrows, Box({"", " Envoy Proxy ", ""}, "11"),
                               arrows, Box({"", " API Servers ", ""}, "10")});
  // At width 40 the text wraps but the diagram doesn't: its three boxes alone take 3 * (13 + 2) =
  // 45 columns.
  return Compose(width, {std::string(kEnvoyIntro), diagram, std::string(kEnvoyRest)}, {true, false, true});
}

}  // namespace

// A const at namespace scope has internal linkage by default; the extern declarations in about.h,
// included above, are what let other files link to these pages.
const pages::Page AboutCalling{"About Calling", "an overview of QX's Calling Mode", aboutCalling, {}};
const pages::Page AboutServing{"About Serving", "an overview of QX's Serving Mode", aboutServing, {}};
const pages::Page AboutIngress{"About Ingress", "an overview of QX's Ingress Mode", aboutIngress, {}};
const pages::Page AboutTraffic{"About Traffic", "an overview of QX's managed network traffic", aboutTraffic, {}};
const pages::Page AboutEnvoy{"About the Envoy Proxy", "an overview of how QX uses Envoy", aboutEnvoy, {}};
// The links keep this order, which the test spells out as "csi|tp". The entry with an empty key
// and a null page is a break between groups, so code that walks Children must check the pointer
// before following it. The other entries hold the addresses of the constants above, not copies of
// the pages.
const pages::Page AboutQX{"About QX",
                          "an overview of QX",
                          aboutQX,
                          {
                              {{"c", "about calling", "Read about QX's Calling Mode."}, &AboutCalling},
                              {{"s", "about serving", "Read about QX's Serving Mode."}, &AboutServing},
                              {{"i", "about ingress", "Read about QX's Ingress Mode."}, &AboutIngress},
                              {{}, nullptr},
                              {{"t", "about traffic", "Read about QX's Traffic views."}, &AboutTraffic},
                              {{"p", "about the Envoy proxy", "Read about how QX uses the Envoy proxy."}, &AboutEnvoy},
                          }};

}  // namespace qx::ui::about
