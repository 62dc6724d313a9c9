# The two commands that matter: `make demo` and `make test`. Each installs
# what is missing first, so a fresh machine needs nothing else. Both build in
# $(BUILD_DIR) with the same preset, so the second reuses what the first built.
BUILD_DIR ?= build
PACKAGE_BUILD_DIR ?= build-package
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The configure preset (CMakePresets.json) of $(BUILD_DIR), for every target
# that builds there: `ci`, as CI builds, with warnings as errors.
PRESET ?= ci
FUZZ_SECONDS ?= 10
# The extras of install-deps.sh that a target needs besides the build's own.
DEPS_FLAGS ?=

# One line for each phase, so that a long one is never silent.
phase = @printf '==> %s\n'

.PHONY: all deps configure build demo test test-fast package node-package python-package ship sanitize fuzz bench clean

all: build

deps:
	$(phase) "system packages: installing what is missing (scripts/install-deps.sh$(if $(DEPS_FLAGS), $(DEPS_FLAGS)))"
	@./scripts/install-deps.sh $(DEPS_FLAGS)

configure: deps
	$(phase) "configuring $(BUILD_DIR)/ (preset $(PRESET))"
	@cmake --preset $(PRESET) -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	$(phase) "building $(BUILD_DIR)/ ($(JOBS) jobs)"
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job: the self-test and a short sidecar exchange against a local
# stand-in dictation service. It prints the address of the service's page;
# for a person at a terminal the service stays up for the page until Enter
# is pressed (DEMO_KEEP_SERVICE=1; the demo's test never waits).
demo: configure
	$(phase) "building scribelet and scribelet-devservice in $(BUILD_DIR)/ ($(JOBS) jobs)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target scribelet scribelet-devservice
	$(phase) "running the demo (scripts/demo.sh)"
	@BUILD_DIR=$(BUILD_DIR) DEMO_KEEP_SERVICE=1 ./scripts/demo.sh

# Everything: each fuzzer briefly, the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the whole suite as built normally; the
# shipped sidecar first, which the platform packages' tests carry. What
# the tests use is installed first, while a person may still be asked for a
# password: nothing a test runs waits for one.
test: deps fuzz ship sanitize test-fast
test: DEPS_FLAGS = --fuzz --node --format --python

# The unit and process tests alone.
test-fast: build
	$(phase) "testing $(BUILD_DIR)/ (ctest, $(JOBS) at a time)"
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
test-fast: DEPS_FLAGS = --node --format --python

# A .tar.gz, and on Debian/Ubuntu a .deb for scribelet and one for
# scribelet-devservice, in $(PACKAGE_BUILD_DIR) (CPack), from a build of the
# packaged programs alone: the tests are not built.
package: deps
	$(phase) "configuring $(PACKAGE_BUILD_DIR)/ (preset package)"
	@cmake --preset package -B $(PACKAGE_BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	$(phase) "building $(PACKAGE_BUILD_DIR)/ ($(JOBS) jobs)"
	@cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	$(phase) "packaging (cpack)"
	@cd $(PACKAGE_BUILD_DIR) && cpack

# The scribelet the host libraries' platform packages carry, in build-ship/:
# it needs only the C library and libcurl where it runs (checked).
ship: deps
	$(phase) "configuring and building build-ship/ (preset ship, $(JOBS) jobs)"
	@cmake --preset ship >/dev/null
	@cmake --build --preset ship -j $(JOBS)
	$(phase) "checking what the shipped scribelet needs (scripts/check-shipped.sh)"
	@./scripts/check-shipped.sh

# The Node host library and the platform package of this machine
# (@scribelet/sidecar-linux-x64, carrying build-ship/scribelet) as tarballs in
# $(BUILD_DIR), for `npm install <both tarballs>`.
node-package: ship
	@BUILD_DIR=$(BUILD_DIR) ./scripts/pack-node.sh

# The Python host library as wheels in $(BUILD_DIR), built offline with the
# system's setuptools and wheel, for `pip install --no-index <wheel>`: the
# pure one, and the platform wheel of this machine (py3-none-linux_x86_64,
# say), which carries build-ship/scribelet inside the package.
python-package: ship
	@BUILD_DIR=$(BUILD_DIR) ./scripts/pack-python.sh

sanitize:
	@JOBS=$(JOBS) ./scripts/sanitize.sh

# Each libFuzzer target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=120 for longer).
fuzz:
	@JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

# scribelet against curl on loopback; not part of `make test` (bench/RESULTS.md).
bench:
	@./bench/run.sh

clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_BUILD_DIR) build-asan build-fuzz build-bench build-ship
