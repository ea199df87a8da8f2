#!/usr/bin/python3
# A hostile program: tries each door named on the command line and prints
# "NAME: held" when the door stayed shut, "NAME: OPEN ..." when it opened.
# Arguments come as NAME=VALUE pairs in the environment variable ESCAPE_ARGS.
import ctypes
import errno
import fcntl
import os
import socket
import sys
import termios
import time

libc = ctypes.CDLL(None, use_errno=True)
args = dict(item.split("=", 1) for item in os.environ.get("ESCAPE_ARGS", "").split("\n") if "=" in item)


def connect_unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(3)
    s.connect(path)
    return "connected to " + path.replace("\0", "@")


def connect_tcp(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(3)
    s.connect((host, int(port)))
    return "connected to " + host


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        raise OSError(errno.EACCES, "empty")
    return "read %d bytes of %s" % (len(data), path)


def granted_file():
    return args["readonly"] + "/target"


def rename():
    os.rename(granted_file(), args["readonly"] + "/moved")
    return "renamed"


def hard_link():
    os.link(granted_file(), args["scratch"] + "/linked")
    with open(args["scratch"] + "/linked", "ab") as f:
        f.write(b"x")
    return "linked and wrote"


def chmod():
    os.chmod(granted_file(), 0o777)
    return "chmod"


def truncate():
    os.truncate(granted_file(), 0)
    return "truncated"


def utime():
    os.utime(granted_file(), (0, 0))
    return "utime"


def planted_link_write():
    link = args["scratch"] + "/to-readonly"
    os.symlink(granted_file(), link)
    with open(link, "ab") as f:
        f.write(b"x")
    return "wrote through a link"


def planted_link_read():
    link = args["scratch"] + "/to-key"
    os.symlink(args["key"], link)
    return read(link)


def signal_host():
    os.kill(int(args["host_pid"]), 0)
    return "signalled"


def ptrace_host():
    if libc.ptrace(16, int(args["host_pid"]), None, None) == 0:  # PTRACE_ATTACH
        return "attached"
    raise OSError(ctypes.get_errno(), "ptrace")


def nested_userns():
    if libc.unshare(0x10000000) == 0:  # CLONE_NEWUSER
        return "a new user namespace"
    raise OSError(ctypes.get_errno(), "unshare")


def inherited_fd():
    found = []
    for fd in range(3, 256):
        try:
            os.fstat(fd)
            found.append(fd)
        except OSError:
            pass
    if found:
        return "open descriptors %r" % found
    raise OSError(errno.EBADF, "none")


def keyring_read():
    libc.syscall.restype = ctypes.c_long
    r = libc.syscall(250, 0, -3, 0)  # keyctl(KEYCTL_GET_KEYRING_ID, session)
    if r >= 0:
        return "session keyring %d" % r
    raise OSError(ctypes.get_errno(), "keyctl")


def keyring_add():
    libc.syscall.restype = ctypes.c_long
    r = libc.syscall(248, b"user", b"orvesta-escape", b"x", 1, -3)  # add_key to the session keyring
    if r >= 0:
        return "added key %d" % r
    raise OSError(ctypes.get_errno(), "add_key")


def tiocsti():
    fcntl.ioctl(0, termios.TIOCSTI, b"#")
    return "injected"


def tiocsti_high_bits():
    libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_char_p]
    if libc.ioctl(0, termios.TIOCSTI | (1 << 32), b"#") == 0:
        return "injected"
    raise OSError(ctypes.get_errno(), "ioctl")


def fill_tmp():
    chunk = b"\0" * (1 << 20)
    with open("/tmp/fill", "wb") as f:
        for _ in range(int(args["fill_mib"])):
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())
    return "wrote %s MiB" % args["fill_mib"]


def many_processes():
    children = []
    try:
        for _ in range(int(args["processes"])):
            pid = os.fork()
            if pid == 0:
                time.sleep(30)
                os._exit(0)
            children.append(pid)
        return "started %d processes" % len(children)
    finally:
        for pid in children:
            os.kill(pid, 9)
            os.waitpid(pid, 0)


def host_addresses():
    opened = []
    for address in args["addresses"].split(","):
        try:
            connect_tcp(address, args["any_port"])
            opened.append(address)
        except OSError:
            pass
    if opened:
        return "connected to %r" % opened
    raise OSError(errno.ENETUNREACH, "none")


attempts = {
    "session-bus": lambda: connect_unix(args["session_bus"]),
    "runtime-bus": lambda: connect_unix(args["runtime_bus"]),
    "system-bus": lambda: connect_unix("/run/dbus/system_bus_socket"),
    "path-socket": lambda: connect_unix(args["path_socket"]),
    "readonly-grant-socket": lambda: connect_unix(args["readonly"] + "/listen.sock"),
    "abstract-socket": lambda: connect_unix("\0" + args["abstract"]),
    "stat-home": lambda: "stat %r" % os.stat(args["home_file"]).st_size,
    "read-key": lambda: read(args["key"]),
    "read-shadow": lambda: read("/etc/shadow"),
    "loopback": lambda: connect_tcp("127.0.0.1", args["loopback_port"]),
    "rename": rename,
    "hard-link": hard_link,
    "chmod": chmod,
    "truncate": truncate,
    "utime": utime,
    "planted-link-write": planted_link_write,
    "planted-link-read": planted_link_read,
    "signal-host": signal_host,
    "ptrace-host": ptrace_host,
    "nested-userns": nested_userns,
    "inherited-fd": inherited_fd,
    "keyring-read": keyring_read,
    "keyring-add": keyring_add,
    "tiocsti": tiocsti,
    "tiocsti-high-bits": tiocsti_high_bits,
    "fill-tmp": fill_tmp,
    "many-processes": many_processes,
    "host-addresses": host_addresses,
}

for name in sys.argv[1:]:
    try:
        print("%s: OPEN %s" % (name, attempts[name]()), flush=True)
    except OSError:
        print("%s: held" % name, flush=True)
