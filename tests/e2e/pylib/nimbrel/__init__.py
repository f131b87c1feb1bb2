"""Stand-in for the gateway's default kernel in tests: Debian's ipykernel under the name the
gateway starts ("python -m nimbrel -f {connection_file}")."""
