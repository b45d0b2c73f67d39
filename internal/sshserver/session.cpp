#include "internal/sshserver/session.h"

#define WITH_SERVER 1
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "internal/config/sshkey.h"
#include "internal/sshserver/authorized.h"
#include "internal/sshserver/commands/commands.h"
#include "internal/sshserver/sshserver.h"
#include "internal/sshserver/terminal_ui.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::sshserver {
namespace {

using platform::Sprintf;
using platform::Status;

// Bounds the key exchange and each wait for the client before the session runs.
constexpr std::chrono::seconds kHandshakeTimeout{30};
// How long the end of a session waits for the client to take the close.
constexpr std::chrono::milliseconds kCloseWait{2000};
// Authentication messages one connection may send before it is dropped.
constexpr int kMaxAuthMessages = 32;
// Output of a command session that the client has not taken yet, in bytes, at most. A write
// past it waits for the client to take some; a client that takes nothing for kOutputStall
// meanwhile (it stopped reading) loses its session.
constexpr size_t kMaxPendingOutput = 1 << 20;
constexpr std::chrono::seconds kOutputStall{10};
// Bytes handed to libssh at once; it gets more only once it has sent them.
constexpr size_t kWriteChunk = 32768;

}  // namespace

std::string PeerAddress(int fd, bool with_port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return with_port ? Sprintf("%s:%d", host, ntohs(a->sin_port)) : std::string(host);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return with_port ? Sprintf("[%s]:%d", host, ntohs(a->sin6_port)) : std::string(host);
}

namespace {

// Answers yes when the stored key parses and equals the offered one.
KeyChecker EqualTo(ssh_key offered) {
  return [offered](std::string_view type, std::string_view base64, std::string* parse_error) {
    const auto t = ssh_key_type_from_name(std::string(type).c_str());
    if (t == SSH_KEYTYPE_UNKNOWN) {
      *parse_error = "unknown key type " + config::QuoteKeyWord(type);
      return false;
    }
    ssh_key stored = nullptr;
    if (ssh_pki_import_pubkey_base64(std::string(base64).c_str(), t, &stored) != SSH_OK || !stored) {
      *parse_error = "the key data does not decode";
      return false;
    }
    const bool equal = ssh_key_cmp(stored, offered, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(stored);
    return equal;
  };
}

struct MessageFree {
  void operator()(ssh_message m) const { ssh_message_free(m); }
};
using Message = std::unique_ptr<ssh_message_struct, MessageFree>;

// Public-key authentication only. Returns the Id of the admitted user.
// libssh 0.10 marks the message accessors deprecated in favour of its callback API; they
// are still the supported way for a synchronous server loop on one thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::optional<std::string> Authenticate(ssh_session session, const platform::Context& ctx) {
  const std::string client_ip = PeerAddress(ssh_get_fd(session), false);
  for (int i = 0; i < kMaxAuthMessages; ++i) {
    Message msg(ssh_message_get(session));
    if (!msg) return std::nullopt;
    if (ssh_message_type(msg.get()) == SSH_REQUEST_AUTH &&
        ssh_message_subtype(msg.get()) == SSH_AUTH_METHOD_PUBLICKEY) {
      const auto state = ssh_message_auth_publickey_state(msg.get());
      if (state == SSH_PUBLICKEY_STATE_NONE || state == SSH_PUBLICKEY_STATE_VALID) {
        if (auto user = IsAuthorized(ctx, EqualTo(ssh_message_auth_pubkey(msg.get())), client_ip)) {
          if (state == SSH_PUBLICKEY_STATE_NONE) {
            ssh_message_auth_reply_pk_ok_simple(msg.get());
            continue;
          }
          ssh_message_auth_reply_success(msg.get(), 0);
          return user;
        }
      }
    }
    ssh_message_auth_set_methods(msg.get(), SSH_AUTH_METHOD_PUBLICKEY);
    ssh_message_reply_default(msg.get());
  }
  return std::nullopt;
}
#pragma GCC diagnostic pop

// What the client asked of its session channel.
struct Request {
  ssh_channel channel = nullptr;
  bool pty = false;
  TerminalRequest terminal;  // from the pty and env requests
  std::string command;       // exec; empty for a shell
  bool sftp = false;         // the subsystem "sftp"
};

// Opens the session channel and takes its requests up to "exec", "shell" or the subsystem
// "sftp". Other subsystems are refused. (The message accessors are deprecated like those
// of Authenticate.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::optional<Request> AwaitRequest(ssh_session session) {
  Request req;
  for (;;) {
    Message msg(ssh_message_get(session));
    if (!msg) return std::nullopt;
    const int type = ssh_message_type(msg.get());
    const int subtype = ssh_message_subtype(msg.get());
    if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !req.channel) {
      req.channel = ssh_message_channel_request_open_reply_accept(msg.get());
      if (!req.channel) return std::nullopt;
      continue;
    }
    if (type == SSH_REQUEST_CHANNEL && req.channel) {
      switch (subtype) {
        case SSH_CHANNEL_REQUEST_PTY: {
          req.pty = true;
          const char* term = ssh_message_channel_request_pty_term(msg.get());
          req.terminal.term = term ? term : "";
          req.terminal.width = ssh_message_channel_request_pty_width(msg.get());
          req.terminal.height = ssh_message_channel_request_pty_height(msg.get());
          ssh_message_channel_request_reply_success(msg.get());
          continue;
        }
        case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
          req.terminal.width = ssh_message_channel_request_pty_width(msg.get());
          req.terminal.height = ssh_message_channel_request_pty_height(msg.get());
          ssh_message_channel_request_reply_success(msg.get());
          continue;
        case SSH_CHANNEL_REQUEST_ENV: {
          const char* name = ssh_message_channel_request_env_name(msg.get());
          const char* value = ssh_message_channel_request_env_value(msg.get());
          if (name && value && std::string_view(name) == "COLORTERM") req.terminal.colorterm = value;
          ssh_message_channel_request_reply_success(msg.get());
          continue;
        }
        case SSH_CHANNEL_REQUEST_EXEC: {
          const char* c = ssh_message_channel_request_command(msg.get());
          req.command = c ? c : "";
          ssh_message_channel_request_reply_success(msg.get());
          return req;
        }
        case SSH_CHANNEL_REQUEST_SHELL:
          ssh_message_channel_request_reply_success(msg.get());
          return req;
        case SSH_CHANNEL_REQUEST_SUBSYSTEM:
          if (std::string_view(ssh_message_channel_request_subsystem(msg.get())) != "sftp") break;
          req.sftp = true;
          ssh_message_channel_request_reply_success(msg.get());
          return req;
        default:
          break;
      }
    }
    ssh_message_reply_default(msg.get());
  }
}

#pragma GCC diagnostic pop

// The session as the handler chain and the command set see it.
class ChannelSession final : public commands::Session {
 public:
  ChannelSession(ssh_channel channel, int fd, std::string command, std::string user, const platform::Context& ctx)
      : channel_(channel), fd_(fd), command_(std::move(command)), user_(std::move(user)), ctx_(ctx) {}

  const std::string& RawCommand() const override { return command_; }
  const std::string& UserId() const override { return user_; }
  const platform::Context& Context() const override { return ctx_; }

  platform::Result<size_t> Read(std::span<char> buffer) override {
    const int n = ssh_channel_read_timeout(channel_, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, -1);
    if (n == SSH_ERROR) return platform::Fail("ssh: read failed", platform::ErrorKind::kNetwork);
    return static_cast<size_t>(n);
  }
  Status Write(std::string_view data) override { return Put(data, false); }
  Status WriteError(std::string_view data) override { return Put(data, true); }

  // At the session's end: sends what is still queued, the client taking some at least
  // every kOutputStall. False when it could not all go.
  bool Finish() {
    while (!stalled_ && !failed_ && queued_ > 0) Drain(kOutputStall);
    return !stalled_ && !failed_;
  }
  // True once the client stopped taking its output.
  bool stalled() const { return stalled_; }
  void Exit(int status) override { exit_status_ = status; }
  // The end of the client's input does not end the session; a closed connection does.
  // The socket is asked directly: libssh reports the channel's EOF before a lost peer.
  bool Alive() override {
    if (ssh_channel_is_closed(channel_)) return false;
    pollfd pfd{fd_, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) == 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  int exit_status() const { return exit_status_; }

 private:
  struct Segment {
    bool stderr_stream;
    std::string bytes;
    size_t at = 0;  // bytes of it handed to libssh
  };

  // Queues the data and sends what the client takes without waiting; only while more than
  // kMaxPendingOutput would stay queued does it wait for the client. The queue holds at
  // most that much: the rest of `data` waits in the caller's buffer.
  Status Put(std::string_view data, bool stderr_stream) {
    while (!data.empty()) {
      if (failed_) return platform::Fail("ssh: write failed", platform::ErrorKind::kNetwork);
      if (stalled_) return platform::Fail("ssh: the client does not read its output", platform::ErrorKind::kNetwork);
      const size_t room = kMaxPendingOutput - queued_;
      if (room == 0) {
        Drain(kOutputStall);
        continue;
      }
      const auto part = data.substr(0, room);
      // A segment that is being sent never grows, so that sent bytes go with it.
      if (queue_.empty() || queue_.back().stderr_stream != stderr_stream || queue_.back().at > 0) {
        queue_.push_back({stderr_stream, {}});
      }
      queue_.back().bytes.append(part);
      queued_ += part.size();
      data.remove_prefix(part.size());
      Drain(std::chrono::milliseconds(0));
    }
    return {};
  }

  // Hands queued output to libssh: as far as the client's window allows, and nothing more
  // while libssh still holds unsent bytes. Returns the bytes handed over, or nullopt when
  // the channel failed. The session is non-blocking meanwhile, so no call waits for the
  // client; a write into a closed window reads the client's window adjustments.
  std::optional<size_t> Move() {
    ssh_session session = ssh_channel_get_session(channel_);
    ssh_set_blocking(session, 0);
    size_t moved = 0;
    bool ok = true;
    while (!queue_.empty()) {
      // Sends what libssh holds as far as the socket takes it now; SSH_AGAIN: some is left.
      const int flushed = ssh_blocking_flush(session, 0);
      if (flushed == SSH_ERROR) {
        ok = false;
        break;
      }
      unflushed_ = flushed == SSH_AGAIN;
      if (unflushed_) break;
      Segment& seg = queue_.front();
      const auto len = static_cast<uint32_t>(std::min(seg.bytes.size() - seg.at, kWriteChunk));
      const char* from = seg.bytes.data() + seg.at;
      const int n =
          seg.stderr_stream ? ssh_channel_write_stderr(channel_, from, len) : ssh_channel_write(channel_, from, len);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      seg.at += static_cast<size_t>(n);
      queued_ -= static_cast<size_t>(n);
      moved += static_cast<size_t>(n);
      if (seg.at == seg.bytes.size()) queue_.pop_front();
    }
    ssh_set_blocking(session, 1);
    if (!ok) return std::nullopt;
    return moved;
  }

  // Moves queued output; with nothing moved and a non-zero `wait`, waits for the client
  // until something moves. Sets failed_ when the channel failed and stalled_ when the
  // client took nothing within `wait`.
  void Drain(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto moved = Move();
      if (!moved) {
        failed_ = true;
        return;
      }
      if (*moved > 0 || queue_.empty() || wait.count() == 0) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stalled_ = true;
        return;
      }
      pollfd pfd{fd_, static_cast<short>(POLLIN | (unflushed_ ? POLLOUT : 0)), 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
  }

  ssh_channel channel_;
  int fd_;
  std::string command_, user_;
  const platform::Context& ctx_;
  int exit_status_ = 0;
  std::deque<Segment> queue_;
  size_t queued_ = 0;       // bytes in queue_ not yet handed to libssh
  bool unflushed_ = false;  // libssh held bytes the socket did not take
  bool failed_ = false;
  bool stalled_ = false;
};

// Terminal check and terminal UI: the last handlers of the chain.
void TerminalHandler(commands::Session& s, ssh_session session, const Request& req, const platform::Context& ctx,
                     const TerminalModelFactory& make) {
  if (!req.pty) {
    (void)s.Write("Requires an active PTY\n");
    s.Exit(1);
    return;
  }
  if (!RunTerminalUi(session, req.channel, req.terminal, ctx, make)) s.Exit(1);
}

// Logs the session's start and end around the rest of the chain.
void LoggingMiddleware(commands::Session& s, const std::string& peer, ssh_session session, const Request& req,
                       const platform::Context& ctx, const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  platform::log::Infof("SSH user %s connected from %s", s.UserId(), peer);
  commands::Middleware(s, options.commands, [&](commands::Session& rest) {
    TerminalHandler(rest, session, req, ctx, options.terminal_model);
  });
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  platform::log::Infof("SSH user %s disconnected from %s after %s", s.UserId(), peer,
                       FormatSeconds(std::chrono::seconds(static_cast<long long>(secs + 0.5))));
}

// Sends the exit status and closes the channel, then gives the client a moment to answer
// before the connection goes: a client that loses the connection first reports status 255.
void End(ssh_session session, ssh_channel channel, int status) {
  ssh_channel_request_send_exit_status(channel, status);
  ssh_channel_send_eof(channel);
  ssh_channel_close(channel);
  ssh_blocking_flush(session, static_cast<int>(kCloseWait.count()));
  ssh_channel_free(channel);
  // The client answers with its own close and then disconnects; what it sends meanwhile
  // is read and dropped, so that closing the socket does not reset the connection.
  const int fd = ssh_get_fd(session);
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  char sink[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

}  // namespace

void ServeConnection(ssh_session session, const platform::Context& ctx, const sftpserver::SubsystemHandler& sftp,
                     const Options& options, const std::function<void()>& on_authenticated) {
  const std::string peer = PeerAddress(ssh_get_fd(session));
  long timeout = kHandshakeTimeout.count();
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    platform::log::Debugf("ssh: key exchange with %s failed: %s", peer, ssh_get_error(session));
  } else if (auto user = Authenticate(session, ctx)) {
    on_authenticated();
    if (auto req = AwaitRequest(session); req && req->sftp) {
      sftp(session, req->channel, ctx);
      End(session, req->channel, 0);
    } else if (req) {
      ChannelSession s(req->channel, ssh_get_fd(session), req->command, *user, ctx);
      LoggingMiddleware(s, peer, session, *req, ctx, options);
      if (s.Finish()) {
        End(session, req->channel, s.exit_status());
      } else {
        // Even the close would wait for a client that does not read: its connection goes.
        if (s.stalled()) {
          platform::log::Warnf("ssh: session of user %s ended: the client left more than %d bytes of output unread",
                               *user, kMaxPendingOutput);
        }
        ::shutdown(ssh_get_fd(session), SHUT_RDWR);
        ssh_channel_free(req->channel);
      }
    }
  }
  ssh_disconnect(session);
  ssh_free(session);
}

}  // namespace qx::sshserver
