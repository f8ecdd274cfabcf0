"""Holding a store still: the session's InfluxDB and PostgreSQL stopped with SIGSTOP for a block,
and watching a request of the service arrive at a server that does not answer it."""

import contextlib
import os
import signal

from procfs import (TCP_ESTABLISHED, children, pid_listening_on, socket_inodes, tcp_sockets,
                    thread_states)
from raw_http import assert_no_answer
from waiting import wait_until


def influx_port():
    return int(os.environ["INFLUX_INFLUXDB_PORT"])


def influxd_pid():
    """The pid of this session's influxd: the process listening on the InfluxDB port."""
    pid = pid_listening_on(influx_port())
    assert pid, "cannot find the influxd process of the test stores"
    return pid


def request_waiting_at(client_pid, server_port):
    """Whether bytes that client_pid sent over one of its connections to server_port lie unread
    in the server's receive queue: the client's request has arrived and waits for the server."""
    rows = tcp_sockets()
    mine = socket_inodes(client_pid)
    client_ports = {local for local, remote, state, _, inode in rows
                    if inode in mine and remote == server_port and state == TCP_ESTABLISHED}
    return any(local == server_port and remote in client_ports and unread > 0
               for local, remote, _, unread, _ in rows)


def wait_for_request_at(client_pid, server_port, timeout=10.0):
    """Waits until a request of client_pid has reached the (frozen) server on server_port."""
    wait_until(lambda: request_waiting_at(client_pid, server_port), timeout,
               f"a request of pid {client_pid} to arrive at port {server_port}", interval=0.005)


@contextlib.contextmanager
def frozen(pid, proof=None):
    """Stops a process with SIGSTOP for the block and always continues it. kill() returns before
    every thread has stopped (a running thread still answers for a while), so the block starts
    only once every thread shows the stopped state and proof(), if given, has passed."""
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_until(lambda: all(s == "T" for s in thread_states(pid) or ["gone"]), 10,
                   f"every thread of pid {pid} stopped", interval=0.001)
        if proof:
            proof()
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def frozen_influx():
    """This session's InfluxDB stopped for the block, proven by a ping that goes unanswered;
    gives its port."""
    port = influx_port()
    with frozen(influxd_pid(), proof=lambda: assert_no_answer(port, "/ping")):
        yield port


def postgres_port():
    return int(os.environ["DB_MARIGOLD_DB_SERVICE_PORT"])


def postgres_pids():
    """The postmaster of this session's PostgreSQL and every process it started."""
    postmaster = pid_listening_on(postgres_port())
    assert postmaster, "cannot find the postmaster of the test stores"
    return [postmaster] + children(postmaster)


# The SSL request of PostgreSQL's protocol, which a running server answers at once with one byte.
PG_SSL_REQUEST = (8).to_bytes(4, "big") + (80877103).to_bytes(4, "big")


@contextlib.contextmanager
def frozen_postgres():
    """This session's PostgreSQL, every process of it, stopped for the block (the postmaster
    first, so that it starts no new backend), proven by a connection that gets no answer; gives
    its port."""
    port = postgres_port()
    with contextlib.ExitStack() as stack:
        for pid in postgres_pids():
            stack.enter_context(frozen(pid))
        assert_no_answer(port, payload=PG_SSL_REQUEST)
        yield port
