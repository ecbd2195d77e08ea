# Entry points for people and CI. Everything installs what it needs first.
#   make run    install, build, start the companion (default home and port)
#   make test   install, build, run every test
SHELL := /bin/bash
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps build build-asan run test unit-test asan-test integration-test browser-test \
        node-deps bench fuzz tsan-test clean demo dist check-dist windows windows-test

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release

build-asan: deps
	cmake --preset asan-ubsan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan-ubsan

run: build
	./build/narv-companion $(ARGS)

node-deps: deps
	@if [ ! -d tests/node_modules ] || [ tests/package-lock.json -nt tests/node_modules/.package-lock.json ]; then \
	  npm ci --prefix tests --no-audit --no-fund; fi

unit-test: build
	ctest --preset release

# The unit tests and the server's integration tests, both under the sanitizers.
asan-test: build-asan node-deps
	ctest --preset asan-ubsan
	cd tests && NARV_BIN=$(CURDIR)/build-asan/narv-companion node --test --test-concurrency=1 integration/

integration-test: build node-deps
	cd tests && NARV_BIN=$(CURDIR)/build/narv-companion node --test --test-concurrency=1 integration/

browser-test: build node-deps
	cd tests && NARV_BIN=$(CURDIR)/build/narv-companion node --test --test-concurrency=1 browser/

test: unit-test asan-test integration-test browser-test

# The unit tests and the server's integration tests under ThreadSanitizer
# (not part of `make test`: a slower, occasional check of the threading).
tsan-test: deps node-deps
	cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan
	cd tests && NARV_BIN=$(CURDIR)/build-tsan/narv-companion node --test --test-concurrency=1 integration/

# Each libFuzzer target for FUZZ_SECONDS (clang, sanitizers on).
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	for f in build-fuzz/*_fuzz; do mkdir -p build-fuzz/corpus/$$(basename $$f); \
	  $$f -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/$$(basename $$f) || exit 1; done

bench: build
	bash bench/run-all.sh

# Interactive: the test coordination server (with a generated checkpoint) and
# the companion on free loopback ports; Ctrl+C stops both.
demo: build
	@bash scripts/demo.sh

# The Windows program, cross-built with mingw-w64: build-win64/narv-companion.exe.
# The dependencies are built once into a cache outside the tree.
NARV_BUILD_TESTS_WIN ?= OFF
windows:
	@bash scripts/install-windows-deps.sh
	bash scripts/build-windows-deps.sh >/dev/null
	cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DNARV_WERROR=ON -DNARV_BUILD_BENCH=OFF \
	  -DNARV_BUILD_TESTS=$(NARV_BUILD_TESTS_WIN) $(CMAKE_FLAGS) >/dev/null
	cmake --build build-win64

# The Windows program's tests under Wine (scripts/wine-tests.sh): its unit
# tests, the command-line, tools, local server and shard suites against the
# .exe, setup to sync with a non-ASCII home against the coordination server,
# and one checkpoint cut into the same bytes by the Linux program and the .exe.
windows-test: build node-deps
	$(MAKE) windows NARV_BUILD_TESTS_WIN=ON
	bash scripts/wine-tests.sh

# The Windows bundle for volunteers: dist/narv-companion-<version>-win64.zip
# and .msi, packed from the cross-built program (make windows). Given
# WIN_EXE=<file> on the command line, packs that file as it is instead.
WIN_EXE ?= build-win64/narv-companion.exe
ifeq ($(origin WIN_EXE),command line)
dist:
else
dist: windows
endif
	bash scripts/dist.sh "$(WIN_EXE)" dist

# The bundle checked under Wine: the zip's program and the installed one.
check-dist: dist
	bash scripts/check-dist.sh dist

clean:
	rm -rf build build-debug build-asan build-tsan build-fuzz build-win64 dist
