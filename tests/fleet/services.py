# SPDX-License-Identifier: MIT
"""The real servers the fleet's tests start, each in a folder of its own
and, where a network namespace is named, inside it: PostgreSQL on a unix
socket, mosquitto, RabbitMQ nodes with the MQTT plugin, haproxy.

Every wait is for a condition (a socket that answers, a line), bounded.
"""
from __future__ import annotations

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, List, Optional, Sequence

RABBIT_BIN = Path("/usr/lib/rabbitmq/bin")


def wait_until(what: str, condition: Callable[[], bool], timeout: float, every: float = 0.05) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout:.0f} s")
        time.sleep(every)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(host: str, port: int, netns: Optional[str] = None) -> bool:
    if netns is None:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        except OSError:
            return False
    return subprocess.run(["ip", "netns", "exec", netns, "bash", "-c",
                           f"exec 3<>/dev/tcp/{host}/{port}"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def in_netns(netns: Optional[str], command: Sequence[str]) -> List[str]:
    return (["ip", "netns", "exec", netns] if netns else []) + list(command)


class Process:
    """A server started by the test: its output in a log, ended by signal."""

    def __init__(self, name: str, command: Sequence[str], log: Path, **kwargs) -> None:
        self.name, self.log = name, log
        self._out = open(log, "ab")
        self.popen = subprocess.Popen(list(command), stdout=self._out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)

    def alive(self) -> bool:
        return self.popen.poll() is None

    def check(self) -> bool:
        """True while it runs; its log's end in the error once it ended."""
        if not self.alive():
            raise RuntimeError(f"{self.name} ended ({self.popen.returncode}): "
                               f"{self.log.read_text(errors='replace')[-2000:]}")
        return True

    def kill(self, signo: int = signal.SIGKILL) -> None:
        """The signal to its whole group: a wrapper script's server too."""
        if self.alive():
            try:
                os.killpg(self.popen.pid, signo)
            except ProcessLookupError:
                pass
        self.popen.wait(timeout=60)

    def stop(self) -> None:
        """SIGTERM, and SIGKILL for a server still there 20 s later."""
        if self.alive():
            try:
                os.killpg(self.popen.pid, signal.SIGTERM)
                self.popen.wait(timeout=20)
            except ProcessLookupError:
                pass
            except subprocess.TimeoutExpired:
                self.kill()
        self._out.close()


class Postgres:
    """PostgreSQL on a unix socket of its own, as a user that is not root
    (the server refuses root): the postgres user where root runs the test."""

    def __init__(self, base: Path) -> None:
        bindirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
        if not bindirs:
            raise FileNotFoundError("no PostgreSQL server in /usr/lib/postgresql (postgresql)")
        bindir = Path(bindirs[-1])
        self.dir = Path(tempfile.mkdtemp(prefix="ce-fleet-pg-"))
        kwargs = {}
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            kwargs = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        data = self.dir / "data"
        subprocess.run([bindir / "initdb", "-D", data, "-U", "fleet", "--auth=trust",
                        "-E", "UTF8", "--no-sync"], check=True, capture_output=True, **kwargs)
        self.process = Process("postgres", [bindir / "postgres", "-D", data, "-k", self.dir,
                                            "-c", "listen_addresses=", "-c", "fsync=off"],
                               base / "postgres.log", **kwargs)
        self.dsn = f"host={self.dir} user=fleet dbname=postgres"
        try:
            wait_until("PostgreSQL's socket", lambda: self._answers(), 60)
        except BaseException:
            self.stop()
            raise

    def _answers(self) -> bool:
        self.process.check()
        import psycopg2
        try:
            psycopg2.connect(self.dsn).close()
            return True
        except psycopg2.OperationalError:
            return False

    def query(self, sql: str, *args) -> list:
        import psycopg2
        with psycopg2.connect(self.dsn) as conn, conn.cursor() as cur:
            cur.execute(sql, args)
            rows = cur.fetchall()
        conn.close()
        return rows

    def stop(self) -> None:
        self.process.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Mosquitto:
    """A mosquitto broker; `extra` adds to its configuration (a bridge)."""

    def __init__(self, base: Path, name: str, host: str = "127.0.0.1", port: Optional[int] = None,
                 netns: Optional[str] = None, extra: str = "") -> None:
        self.host, self.port, self.netns = host, port or free_port(), netns
        conf = base / f"{name}.conf"
        # No cap on what a persistent session holds: the back end may be
        # away for the whole burst.
        conf.write_text(f"listener {self.port} {host}\nallow_anonymous true\n"
                        "max_queued_messages 0\nmax_inflight_messages 100\n"
                        f"log_dest stdout\nlog_type error\nlog_type warning\n{extra}")
        self.process = Process(name, in_netns(netns, ["mosquitto", "-c", str(conf)]),
                               base / f"{name}.log")
        wait_until(f"{name} on {host}:{self.port}", lambda: self.process.check() and answers(host, self.port, netns), 30)

    def stop(self) -> None:
        self.process.stop()


class RabbitCluster:
    """RabbitMQ nodes with the MQTT plugin on one host, which form one
    cluster at their first start (classic peer discovery), each with its
    AMQP and MQTT listeners on `host`. The first node's alone when n is 1."""

    def __init__(self, base: Path, n: int = 1, host: str = "127.0.0.1",
                 netns: Optional[str] = None, prefix: str = "fleet") -> None:
        self.base, self.host, self.netns, self.n = base, host, netns, n
        self.epmd = free_port()
        self.cookie = f"ce-fleet-{os.getpid()}-{time.monotonic_ns()}"
        self.names = [f"{prefix}{i + 1}@localhost" for i in range(n)]
        self.amqp = [free_port() for _ in range(n)]
        self.mqtt = [free_port() for _ in range(n)]
        self.dist = [free_port() for _ in range(n)]
        self.processes: List[Optional[Process]] = [None] * n
        # The cluster's own epmd, in the foreground: the nodes find it on
        # its port, and it ends with the cluster.
        base.mkdir(parents=True, exist_ok=True)
        self.epmd_process = Process("epmd", in_netns(netns, ["epmd", "-port", str(self.epmd)]),
                                    base / "epmd.log")
        try:
            wait_until("epmd", lambda: self.epmd_process.check() and
                       answers("127.0.0.1", self.epmd, netns), 30)
            for i in range(n):
                self.start(i, wait=False)
            for i in range(n):
                self.wait(i)
            if n > 1:
                wait_until("the cluster's nodes all running",
                           lambda: all(self.ctl(0, "eval", f"lists:member('{name}', "
                                       "rabbit_nodes:all_running()).").stdout.strip() == "true"
                                       for name in self.names), 120, every=1)
        except BaseException:
            self.stop()
            raise

    def home(self, i: int) -> Path:
        return self.base / f"rabbit{i + 1}"

    def env(self, i: int) -> dict:
        home = self.home(i)
        return dict(os.environ, HOME=str(home), RABBITMQ_NODENAME=self.names[i],
                    RABBITMQ_DIST_PORT=str(self.dist[i]), ERL_EPMD_PORT=str(self.epmd),
                    RABBITMQ_MNESIA_BASE=str(home / "mnesia"), RABBITMQ_LOG_BASE=str(home / "log"),
                    RABBITMQ_CONFIG_FILE=str(home / "rabbitmq.conf"),
                    RABBITMQ_ENABLED_PLUGINS_FILE=str(home / "enabled_plugins"),
                    RABBITMQ_PID_FILE=str(home / "pid"),
                    RABBITMQ_PLUGINS_EXPAND_DIR=str(home / "plugins"))

    def start(self, i: int, wait: bool = True) -> None:
        home = self.home(i)
        home.mkdir(parents=True, exist_ok=True)
        peers = "".join(f"cluster_formation.classic_config.nodes.{k + 1} = {name}\n"
                        for k, name in enumerate(self.names))
        (home / "rabbitmq.conf").write_text(
            f"listeners.tcp.default = {self.host}:{self.amqp[i]}\n"
            f"mqtt.listeners.tcp.default = {self.host}:{self.mqtt[i]}\n"
            "loopback_users = none\nlog.file = false\nlog.console = true\n"
            "log.console.level = warning\n"
            "cluster_formation.peer_discovery_backend = classic_config\n" + peers)
        (home / "enabled_plugins").write_text("[rabbitmq_mqtt].\n")
        cookie = home / ".erlang.cookie"
        if not cookie.exists():
            cookie.write_text(self.cookie)
            cookie.chmod(0o400)
        self.processes[i] = Process(f"rabbit{i + 1}",
                                    in_netns(self.netns, [str(RABBIT_BIN / "rabbitmq-server")]),
                                    self.base / f"rabbit{i + 1}.log", env=self.env(i))
        if wait:
            self.wait(i)

    def wait(self, i: int) -> None:
        process = self.processes[i]
        result = subprocess.run(in_netns(self.netns, [str(RABBIT_BIN / "rabbitmqctl"), "wait",
                                                      "--timeout", "120",
                                                      str(self.home(i) / "pid")]),
                                env=self.env(i), capture_output=True, text=True)
        if result.returncode != 0 or not process.alive():
            raise RuntimeError(f"rabbit{i + 1} did not start: {result.stderr[-1000:]}"
                               f"{process.log.read_text()[-2000:]}")
        wait_until(f"rabbit{i + 1}'s MQTT listener",
                   lambda: answers(self.host, self.mqtt[i], self.netns), 60)

    def ctl(self, i: int, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(in_netns(self.netns, [str(RABBIT_BIN / "rabbitmqctl"), *args]),
                              env=self.env(i), capture_output=True, text=True)

    def kill(self, i: int) -> None:
        self.processes[i].kill(signal.SIGKILL)

    def stop(self) -> None:
        for p in self.processes:
            if p is not None:
                p.kill(signal.SIGKILL)
        self.epmd_process.kill()


class Haproxy:
    """haproxy in TCP mode: each frontend port spread over its servers,
    a server found down by its check or its refusal left for the next."""

    def __init__(self, base: Path, name: str, host: str, fronts: dict,
                 netns: Optional[str] = None) -> None:
        """fronts: {port: [(host, port), ...]}"""
        self.host, self.netns, self.fronts = host, netns, fronts
        conf = ["global", "  maxconn 4000", "defaults", "  mode tcp", "  timeout connect 2s",
                "  timeout client 60s", "  timeout server 60s", "  retries 3",
                "  option redispatch"]
        for port, servers in fronts.items():
            conf += [f"listen front{port}", f"  bind {host}:{port}", "  balance roundrobin"]
            conf += [f"  server s{k} {h}:{p} check inter 500ms fall 2 rise 2 on-marked-down shutdown-sessions"
                     for k, (h, p) in enumerate(servers)]
        path = base / f"{name}.cfg"
        path.write_text("\n".join(conf) + "\n")
        self.process = Process(name, in_netns(netns, ["haproxy", "-db", "-f", str(path)]),
                               base / f"{name}.log")
        for port in fronts:
            wait_until(f"{name} on {host}:{port}", lambda: self.process.check() and answers(host, port, netns), 30)

    def stop(self) -> None:
        self.process.stop()
