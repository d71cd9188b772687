"""Runs the ExecStart of a systemd service unit under the unit's
restrictions, where systemd is not the init process (a container, CI):

    argv = unit_command(service_path)       # python3 this-file UNIT
    subprocess.run(argv, env=...)           # the environment the unit adds to

The command reads the unit's [Service] section (and its drop-ins in
UNIT.d/*.conf) and, in a child of its own,
does what systemd would before starting the program: a private mount
namespace with the file system read-only but for ReadWritePaths, a private
/tmp and /var/tmp, home directories hidden, the capability bounding set,
no new privileges, the system-call filter with its error number, the
address families and the refusal of writable executable memory (seccomp,
through libseccomp), the file-creation mask, the working directory and the
environment file; then it runs ExecStart with $VARIABLES expanded.

A directive it neither applies nor knows to be without effect on a run
makes it stop, so that a directive added to the unit is never taken as
tested while it was not."""

import ctypes
import ctypes.util
import errno
import functools
import os
import re
import shlex
import subprocess
import sys

APPLIED = {
    "WorkingDirectory", "EnvironmentFile", "ExecStart", "Type", "UMask",
    "ProtectSystem", "ReadWritePaths", "PrivateTmp", "PrivateMounts", "ProtectHome",
    "NoNewPrivileges", "CapabilityBoundingSet", "AmbientCapabilities",
    "SystemCallFilter", "SystemCallErrorNumber", "SystemCallArchitectures",
    "RestrictAddressFamilies", "MemoryDenyWriteExecute",
}
# Directives whose effect a run that works never meets: they take away
# devices, kernel settings, clocks, namespaces, personalities or real-time
# scheduling, which no part of a run (program, nginx, apachectl) asks for,
# or they only set systemd's own handling of the start.
NOT_MET = {
    "TimeoutStartSec", "PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules",
    "ProtectKernelLogs", "ProtectControlGroups", "ProtectClock", "ProtectHostname", "ProtectProc",
    "RestrictNamespaces", "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality",
}

CAPABILITIES = [
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL",
    "CAP_SETGID", "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE",
    "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER",
    "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT",
    "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE", "CAP_SYS_RESOURCE", "CAP_SYS_TIME",
    "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE", "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE",
]
FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}
# What systemd lets through whatever the filter says: the end of a process.
ALWAYS = ["exit", "exit_group", "rt_sigreturn", "sigreturn"]

CLONE_NEWNS = 0x00020000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_NOATIME, MS_NODIRATIME, MS_BIND = 32, 1024, 2048, 4096
MS_REC, MS_PRIVATE, MS_RELATIME, MS_STRICTATIME = 16384, 1 << 18, 1 << 21, 1 << 24
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38
PROT_WRITE, PROT_EXEC = 2, 4
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_EQ, SCMP_CMP_MASKED_EQ = 4, 7


def unit_command(service):
    return [sys.executable, os.path.abspath(__file__), service]


def unit_files(path):
    """The unit and its drop-ins (UNIT.d/*.conf, as `systemctl edit` writes
    them beside it), in the order systemd reads them."""
    drop_ins = path + ".d"
    extra = sorted(os.path.join(drop_ins, n) for n in os.listdir(drop_ins) if n.endswith(".conf")) \
        if os.path.isdir(drop_ins) else []
    return [path] + extra


def read_unit(path):
    """The [Service] directives of the unit and its drop-ins, each with its
    values in order (a drop-in's list settings add to the unit's)."""
    values = {}
    for name in unit_files(path):
        read_unit_file(name, values)
    unknown = set(values) - APPLIED - NOT_MET
    if unknown:
        raise SystemExit("sandbox: the unit has directives this sandbox does not apply: " + ", ".join(sorted(unknown)))
    return values


def read_unit_file(path, values):
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                key, _, value = line.partition("=")
                values.setdefault(key.strip(), []).append(value.strip())


def words(values, key):
    return [w for v in values.get(key, []) for w in v.split()]


def last(values, key, default=""):
    return values.get(key, [default])[-1]


def environment_file(path):
    """KEY=VALUE lines as systemd reads them: comments, blanks around the
    key, a value in double or single quotes taken without them."""
    env = {}
    optional = path.startswith("-")
    path = path.lstrip("-")
    if not os.path.exists(path):
        if optional:
            return env
        raise SystemExit("sandbox: the environment file %s is missing: the unit does not start" % path)
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;" or "=" not in line:
                continue
            key, _, value = line.partition("=")
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key.strip()] = value
    return env


def expand(command, env):
    """ExecStart's words: $NAME alone splits the value at blanks, ${NAME}
    stays one word."""
    argv = []
    for word in shlex.split(command):
        m = re.fullmatch(r"\$(\w+)", word)
        if m:
            argv += env.get(m.group(1), "").split()
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


@functools.cache
def libc():
    return ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def check(result, what):
    if result != 0:
        e = ctypes.get_errno()
        raise SystemExit("sandbox: %s: %s" % (what, os.strerror(e)))


def mount(source, target, fstype, flags, data=None):
    check(libc().mount(source and source.encode(), target.encode(), fstype and fstype.encode(),
                       ctypes.c_ulong(flags), data and data.encode()), "mount %s" % target)


def mount_points():
    """Mount points and their flags, from the mount table."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            flags = 0
            for option in fields[5].split(","):
                flags |= {"nosuid": MS_NOSUID, "nodev": MS_NODEV, "noexec": MS_NOEXEC, "noatime": MS_NOATIME,
                          "nodiratime": MS_NODIRATIME, "relatime": MS_RELATIME}.get(option, 0)
            out.append((point, flags))
    return out


def under(path, directory):
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def restrict_files(values):
    check(libc().unshare(CLONE_NEWNS), "unshare")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    writable = []
    for path in words(values, "ReadWritePaths"):
        optional = path.startswith("-")
        path = path.lstrip("-")
        if not os.path.exists(path):
            if optional:
                continue
            raise SystemExit("sandbox: ReadWritePaths %s is missing: the unit does not start" % path)
        path = os.path.realpath(path)
        mount(path, path, None, MS_BIND | MS_REC)
        writable.append(path)
    if last(values, "ProtectSystem") == "strict":
        api = ("/proc", "/sys", "/dev")
        for point, flags in mount_points():
            if any(under(point, d) for d in api) or any(under(point, w) for w in writable):
                continue
            mount(None, point, None, MS_REMOUNT | MS_BIND | MS_RDONLY | flags)
    if last(values, "PrivateTmp") == "yes":
        for d in ("/tmp", "/var/tmp"):
            mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    if last(values, "ProtectHome") == "yes":
        for d in ("/home", "/root", "/run/user"):
            if os.path.isdir(d):
                mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "mode=000")


def restrict_privileges(values):
    keep = set(words(values, "CapabilityBoundingSet"))
    if "CapabilityBoundingSet" in values:
        with open("/proc/sys/kernel/cap_last_cap") as f:
            known = CAPABILITIES[:int(f.read()) + 1]
        for number, name in enumerate(known):
            if name not in keep:
                check(libc().prctl(PR_CAPBSET_DROP, number, 0, 0, 0), "dropping " + name)
    if words(values, "AmbientCapabilities"):
        raise SystemExit("sandbox: ambient capabilities are not applied")
    if last(values, "NoNewPrivileges") == "yes":
        check(libc().prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")


def syscall_group(name):
    """The system calls of a group (@name) or the name itself, groups expanded."""
    if not name.startswith("@"):
        return {name}
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                         capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            calls |= syscall_group(line)
    return calls


def allowed_syscalls(values):
    allowed = None
    for entry in values.get("SystemCallFilter", []):
        deny = entry.startswith("~")
        names = set().union(*(syscall_group(n) for n in entry.lstrip("~").split()))
        if allowed is None:
            if deny:
                raise SystemExit("sandbox: a filter that starts with a deny list is not applied")
            allowed = names | syscall_group("@default") | set(ALWAYS)
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


def restrict_syscalls(values):
    allowed = allowed_syscalls(values)
    if allowed is None:
        return
    seccomp = ctypes.CDLL(ctypes.util.find_library("seccomp") or "libseccomp.so.2", use_errno=True)
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    seccomp.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                               ctypes.POINTER(ArgCmp)]
    error = getattr(errno, last(values, "SystemCallErrorNumber", "EPERM"))
    ctx = seccomp.seccomp_init(ctypes.c_uint32(0x00050000 | error))  # SCMP_ACT_ERRNO

    def allow(name, *conditions):
        number = seccomp.seccomp_syscall_resolve_name(name.encode())
        if number < 0:  # not a call of this architecture
            return
        array = (ArgCmp * max(len(conditions), 1))(*conditions)
        if seccomp.seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, number, len(conditions), array) != 0:
            raise SystemExit("sandbox: no rule for " + name)

    conditional = set()
    families = words(values, "RestrictAddressFamilies")
    if families and "socket" in allowed:
        conditional.add("socket")
        for family in families:
            allow("socket", ArgCmp(0, SCMP_CMP_EQ, FAMILIES[family], 0))
    if last(values, "MemoryDenyWriteExecute") == "yes":
        both = PROT_WRITE | PROT_EXEC
        for name, arg in (("mmap", 2), ("mprotect", 2), ("pkey_mprotect", 2)):
            if name in allowed:
                conditional.add(name)
                for ok in (0, PROT_WRITE, PROT_EXEC):
                    allow(name, ArgCmp(arg, SCMP_CMP_MASKED_EQ, both, ok))
    for name in sorted(allowed - conditional):
        allow(name)
    check(seccomp.seccomp_load(ctypes.c_void_p(ctx)), "loading the system-call filter")


def main(service):
    values = read_unit(service)
    env = dict(os.environ)
    for path in values.get("EnvironmentFile", []):
        env.update(environment_file(path))
    argv = expand(last(values, "ExecStart"), env)
    restrict_files(values)
    os.chdir(last(values, "WorkingDirectory", "/"))
    if "UMask" in values:
        os.umask(int(last(values, "UMask"), 8))
    restrict_privileges(values)
    # The filter last: what is set up before it needs calls that it refuses.
    restrict_syscalls(values)
    os.execve(argv[0], argv, env)


if __name__ == "__main__":
    main(sys.argv[1])
