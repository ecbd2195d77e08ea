# Entry points for people and CI. Everything installs what it needs first.
#   make run    install, build, start the companion (default home and port)
#   make test   install, build, run every test
#   make bench  install the anchors too, build, run every benchmark
SHELL := /bin/bash
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps build build-asan run test unit-test asan-test integration-test browser-test \
        node-deps bench fuzz build-fuzz build-tsan tsan-test tsan-ci thread-safety clean demo dist \
        check-dist windows windows-test windows-crash-test screenshots tidy format-check
.PHONY: load-test fault-test crash-test fulldisk-test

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

# ThreadSanitizer build; ccache, when present, keeps rebuilds short. Object
# files are shared between checkouts under the same CCACHE_BASEDIR (with
# debug information ccache would also key them by the build directory, which
# CCACHE_NOHASHDIR leaves out: only the recorded compile directory differs).
# Line tables only (-g1): race reports keep their files and lines, and the
# compiles take about a quarter less processor time than with -g.
TSAN_LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build-tsan: export CCACHE_BASEDIR ?= $(CURDIR)
build-tsan: export CCACHE_NOHASHDIR ?= 1
build-tsan: deps node-deps
	cmake --preset tsan $(TSAN_LAUNCHER) -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset tsan

# The unit tests and the integration suites under ThreadSanitizer, the
# concurrency suite first (every operation of one companion at once). A race
# report fails a unit test binary at its exit and stops the companion at once
# (halt_on_error), which fails the suite that drove it. The other suites time
# the program (throttle delays, 10-second cut-offs, the run loop's 60-second
# beat, 20-second waits for a sync) or scan its memory, which a binary that
# runs 5 to 15 times slower with its own allocator does not meet; they run in
# `make asan-test` and `make integration-test`.
TSAN_SUITES ?= concurrency server shards cli
tsan-test: build-tsan
	ctest --preset tsan
	cd tests && TSAN_OPTIONS="halt_on_error=1 $(TSAN_OPTIONS)" \
	  NARV_BIN=$(CURDIR)/build-tsan/narv-companion node --test --test-concurrency=1 \
	  $(TSAN_SUITES:%=integration/%.test.mjs)

# The lean form for CI: the unit tests in one process (a race report makes
# it exit 66) and the concurrency suite. The tests find their sources
# relative to the build directory, as under ctest.
tsan-ci: build-tsan
	cd build-tsan && ./narv_unit_tests --gtest_brief=1
	cd tests && TSAN_OPTIONS="halt_on_error=1 $(TSAN_OPTIONS)" \
	  NARV_BIN=$(CURDIR)/build-tsan/narv-companion node --test --test-concurrency=1 \
	  integration/concurrency.test.mjs

# Bounded runs of the real binary on loopback (tests/faults/), each printing
# its figures (docs/RELIABILITY.md): load on the local server, a failing
# coordination server, SIGKILLs at seeded random moments (SEED=n repeats a
# run), and writes failing for lack of space: on a small tmpfs in a mount
# namespace of its own where that is allowed, past RLIMIT_FSIZE otherwise.
FAULTS_RUN = NARV_BIN=$(CURDIR)/build/narv-companion node
load-test: build
	$(FAULTS_RUN) tests/faults/load.mjs
fault-test: build
	$(FAULTS_RUN) tests/faults/faults.mjs
crash-test: build
	$(FAULTS_RUN) tests/faults/crash.mjs
fulldisk-test: build
	@if [ "$$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then \
	  echo "$(FAULTS_RUN) tests/faults/fulldisk.mjs  (in a mount namespace)"; \
	  NARV_BIN=$(CURDIR)/build/narv-companion unshare -m --propagation private node tests/faults/fulldisk.mjs; \
	else \
	  echo "FULLDISK_MODE=fsize $(FAULTS_RUN) tests/faults/fulldisk.mjs"; \
	  FULLDISK_MODE=fsize $(FAULTS_RUN) tests/faults/fulldisk.mjs; \
	fi

# Clang's thread-safety analysis (which lock guards what, which functions
# expect a lock, the lock order) over every source of src/ with the build's
# own flags and -Werror: syntax only, no code is generated.
thread-safety: deps
	cmake --preset thread-safety $(CMAKE_FLAGS) >/dev/null
	ninja -C build-thread-safety -t targets all \
	  | sed -n 's#^\(CMakeFiles/\(narv_[a-z]*\|narv-companion\)\.dir/src/[^:]*\.o\):.*#\1#p' \
	  | xargs ninja -C build-thread-safety

# clang-tidy (.clang-tidy) over the sources of src/ and tests/unit/ (and the
# headers they include) with the flags of a clang-16 configure; any warning
# fails. src/platform/*_windows.cpp are left out: they compile only for
# Windows. TIDY_FILES names other files.
TIDY_JOBS ?= 2
TIDY_FILES ?= $(shell git ls-files 'src/*.cpp' 'tests/unit/*.cpp' | grep -v '_windows\.cpp$$')
tidy: deps
	cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DNARV_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	printf '%s\n' $(TIDY_FILES) \
	  | xargs -P $(TIDY_JOBS) -n 1 clang-tidy-16 -p build-tidy --quiet --warnings-as-errors='*' \
	  2> >(grep -v '^[0-9]* warnings\? generated\.$$' >&2)

# Every C++ file of the tree as clang-format-16 (.clang-format) writes it.
format-check: deps
	git ls-files '*.cpp' '*.h' '*.inc' | xargs clang-format-16 --dry-run --Werror

# Each libFuzzer target (clang 16, AddressSanitizer and UBSan) for
# FUZZ_SECONDS, starting from its committed seeds in tests/fuzz/corpus/<t>/;
# what it finds new goes to build-fuzz/corpus/<t>/, a crash to
# build-fuzz/crashes/. Any finding fails the run (scripts/fuzz-run.sh).
# FUZZ_JOBS targets run at once, one per processor by default, and
# FUZZ_TARGETS="a b" runs only those. Only the targets and the library they
# use are built (not the program), through ccache when it is installed, with
# line tables instead of full debug information: the sanitizers' stack traces
# keep their files and lines; the compiles and the 13 links take less time.
FUZZ_SECONDS ?= 60
FUZZ_FLAGS ?=
FUZZ_JOBS ?= $(shell nproc)
FUZZ_TARGETS ?= $(patsubst %_fuzz.cpp,%,$(notdir $(wildcard tests/fuzz/*_fuzz.cpp)))
build-fuzz: export CCACHE_BASEDIR ?= $(CURDIR)
build-fuzz: export CCACHE_NOHASHDIR ?= 1
build-fuzz: deps
	cmake --preset fuzz $(TSAN_LAUNCHER) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset fuzz --target $(FUZZ_TARGETS:%=%_fuzz)

fuzz: build-fuzz
	@bash scripts/fuzz-run.sh $(FUZZ_SECONDS) $(FUZZ_JOBS) "$(FUZZ_FLAGS)" $(FUZZ_TARGETS)

# Every benchmark, then one table of all figures against their targets. The
# programs the companion is measured against (nginx, Go) are installed here,
# not by `make test`.
bench: build
	@bash scripts/install-bench-deps.sh
	bash bench/run-all.sh

# Interactive: the test coordination server (with a generated checkpoint) and
# the companion on free loopback ports; Ctrl+C stops both.
demo: build
	@bash scripts/demo.sh

# The pictures of docs/USER-GUIDE.md, taken from the real page in headless
# Chromium (scripts/screenshots.mjs) and written to docs/images/. The page is
# in Traditional Chinese, so a CJK font is installed when none is present.
screenshots: build node-deps
	@fc-list :lang=zh-tw family | grep -q . || { \
	  echo "screenshots: installing fonts-wqy-microhei" >&2; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends fonts-wqy-microhei; }
	NARV_BIN=$(CURDIR)/build/narv-companion node scripts/screenshots.mjs docs/images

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

# The crash rounds of crash-test against the .exe under Wine
# (scripts/wine-crash-test.sh): kills during a first setup and during a shard
# download, 5 rounds each (ROUNDS=n, SEED=n to repeat), each checked after a
# restart.
windows-crash-test: node-deps
	$(MAKE) windows
	bash scripts/wine-crash-test.sh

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
	rm -rf build build-debug build-asan build-tsan build-fuzz build-tidy build-win64 dist
