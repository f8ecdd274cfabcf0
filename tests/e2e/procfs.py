"""Processes, threads and TCP sockets as /proc shows them: what the end-to-end tests and
bench/faults need to freeze a store and to watch the service's connections. Linux only."""

import os

# The state column of /proc/net/tcp.
TCP_ESTABLISHED, TCP_LISTEN = "01", "0A"


def tcp_sockets():
    """The TCP sockets of this network namespace: (local port, remote port, state, unread bytes,
    inode) per row of /proc/net/tcp and tcp6."""
    rows = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for row in f:
                    cols = row.split()
                    rows.append((int(cols[1].rsplit(":", 1)[1], 16),
                                 int(cols[2].rsplit(":", 1)[1], 16),
                                 cols[3], int(cols[4].split(":")[1], 16), cols[9]))
        except FileNotFoundError:
            pass
    return rows


def socket_inodes(pid):
    """The inodes of the sockets a process holds open. Raises OSError when it is gone."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes


def pid_listening_on(port):
    """The pid of the process that listens on a TCP port, or None."""
    inodes = {inode for local, _, state, _, inode in tcp_sockets()
              if state == TCP_LISTEN and local == port}
    if not inodes:
        return None
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if socket_inodes(pid) & inodes:
                return int(pid)
        except OSError:  # gone meanwhile, or not ours to read
            continue
    return None


def thread_states(pid):
    """The scheduler state letter of every thread of a process; none when it is gone."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return []
    states = []
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            continue
        # The command name in parentheses may hold blanks and parentheses itself.
        states.append(stat.rsplit(")", 1)[1].split()[0])
    return states


def children(pid):
    """The pids of the processes whose parent is pid."""
    out = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        if ppid == pid:
            out.append(int(entry))
    return out
