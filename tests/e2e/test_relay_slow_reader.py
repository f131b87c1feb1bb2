"""A sole client that reads slowly for longer than every limit on its path to the kernel: the
gateway's own (60 s, 90 s), the WebSocket's (it sends nothing for minutes) and the built-in kernel
publisher's (120 s with no byte taken). It holds nobody back and takes bytes all along, so nothing
lets it go and nothing is lost: once it reads fast, every display and the idle come. Its output is
past everything the gateway holds, so the kernel waits on the gateway's reads the whole time. The
file holds this one slow test, so that it runs beside the others."""
from test_relay import luau_displays
from test_relay_rules import WAIT, cut_lines, gateway, listen, paced  # noqa: F401 (fixture)

# Five minutes and more of a client that sends nothing, and the publisher's 120 s twice over.
SLOW = 330


def test_a_sole_client_reading_10_kb_a_second_for_minutes_loses_nothing(gateway):
    g, listeners = gateway
    kid = g.create({"name": "luau"})["id"]
    c = listen(g, listeners, kid, paced(10_000))
    h = c.heard
    # 450 MB: past the backlog (256 MiB), the client's queue (64 MiB) and the kernel's own
    # (32 MiB and 16 MiB) by some 80 MB, which wait in the cell all along.
    count = 450
    flood = c.execute(luau_displays(1_000_000, count).code)
    # The reader's end wakes nobody: it is seen when the slow phase is over.
    assert not h.wait(lambda: h.close or c.reader.closed, SLOW), \
        f"the connection ended: close {h.close}, cut {cut_lines(g)}, read {c.reader.total} bytes"
    assert c.reader.total > SLOW * 10_000 * 0.8, c.reader.total  # it read all along
    c.reader.set_rate(None)
    assert h.wait(lambda: flood in h.idle or h.close or c.reader.closed, WAIT), \
        f"{len(h.displays[flood])} displays, closed {c.reader.closed}, {g.stderr()[-2000:]}"
    assert h.displays[flood] == list(range(1, count + 1))
    assert not h.notices, h.notices
    assert h.close is None and not cut_lines(g)
    assert "let go" not in g.stderr() and "LOST" not in g.stderr(), g.stderr()[-2000:]
