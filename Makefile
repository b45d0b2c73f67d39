# make run   - install what is missing, build (release) and start qx in the foreground with
#              the terminal UI, data under .qx-home/ (ARGS replaces "-i": ARGS="-c my.hcl"
#              runs the SSH daemon form); see scripts/run for Envoy and the demo
# make test  - install what is missing, build (debug) and run every test
# make asan  - the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench - build the benchmarks (release); run them from build/release/bench/
JOBS ?= $(shell nproc)
QX_HOME ?= $(CURDIR)/.qx-home
ARGS ?= -i

.PHONY: setup run test asan bench clean

setup:
	@scripts/setup

build/%/build.ninja: CMakeLists.txt CMakePresets.json | setup
	cmake --preset $*

run: setup
	cmake --preset release >/dev/null
	cmake --build build/release --target qx envoy_standin -j $(JOBS)
	@exec scripts/run build/release/bin "$(QX_HOME)" $(ARGS)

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
