#include "platform/sandbox/seccomp.hpp"

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>

namespace orv::platform {
namespace {

class Filter {
 public:
  Filter() noexcept : ctx_(::seccomp_init(SCMP_ACT_ALLOW)) {}
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  ~Filter() {
    if (ctx_ != nullptr) ::seccomp_release(ctx_);
  }
  scmp_filter_ctx get() const noexcept { return ctx_; }

 private:
  scmp_filter_ctx ctx_;
};

struct Refused {
  int call;
  int error;
};

}  // namespace

int seccomp_restrict_self() noexcept {
  Filter filter;
  if (filter.get() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // 32-bit programs get the same rules instead of a bypass.
  for (std::uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
    if (::seccomp_arch_exist(filter.get(), arch) == -EEXIST) {
      const int r = ::seccomp_arch_add(filter.get(), arch);
      if (r != 0 && r != -EEXIST && r != -EDOM) {
        errno = -r;
        return -1;
      }
    }
  }
  const Refused refused[] = {
      // The kernel keyring holds the person's session secrets.
      {SCMP_SYS(keyctl), EPERM},
      {SCMP_SYS(add_key), EPERM},
      {SCMP_SYS(request_key), EPERM},
      // Kernel-wide or debugging facilities no provider needs.
      {SCMP_SYS(perf_event_open), ENOSYS},
      {SCMP_SYS(userfaultfd), ENOSYS},
      {SCMP_SYS(bpf), ENOSYS},
      {SCMP_SYS(io_uring_setup), ENOSYS},
      {SCMP_SYS(io_uring_enter), ENOSYS},
      {SCMP_SYS(io_uring_register), ENOSYS},
      {SCMP_SYS(syslog), EPERM},
      {SCMP_SYS(uselib), EPERM},
      {SCMP_SYS(acct), EPERM},
      {SCMP_SYS(quotactl), EPERM},
      {SCMP_SYS(open_by_handle_at), EPERM},
      {SCMP_SYS(kexec_load), EPERM},
      {SCMP_SYS(kexec_file_load), EPERM},
      {SCMP_SYS(init_module), EPERM},
      {SCMP_SYS(finit_module), EPERM},
      {SCMP_SYS(delete_module), EPERM},
      {SCMP_SYS(move_pages), EPERM},
      {SCMP_SYS(mbind), EPERM},
      {SCMP_SYS(migrate_pages), EPERM},
      {SCMP_SYS(set_mempolicy), EPERM},
      {SCMP_SYS(get_mempolicy), EPERM},
      {SCMP_SYS(fanotify_init), EPERM},
      {SCMP_SYS(lookup_dcookie), EPERM},
      {SCMP_SYS(vm86), EPERM},
      {SCMP_SYS(vm86old), EPERM},
  };
  for (const Refused& r : refused) {
    const int e = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(r.error)), r.call, 0);
    if (e != 0 && e != -EDOM) {
      errno = -e;
      return -1;
    }
  }
  // Typing into the controlling terminal, and the console's own requests:
  // the request is compared on its low 32 bits, as the kernel reads it.
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    const int e = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                     SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, request));
    if (e != 0) {
      errno = -e;
      return -1;
    }
  }
  // Execution domains other than Linux's own change how the kernel reads
  // addresses and calls.
  {
    const int e1 = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(personality), 1,
                                      SCMP_A0(SCMP_CMP_NE, 0));
    if (e1 != 0) {
      errno = -e1;
      return -1;
    }
  }
  // New user namespaces would give back the capabilities the sandbox dropped.
  {
    const int e = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                                     SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
    if (e != 0) {
      errno = -e;
      return -1;
    }
    const int c = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                     SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
    if (c != 0) {
      errno = -c;
      return -1;
    }
    // clone3 passes its flags in memory a filter cannot read: programs fall
    // back to clone when it is missing.
    const int c3 = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (c3 != 0 && c3 != -EDOM) {
      errno = -c3;
      return -1;
    }
  }
  const int loaded = ::seccomp_load(filter.get());
  if (loaded != 0) {
    errno = -loaded;
    return -1;
  }
  return 0;
}

}  // namespace orv::platform
