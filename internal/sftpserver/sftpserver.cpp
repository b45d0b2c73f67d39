/*
 * Runs an SFTP session over a libssh channel. The function that Subsystem returns calls Serve,
 * which sets the idle time-out, creates libssh's server state, does the handshake and then lets a
 * RequestServer take messages one at a time until input ends. Dispatch answers a message from the
 * handler or from an open handle before the next is read. libssh's handle table holds bare
 * pointers to OpenHandle objects that open_ owns, so both must change together when something is
 * opened or closed.
 */
#include "internal/sftpserver/sftpserver.h"

// libssh/sftp.h declares its server functions only when this is defined, so it has to come before
// the include.
#define WITH_SERVER 1
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "internal/sftpserver/handler.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::sftpserver {
namespace {

using platform::Sprintf;

// Entries per READDIR answer.
constexpr size_t kNamesPerReply = 100;
// The largest READ answered at once (OpenSSH asks for 32 KiB, or up to its advertised limit).
constexpr uint32_t kMaxReadBytes = 256 * 1024;
// How long the client may stay silent between requests before the session ends: libssh
// applies the session's time-out (30 s during the handshake) to every channel read.
constexpr std::chrono::seconds kIdle = std::chrono::days(7);

// An open file or directory of the session. libssh maps handle strings to these.
struct OpenHandle {
  std::string path;
  // At most one of dir, reader and writer is set, and each request checks for the one it needs.
  std::optional<Lister> dir;
  // Index of the first entry that the next READDIR sends.
  int64_t dir_offset = 0;
  std::unique_ptr<ReaderAt> reader;
  std::unique_ptr<PutWriter> writer;
};

// A message belongs to whoever fetched it, and its text and data pointers die with it.
struct MessageFree {
  void operator()(sftp_client_message m) const { sftp_client_message_free(m); }
};
using Message = std::unique_ptr<sftp_client_message_struct, MessageFree>;

sftp_attributes_struct Attributes(const FileInfo& info) {
  sftp_attributes_struct a{};
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS;
  a.size = static_cast<uint64_t>(info.Size);
  a.permissions = info.Mode;
  if (info.Sys) {
    a.uid = info.Sys->st_uid;
    a.gid = info.Sys->st_gid;
    // Version 3 of the protocol carries times as 32-bit seconds. The time flag is set only in this
    // branch, so an entry without Sys sends no times rather than 1970.
    a.atime = static_cast<uint32_t>(info.Sys->st_atim.tv_sec);
    a.mtime = static_cast<uint32_t>(info.Sys->st_mtim.tv_sec);
    a.flags |= SSH_FILEXFER_ATTR_ACMODTIME;
  }
  return a;
}

// The "ls -l" line that clients show for an entry.
std::string LongName(const FileInfo& info) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string mode = S_ISDIR(info.Mode) ? "d" : S_ISLNK(info.Mode) ? "l" : "-";
  const char* rwx = "rwxrwxrwx";
  // The mask moves from the owner's read bit down to the others' execute bit: 0640 gives
  // "rw-r-----".
  for (int i = 0; i < 9; ++i) mode += (info.Mode & (0400u >> i)) ? rwx[i] : '-';
  // A zero time is printed as it stands, since a local offset could move it to another day.
  const platform::Time t = info.ModTime.IsZero() ? info.ModTime : info.ModTime.Local();
  return Sprintf("%s    1 %-8d %-8d %8d %s %2d  %04d %s", mode, static_cast<int64_t>(info.Sys ? info.Sys->st_uid : 0),
                 static_cast<int64_t>(info.Sys ? info.Sys->st_gid : 0), info.Size, kMonths[t.Month() - 1],
                 static_cast<int64_t>(t.Day()), static_cast<int64_t>(t.Year()), info.Name);
}

// The method name of a command that Filecmd answers.
std::string CommandName(sftp_client_message msg) {
  switch (sftp_client_message_get_type(msg)) {
    case SSH_FXP_SETSTAT:
    case SSH_FXP_FSETSTAT:
      return "Setstat";
    case SSH_FXP_REMOVE:
      return "Remove";
    case SSH_FXP_RENAME:
      return "Rename";
    case SSH_FXP_MKDIR:
      return "Mkdir";
    case SSH_FXP_RMDIR:
      return "Rmdir";
    case SSH_FXP_SYMLINK:
      return "Symlink";
    case SSH_FXP_READLINK:
      return "Readlink";
    default: {
      // An extended request carries its name as text here; a null or unknown name ends up as
      // "Extended".
      const char* sub = sftp_client_message_get_submessage(msg);
      const std::string ext = sub ? sub : "";
      if (ext == "posix-rename@openssh.com") return "PosixRename";
      if (ext == "hardlink@openssh.com") return "Link";
      if (ext == "statvfs@openssh.com" || ext == "fstatvfs@openssh.com") return "StatVFS";
      return "Extended";
    }
  }
}

// The request server of one session: reads each client message, asks the handler, and
// answers. Runs on the connection's thread.
class RequestServer {
 public:
  RequestServer(sftp_session sftp, std::string root, UploadHooks hooks)
      : sftp_(sftp), handler_(std::move(root), std::move(hooks)) {}

  ~RequestServer() {
    // Uploads that were never closed store nothing.
    for (auto& h : open_) sftp_handle_remove(sftp_, h.get());
  }

  // Serves until the client's input ends or the session fails.
  void Serve() {
    while (Message msg{sftp_get_client_message(sftp_)}) Dispatch(msg.get());
  }

 private:
  void Dispatch(sftp_client_message msg) {
    switch (sftp_client_message_get_type(msg)) {
      case SSH_FXP_REALPATH: {
        // Flags of zero tell the client that no attributes follow. The answer is purely lexical
        // and does not look at the disk, so "a/../b" gives "/b" whether or not it exists.
        sftp_attributes_struct none{};
        sftp_reply_name(msg, CleanPath(sftp_client_message_get_filename(msg)).c_str(), &none);
        return;
      }
      case SSH_FXP_STAT:
      // Both requests get the same answer, so a client cannot tell a symbolic link from its target
      // by comparing them.
      case SSH_FXP_LSTAT:
        return Stat(msg);
      case SSH_FXP_FSTAT:
        return FStat(msg);
      case SSH_FXP_OPENDIR:
        return OpenDir(msg);
      case SSH_FXP_READDIR:
        return ReadDir(msg);
      case SSH_FXP_OPEN:
        return Open(msg);
      case SSH_FXP_READ:
        return Read(msg);
      case SSH_FXP_WRITE:
        return Write(msg);
      case SSH_FXP_CLOSE:
        return Close(msg);
      default: {
        // Everything without a branch above lands here, unknown extensions included, and Filecmd
        // decides by the method name. Text guards the fields that a message type leaves null.
        const Request r{.Method = CommandName(msg),
                        .Filepath = CleanPath(Text(sftp_client_message_get_filename(msg))),
                        .Target = Text(sftp_client_message_get_data(msg))};
        Answer(msg, handler_.Filecmd(r));
      }
    }
  }

  // libssh leaves fields that a message does not carry null, and building a std::string from null
  // is undefined.
  static std::string Text(const char* s) { return s ? s : ""; }
  static std::string Path(sftp_client_message msg) { return CleanPath(Text(sftp_client_message_get_filename(msg))); }

  void Fail(sftp_client_message msg, const platform::Error& e) {
    sftp_reply_status(msg, StatusCodeFor(e), e.message().c_str());
  }
  void Answer(sftp_client_message msg, const platform::Status& st) {
    if (!st) return Fail(msg, st.error());
    sftp_reply_status(msg, SSH_FX_OK, "Success");
  }

  // Has already answered the request when it returns null, so callers just return; a second reply
  // would break the pairing of requests and replies.
  OpenHandle* Find(sftp_client_message msg) {
    auto* h = static_cast<OpenHandle*>(sftp_handle(sftp_, msg->handle));
    if (!h) sftp_reply_status(msg, SSH_FX_INVALID_HANDLE, "invalid handle");
    return h;
  }

  void Stat(sftp_client_message msg) {
    auto answer = handler_.Filelist({.Method = "Stat", .Filepath = Path(msg)});
    if (!answer) return Fail(msg, answer.error());
    // The handler can succeed without a lister or with an empty one; both are told to the client
    // as a missing file.
    if (!*answer || (*answer)->entries().empty()) return Fail(msg, NoSuchFile());
    auto attrs = Attributes((*answer)->entries().front());
    sftp_reply_attr(msg, &attrs);
  }

  // Answers from the handle without asking the handler: the size is the reader's, or the number of
  // bytes an upload has buffered so far.
  void FStat(sftp_client_message msg) {
    OpenHandle* h = Find(msg);
    if (!h) return;
    FileInfo info = h->dir ? DirectoryEntry("") : FileEntry("");
    if (h->reader) info.Size = h->reader->Size();
    if (h->writer) info.Size = static_cast<int64_t>(h->writer->Buffer.Bytes().size());
    auto attrs = Attributes(info);
    sftp_reply_attr(msg, &attrs);
  }

  // libssh keeps the bare pointer, which stays valid when the unique_ptr moves and when open_
  // grows, because the object itself does not move. If the table has no room, `h` is destroyed on
  // return and the client gets an error.
  void Reply(sftp_client_message msg, std::unique_ptr<OpenHandle> h) {
    ssh_string handle = sftp_handle_alloc(sftp_, h.get());
    if (!handle) return Fail(msg, platform::Error("too many open files"));
    open_.push_back(std::move(h));
    sftp_reply_handle(msg, handle);
    // The reply has copied the handle text into its packet, so the string is freed here.
    ssh_string_free(handle);
  }

  // The handler is asked once, here; READDIR then pages through the lister kept in the handle.
  void OpenDir(sftp_client_message msg) {
    const std::string path = Path(msg);
    auto answer = handler_.Filelist({.Method = "List", .Filepath = path});
    if (!answer) return Fail(msg, answer.error());
    if (!*answer) return Fail(msg, platform::Error("not a directory"));
    Reply(msg, std::make_unique<OpenHandle>(OpenHandle{.path = path, .dir = std::move(*answer)}));
  }

  void ReadDir(sftp_client_message msg) {
    OpenHandle* h = Find(msg);
    if (!h) return;
    if (!h->dir) return Fail(msg, platform::Error("not a directory"));
    std::vector<FileInfo> page(kNamesPerReply);
    bool end = false;
    const size_t n = h->dir->ListAt(page, h->dir_offset, end);
    // The end goes by the count and not by `end`, because a last page that holds entries must
    // still be sent. With full pages, 250 entries go out as 100, 100 and 50, and the fourth
    // request gets EOF.
    if (n == 0) {
      sftp_reply_status(msg, SSH_FX_EOF, "EOF");
      return;
    }
    h->dir_offset += static_cast<int64_t>(n);
    for (size_t i = 0; i < n; ++i) {
      auto attrs = Attributes(page[i]);
      // Only collects the entry in the message; sftp_reply_names sends them all as one packet.
      sftp_reply_names_add(msg, page[i].Name.c_str(), LongName(page[i]).c_str(), &attrs);
    }
    sftp_reply_names(msg);
  }

  void Open(sftp_client_message msg) {
    const std::string path = Path(msg);
    const uint32_t flags = sftp_client_message_get_flags(msg);
    auto h = std::make_unique<OpenHandle>(OpenHandle{.path = path});
    // Any of these flags makes the handle an upload. Adding READ changes just the method name to
    // "Open": the handle still has no reader, so a READ on it fails.
    if (flags & (SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT | SSH_FXF_TRUNC)) {
      // Filewrite hands back no error to check here, so a refusal can show up only at a later
      // write or close.
      h->writer =
          handler_.Filewrite({.Method = (flags & SSH_FXF_READ) ? "Open" : "Put", .Filepath = path, .Flags = flags});
    } else {
      auto reader = handler_.Fileread({.Method = "Get", .Filepath = path, .Flags = flags});
      if (!reader) return Fail(msg, reader.error());
      h->reader = std::move(*reader);
    }
    Reply(msg, std::move(h));
  }

  void Read(sftp_client_message msg) {
    OpenHandle* h = Find(msg);
    if (!h) return;
    if (!h->reader) return Fail(msg, platform::Error("file not open for reading"));
    // The protocol allows short answers: a client that asks for 1 MiB gets at most 256 KiB and
    // requests the rest itself. The cap also bounds the memory that one request can claim.
    std::vector<char> buf(std::min(msg->len, kMaxReadBytes));
    auto n = h->reader->ReadAt(buf, msg->offset);
    if (!n) return Fail(msg, n.error());
    if (*n == 0) {
      sftp_reply_status(msg, SSH_FX_EOF, "EOF");
      return;
    }
    sftp_reply_data(msg, buf.data(), static_cast<int>(*n));
  }

  void Write(sftp_client_message msg) {
    OpenHandle* h = Find(msg);
    if (!h) return;
    if (!h->writer) return Fail(msg, platform::Error("file not open for writing"));
    // The explicit length keeps zero bytes in the data. The view borrows the message's memory,
    // which is freed once Dispatch returns.
    const std::string_view data(static_cast<const char*>(ssh_string_data(msg->data)), ssh_string_len(msg->data));
    auto n = h->writer->WriteAt(data, msg->offset);
    Answer(msg, n ? platform::Status() : std::unexpected(n.error()));
  }

  void Close(sftp_client_message msg) {
    OpenHandle* h = Find(msg);
    if (!h) return;
    // The handle leaves libssh's table before its object is freed, so no later request can reach a
    // dangling pointer.
    sftp_handle_remove(sftp_, h);
    std::unique_ptr<OpenHandle> owned;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->get() == h) {
        owned = std::move(*it);
        open_.erase(it);
        break;
      }
    }
    // The writer's own result is the reply, so an upload that fails at the end reaches the client
    // as a failed CLOSE. `owned` frees the object on return.
    Answer(msg, owned->writer ? owned->writer->Close() : platform::Status());
  }

  sftp_session sftp_;
  SftpHandler handler_;
  // Declared after handler_ and therefore destroyed before it, so the readers and writers are gone
  // before the handler that made them.
  std::vector<std::unique_ptr<OpenHandle>> open_;
};

// sftp_free would also free the channel, which the caller still owns.
struct ServerFree {
  void operator()(sftp_session s) const { sftp_server_free(s); }
};

void Serve(ssh_session session, ssh_channel channel, const std::string& root, const UploadHooks& hooks) {
  // libssh reads this option through a pointer to long, in seconds (604800 here). It is set before
  // the handshake below, which already reads from the channel.
  long idle = kIdle.count();
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &idle);
  auto report = [&](std::string_view what) {
    const std::string line = Sprintf("sftp: %s\n", what);
    ssh_channel_write_stderr(channel, line.data(), static_cast<uint32_t>(line.size()));
  };
  std::unique_ptr<sftp_session_struct, ServerFree> sftp(sftp_server_new(session, channel));
  if (!sftp) return report(ssh_get_error(session));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Exchanges the protocol versions with the client, which has to happen before the first request
  // is read.
  if (sftp_server_init(sftp.get()) != 0) return report(ssh_get_error(session));
#pragma GCC diagnostic pop
  // The temporary ends with this statement, so its destructor clears the handles while the SFTP
  // session still exists.
  RequestServer(sftp.get(), root, hooks).Serve();
  // The end of the client's input is the normal end; anything else is reported.
  if (!ssh_channel_is_eof(channel) && ssh_is_connected(session)) report(ssh_get_error(session));
}

}  // namespace

SubsystemHandler Subsystem(std::string root, UploadHooks hooks) {
  // The closure keeps its own root and hooks, and each call builds a separate RequestServer from
  // copies, so one handler can serve many sessions. The context is not consulted: the end of the
  // channel's input or a failure ends a session.
  return [root = std::move(root), hooks = std::move(hooks)](ssh_session_struct* session, ssh_channel_struct* channel,
                                                            const platform::Context&) {
    Serve(session, channel, root, hooks);
  };
}

}  // namespace qx::sftpserver
