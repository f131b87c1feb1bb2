# Thin front end for the README's commands.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
GCC_CHECK_DIR := build/gcc-check

.PHONY: deps build run test check gcc-check bench fuzz-check clean

deps:
	@scripts/install-deps

# One static executable, built by clang, the compiler every test runs on: g++ 12 miscompiles
# some coroutine code that clang builds as written (README, "Layout"), so what users run is built
# as what the tests ran. A cache from before static linking holds the shared libraries it found,
# and one made with another compiler keeps that compiler: either is made anew.
build: deps
	@grep -qs '^TOLVAR_STATIC:BOOL=ON' $(RELEASE_DIR)/CMakeCache.txt && \
	  grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' $(RELEASE_DIR)/CMakeCache.txt || \
	  rm -rf $(RELEASE_DIR)/CMakeCache.txt $(RELEASE_DIR)/CMakeFiles
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF -DTOLVAR_STATIC=ON >/dev/null
	@cmake --build $(RELEASE_DIR) --target tolvar -j $(JOBS)

# Serves the directory make was started from (the repository when run as `make run`).
run: build
	@$(RELEASE_DIR)/tolvar $(ARGS)

# Unit and end-to-end tests, built with AddressSanitizer and UndefinedBehaviorSanitizer. clang
# builds the coroutine-heavy units at -O0 in half the time g++ takes, and line tables (enough for
# the sanitizers' reports) in less than full debug information; a cache made with another
# compiler is made anew. Sources are compiled eight to a unit (unity build): each unit parses the
# Asio, Beast and GoogleTest headers and emits their inline code once instead of eight times,
# which halves the build's CPU time. The release build still compiles every file alone, so both
# forms must build: names private to a file must not clash with another file's.
TEST_CONFIG := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" \
  -DTOLVAR_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON
# The end-to-end files wait on their gateways and kernels much of the time (the relay's slow
# readers most of theirs): three tests more than there are processors keep them busy. Which run
# side by side is the resource spec's to say (cmake/Tolvar.cmake): made for the processors this
# run may use, it keeps a flood from starving the tests beside it on a small machine.
TEST_JOBS ?= $(shell echo $$(($(JOBS) + 3)))
test: deps
	@grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' $(TEST_DIR)/CMakeCache.txt || rm -f $(TEST_DIR)/CMakeCache.txt
	@cmake -S . -B $(TEST_DIR) -G Ninja $(TEST_CONFIG) -DTOLVAR_TEST_PROCESSORS=$(JOBS) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@ctest --test-dir $(TEST_DIR) --output-on-failure -j $(TEST_JOBS) \
	  --resource-spec-file $(abspath $(TEST_DIR))/test-resources.json

# The tree is clang-format clean and its includes follow the arrows between folders.
check: deps
	@scripts/check-format
	@scripts/check-includes

# g++, Debian's default compiler, reads what only the tests build (a syntax-only pass), so that
# the tests keep building with it; make build uses clang.
gcc-check: deps
	@scripts/check-gcc $(GCC_CHECK_DIR)

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF -DTOLVAR_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

# The fuzz targets alone, built as the tests are (clang, sanitizers, -O0, unity), each run for a
# few seconds from its seeds: a quick check that they build and run, not a fuzzing campaign
# (README). -O0, since the sanitized HTTP layer takes several times longer to compile at -O1 and a
# few seconds of fuzzing need no speed.
fuzz-check: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja $(TEST_CONFIG) -DTOLVAR_FUZZ=ON -DTOLVAR_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzz_targets -j $(JOBS)
	@fuzz/run.sh $(FUZZ_DIR) $(or $(FUZZ_SECONDS),5)

clean:
	rm -rf build
