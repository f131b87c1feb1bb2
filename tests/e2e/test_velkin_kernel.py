"""The kernel framework end to end, through the toy kernel: start-up, the control channel, the
ROUTER, iopub and heartbeat servers, and the order of a cell's output."""
import json
import os
import signal
import socket
import struct
import time

import pytest
import zmq
from jupyter_client import BlockingKernelClient

from velkin_harness import (TIMEOUT, RawPeer, command, data_frames, kernel,  # noqa: F401
                            kernel_factory)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


def conn_text(**overrides):
    """A connection file's record and text on five loopback ports, and the sockets that hold
    those ports bound, not listening, while the caller keeps them: no other process can take one
    meanwhile, and a kernel that tried to bind one would fail."""
    cfg = {"shell_port": 0, "iopub_port": 0, "stdin_port": 0, "control_port": 0, "hb_port": 0,
           "ip": "127.0.0.1", "key": "k", "transport": "tcp", "signature_scheme": "hmac-sha256"}
    held = []
    for name in ("shell", "iopub", "stdin", "control", "hb"):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
        cfg[name + "_port"] = s.getsockname()[1]
    cfg.update(overrides)
    return cfg, json.dumps(cfg), held


# Start-up

def test_unsupported_transport_fails_before_binding(kernel_factory):
    cfg, text, held = conn_text(transport="ipc")
    k = kernel_factory(conn_text=text)
    assert k.wait() == 1
    lines = k.all_lines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("toy kernel: ")
    assert "only connection files with the tcp transport are supported" in lines[0]
    assert all(refused(cfg[n + "_port"]) for n in ("shell", "iopub", "stdin", "control", "hb"))
    for s in held:
        s.close()


def test_trailing_text_after_the_json_is_refused(kernel_factory):
    _, text, held = conn_text()
    k = kernel_factory(conn_text=text + "x")
    assert k.wait() == 1
    line = k.wait_line("toy kernel: ")
    assert "line 1" in line and "column" in line, line


def test_sigterm_when_idle_exits_quietly(kernel):
    # jupyter_client's file carries "kernel_name", a member the record does not have.
    assert "kernel_name" in json.load(open(kernel.file))
    kernel.subscriber()
    kernel.request(kernel.dealer("control"), "kernel_info_request")  # the loop is running
    kernel.proc.send_signal(signal.SIGTERM)
    assert kernel.wait() == 0
    assert kernel.all_lines() == []


def test_signals_are_the_kernels_from_the_moment_its_ports_listen(kernel_factory):
    """SIGINT as soon as the ports listen interrupts, where it would end a process that does not
    listen for it, and SIGTERM then ends the kernel. Several kernels: how their start-up tasks
    interleave varies from one start to the next."""
    for _ in range(8):
        k = kernel_factory()
        k.proc.send_signal(signal.SIGINT)
        reply = k.request(k.dealer("control"), "kernel_info_request")
        assert reply["content"]["status"] == "ok"
        k.proc.send_signal(signal.SIGTERM)
        assert k.wait() == 0


# Control channel

@pytest.mark.parametrize("msg_type, content, reply_type, reply_content", [
    ("kernel_info_request", {}, "kernel_info_reply", {"status": "ok"}),
    ("history_request", {}, "history_reply", {"status": "ok"}),
    ("a_request_b_request", {}, "a_reply_b_reply", {"status": "ok"}),
    ("release_request", {"msg_id": "nobody-holds-this"}, "release_reply",
     {"status": "ok", "found": False}),
])
def test_control_replies(kernel, msg_type, content, reply_type, reply_content):
    kernel.subscriber()
    ctl = kernel.dealer("control")
    reply = kernel.request(ctl, msg_type, content)
    assert reply["msg_type"] == reply_type
    assert reply["content"] == reply_content
    assert reply["header"]["username"] == "kernel"


def test_control_message_without_request_suffix_gets_no_reply(kernel):
    kernel.subscriber()
    ctl = kernel.dealer("control")
    kernel.send(ctl, "comm_msg", {"comm_id": "x", "data": {}})
    reply = kernel.request(ctl, "kernel_info_request")  # the first reply is this one's
    assert reply["msg_type"] == "kernel_info_reply"


@pytest.mark.parametrize("restart, echoed", [(True, True), (1, False), (False, False)])
def test_shutdown_request_echoes_restart_and_ends_the_kernel(kernel, restart, echoed):
    kernel.subscriber()
    reply = kernel.request(kernel.dealer("control"), "shutdown_request", {"restart": restart})
    assert reply["content"] == {"status": "ok", "restart": echoed}
    assert kernel.wait() == 0


def test_debug_request_is_framed_by_busy_and_idle(kernel):
    sub = kernel.subscriber()
    ctl = kernel.dealer("control")
    req = kernel.send(ctl, "debug_request", {"command": "x"})
    reply = kernel.recv(ctl)
    assert (reply["msg_type"], reply["content"]) == ("debug_reply", {"ok": True})
    seen = [(m["msg_type"], m["content"]) for m in kernel.iopub_until_idle(sub, req)]
    assert seen == [("status", {"execution_state": "busy"}), ("debug_event", {"seq": 1}),
                    ("debug_event", {"seq": 2}), ("status", {"execution_state": "idle"})]


# ROUTER server

def test_replayed_request_is_answered_once(kernel):
    kernel.subscriber()
    ctl = kernel.dealer("control")
    frames = kernel.session.serialize(kernel.session.msg("kernel_info_request", {}))
    ctl.send_multipart(frames)
    ctl.send_multipart(frames)
    later = kernel.send(ctl, "connect_request")
    first = kernel.recv(ctl)
    assert first["msg_type"] == "kernel_info_reply"
    second = kernel.recv(ctl)
    assert second["parent_header"]["msg_id"] == later["header"]["msg_id"], "no second answer"


def test_bad_signature_ends_only_that_connection(kernel):
    kernel.subscriber()
    bad = kernel.dealer("control")
    frames = kernel.session.serialize(kernel.session.msg("kernel_info_request", {}))
    frames[1] = b"0" * 64
    bad.send_multipart(frames)
    assert kernel.wait_line("router peer ended: ") == \
        "router peer ended: invalid message signature"
    good = kernel.dealer("control")
    assert kernel.request(good, "kernel_info_request")["msg_type"] == "kernel_info_reply"


def test_sub_socket_is_refused_on_shell(kernel):
    kernel.subscriber()
    sub = kernel.ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.connect(kernel.addr("shell"))
    line = kernel.wait_line("router peer ended: ")
    assert "peer socket type SUB is incompatible with ROUTER" in line


def test_ping_on_router_is_answered_and_reading_goes_on(kernel):
    kernel.subscriber()
    peer = RawPeer(kernel.port("control"), b"DEALER")
    try:
        peer.send(command(b"PING", struct.pack(">H", 10) + b"ctx-1"))
        kind, body = peer.read_message()
        assert (kind, body) == ("command", b"\x04PONGctx-1")
        msg = kernel.session.msg("kernel_info_request", {})
        peer.send(data_frames(kernel.session.serialize(msg)))
        kind, frames = peer.read_message()
        assert kind == "message"
        reply = kernel.session.deserialize(frames[1:])
        assert reply["parent_header"]["msg_id"] == msg["header"]["msg_id"]
    finally:
        peer.close()


# Iopub

@pytest.mark.parametrize("topic", [b"status", b""])
def test_subscription_is_welcomed(kernel, topic):
    sub = kernel.ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, topic)
    sub.connect(kernel.addr("iopub"))
    frames = kernel.recv_frames(sub)
    if topic:
        assert frames[0] == topic
        frames = frames[1:]
    assert frames[0] == b"<IDS|MSG>"
    assert json.loads(frames[2])["msg_type"] == "iopub_welcome"
    assert frames[3:6] == [b"{}", b"{}", json.dumps({"subscription": topic.decode()},
                                                     separators=(",", ":")).encode()]
    kernel.decode(frames)  # signed with the kernel's key


def test_subscriber_without_subscription_still_receives(kernel):
    watcher = kernel.subscriber()
    peer = RawPeer(kernel.port("iopub"), b"SUB")
    try:
        peer.send(command(b"PING", struct.pack(">H", 10)))
        assert peer.read_message() == ("command", b"\x04PONG")  # listed by now
        shell = kernel.dealer("shell")
        kernel.execute(shell, watcher, "out hello")
        while True:
            kind, frames = peer.read_message()
            msg = kernel.decode(frames)
            if msg["msg_type"] == "stream":
                assert msg["content"]["text"] == "hello\n"
                break
    finally:
        peer.close()


def test_garbage_connection_does_not_end_iopub(kernel):
    kernel.subscriber()
    with socket.create_connection(("127.0.0.1", kernel.port("iopub")), timeout=TIMEOUT) as s:
        s.sendall(b"GET / HTTP/1.1\r\n\r\n" + b"\x00" * 64)
        s.recv(1024)
    kernel.subscriber()  # welcomed


def test_stalled_subscriber_is_dropped_and_the_cell_goes_on(kernel_factory):
    k = kernel_factory(env={"VELKIN_IOPUB_QMAX": "1"})
    sub = k.subscriber()
    # A small window, but not below one loopback segment: reading to the end afterwards would
    # crawl on delayed acknowledgements.
    stalled = RawPeer(k.port("iopub"), b"SUB", rcvbuf=128 << 10)
    stalled.send(command(b"SUBSCRIBE"))
    assert stalled.read_message()[0] == "message"  # welcomed, then it reads no more
    shell = k.dealer("shell")
    text = "x" * 20000
    lines = 600  # 12 MB: far more than the stalled connection's buffers hold
    code = "\n".join(f'msg chunk {{"i": {i}, "text": "{text}"}}' for i in range(lines))
    # Nothing reaches `sub` while the kernel waits for the stalled one: 120 s without a byte
    # taken, then 10 s in which its queue waits for a subscriber to take it over.
    msgs, reply = k.execute(shell, sub, code, timeout=130 + TIMEOUT)
    assert [m["content"]["i"] for m in msgs if m["msg_type"] == "chunk"] == list(range(lines))
    assert reply["content"]["status"] == "ok"
    assert stalled.closed()
    stalled.close()


# Heartbeat

def test_heartbeat_beats_for_jupyter_client(kernel):
    kernel.subscriber()
    kc = BlockingKernelClient(connection_file=kernel.file)
    kc.load_connection_file()
    kc.start_channels(shell=False, iopub=False, stdin=False, hb=True, control=False)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not kc.hb_channel.is_beating():
            assert time.monotonic() < deadline, "no heartbeat"
            time.sleep(0.1)
    finally:
        kc.stop_channels()


def test_heartbeat_echoes_every_frame(kernel):
    req = kernel.ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.connect(kernel.addr("hb"))
    req.send_multipart([b"a", b"b"])
    assert kernel.recv_frames(req) == [b"a", b"b"]


def test_subscribe_on_heartbeat_ends_the_connection(kernel):
    kernel.subscriber()
    peer = RawPeer(kernel.port("hb"), b"DEALER")
    try:
        peer.send(command(b"SUBSCRIBE", b"x"))
        assert kernel.wait_line("heartbeat peer ended: ") == \
            "heartbeat peer ended: subscription command on heartbeat peer"
    finally:
        peer.close()


# Output of a cell

def merged_streams(msgs):
    out = []
    for m in msgs:
        if m["msg_type"] != "stream":
            continue
        name, text = m["content"]["name"], m["content"]["text"]
        if out and out[-1][0] == name:
            out[-1] = (name, out[-1][1] + text)
        else:
            out.append((name, text))
    return out


def test_streams_keep_their_order(kernel):
    sub = kernel.subscriber()
    msgs, reply = kernel.execute(kernel.dealer("shell"), sub, "out a\nout b\nerr c\nout d")
    assert merged_streams(msgs) == [("stdout", "a\nb\n"), ("stderr", "c\n"), ("stdout", "d\n")]
    assert msgs[0]["content"] == {"execution_state": "busy"}
    assert reply["content"]["status"] == "ok"


@pytest.mark.parametrize("code, msg_type, content", [
    ('display {"type": "clear_output", "wait": true}', "clear_output", {"wait": True}),
    ('display {"type": "clear_output"}', "clear_output", {"wait": False}),
    ("display 5", "display_data", {"data": {}, "metadata": {}, "transient": {}}),
    ('display {"data": {"text/plain": "x"}, "update": true}', "update_display_data",
     {"data": {"text/plain": "x"}, "metadata": {}, "transient": {}}),
    ('display {"data": 1, "update": "yes"}', "display_data",
     {"data": 1, "metadata": {}, "transient": {}}),
])
def test_display_events(kernel, code, msg_type, content):
    sub = kernel.subscriber()
    msgs, _ = kernel.execute(kernel.dealer("shell"), sub, code)
    assert [m["msg_type"] for m in msgs[:2]] == ["status", "execute_input"]
    assert [(m["msg_type"], m["content"]) for m in msgs[2:-1]] == [(msg_type, content)]


def test_message_event_topic_is_the_first_frame(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    kernel.send(shell, "execute_request", {"code": 'msg c {"k": 1} T1'})
    while True:
        frames = kernel.recv_frames(sub)
        if frames[0] == b"T1":
            msg = kernel.decode(frames)
            assert (msg["msg_type"], msg["content"]) == ("c", {"k": 1})
            break


def test_long_cell_arrives_whole_with_a_queue_of_one(kernel_factory):
    k = kernel_factory(env={"VELKIN_IOPUB_QMAX": "1"})
    sub = k.subscriber()
    code = "\n".join(f"out {i}" for i in range(2000))
    msgs, reply = k.execute(k.dealer("shell"), sub, code)
    assert merged_streams(msgs) == [("stdout", "".join(f"{i}\n" for i in range(2000)))]
    assert reply["content"]["status"] == "ok"

