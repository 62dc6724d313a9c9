# The two commands that matter: `make demo` and `make test`. Each installs
# what is missing first, so a fresh machine needs nothing else.
BUILD_DIR ?= build
PACKAGE_BUILD_DIR ?= build-package
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The configure preset (CMakePresets.json); `make test` builds as CI does, with
# warnings as errors.
PRESET ?= default
FUZZ_SECONDS ?= 10

.PHONY: all deps configure build demo test test-fast package node-package sanitize fuzz bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job: the self-test and a short sidecar exchange against a local
# stand-in dictation service. It prints the address of the service's page;
# for a person at a terminal the service stays up for the page until Enter
# is pressed (DEMO_KEEP_SERVICE=1; the demo's test never waits).
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target scribelet scribelet-devservice
	@BUILD_DIR=$(BUILD_DIR) DEMO_KEEP_SERVICE=1 ./scripts/demo.sh

# Everything: each fuzzer briefly, the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the whole suite as built normally.
test: fuzz sanitize test-fast
test test-fast: PRESET = ci

# The unit and process tests alone.
test-fast: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A .tar.gz, and on Debian/Ubuntu a .deb, in $(PACKAGE_BUILD_DIR) (CPack),
# from a build of the packaged programs alone: the tests are not built.
package: deps
	@cmake --preset package -B $(PACKAGE_BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	@cd $(PACKAGE_BUILD_DIR) && cpack

# The Node host library as a tarball in $(BUILD_DIR), for `npm install <tarball>`.
node-package:
	@BUILD_DIR=$(BUILD_DIR) ./scripts/pack-node.sh

sanitize:
	@JOBS=$(JOBS) ./scripts/sanitize.sh

# Each libFuzzer target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=120 for longer).
fuzz:
	@JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

# scribelet against curl on loopback; not part of `make test` (bench/RESULTS.md).
bench:
	@./bench/run.sh

clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_BUILD_DIR) build-asan build-fuzz build-bench
