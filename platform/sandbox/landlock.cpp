/*
 * Limits the calling thread with a Landlock ruleset built from the policy. The ABI number comes
 * first, because it decides which rights the ruleset may name and how large a structure the kernel
 * accepts. Each rule then opens its path and grants a subset of the handled rights below it; what
 * is handled but not granted is refused. Nothing is enforced until the last call, so an earlier
 * failure leaves file access as it was.
 */
#include "platform/sandbox/landlock.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's Landlock interface, written out here because the system headers
// of this distribution stop at ABI 2 while the kernels it runs on go further.
namespace {

constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Packed to match the kernel's layout: 12 bytes, where normal alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
// connect() to a path-named UNIX socket; newer kernels only, found by asking
// the kernel whether it knows the right.
constexpr std::uint64_t kResolveUnix = 1ULL << 16;

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

constexpr std::uint64_t kFileOnlyRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

}  // namespace
namespace orv::platform {
bool landlock_governs_unix_sockets() noexcept;
}
namespace {

// Adds rights by ABI, because the kernel refuses a ruleset that names a right it does not know.
// ABI 3, for example, gets kRefer and kTruncate but not kIoctlDev.
std::uint64_t fs_rights_of_abi(int abi) {
  std::uint64_t rights = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar |
                         kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  if (abi >= 7 && orv::platform::landlock_governs_unix_sockets()) rights |= kResolveUnix;
  return rights;
}

}  // namespace

namespace orv::platform {

bool landlock_governs_unix_sockets() noexcept {
  // Asked once and kept for the life of the process.
  static const bool known = [] {
    RulesetAttr attr{};
    attr.handled_access_fs = kResolveUnix;
    // Size 8 passes just the first field. A kernel that does not know the right refuses the
    // ruleset, and one without Landlock fails as well, so both give false. The ruleset is closed
    // again without being enforced.
    const long fd = ::syscall(kSysCreateRuleset, &attr, 8, 0);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return known;
}

}  // namespace orv::platform

namespace {

// The result is masked with the handled rights because the kernel refuses a rule that grants
// anything outside its ruleset. On ABI 1, Device therefore loses kTruncate and kIoctlDev.
std::uint64_t rights_for(orv::platform::PathAccess access, std::uint64_t handled) {
  using orv::platform::PathAccess;
  switch (access) {
    case PathAccess::ReadExecute:
      return (kExecute | kReadFile | kReadDir) & handled;
    case PathAccess::Device:
      return (kReadFile | kWriteFile | kReadDir | kTruncate | kIoctlDev) & handled;
    case PathAccess::ReadWrite:
      return handled;
  }
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace orv::platform {

int landlock_abi() noexcept {
  // With the version flag the call makes no ruleset and returns the ABI number instead of a
  // descriptor.
  const long abi = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

int landlock_restrict_self(const LandlockPolicy& policy) noexcept {
  const int abi = landlock_abi();
  if (abi < 1) {
    errno = ENOSYS;
    return -1;
  }
  RulesetAttr attr{};
  attr.handled_access_fs = fs_rights_of_abi(abi);
  if (abi >= 4 && policy.deny_tcp) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6 && policy.scope_ipc) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  // Older kernels refuse a structure larger than they know.
  const std::size_t attr_size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 16 : 8;
  // The sizes follow the fields: 8 bytes up to ABI 3, 16 with the network field from ABI 4, and
  // all 24 from ABI 6.
  Fd ruleset(static_cast<int>(::syscall(kSysCreateRuleset, &attr, attr_size, 0)));
  if (ruleset.get() < 0) return -1;

  for (const PathRule& rule : policy.rules) {
    // O_PATH names the file without opening it for reading, so the caller needs no read permission
    // on it. The descriptor is needed only until the rule is added.
    Fd target(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return -1;
    }
    struct stat st{};
    if (::fstat(target.get(), &st) != 0) return -1;
    PathBeneathAttr beneath{};
    beneath.allowed_access = rights_for(rule.access, attr.handled_access_fs);
    // Rights that only make sense below a folder are refused on a file.
    if (!S_ISDIR(st.st_mode)) beneath.allowed_access &= kFileOnlyRights;
    beneath.parent_fd = target.get();
    // The kernel refuses a rule that grants nothing; skipping it leaves the path denied.
    if (beneath.allowed_access == 0) continue;
    if (::syscall(kSysAddRule, ruleset.get(), kRulePathBeneath, &beneath, 0) != 0) return -1;
  }

  // An unprivileged thread may enforce a ruleset only after this is set, so it must come before
  // the last call. It cannot be unset, even if that call fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (::syscall(kSysRestrictSelf, ruleset.get(), 0) != 0) return -1;
  return abi;
}

}  // namespace orv::platform
