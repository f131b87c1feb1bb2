"""jupyter_kernel_test's conformance suite against velkin's toy kernel, run under
`/usr/bin/python3 -m unittest toy_conformance` with TOY_KERNEL naming the toy executable and
TOY_SCRATCH a scratch directory (test_velkin_shell.py does both)."""
import json
import os
import tempfile
import threading
import unittest

import jupyter_kernel_test
from jupyter_client.manager import start_new_kernel


def install_kernelspec(name, argv, language, scratch=None):
    """A kernelspec `name` running `argv` followed by "-f" and the connection file, on
    JUPYTER_PATH, with every Jupyter directory kept out of HOME."""
    scratch = scratch or tempfile.mkdtemp()
    spec_dir = os.path.join(scratch, "jupyter", "kernels", name)
    os.makedirs(spec_dir, exist_ok=True)
    with open(os.path.join(spec_dir, "kernel.json"), "w") as f:
        json.dump({"argv": [*argv, "-f", "{connection_file}"],
                   "display_name": name, "language": language}, f)
    os.environ["JUPYTER_PATH"] = os.path.join(scratch, "jupyter")
    for var in ("JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR"):
        path = os.path.join(scratch, var.lower())
        os.makedirs(path, exist_ok=True)
        os.environ[var] = path


def _pass_on(read_end, said):
    with os.fdopen(read_end, "rb") as f:
        for line in f:
            said.append(line)
            while line:
                line = line[os.write(2, line):]


def start_kernel(kernel_name, startup_timeout=60, tries=5):
    """jupyter_client's start_new_kernel, made again on fresh ports when the kernel could not bind
    one: jupyter_client picks free ports by binding and releasing them, so another process may
    take one before the kernel binds it. The kernel's standard error is passed on to ours."""
    for _ in range(tries):
        read_end, write_end = os.pipe()
        said = []
        reader = threading.Thread(target=_pass_on, args=(read_end, said), daemon=True)
        reader.start()
        try:
            started = start_new_kernel(kernel_name=kernel_name, startup_timeout=startup_timeout,
                                       stderr=write_end)
        except RuntimeError:
            os.close(write_end)
            reader.join(timeout=startup_timeout)  # the kernel is gone: its standard error ends
            if not any(b"Address already in use" in line for line in said):
                raise
            continue
        os.close(write_end)
        return started
    raise AssertionError(f"no free ports for the kernel in {tries} tries")


class FreshPorts:
    """Put before jupyter_kernel_test.KernelTests: the suite's kernel is started by start_kernel.
    Not a test case itself, so that no module naming it collects it."""

    @classmethod
    def setUpClass(cls):
        cls.km, cls.kc = start_kernel(cls.kernel_name)


class ToyKernelTests(FreshPorts, jupyter_kernel_test.KernelTests):
    kernel_name = "velkin-toy"
    language_name = "toy"
    file_extension = ".toy"

    code_hello_world = "out hello, world"
    code_stderr = "err oops"
    completion_samples = [{"text": "s", "matches": {"sleep"}},
                          {"text": "out x\nr", "matches": {"result", "route"}}]
    complete_code_samples = ["out x", "out a\nerr b", ""]
    incomplete_code_samples = ["out x\\"]
    invalid_code_samples = ["bogus", "out x\nnope"]
    code_generate_error = "fail E V"
    code_execute_result = [{"code": 'result {"text/plain": "1"}', "result": "1"},
                           {"code": 'out a\nresult {"text/plain": "2"}', "result": "2"}]
    code_display_data = [{"code": 'display {"data": {"text/plain": "x"}}', "mime": "text/plain"}]
    code_clear_output = 'display {"type": "clear_output"}'
    supported_history_operations = ("tail",)
    code_inspect_sample = "out"

    @classmethod
    def setUpClass(cls):
        install_kernelspec("velkin-toy", [os.environ["TOY_KERNEL"]], "toy",
                           os.environ.get("TOY_SCRATCH"))
        super().setUpClass()


if __name__ == "__main__":
    unittest.main()
