# Entry points for people and CI. Everything installs what it needs first.
#   make run    install, build, start the companion (default home and port)
#   make test   install, build, run every test
SHELL := /bin/bash
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps build build-asan run test unit-test asan-test integration-test browser-test \
        node-deps bench clean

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

asan-test: build-asan
	ctest --preset asan-ubsan

integration-test: build node-deps
	cd tests && NARV_BIN=$(CURDIR)/build/narv-companion node --test --test-concurrency=1 integration/

browser-test: build node-deps
	cd tests && NARV_BIN=$(CURDIR)/build/narv-companion node --test --test-concurrency=1 browser/

test: unit-test asan-test integration-test browser-test

bench: build
	bash bench/run-all.sh

clean:
	rm -rf build build-debug build-asan
