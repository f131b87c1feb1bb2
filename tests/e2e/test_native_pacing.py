"""The native Luau kernel paced by slow WebSocket clients: its iopub publisher keeps a reader that
takes bytes however slowly, holds a bounded amount for it (the cell slows down instead), and the
kernel ends on SIGTERM at once whatever its output waits for, so that a DELETE answers within a
second. Clients are raw sockets read on threads of their own, as in the relay's table."""
import os
import time

import pytest
import requests

from conftest import SLOWDOWN
from procfs import process_gone, status_kib
from test_kernels import Gateway, eventually
from test_relay import FLOOD_WAIT, LOSS, Heard, Listener, luau_displays, paced

# The kernel framework's old limit: a reader slower than this was let go.
OLD_STALL_LIMIT = 30
# "Tens of MiB above its start": the publisher's bound (32 MiB) and the engine's own buffers,
# with room for the sanitizer build.
KERNEL_GROWTH_MIB = 160
# The promise is a second; a loaded 2-core machine gets a little room, and the sanitizer build
# more (still short of the 5 s after which a kernel that ignores SIGTERM is killed). A DELETE that
# takes as long as the kernel spends exiting is a wall-clock bound, and holds under load because
# this file is a flood (cmake/Tolvar.cmake): on a small machine no other flood runs beside it, and
# its own readers are paced. Beside five of them, the sanitized kernel's exit alone took up to
# 17 s.
DELETE_LIMIT = 1.5 * SLOWDOWN


def gateway(tmp_path):
    # Freed memory held back by the sanitizer would count as the processes'.
    return Gateway(tmp_path, env=dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))))


def listen(g, kid, flood_id, behaviours):
    listeners = [Listener(g, kid, f"c{i}", b, Heard(flood_id, 0))
                 for i, b in enumerate(behaviours)]
    for c in listeners:
        c.start()
    return listeners


def delete_within(g, kernel):
    began = time.monotonic()
    r = requests.delete(f"{g.url}/api/kernels/{kernel['id']}", timeout=FLOOD_WAIT)
    took = time.monotonic() - began
    assert r.status_code == 204, r.text[:200]
    assert took <= DELETE_LIMIT, f"the DELETE took {took:.2f} s"
    eventually(lambda: process_gone(kernel["pid"]), 10, "the kernel to end")


def test_a_reader_slower_than_the_old_limit_gets_every_display_and_the_idle(tmp_path):
    """A Luau cell of 100 KB displays, one client reading 100 KB/s through a 64 KiB receive
    buffer for longer than the kernel framework's old 30 s limit and then as fast as it can:
    every display arrives, in order, then the idle; nothing is told lost."""
    # Past what the gateway holds (some 3,300 of these) and what the kernel holds for it (its
    # publisher's 32 MiB and the cell's 16 MiB, some 500) by 1,200 more: the kernel's publisher
    # waits for the slow reader through the whole slow phase.
    count = 5000
    slow_for = 3 * OLD_STALL_LIMIT
    g = gateway(tmp_path)
    listeners = []
    try:
        kernel = g.create({"name": "luau"})
        flood_id = "pacing-flood"
        (c,) = listeners = listen(g, kernel["id"], flood_id, [paced(100_000, slow_for)])
        c.execute(luau_displays(100_000, count).code, msg_id=flood_id)
        h = c.heard
        assert h.wait_taking(lambda: flood_id in h.idle or c.reader.closed, FLOOD_WAIT), \
            f"no idle (read {c.reader.total} bytes, closed: {c.reader.closed})"
        shown = h.displays[flood_id]
        gap = next((i for i, n in enumerate(shown) if n != i + 1), None)
        assert shown == list(range(1, count + 1)), f"{len(shown)} displays, first gap at {gap}"
        assert not h.notices, h.notices
        assert LOSS not in g.stderr()
    finally:
        for c in listeners:
            c.close()
        g.srv.stop()


def test_a_slow_reader_slows_the_cell_and_the_kernel_memory_stays_bounded(tmp_path):
    """One client reading 200 KB/s while a Luau cell displays 1 MB at a time: the kernel's
    resident memory stays within tens of MiB above its start (the publisher and the cell's
    output queue wait for room instead of queueing every display)."""
    g = gateway(tmp_path)
    listeners = []
    try:
        kernel = g.create({"name": "luau"})
        pid = kernel["pid"]
        start = status_kib(pid) // 1024
        flood_id = "memory-flood"
        (c,) = listeners = listen(g, kernel["id"], flood_id, [paced(200_000, None)])
        c.execute(luau_displays(1_000_000, 12000).code, msg_id=flood_id)
        h = c.heard
        assert h.wait(lambda: len(h.displays[flood_id]) >= 1, FLOOD_WAIT), "no display came"
        # The gateway's backlog fills within seconds; from then on the kernel is held back.
        deadline = time.monotonic() + 20
        peak = start
        while time.monotonic() < deadline:
            peak = max(peak, (status_kib(pid, "VmHWM") or 0) // 1024)
            assert peak - start < KERNEL_GROWTH_MIB, \
                f"the kernel grew by {peak - start} MiB (from {start} MiB)"
            time.sleep(0.5)
    finally:
        for c in listeners:
            c.close()
        g.srv.stop()


@pytest.mark.parametrize("readers, size, interrupt", [
    pytest.param(2, 100_000, True, id="2x200KBps-100KB-interrupted"),
    pytest.param(1, 1_000_000, False, id="1x200KBps-1MB"),
])
def test_a_kernel_in_a_paced_display_loop_is_deleted_within_a_second(tmp_path, readers, size,
                                                                      interrupt):
    """Clients reading 200 KB/s, a Luau loop of displays held back by them, maybe an interrupt,
    then DELETE: the kernel ends on SIGTERM at once, whatever its output waits for."""
    g = gateway(tmp_path)
    listeners = []
    try:
        kernel = g.create({"name": "luau"})
        flood_id = "delete-flood"
        listeners = listen(g, kernel["id"], flood_id, [paced(200_000, None)] * readers)
        first = listeners[0]
        first.execute(luau_displays(size).code, msg_id=flood_id)
        # Some 10 s into the flood: whatever waits between the cell and the readers is full.
        assert first.heard.wait(lambda: first.reader.total >= 2_000_000, FLOOD_WAIT), \
            "no flood came"
        if interrupt:
            first.send("interrupt_request", {}, channel="control")
        delete_within(g, kernel)
    finally:
        for c in listeners:
            c.close()
        g.srv.stop()
