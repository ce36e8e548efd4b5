# One entry point for what a developer does; thin over CMake presets and npm.
#   make run     build the development launcher and run it against the demo services
#   make test    build everything and run every test layer
#   make check   formatting check plus the sanitizer builds' tests
#   make bench   benchmarks (on demand)
#   make fuzz    libFuzzer targets for a chosen time (FUZZ_SECONDS=600)
#   make package the release archive in dist/ (signed, with update.json, when
#                TOLMO_UPDATE_SIGNING_KEY names a minisign secret key)

PRESET ?= debug
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: all build run test test-cpp test-ui test-e2e check format sanitize bench fuzz package clean

all: build

ui/node_modules/.package-lock.json: ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund

$(BUILD)/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $(PRESET)

build: ui/node_modules/.package-lock.json $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

run: build
	tools/run-launcher.sh $(BUILD)

test: build
	tools/run-tests.sh $(BUILD)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-ui: ui/node_modules/.package-lock.json
	cd ui && npm test

test-e2e: build
	tools/with-display.sh node --test tests/e2e/

check: ui/node_modules/.package-lock.json
	tools/check-format.sh
	$(MAKE) sanitize

sanitize:
	$(MAKE) PRESET=asan test-cpp
	$(MAKE) PRESET=tsan test-cpp

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Benchmarks measure what ships: the release build unless BENCH_PRESET says otherwise.
BENCH_PRESET ?= release
bench:
	$(MAKE) --no-print-directory PRESET=$(BENCH_PRESET) build
	bench/run-all.sh build/$(BENCH_PRESET)

fuzz:
	tools/run-fuzz.sh $(FUZZ_SECONDS)

# The release build's bundle as one archive, the same for a first install
# (tools/install-user.sh) and for the self-update; the key, when given, stays
# a path handed to minisign.
DIST ?= dist
package:
	$(MAKE) --no-print-directory PRESET=release build
	TOLMO_UPDATE_SIGNING_KEY="$(TOLMO_UPDATE_SIGNING_KEY)" cmake --build build/release --target tolmo_package
	mkdir -p "$(DIST)" && rm -f "$(DIST)"/Tolmo-Launcher-*.tar.gz* "$(DIST)/update.json"
	cp -p build/release/package/* "$(DIST)/"
	@ls -l "$(DIST)"

clean:
	rm -rf build dist
