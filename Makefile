# make run   - install what is missing, build (release) and start qx in the foreground
# make test  - install what is missing, build (debug) and run every test
# make asan  - the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench - build the benchmarks (release); run them from build/release/bench/
JOBS ?= $(shell nproc)
QX_HOME ?= $(CURDIR)/.qx-home
ARGS ?=

.PHONY: setup run test asan bench clean

setup:
	@scripts/setup

build/%/build.ninja: CMakeLists.txt CMakePresets.json | setup
	cmake --preset $*

run: setup
	cmake --preset release >/dev/null
	cmake --build build/release --target qx -j $(JOBS)
	mkdir -p $(QX_HOME)
	exec build/release/bin/qx --home $(QX_HOME) $(ARGS)

test: setup
	cmake --preset debug >/dev/null
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest -j $(JOBS) --output-on-failure --no-tests=error

asan: setup
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest -j $(JOBS) --output-on-failure --no-tests=error

bench: setup
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

clean:
	rm -rf build
