# Thin front end for the README's commands.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench

.PHONY: deps build run test check bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) --target tolvar -j $(JOBS)

# Serves the directory make was started from (the repository when run as `make run`).
run: build
	@$(RELEASE_DIR)/tolvar $(ARGS)

# Unit and end-to-end tests, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" \
	  -DTOLVAR_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

# The tree is clang-format clean and its includes follow the arrows between folders.
check: deps
	@scripts/check-format
	@scripts/check-includes

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF -DTOLVAR_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

clean:
	rm -rf build
