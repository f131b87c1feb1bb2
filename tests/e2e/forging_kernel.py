"""A kernel for the gateway's tests of what it believes, on pyzmq: it answers kernel_info and
execute requests as a kernel does, and on request sends what a kernel must not, or what a process
at its ports without its key could.

    forging_kernel.py -f CONNECTION_FILE

An execute_request's code says what to do (the reply and idle follow unless said otherwise):
    hold                      no reply: the request waits until "release"
    release                   answers the held request (with an output "released"), then this
                              one
    forge CHAN KEY TYPE [SHAPE [N]]
                              on CHAN (iopub, shell, control, stdin), a message with msg_type
                              TYPE (hex of UTF-8) and the held request's header as parent (none
                              when nothing is held), signed with KEY: none, wrong or right; its
                              content is 70 MB (SHAPE "big", the default) or nested 600 deep
                              ("deep"); N such messages (1 unless given), one after another
    flood N SECONDS           N signed tiny messages a second on iopub for SECONDS (all of them,
                              however long they take), each one new (as parent the held request)
                              and printing its number ("#1 y", "#2 y", ...), then "all done"
    replay N SECONDS          one signed tiny message sent N times a second for SECONDS (all of
                              them)
    big-reply                 this request's reply, signed, with 30 MB of parent header, 40 MB
                              of metadata and 70 MB of content
    big-next                  the next control request gets such a reply
    big-input                 such an input_request on stdin, then a normal one; the reply
                              follows the answer to the normal one
"""
import argparse
import hashlib
import hmac
import json
import time
import uuid

import zmq

DELIM = b"<IDS|MSG>"
BIG = 70_000_000


class Signer:
    def __init__(self, key):
        self.key = key

    def frames(self, header, parent, content, metadata=b"{}", key="right", idents=()):
        parts = [header, parent, metadata, content]
        if key == "none":
            sig = b""
        else:
            mac = hmac.new(self.key if key == "right" else b"not-the-key", digestmod=hashlib.sha256)
            for p in parts:
                mac.update(p)
            sig = mac.hexdigest().encode()
        return [*idents, DELIM, sig, *parts]


def header(msg_type):
    return json.dumps({"msg_id": uuid.uuid4().hex, "session": "forging", "username": "k",
                       "date": "2026-01-01T00:00:00.000000Z", "msg_type": msg_type,
                       "version": "5.3"}).encode()


def dumps(v):
    return json.dumps(v).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-f", required=True)
    args = parser.parse_args()
    with open(args.f) as f:
        info = json.load(f)
    signer = Signer(info["key"].encode())
    ctx = zmq.Context()
    url = f"tcp://{info['ip']}:{{}}"
    socks = {}
    for name, kind in (("shell", zmq.ROUTER), ("control", zmq.ROUTER), ("stdin", zmq.ROUTER),
                       ("iopub", zmq.XPUB), ("hb", zmq.ROUTER)):
        s = ctx.socket(kind)
        s.setsockopt(zmq.SNDHWM, 0)
        s.setsockopt(zmq.RCVHWM, 0)
        s.bind(url.format(info[f"{name}_port"]))
        socks[name] = s
    iopub, hb = socks["iopub"], socks["hb"]
    poller = zmq.Poller()
    for name in ("shell", "control", "stdin", "iopub", "hb"):
        poller.register(socks[name], zmq.POLLIN)

    def send(chan, msg_type, parent, content, idents=(), **kw):
        frames = signer.frames(header(msg_type), dumps(parent), dumps(content), idents=idents, **kw)
        socks[chan].send_multipart(frames, copy=False)

    def status(parent, state):
        send("iopub", "status", parent, {"execution_state": state})

    def big_reply(msg_type, parent, idents):
        padded = dict(parent, pad="p" * 30_000_000)
        return signer.frames(header(msg_type), dumps(padded), dumps({"status": "ok", "pad": "c" * BIG}),
                             metadata=dumps({"pad": "m" * 40_000_000}), idents=idents)

    ok = {"status": "ok", "execution_count": 1, "user_expressions": {}}
    info_reply = {"status": "ok", "protocol_version": "5.3", "implementation": "forging",
                  "implementation_version": "1", "banner": "",
                  "language_info": {"name": "forging", "version": "1", "file_extension": ".txt"}}
    held = None  # (idents, request header)
    big_next = False

    def recv_request(sock):
        msg = sock.recv_multipart()
        i = msg.index(DELIM)
        return msg[:i], json.loads(msg[i + 2]), json.loads(msg[i + 5])

    def steady(n, seconds, fresh):
        """n tiny signed messages a second for `seconds` on iopub, new ones or one again. A new
        one differs from the last only in its msg_id, made from a count: the kernel keeps its
        pace where making each from scratch would not."""
        parent = dumps(held[1] if held else {})
        same = signer.frames(header("stream"), parent, dumps({"name": "stdout", "text": "."}))
        stem = json.loads(header("stream"))
        stem["msg_id"] = "@"
        before, after = dumps(stem).split(b"@")
        prefix = uuid.uuid4().hex[:16].encode()
        mac = hmac.new(signer.key, digestmod=hashlib.sha256)
        start = time.monotonic()
        sent = 0
        total = int(n * seconds)
        while sent < total:
            due = min(total, int((time.monotonic() - start) * n))
            while sent < due:
                if fresh:
                    head = b"%s%s%016x%s" % (before, prefix, sent, after)
                    content = b'{"name": "stdout", "text": "#%d y\\n"}' % (sent + 1)
                    m = mac.copy()
                    for part in (head, parent, b"{}", content):
                        m.update(part)
                    iopub.send_multipart([DELIM, m.hexdigest().encode(), head, parent, b"{}",
                                          content])
                else:
                    iopub.send_multipart(same)
                sent += 1
            time.sleep(0.001)
        if fresh:
            send("iopub", "stream", held[1] if held else {},
                 {"name": "stdout", "text": "all done\n"})

    while True:
        ready = dict(poller.poll(200))
        if iopub in ready:
            event = iopub.recv()
            if event[:1] == b"\x01":
                send("iopub", "iopub_welcome", {}, {"subscription": event[1:].decode()})
        if hb in ready:
            hb.send_multipart(hb.recv_multipart())
        if socks["stdin"] in ready:
            socks["stdin"].recv_multipart()  # an input_reply
        for chan in ("shell", "control"):
            sock = socks[chan]
            if sock not in ready:
                continue
            idents, request, content = recv_request(sock)
            kind = request["msg_type"]
            if kind == "kernel_info_request":
                status(request, "busy")
                if chan == "control" and big_next:
                    big_next = False
                    sock.send_multipart(big_reply("kernel_info_reply", request, idents))
                else:
                    send(chan, "kernel_info_reply", request, info_reply, idents=idents)
                status(request, "idle")
                continue
            if kind != "execute_request":
                continue
            words = content.get("code", "").split()
            status(request, "busy")
            if words[:1] == ["hold"]:
                held = (idents, request)
                continue
            if words[:1] == ["release"] and held:
                send("iopub", "stream", held[1], {"name": "stdout", "text": "released\n"})
                send("shell", "execute_reply", held[1], ok, idents=held[0])
                status(held[1], "idle")
                held = None
            elif words[:1] == ["forge"]:
                chan_to, key, msg_type = words[1], words[2], bytes.fromhex(words[3]).decode()
                shape = words[4] if len(words) > 4 else "big"
                parent = held[1] if held else {}
                body = dumps({"status": "ok", "text": "f" * BIG}) if shape == "big" else \
                    b"[" * 600 + b"]" * 600
                for _ in range(int(words[5]) if len(words) > 5 else 1):
                    frames = signer.frames(header(msg_type), dumps(parent), body, key=key,
                                           idents=() if chan_to == "iopub" else idents)
                    socks[chan_to].send_multipart(frames, copy=False)
            elif words[:1] in (["flood"], ["replay"]):
                steady(int(words[1]), float(words[2]), words[0] == "flood")
            elif words[:1] == ["big-reply"]:
                sock.send_multipart(big_reply("execute_reply", request, idents))
                status(request, "idle")
                continue
            elif words[:1] == ["big-next"]:
                big_next = True
            elif words[:1] == ["big-input"]:
                socks["stdin"].send_multipart(big_reply("input_request", request, idents))
                send("stdin", "input_request", request, {"prompt": "next? ", "password": False},
                     idents=idents)
                socks["stdin"].recv_multipart()  # its answer
            send(chan, "execute_reply", request, ok, idents=idents)
            status(request, "idle")


if __name__ == "__main__":
    main()
