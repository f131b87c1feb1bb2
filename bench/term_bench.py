#!/usr/bin/python3
"""Terminal throughput and keystroke latency: the gateway's terminal WebSocket against a bare pty
read by this script (a reference: a Python read loop, which the gateway may well beat) and
against Debian's terminado (python3-terminado) serving the same commands, side by side in one
run. Build the gateway first (`make build`), then:

    bench/term_bench.py [--bin build/release/tolvar] [--rounds 3] [--keys 2000] [--deadline S]

Burst: the child waits for one keystroke, then `head -c` writes 100 MB (printable bytes, no line
ends) to the terminal; timed from the keystroke until the end of the child has been seen (the
pty's end of output; the gateway's "eof"; terminado's "disconnect"), the median of interleaved
rounds (the order reversed every other round), each begun once both servers have gone quiet:
terminado works on for about half a second after its client has seen the end, which would
otherwise fall on the burst after it (the gateway's, every other round). The bytes each
delivered are printed beside its time: bytes the gateway reports as lost ("gap") are counted,
and terminado, which drops part of a burst it cannot keep up with, gets no ratio when it did
not deliver all of it.

Echo: the child echoes every byte it reads (`stty raw -echo; exec cat`); one byte is sent and its
echo awaited, --keys times, in interleaved blocks (the one that goes first changing from block to
block); p50 and p99 of each.

A burst or a block of keys that waits longer than --deadline seconds (120) for its server, or
loses its connection, is "incomplete" (no ratio), and the run goes on. The ratios are the
gateway's figure over the other's. The clients are Python's `websocket` (the gateway, terminado)
and os.read on the pty master (the reference), all in this process; the servers run in processes
of their own."""
import argparse
import json
import os
import pty
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import requests
import websocket

from sides import attempt, cpu_ticks, in_turn

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(HERE, "..", "build", "release", "tolvar")
BURST = 100_000_000
TIMEOUT = 120
GATEWAY_FRAMES = []  # binary frames per burst: the client pays for each

TERMINADO_SERVER = r"""
import json, sys
import tornado.ioloop, tornado.web
import terminado

port, burst, echo = int(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3])
app = tornado.web.Application([
    (r"/burst", terminado.TermSocket,
     {"term_manager": terminado.UniqueTermManager(shell_command=burst)}),
    (r"/echo", terminado.TermSocket,
     {"term_manager": terminado.UniqueTermManager(shell_command=echo)}),
])
app.listen(port, "127.0.0.1")
tornado.ioloop.IOLoop.current().start()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server exited early with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("server did not start listening")


def burst_command(data_file):
    # "R" once the terminal no longer echoes: the keystroke may come.
    return ["/bin/sh", "-c", f"stty -echo; printf R; read x; exec head -c {BURST} {data_file}"]


ECHO_COMMAND = ["/bin/sh", "-c", "stty raw -echo; printf R; exec cat"]


def settle(*pids):
    """Waits until none of `pids` has used a clock tick for a tenth of a second (one that has
    ended uses none)."""
    deadline = time.monotonic() + 30
    last = None
    while time.monotonic() < deadline:
        now = [cpu_ticks(pid) for pid in pids]
        if now == last:
            return
        last = now
        time.sleep(0.1)


# The reference: this process on the pty master.

class BarePty:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(argv[0], argv)

    def read(self):
        try:
            return os.read(self.fd, 65536)
        except OSError:  # EIO: every holder of the terminal closed it
            return b""

    def close(self):
        os.close(self.fd)
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)


def pty_burst(data_file):
    t = BarePty(burst_command(data_file))
    assert t.read() == b"R"
    start = time.perf_counter()
    os.write(t.fd, b"\n")
    got = 0
    while True:
        chunk = t.read()
        if not chunk:
            break
        got += len(chunk)
    took = time.perf_counter() - start
    t.close()
    return took, got, 0


def pty_echo(keys):
    t = BarePty(ECHO_COMMAND)
    assert t.read() == b"R"
    out = []
    for i in range(keys):
        key = bytes([97 + i % 26])
        start = time.perf_counter()
        os.write(t.fd, key)
        assert t.read() == key
        out.append(time.perf_counter() - start)
    t.close()
    return out


# The gateway.

class Gateway:
    def __init__(self, binary, root, timeout):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--root", root],
                                     stdout=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)
        self.http = requests.Session()
        self.timeout = timeout

    def attach(self, argv):
        r = self.http.post(self.url + "/api/terminals", data=json.dumps({"argv": argv}),
                           timeout=TIMEOUT)
        r.raise_for_status()
        name = r.json()["name"]
        ws = websocket.create_connection(
            f"ws://127.0.0.1:{self.port}/api/terminals/{name}/channel", timeout=self.timeout)
        op, data = ws.recv_data()
        assert json.loads(data)["type"] == "setup"
        return name, ws

    def delete(self, name):
        self.http.delete(f"{self.url}/api/terminals/{name}", timeout=TIMEOUT)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def overdue(start, deadline, ws):
    """Ends a burst that has run past its deadline (each read has its own time-out too)."""
    if time.perf_counter() - start > deadline:
        ws.close(timeout=1)
        raise TimeoutError(f"the burst did not end within {deadline:.0f} s")


def gateway_burst(gw, data_file):
    name, ws = gw.attach(burst_command(data_file))
    assert ws.recv_data()[1] == b"R"
    start = time.perf_counter()
    ws.send_binary(b"\n")
    got = missed = frames = 0
    while True:
        overdue(start, gw.timeout, ws)
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY:
            got += len(data)
            frames += 1
            continue
        message = json.loads(data)
        if message["type"] == "eof":
            break
        if message["type"] == "gap":
            missed += message["bytes"]
    took = time.perf_counter() - start
    ws.close()
    gw.delete(name)
    GATEWAY_FRAMES.append(frames)
    return took, got, missed


def gateway_echo(gw, keys):
    name, ws = gw.attach(ECHO_COMMAND)
    assert ws.recv_data()[1] == b"R"
    out = []
    for i in range(keys):
        key = bytes([97 + i % 26])
        start = time.perf_counter()
        ws.send_binary(key)
        op, data = ws.recv_data()
        assert data == key, data
        out.append(time.perf_counter() - start)
    ws.close()
    gw.delete(name)
    return out


# terminado: JSON text messages ["stdin", text] one way, ["stdout", text] the other.

class Terminado:
    def __init__(self, data_file, timeout):
        self.timeout = timeout
        self.port = free_port()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", TERMINADO_SERVER, str(self.port),
             json.dumps(burst_command(data_file)), json.dumps(ECHO_COMMAND)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def attach(self, path):
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.port}/{path}",
                                         timeout=self.timeout)
        assert json.loads(ws.recv())[0] == "setup"
        return ws

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def terminado_burst(td):
    ws = td.attach("burst")
    while json.loads(ws.recv()) != ["stdout", "R"]:
        pass
    start = time.perf_counter()
    ws.send(json.dumps(["stdin", "\n"]))
    got = 0
    try:
        while True:
            overdue(start, td.timeout, ws)
            message = json.loads(ws.recv())
            if message[0] == "stdout":
                got += len(message[1].encode())
            elif message[0] == "disconnect":
                break
    except websocket.WebSocketConnectionClosedException:
        pass  # terminado drops a client still reading 5 s after the child's end
    took = time.perf_counter() - start
    ws.close()
    return took, got, 0


def terminado_echo(td, keys):
    ws = td.attach("echo")
    while json.loads(ws.recv()) != ["stdout", "R"]:
        pass
    out = []
    for i in range(keys):
        key = chr(97 + i % 26)
        start = time.perf_counter()
        ws.send(json.dumps(["stdin", key]))
        assert json.loads(ws.recv()) == ["stdout", key]
        out.append(time.perf_counter() - start)
    ws.close()
    return out


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=DEFAULT_BIN)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keys", type=int, default=2000)
    ap.add_argument("--deadline", type=float, default=TIMEOUT,
                    help="seconds a burst or a key may wait before its figure is incomplete")
    args = ap.parse_args()
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no gateway at {args.bin}: run `make build` first")

    names = ("pty", "gateway", "terminado")
    with tempfile.TemporaryDirectory(prefix="term-bench-") as tmp:
        data_file = os.path.join(tmp, "burst.txt")
        line = bytes(range(33, 127))
        with open(data_file, "wb") as f:
            f.write((line * (BURST // len(line) + 1))[:BURST])
        gw = Gateway(args.bin, tmp, args.deadline)
        td = Terminado(data_file, args.deadline)
        try:
            bursts = {k: [] for k in names}  # (seconds, bytes, gap bytes); None: incomplete
            burst_of = {"pty": lambda: pty_burst(data_file),
                        "gateway": lambda: gateway_burst(gw, data_file),
                        "terminado": lambda: terminado_burst(td)}
            for n in range(args.rounds):  # interleaved, each going first in turn
                for name in in_turn(names, n):
                    settle(gw.proc.pid, td.proc.pid)
                    bursts[name].append(attempt(f"{name} burst", burst_of[name]))

            echoes = {k: [] for k in names}
            late = {k: 0 for k in names}  # blocks incomplete
            echo_of = {"pty": pty_echo, "gateway": lambda b: gateway_echo(gw, b),
                       "terminado": lambda b: terminado_echo(td, b)}
            block = max(1, args.keys // 10)
            for n in range(args.keys // block):
                for name in in_turn(names, n):
                    got = attempt(f"{name} echo", echo_of[name], block)
                    if got is None:
                        late[name] += 1
                    else:
                        echoes[name] += got
        finally:
            gw.stop()
            td.stop()

    done = {k: [b for b in v if b is not None] for k, v in bursts.items()}
    med = {k: (statistics.median(t for t, _, _ in v) if len(v) == len(bursts[k]) else None)
           for k, v in done.items()}
    print(f"burst of {BURST // 1_000_000} MB after a keystroke, to the end "
          f"(median of {args.rounds} interleaved rounds; delivered: the least of the rounds):")
    for k in names:
        if med[k] is None:
            print(f"  {k:9}  incomplete: {args.rounds - len(done[k])} of {args.rounds} rounds did "
                  f"not end within {args.deadline:.0f} s")
            continue
        least = min(got for _, got, _ in done[k])
        print(f"  {k:9}  {med[k]:7.3f} s  delivered {least / 1e6:7.2f} MB")
    missed = [m for _, _, m in done["gateway"]]
    print(f"  gateway gap bytes per round: {missed}; binary frames per round: {GATEWAY_FRAMES}")
    if med["gateway"] is not None and med["pty"] is not None:
        lost = sum(missed)
        print(f"  gateway / pty reference {med['gateway'] / med['pty']:.2f} (goal <= 1.2)" +
              (f"; the client fell behind the ring and missed {lost} bytes in all, so the "
               "gateway's time is flattered" if lost else ""))
    # A peer that drops part of the burst finishes sooner for it: its time is no ratio then.
    if med["gateway"] is None or med["terminado"] is None:
        print("  gateway / terminado: no ratio, a side is incomplete")
    elif all(got == BURST for _, got, _ in done["terminado"]):
        print(f"  gateway / terminado {med['gateway'] / med['terminado']:.2f}")
    else:
        print("  gateway / terminado: no ratio, terminado did not deliver the whole burst")

    print(f"keystroke echo ({args.keys // block * block} keys each, in blocks of {block}):")
    p = {k: (percentile(v, 50) * 1e3, percentile(v, 99) * 1e3) if v and not late[k] else None
         for k, v in echoes.items()}
    for k in names:
        if p[k] is None:
            print(f"  {k:9}  incomplete: {late[k]} blocks did not end within "
                  f"{args.deadline:.0f} s")
        else:
            print(f"  {k:9}  p50 {p[k][0]:6.3f} ms  p99 {p[k][1]:6.3f} ms")
    if p["gateway"] and p["pty"]:
        print(f"  gateway p50 - pty reference p50 = {p['gateway'][0] - p['pty'][0]:.3f} ms "
              "(goal <= 0.3)")
    if p["gateway"] and p["terminado"]:
        print(f"  gateway / terminado p50 {p['gateway'][0] / p['terminado'][0]:.2f}")


if __name__ == "__main__":
    main()
