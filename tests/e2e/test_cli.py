from conftest import run_tolvar


def test_native_kernel_usage():
    code, out, err = run_tolvar(["native-kernel"])
    assert (code, out) == (1, "")
    assert err == "native kernel: usage: tolvar native-kernel -f CONNECTION_FILE\n"
