/*
 * Reads files below an open folder, and changes them in two steps. The prepare functions check the
 * path text, read the current bytes and build a PreparedChange without writing to disk;
 * apply_change_task later walks the folders afresh, compares the file with the digest kept in the
 * change and writes. That digest ties the steps together: a file altered between reading,
 * preparing and applying is refused. Changes work through folder descriptors and single names
 * instead of full paths, and content is tested for private keys before it is returned or put into
 * a change.
 */
#include "local-providers/workspace/file_tools.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "local-providers/core/utf8.hpp"
#include "local-providers/core/write_all.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/workspace/checked_open.hpp"
#include "local-providers/workspace/digest.hpp"
#include "local-providers/workspace/messages.hpp"
#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/secret_names.hpp"

namespace orv::workspace {
namespace {

using Kind = EngineErrorKind;
using process::UniqueFd;

std::unexpected<EngineError> invalid(std::string_view message) { return fail(Kind::InvalidRequest, message); }
std::unexpected<EngineError> secret() { return fail(Kind::ToolDenied, kHoldsSecret); }
std::unexpected<EngineError> revoked_error() { return fail(Kind::ToolDenied, kAccessRevoked); }

// Carries the error of one Result type into a function that returns another. The argument must
// hold an error.
template <class T>
std::unexpected<EngineError> pass(Result<T>&& failed) {
  return std::unexpected(std::move(failed).error());
}

// Reads from the descriptor until end of file or `limit` bytes.
Result<std::string> read_up_to(int fd, std::size_t limit, std::string_view message) {
  std::string bytes;
  // Starts small and doubles, so a short file does not cost the whole limit: a limit of 200000
  // gives buffers of 65536, 131072 and 200000 bytes.
  bytes.resize(std::min<std::size_t>(limit, 65536));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // A full buffer at the limit ends the read without looking for more, so the caller cannot
      // tell a file of exactly `limit` bytes from a longer one.
      if (got >= limit) break;
      bytes.resize(std::min(limit, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid(message);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the part of the buffer that no read has filled.
  bytes.resize(got);
  return bytes;
}

// A zero byte in the first kBinaryTestBytes marks the content as binary. Shorter content is
// searched whole, and empty content counts as text.
bool zero_in_head(std::string_view bytes) {
  return bytes.substr(0, kBinaryTestBytes).find('\0') != std::string_view::npos;
}

// The folder's root as a path-only descriptor; every change is walked from it.
Result<UniqueFd> open_root(const OpenFolder& folder) {
  UniqueFd fd(::open(folder.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return invalid(kFolderNotOpened);
  return fd;
}

// The folders of a change, opened one by one below the root without following
// a link, each made when missing and `create` is set. None when a folder is
// missing and `create` is off. No path is ever resolved again, so a folder
// that is swapped for a link meanwhile cannot redirect what follows.
Result<std::optional<UniqueFd>> walk_real_folders(const OpenFolder& folder, const UniqueFd& root,
                                                  const std::vector<std::string>& folders, bool create) {
  // A duplicate, so the caller's root stays open while `current` moves down. With no folders to
  // walk, it is itself the result.
  UniqueFd current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return invalid(kFolderNotOpened);
  for (const auto& piece : folders) {
    for (int attempt = 0;; ++attempt) {
      UniqueFd next(::openat(current.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() >= 0) {
        current = std::move(next);
        break;
      }
      const int error = errno;
      if (error == ENOTDIR || error == ELOOP) return invalid(kNotRealFolders);
      if (error != ENOENT) return invalid(kFolderNotOpened);
      if (!create) return std::optional<UniqueFd>();
      // A folder that keeps vanishing between making and opening it is given up on.
      if (attempt > 2) return invalid(kFolderNotCreated);
      // EEXIST means that something else made the entry meanwhile; the next opening decides
      // whether it is a real folder.
      if (::mkdirat(current.get(), piece.c_str(), 0777) != 0 && errno != EEXIST) {
        return invalid(kFolderNotCreated);
      }
    }
    // Checked at every level, before the next piece is opened or made, so a folder moved elsewhere
    // during the walk stops it here.
    auto final_path = final_path_of(folder.root, current.get(), SecretTest::Apply);
    if (!final_path) return pass(std::move(final_path));
  }
  return std::optional<UniqueFd>(std::move(current));
}

struct CurrentFile {
  std::string bytes;
  mode_t mode = 0;
};

// The file `name` in the folder descriptor: none when it does not exist. Only
// a regular file is read, never through a link and without blocking on a FIFO.
Result<std::optional<CurrentFile>> open_current_file(const OpenFolder& folder, const UniqueFd& dir,
                                                     const std::string& name) {
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is told apart from other failures, so a file that cannot be examined is not taken
    // for one that may be created.
    if (errno == ENOENT) return std::optional<CurrentFile>();
    return invalid(kCannotRead);
  }
  if (S_ISLNK(st.st_mode)) return invalid(kNotRealFolders);
  if (!S_ISREG(st.st_mode)) return invalid(kNotAFile);
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return invalid(errno == ELOOP ? kNotRealFolders : kCannotRead);
  // Asked again of the descriptor, since the name may have passed to another file between the
  // lookup and the opening.
  if (::fstat(fd.get(), &st) != 0) return invalid(kCannotRead);
  if (!S_ISREG(st.st_mode)) return invalid(kNotAFile);
  auto final_path = final_path_of(folder.root, fd.get(), SecretTest::Apply);
  if (!final_path) return pass(std::move(final_path));
  auto bytes = read_up_to(fd.get(), kReadLimitBytes, kCannotRead);
  if (!bytes) return pass(std::move(bytes));
  return std::optional<CurrentFile>(CurrentFile{std::move(*bytes), st.st_mode});
}

// A path split for the walk: `a/b/c.txt` gives the folders a and b and the name c.txt, while
// `c.txt` gives no folders.
struct Target {
  std::vector<std::string> folders;
  std::string name;
};

Result<Target> check_write_target(std::string_view text) {
  auto pieces = check_relative_path(text);
  if (!pieces) return pass(std::move(pieces));
  // Tested on the text alone, before the disk is touched, so the answer is the same whether or not
  // the file exists.
  if (path_has_secret_name(text)) return secret();
  // Text without pieces names no file, and back() below needs at least one piece.
  if (pieces->empty()) return invalid(kNameAFile);
  Target target;
  target.name = std::move(pieces->back());
  pieces->pop_back();
  target.folders = std::move(*pieces);
  return target;
}

// The current bytes of the target for a prepare body; none when the file (or
// a folder on its way) does not exist.
Result<std::optional<std::string>> read_current_file(const OpenFolder& folder, const Target& target) {
  auto root = open_root(folder);
  if (!root) return pass(std::move(root));
  // With `create` off, preparing a change to `new/a.txt` leaves no folder behind; a missing folder
  // counts as a missing file.
  auto dir = walk_real_folders(folder, *root, target.folders, false);
  if (!dir) return pass(std::move(dir));
  if (!*dir) return std::optional<std::string>();
  auto current = open_current_file(folder, **dir, target.name);
  if (!current) return pass(std::move(current));
  if (!*current) return std::optional<std::string>();
  if ((*current)->bytes.size() > kChangeableFileBytes) return invalid(kTooLargeToChange);
  // A file that holds a private key is refused even when the new content would have none.
  if (holds_private_key((*current)->bytes)) return secret();
  return std::optional<std::string>(std::move((*current)->bytes));
}

Result<std::string> check_base_sha256(std::string_view current, std::string_view base) {
  // Upper-case digests are accepted, but the lower-case form is returned and stored, because
  // apply_change_task compares it as a plain string with the output of sha256_hex.
  std::string lowered(base);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lowered != sha256_hex(current)) return invalid(kChangedSinceRead);
  return lowered;
}

// Creates `name` in the folder descriptor (never an existing file), writes
// the content with the given permission bits and flushes it to the disk; on
// any failure the new file is removed again.
Result<void> create_and_write_file(const OpenFolder& folder, const UniqueFd& dir, const std::string& name,
                                   std::string_view content, std::optional<mode_t> mode, SecretTest secrets) {
  // O_EXCL turns a file that has appeared meanwhile into an error instead of overwriting it. The
  // umask reduces 0666; a `mode` set by fchmod below is not reduced.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return invalid(errno == EEXIST ? kChangedSinceRead : kNotWritten);
  // Used only after the exclusive creation has succeeded, so the name it removes was made by this
  // call.
  auto remove = [&] {
    fd.reset();
    ::unlinkat(dir.get(), name.c_str(), 0);
  };
  // The place of the new file is checked before its first byte is written.
  if (auto final_path = final_path_of(folder.root, fd.get(), secrets); !final_path) {
    remove();
    return pass(std::move(final_path));
  }
  // The chain stops at the first failure. The permission bits are set before fsync, so the flush
  // comes after both changes.
  const bool written = write_all(fd.get(), content) && (!mode || ::fchmod(fd.get(), *mode) == 0) &&
                       ::fsync(fd.get()) == 0;
  if (!written) {
    remove();
    return invalid(kNotWritten);
  }
  // Closed by hand because close can still report a failed write, which a destructor could not
  // return. The descriptor is given up either way, so only the name is left to remove.
  if (::close(fd.release()) != 0) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return invalid(kNotWritten);
  }
  return {};
}

Result<std::string> temporary_name() {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all 8
  // are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return invalid(kNotWritten);
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  // 16 digits and the closing zero. Padding keeps the length fixed: a value of 1 becomes
  // 0000000000000001.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  return std::string(kTempPrefix) + hex + ".tmp";
}

Result<void> write_file_atomically(const OpenFolder& folder, const UniqueFd& dir, const std::string& name,
                                   std::string_view content, bool replace) {
  // A new file is written directly under its own name. A replacement is written to a temporary
  // file in the same folder and renamed over the old one, so a reader finds either the old content
  // or the new, not a part of it.
  if (!replace) return create_and_write_file(folder, dir, name, content, std::nullopt, SecretTest::Apply);

  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return invalid(kNotWritten);
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return invalid(kNotRealFolders);
  if (!S_ISREG(st.st_mode)) return invalid(kNotAFile);
  {
    // Opened for its checks, not its content: it must still be a regular file in an allowed place.
    // The fstat also refreshes `st`, from which the permission bits are taken below.
    UniqueFd old(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (old.get() < 0) return invalid(errno == ELOOP ? kNotRealFolders : kNotWritten);
    if (::fstat(old.get(), &st) != 0) return invalid(kNotWritten);
    if (!S_ISREG(st.st_mode)) return invalid(kNotAFile);
    if (auto final_path = final_path_of(folder.root, old.get(), SecretTest::Apply); !final_path) {
      return pass(std::move(final_path));
    }
  }
  auto temp = temporary_name();
  if (!temp) return pass(std::move(temp));
  // The replacement keeps the old file's permission bits: a script stays
  // executable, a private file stays private.
  const mode_t mode = st.st_mode & 0777;
  // The secret test is skipped for the temporary name, as the path of the file being replaced has
  // just passed it.
  if (auto made = create_and_write_file(folder, dir, *temp, content, mode, SecretTest::Skip); !made) return made;
  if (::renameat(dir.get(), temp->c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp->c_str(), 0);
    return invalid(kNotWritten);
  }
  return {};
}

}  // namespace

Result<FileContent> read_file_task(const OpenFolder& folder, std::string_view text) {
  auto path = resolve_in_folder(folder.root, text);
  if (!path) return pass(std::move(path));
  auto shown = display_path(folder.root, *path);
  if (!shown) return invalid(kPathNotShown);
  // Both forms are tested, since a link with a plain name may resolve to a file with a secret one.
  if (path_has_secret_name(text) || path_has_secret_name(*shown)) return secret();
  auto file = open_checked_file(folder.root, text, *path);
  if (!file) return pass(std::move(file));
  // open_checked_file leaves out the secret test, so it is made here on the descriptor's own path,
  // before any content is read.
  if (auto final_path = final_path_of(folder.root, file->fd.get(), SecretTest::Apply); !final_path) {
    return pass(std::move(final_path));
  }
  auto bytes = read_up_to(file->fd.get(), kReadLimitBytes, kCannotRead);
  file->fd.reset();
  if (!bytes) return pass(std::move(bytes));
  // Covers all the bytes read, so a key beyond the part that is shown also refuses the file.
  if (holds_private_key(*bytes)) return secret();

  FileContent result;
  result.path = std::move(*shown);
  result.size_bytes = file->size;
  // Taken over the bytes as read, not the shortened text below, so that it can serve as the base
  // of a later change.
  if (bytes->size() <= kHashedFileBytes) result.sha256 = sha256_hex(*bytes);
  result.binary = zero_in_head(*bytes);
  // Binary files are returned without content.
  if (result.binary) return result;
  result.truncated = bytes->size() > kTextContentBytes;
  // The cut may fall inside a character, which lossy then replaces. Dropping the unfinished last
  // line removes that trace as well: a cut text `ab\ncd` becomes `ab\n`. Text without a line break
  // keeps its cut end.
  std::string content = utf8::lossy(std::string_view(*bytes).substr(0, kTextContentBytes));
  if (result.truncated) {
    if (const auto last = content.rfind('\n'); last != std::string::npos) content.resize(last + 1);
  }
  result.content = std::move(content);
  return result;
}

Result<PreparedChange> prepare_write_task(const OpenFolder& folder, std::string_view text, std::string content,
                                          std::optional<std::string> base_sha256) {
  if (content.size() > kWriteLimitBytes) return invalid(kContentTooLarge);
  if (holds_private_key(content)) return secret();
  auto target = check_write_target(text);
  if (!target) return pass(std::move(target));
  auto current = read_current_file(folder, *target);
  if (!current) return pass(std::move(current));

  PreparedChange change;
  // The base digest and the file must agree: a digest for a missing file is refused, and so is an
  // existing file without one, which keeps content the caller has not read from being overwritten.
  if (!*current) {
    if (base_sha256) return invalid(kBaseForNewFile);
    change.creates = true;
  } else {
    if (!base_sha256) return invalid(kBaseMissing);
    auto base = check_base_sha256(**current, *base_sha256);
    if (!base) return pass(std::move(base));
    change.base = std::move(*base);
  }
  change.path = std::string(text);
  change.folders = std::move(target->folders);
  change.name = std::move(target->name);
  // Copied here before the move on the next line; the other order would leave the shown text
  // without its content.
  change.shown = PreparedChange::Write{content};
  change.content = std::move(content);
  return change;
}

Result<PreparedChange> prepare_edit_task(const OpenFolder& folder, std::string_view text, std::string_view base_sha256,
                                         std::string old_text, std::string new_text) {
  auto target = check_write_target(text);
  if (!target) return pass(std::move(target));
  auto current = read_current_file(folder, *target);
  if (!current) return pass(std::move(current));
  if (!*current) return invalid(kNoSuchFile);
  const std::string& bytes = **current;
  auto base = check_base_sha256(bytes, base_sha256);
  if (!base) return pass(std::move(base));
  if (zero_in_head(bytes)) return invalid(kBinaryFile);
  if (!utf8::is_valid(bytes)) return invalid(kNotUtf8);
  // find would report an empty text at position 0, so it is treated as missing.
  const std::size_t at = old_text.empty() ? std::string::npos : bytes.find(old_text);
  if (at == std::string::npos) return invalid(kOldTextMissing);
  // One character on: overlapping occurrences count as a second one.
  if (bytes.find(old_text, at + 1) != std::string::npos) return invalid(kOldTextTwice);
  std::string content;
  // The subtraction cannot wrap, because old_text was found in the bytes. Replacing 10 of 100
  // bytes by 30 reserves 120.
  content.reserve(bytes.size() - old_text.size() + new_text.size());
  content.append(bytes, 0, at);
  content.append(new_text);
  content.append(bytes, at + old_text.size());
  if (content.size() > kChangeableFileBytes) return invalid(kTooLargeToChange);
  // Tested on the joined content, since new_text may complete a key together with the bytes around
  // it.
  if (holds_private_key(content)) return secret();

  PreparedChange change;
  change.path = std::string(text);
  change.folders = std::move(target->folders);
  change.name = std::move(target->name);
  change.content = std::move(content);
  change.creates = false;
  change.base = std::move(*base);
  // Moved last, as the sizes and text of both were needed to build the content.
  change.shown = PreparedChange::Edit{std::move(old_text), std::move(new_text)};
  return change;
}

Result<Written> apply_change_task(const OpenFolder& folder, const RevokedFlag& revoked, const PreparedChange& change) {
  if (access_revoked(revoked)) return revoked_error();
  auto root = open_root(folder);
  if (!root) return pass(std::move(root));
  // Missing folders are made here, and they stay when a later step refuses the change.
  auto dir = walk_real_folders(folder, *root, change.folders, true);
  if (!dir) return pass(std::move(dir));
  if (!*dir) return invalid(kNotRealFolders);
  auto current = open_current_file(folder, **dir, change.name);
  if (!current) return pass(std::move(current));
  const bool exists = current->has_value();
  // Catches both directions: a file that has appeared where one was to be created, and one that
  // has vanished before its replacement.
  if (exists == change.creates) return invalid(kChangedSinceRead);
  if (exists && (!change.base || sha256_hex((*current)->bytes) != *change.base)) return invalid(kChangedSinceRead);
  // Asked a second time because access may have been revoked during the walk and the reading; this
  // is the last test before the write.
  if (access_revoked(revoked)) return revoked_error();
  if (auto written = write_file_atomically(folder, **dir, change.name, change.content, exists); !written) {
    return std::unexpected(std::move(written).error());
  }
  return Written{change.path, change.content.size(), sha256_hex(change.content), !exists};
}

}  // namespace orv::workspace
