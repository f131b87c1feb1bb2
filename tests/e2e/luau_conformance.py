"""jupyter_kernel_test's conformance suite against `tolvar native-kernel`, run under
`/usr/bin/python3 -m unittest luau_conformance` with LUAU_KERNEL naming the executable and
LUAU_SCRATCH a scratch directory (test_native_process.py does both)."""
import os
import unittest

import jupyter_kernel_test

from toy_conformance import FreshPorts, install_kernelspec


class LuauKernelTests(FreshPorts, jupyter_kernel_test.KernelTests):
    kernel_name = "luau-test"
    language_name = "luau"
    file_extension = ".luau"

    code_hello_world = 'print("hello, world")'
    completion_samples = [{"text": "rg.", "matches": {"rg.find", "rg.search"}}]
    complete_code_samples = ["1 + 1"]
    incomplete_code_samples = ["for i = 1, 3 do"]
    invalid_code_samples = ["x = = 1"]
    code_generate_error = 'error("boom")'
    code_execute_result = [{"code": "1 + 1", "result": "2"}]
    code_display_data = [{"code": 'display({["text/plain"] = "x"})', "mime": "text/plain"}]
    supported_history_operations = ("tail",)
    code_inspect_sample = "print"

    @classmethod
    def setUpClass(cls):
        install_kernelspec("luau-test", [os.environ["LUAU_KERNEL"], "native-kernel"], "luau",
                           os.environ.get("LUAU_SCRATCH"))
        super().setUpClass()


if __name__ == "__main__":
    unittest.main()
