# Set-up is two commands: `make test` and `make run`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all bootstrap panel configure build build-app run test test-unit test-panel asan bench format format-check clean

all: build

bootstrap:
	@scripts/bootstrap

# The panel's three files, embedded into the app by the native build.
panel: bootstrap
	@cd web && npm run --silent build >/dev/null

configure: bootstrap panel
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# Only what tools/run-app starts: the app, the stand-ins beside it and the
# host root; no suite is built.
build-app: configure
	@cmake --build --preset app -j $(JOBS)

# Builds the app and starts it on this machine (tools/run-app).
run: build-app
	@tools/run-app

# Every suite through CTest, then the unit suites again under ASan + UBSan,
# and the core's suites under ThreadSanitizer.
test: build
	@ctest --preset default
	@$(MAKE) --no-print-directory asan
	@$(MAKE) --no-print-directory tsan
	@$(MAKE) --no-print-directory test-panel

# The panel's type check and its Vitest suites (jsdom).
test-panel: bootstrap
	@cd web && npm run --silent typecheck && npm test --silent

asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

tsan: bootstrap
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan

# Benchmarks run from an optimised build of the bench programs and what they
# start (the app against a bare window needs the panel); no test is built.
bench: panel
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; "$$b"; done

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format:
	@clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	@rm -rf build
