# make run   - install what is missing, build (release) and start qx in the foreground with
#              the terminal UI, data under .qx-home/ (ARGS replaces "-i": ARGS="-c my.hcl"
#              runs the SSH daemon form); see scripts/run for Envoy and the demo
# make test  - install what is missing, build (debug) and run every test
# make asan  - the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench - build the benchmarks (release); run them from build/release/bench/
# make fuzz  - run every fuzz target for FUZZ_SECONDS (default 60) each on a sanitizer build
JOBS ?= $(shell nproc)
QX_HOME ?= $(CURDIR)/.qx-home
ARGS ?= -i
FUZZ_SECONDS ?= 60

.PHONY: setup run test fuzz-smoke asan bench fuzz clean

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
	$(MAKE) --no-print-directory fuzz-smoke
	cd build/debug && ctest -j $(JOBS) --output-on-failure --no-tests=error

# Every fuzz target for a few seconds over its corpus, under ASan and UBSan.
fuzz-smoke:
	cmake --preset asan >/dev/null
	cmake --build build/asan --target fuzz_targets -j $(JOBS)
	cd build/asan && ctest -L fuzz -j $(JOBS) --output-on-failure --no-tests=error

asan: setup
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest -j $(JOBS) --output-on-failure --no-tests=error

bench: setup
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz --target fuzz_targets -j $(JOBS)
	tools/fuzz/run build/fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
