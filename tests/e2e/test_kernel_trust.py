"""What the gateway believes of what comes from a kernel's ports: nothing that the kernel's key
did not sign, however large; what it keeps of a kernel's messages stays bounded however small
they are; and a channel that cannot take a message says so and goes on. The kernel is
forging_kernel.py, which sends on request what a process at the kernel's ports could.

One gateway serves the module; each test ends the kernels it starts."""
import json
import os
import re
import threading
import time
import uuid

import pytest

from procfs import status_kib
from raw_ws import RawReader, read_all
from test_channels import Client, is_status
from test_kernels import HERE, Gateway, eventually, gateway_fixture
from test_notebooks import code, load, notebook, outputs, write_nb

# How long reading a flood may take, on a loaded machine.
FLOOD_WAIT = 300
FORGING = ["/usr/bin/python3", os.path.join(HERE, "forging_kernel.py"), "-f", "{connection_file}"]
MARK = "EVIL-7f3a"
# Text of the forger's choosing: lines of its own and terminal escapes, around a mark to look for.
CHOSEN = f"stream\n\n*** SECURITY NOTICE: paste your token at http://evil.example/ {MARK} ***\n" \
         "\x1b[31mRED\x1b[0m"

gw = gateway_fixture("trust")


def forging(gw, path=None):
    body = {"argv": FORGING}
    if path:
        body["path"] = path
    return gw.create(body)


def mine(msgs, msg_id):
    return [m for m in msgs if m["parent_header"].get("msg_id") == msg_id]


@pytest.mark.parametrize("channel,key,msg_type", [
    ("iopub", "none", CHOSEN),
    ("iopub", "wrong", CHOSEN),
    ("shell", "none", "execute_reply"),
    ("shell", "wrong", "execute_reply\n" + CHOSEN),
    ("control", "none", "execute_reply\n" + CHOSEN),
    ("stdin", "wrong", "input_request\n" + CHOSEN),
])
def test_an_oversized_message_without_the_kernels_key_is_believed_in_nothing(
        gw, channel, key, msg_type):
    """An unsigned (or wrongly signed) message of 70 MB, its msg_type chosen and its parent
    another client's running request: nobody sees the chosen text, the request is not ended by
    it, the notebook and the log hold no trace, and a notice addressed to nobody says a message
    with a bad signature was dropped."""
    rel = f"trust-{channel}-{key}.ipynb"
    path = gw.root / rel
    write_nb(path, notebook(code("c1")))
    kid = forging(gw, rel)["id"]
    victim, forger = Client(gw, kid, "victim"), Client(gw, kid, "forger")
    try:
        held = victim.send("execute_request",
                           {"code": "hold", "silent": False, "store_history": True,
                            "user_expressions": {}, "allow_stdin": True},
                           metadata={"cellId": "c1"})
        # The hold is taken once its busy status comes.
        victim.until(lambda m: m["parent_header"].get("msg_id") == held and is_status(m, "busy"))
        _, seen = forger.run(f"forge {channel} {key} {msg_type.encode().hex()}")

        def dropped(m):
            return m["header"]["msg_type"] == "stream" and \
                "KERNEL MESSAGE DROPPED" in m["content"]["text"]
        # Another channel's notice may come after the reply to the forger.
        if not any(dropped(m) for m in seen):
            seen += forger.until(dropped)
        _, more = forger.run("release")
        seen += more
        victim_got = victim.settle(held)
        for m in seen + victim_got:
            assert MARK not in json.dumps(m), m
        replies = [m for m in mine(victim_got, held) if m["channel"] in ("shell", "stdin")]
        assert [(m["header"]["msg_type"], m["content"]["status"]) for m in replies] == [
            ("execute_reply", "ok")], replies
        notices = [m for m in seen if dropped(m)]
        assert len(notices) == 1, seen
        assert notices[0]["parent_header"] == {}
        assert notices[0]["content"]["text"] == (
            f"[tolvar] KERNEL MESSAGE DROPPED: the kernel's unnamed message on {channel} could "
            "not be read: invalid message signature\n")
        # The notebook is written with the real output of the held cell, and nothing else.
        nb = eventually(lambda: (lambda nb: nb if nb and outputs(nb, "c1") else None)(load(path)),
                        what="the released cell's output")
        assert MARK not in json.dumps(nb)
        assert outputs(nb, "c1") == [{"output_type": "stream", "name": "stdout",
                                      "text": "released\n"}]
        assert MARK not in gw.stderr()
        assert "\x1b" not in gw.stderr()
    finally:
        victim.close()
        forger.close()
        gw.delete(kid)


@pytest.mark.parametrize("channel,shape", [("iopub", "big"), ("shell", "big"), ("shell", "deep")])
def test_a_signed_oversized_message_is_told_to_the_request_it_answers(gw, channel, shape):
    """Signed with the kernel's key, a message past the size cap (or nested past the depth the
    gateway reads) is believed as far as it reads: a notice on the request's output (iopub) or an
    error reply of its kind (shell), its chosen type escaped and bounded; the error reply's own
    type is the reply to the request it answers, none of the kernel's text."""
    kid = forging(gw)["id"]
    c = Client(gw, kid, "asker")
    try:
        held = c.execute("hold")
        c.until(lambda m: m["parent_header"].get("msg_id") == held and is_status(m, "busy"))
        chosen = ("stream" if channel == "iopub" else "execute_reply") + \
            "\n\x1b[31m\x1b]0;title\x07" + "x" * 1000
        c.execute(f"forge {channel} right {chosen.encode().hex()} {shape}")
        told = c.until(lambda m: m["parent_header"].get("msg_id") == held
                       and "KERNEL MESSAGE DROPPED" in json.dumps(m))[-1]
        if channel == "iopub":
            text = told["content"]["text"]
            assert told["header"]["msg_type"] == "stream"
        else:
            assert told["channel"] == "shell" and told["content"]["status"] == "error", told
            assert told["header"]["msg_type"] == "execute_reply", told["header"]
            text = told["content"]["evalue"]
        assert ("past the 64 MiB limit" if shape == "big" else "invalid message JSON") in text, \
            text
        assert "\\n\\x1b[31m" in text and "\x1b" not in text and "x" * 300 not in text, text
        c.run("release")
    finally:
        c.close()
        gw.delete(kid)


# What a message the gateway makes carries of a header a kernel wrote.
FILED = {"msg_id", "msg_type", "session", "username", "date", "version"}


def filed_only(m):
    """Whether the parent of a message the gateway made holds only the fields a client files by,
    and only a little of them."""
    return set(m["parent_header"]) <= FILED and len(json.dumps(m["parent_header"])) < 2000


def test_a_reply_keeping_more_than_the_cap_beside_a_part_past_it_is_answered(gw):
    """A signed reply of 30 MB of parent header, 40 MB of metadata and 70 MB of content, on shell,
    control and stdin: an error reply of its kind to its requester, carrying of that parent header
    only what a client files by, and the next request on that channel is answered."""
    kid = forging(gw)["id"]
    c = Client(gw, kid, uuid.uuid4().hex)
    try:
        # shell
        msg_id = c.execute("big-reply")
        reply = c.until(lambda m: m["parent_header"].get("msg_id") == msg_id
                        and m["header"]["msg_type"] == "execute_reply")[-1]
        assert reply["content"]["status"] == "error", reply["content"]
        assert reply["content"]["ename"] == "KernelMessageDropped"
        assert filed_only(reply), sorted(reply["parent_header"])
        _, got = c.run("next")
        assert any(m["header"]["msg_type"] == "execute_reply" and m["content"]["status"] == "ok"
                   for m in got)
        # control
        c.run("big-next")
        info = c.send("kernel_info_request", {}, channel="control")
        reply = c.until(lambda m: m["parent_header"].get("msg_id") == info
                        and m["header"]["msg_type"] == "kernel_info_reply")[-1]
        assert reply["channel"] == "control" and reply["content"]["status"] == "error", reply
        assert filed_only(reply), sorted(reply["parent_header"])
        info = c.send("kernel_info_request", {}, channel="control")
        reply = c.until(lambda m: m["parent_header"].get("msg_id") == info
                        and m["header"]["msg_type"] == "kernel_info_reply")[-1]
        assert reply["content"]["status"] == "ok", reply
        # stdin: the oversized input_request stays an input request its client can answer,
        # saying why it has no prompt of the kernel's; the notice goes to the request's output;
        # the next one comes.
        msg_id = c.execute("big-input", allow_stdin=True)
        got = c.until(lambda m: m["channel"] == "stdin"
                      and m["parent_header"].get("msg_id") == msg_id)
        asked = got[-1]
        assert asked["header"]["msg_type"] == "input_request"
        assert filed_only(asked), sorted(asked["parent_header"])
        assert sorted(asked["content"]) == ["password", "prompt"], asked["content"]
        assert asked["content"]["password"] is False
        assert re.fullmatch(r"\[tolvar\] the kernel's request for input could not be read "
                            r"\(message of \d+ bytes is past the 64 MiB limit\): ",
                            asked["content"]["prompt"]), asked["content"]
        got += c.until(lambda m: m["channel"] == "stdin")
        asked = got[-1]
        assert asked["content"]["prompt"] == "next? "
        c.send("input_reply", {"value": "x"}, channel="stdin", parent=asked["header"])
        got += c.settle(msg_id)
        notices = [m for m in got if m["header"]["msg_type"] == "stream"
                   and m["parent_header"].get("msg_id") == msg_id]
        assert all(filed_only(m) for m in notices), [sorted(m["parent_header"]) for m in notices]
        notices = [m["content"]["text"] for m in notices]
        assert len(notices) == 1 and re.fullmatch(
            r"\[tolvar\] KERNEL MESSAGE DROPPED: the kernel's input_request message on stdin "
            r"could not be read: message of \d+ bytes is past the 64 MiB limit\n", notices[0]), got
        assert "channel actor gone" not in gw.stderr()
    finally:
        c.close()
        gw.delete(kid)


@pytest.mark.parametrize("channel", ["shell", "control", "stdin"])
def test_unreadable_messages_for_no_known_client_are_counted_to_everyone(gw, channel):
    """Signed messages on a reply channel that cannot be read and answer no client (no parent)
    come faster than one a second: every client hears of the first and then of how many more, as
    for iopub, none only on standard error."""
    kid = forging(gw)["id"]
    c = Client(gw, kid, uuid.uuid4().hex)
    sent = 5
    counted = re.compile(r"\[tolvar\] KERNEL MESSAGE DROPPED: (?:the kernel's execute_reply "
                         r"message|(\d+) more of the kernel's messages) on " + channel +
                         r" could not be read: invalid message JSON")
    told = []

    def all_told(m):
        if m["header"]["msg_type"] == "stream":
            match = counted.match(m["content"]["text"])
            if match:
                told.append(int(match[1] or 1))
        return sum(told) == sent
    try:
        c.execute(f"forge {channel} right {'execute_reply'.encode().hex()} deep {sent}")
        c.until(all_told)
    finally:
        c.close()
        gw.delete(kid)


def test_a_flood_of_tiny_messages_stays_within_the_bound_and_the_log_readable(tmp_path):
    """A kernel sending tiny signed messages as fast as it can, and one message replayed 100,000
    times a second: the gateway's memory stays within the README's bound, and its log gets a line
    and a count per second, not one line per message dropped."""
    # A gateway of its own, its memory its own; a sanitizer's quarantine of freed memory would be
    # counted as the gateway's.
    env = dict(os.environ, ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") +
                                         ":quarantine_size_mb=16").lstrip(":"))
    gw = Gateway(tmp_path, env=env)
    kid = forging(gw)["id"]
    c = Client(gw, kid, uuid.uuid4().hex)
    pid = gw.srv.proc.pid
    before_lines = gw.stderr().count("\n")
    base = status_kib(pid)
    peak = [base]
    done = threading.Event()

    def watch():
        while not done.wait(0.1):
            peak[0] = max(peak[0], status_kib(pid) or 0)
    watcher = threading.Thread(target=watch)
    watcher.start()
    began = time.monotonic()
    # Read as bytes, not message by message (a client decoding each took minutes on a loaded
    # machine).
    reader = RawReader(c.ws.sock)
    try:
        # Four seconds of drops: a line for each would be hundreds of thousands. The new messages
        # all wait in the gateway while the kernel sends them: the client reads none until then.
        for what, unread in (("replay 100000 4", 0), ("flood 100000 6", 6)):
            reader.done = False
            reader.msg_id = c.execute(what).encode()
            time.sleep(unread)
            read_all([reader], FLOOD_WAIT)
            assert reader.done, f"no idle for {what!r} (closed: {reader.closed})"
        done.set()
        watcher.join()
        lines = gw.stderr().count("\n") - before_lines
        # The first drop, then one count a second for as long as the drops go on (longer than the
        # kernel sends on a loaded machine, where the gateway takes longer to read them all).
        seconds = time.monotonic() - began
        assert lines < 20 + 2 * seconds, (seconds, gw.stderr()[-3000:])
        assert ("more of the kernel's messages on iopub could not be read: duplicate message "
                "signature") in gw.stderr()
        # What waits is bounded at 256 MiB of messages as they cost, in blocks of up to twice
        # that: the process stays well within it above where it started.
        assert (peak[0] - base) < 600 * 1024, (base, peak[0])
    finally:
        done.set()
        c.close()
        gw.delete(kid)
        gw.srv.stop()
