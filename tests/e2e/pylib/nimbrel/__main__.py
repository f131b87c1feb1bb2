import zmq

from ipykernel.kernelapp import launch_new_instance


class _Context(zmq.Context):
    """ipykernel's context, with no high-water mark on the sockets it makes: a publisher left
    without the processor for a while on a loaded machine then queues its output instead of
    dropping it, so that a line a test misses is one the gateway lost."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.setsockopt(zmq.SNDHWM, 0)


zmq.Context = _Context
launch_new_instance()
