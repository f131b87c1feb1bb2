"""A tiny kernel for the gateway's tests, on pyzmq: it greets every iopub subscriber with
"iopub_welcome", answers kernel_info_request (language "stub") with busy and idle statuses
around the reply, and echoes heartbeats.

    stub_kernel.py -f CONNECTION_FILE [--delay SECONDS] [--squat-first MARKER]
                   [--ignore-term PEERS] [--child PIDFILE] [--drops]

An execute_request runs no code: it is answered with busy, execute_input, the reply and idle;
code of the form "flood N" first publishes N one-line "stdout" streams ("0\n", "1\n", ...) as
fast as it can. Its publisher has no high-water mark: on a starved machine a reader may fall
behind any publisher, and the tests of the flood check what the gateway relays and saves, not
the machine's speed (that the gateway reads iopub without waiting is a unit test of its
channels). Code of the form "print N WIDTH RATE [DONE]" publishes N stdout streams of WIDTH "y"s and
their number ("yyy 1\n", ...) at RATE bytes a second at most, answering heartbeats meanwhile, then
"all done\n", and makes the file DONE.

--drops: the publisher keeps ZeroMQ's default high-water mark (1000 messages), past which
ipykernel's drops, unheard, what its subscriber has not taken. This one refuses instead (an XPUB
with ZMQ_XPUB_NODROP), so that what it lost is known: a "print" line refused there is skipped, as
a dropping publisher would have lost it, and its number written down. The lines are then numbered
on until N went out, and DONE holds the refused numbers, one a line (empty when none was), and
"gave up" when the lines stopped because none went out for a minute; until then it is DONE.part,
made as the lines begin, which gets each number as it is refused. Its other messages wait for
room: only the lines are lost.

SIGUSR1 toggles the heartbeat: while off, heartbeats are read and never answered. --delay
waits that long before binding its ports, like a kernel that is slow to start.

--squat-first: when MARKER does not exist yet, another process (a listener in a session of its
own) takes the shell port first, MARKER gets "SQUATTER_PID PORT", and the bind fails with
"Address already in use": the kernel whose ports were taken. Later runs start normally.

--ignore-term: SIGTERM is ignored, and noted: the kernel writes its pid into the folder PEERS at
start, and at each SIGTERM appends "alive N" to PEERS/PID.log, N being how many kernels of the
folder still ran then.

--child: starts a `sleep` in the kernel's process group and writes its pid into PIDFILE."""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

import zmq
from jupyter_client.session import Session

answering = [True]


def toggle(signum, frame):
    answering[0] = not answering[0]


def note_term(peers, running):
    alive = sum(running(int(name)) for name in os.listdir(peers) if name.isdigit())
    with open(os.path.join(peers, f"{os.getpid()}.log"), "a") as f:
        f.write(f"alive {alive}\n")


def squat(port, marker):
    squatter = subprocess.Popen(
        [sys.executable, "-c",
         "import socket, sys, time\n"
         "s = socket.socket()\n"
         "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
         "s.listen()\n"
         "print('ready', flush=True)\n"
         "time.sleep(600)\n", str(port)],
        stdout=subprocess.PIPE, start_new_session=True)
    assert squatter.stdout.readline() == b"ready\n"
    with open(marker + ".tmp", "w") as f:
        f.write(f"{squatter.pid} {port}")
    os.rename(marker + ".tmp", marker)


def echo_heartbeat(hb):
    frames = hb.recv_multipart()
    if answering[0]:
        hb.send_multipart(frames)


# How long a "print" flood goes on while its publisher takes nothing: its reader stopped reading.
GIVE_UP = 60


def lines(session, iopub, hb, request, count, width, rate, done=None):
    pad, begun, sent = "y" * width, time.monotonic(), 0
    went, n, last_went = 0, 0, begun
    # Made as the lines begin, and told each refused number as it is refused.
    noted = open(done + ".part", "w") if done else None
    # A line refused counts against the pace as one sent: a publisher that drops goes on as fast.
    while went < count:
        n += 1
        text = f"{pad} {n}\n"
        msg = session.msg("stream", {"name": "stdout", "text": text}, parent=request)
        try:
            iopub.send_multipart(session.serialize(msg), flags=zmq.NOBLOCK)
            went, last_went = went + 1, time.monotonic()
        except zmq.Again:
            if noted:
                noted.write(f"{n}\n")
                noted.flush()
            if time.monotonic() - last_went > GIVE_UP:
                if noted:
                    noted.write("gave up\n")
                break
        sent += len(text)
        while hb.poll(0):
            echo_heartbeat(hb)
        ahead = begun + sent / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    session.send(iopub, "stream", {"name": "stdout", "text": "all done\n"}, parent=request)
    if noted:
        noted.close()
        os.rename(done + ".part", done)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-f", required=True)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--squat-first")
    parser.add_argument("--ignore-term")
    parser.add_argument("--child")
    parser.add_argument("--drops", action="store_true")
    args = parser.parse_args()
    with open(args.f) as f:
        info = json.load(f)
    signal.signal(signal.SIGUSR1, toggle)
    if args.ignore_term:
        # Imported only here: copies of this script that tests run from elsewhere need none of it.
        from procfs import running
        with open(os.path.join(args.ignore_term, str(os.getpid())), "w"):
            pass
        signal.signal(signal.SIGTERM, lambda *_: note_term(args.ignore_term, running))
    else:
        # Ends at once: a context with unsent messages would otherwise wait for them at exit.
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.child:
        child = subprocess.Popen(["sleep", "600"])
        with open(args.child, "w") as f:
            f.write(str(child.pid))
    if args.squat_first and not os.path.exists(args.squat_first):
        squat(info["shell_port"], args.squat_first)
    if args.delay:
        time.sleep(args.delay)

    ctx = zmq.Context()
    url = f"tcp://{info['ip']}:{{}}"
    session = Session(key=info["key"].encode(), signature_scheme="hmac-sha256", username="stub")
    shell = ctx.socket(zmq.ROUTER)
    shell.bind(url.format(info["shell_port"]))
    control = ctx.socket(zmq.ROUTER)
    control.bind(url.format(info["control_port"]))
    stdin = ctx.socket(zmq.ROUTER)
    stdin.bind(url.format(info["stdin_port"]))
    iopub = ctx.socket(zmq.XPUB)
    iopub.setsockopt(zmq.XPUB_VERBOSE, 1)
    if args.drops:
        iopub.setsockopt(zmq.XPUB_NODROP, 1)
    else:
        iopub.setsockopt(zmq.SNDHWM, 0)
    iopub.bind(url.format(info["iopub_port"]))
    hb = ctx.socket(zmq.ROUTER)
    hb.bind(url.format(info["hb_port"]))

    poller = zmq.Poller()
    for sock in (shell, control, iopub, hb):
        poller.register(sock, zmq.POLLIN)
    info_reply = {
        "status": "ok", "protocol_version": "5.3", "implementation": "stub",
        "implementation_version": "1", "banner": "stub",
        "language_info": {"name": "stub", "version": "1", "file_extension": ".txt"},
    }
    while True:
        try:
            # A timeout: a signal taken by one of zmq's threads must not wait for traffic.
            ready = dict(poller.poll(200))
        except zmq.ZMQError:
            continue
        if iopub in ready:
            event = iopub.recv()
            if event[:1] == b"\x01":
                session.send(iopub, "iopub_welcome", {"subscription": event[1:].decode()})
        if hb in ready:
            echo_heartbeat(hb)
        for sock in (shell, control):
            if sock not in ready:
                continue
            idents, msg = session.feed_identities(sock.recv_multipart())
            request = session.deserialize(msg)
            kind = request["header"]["msg_type"]
            if kind == "kernel_info_request":
                session.send(iopub, "status", {"execution_state": "busy"}, parent=request)
                session.send(sock, "kernel_info_reply", info_reply, parent=request, ident=idents)
                session.send(iopub, "status", {"execution_state": "idle"}, parent=request)
            elif kind == "execute_request":
                code = request["content"].get("code", "")
                session.send(iopub, "status", {"execution_state": "busy"}, parent=request)
                session.send(iopub, "execute_input", {"code": code, "execution_count": 1},
                             parent=request)
                words = code.split()
                if len(words) == 2 and words[0] == "flood":
                    for i in range(int(words[1])):
                        session.send(iopub, "stream", {"name": "stdout", "text": f"{i}\n"},
                                     parent=request)
                if len(words) in (4, 5) and words[0] == "print":
                    lines(session, iopub, hb, request, *map(int, words[1:4]), *words[4:])
                session.send(sock, "execute_reply",
                             {"status": "ok", "execution_count": 1, "user_expressions": {}},
                             parent=request, ident=idents)
                session.send(iopub, "status", {"execution_state": "idle"}, parent=request)
            elif kind == "shutdown_request":
                session.send(sock, "shutdown_reply", {"status": "ok", "restart": False},
                             parent=request, ident=idents)
                return


if __name__ == "__main__":
    main()
