# Entry points for people and CI. Every target installs what is missing first.
.PHONY: all deps build release run test test-default test-asan test-tsan fuzz fuzz-smoke bench clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# The optimised build without debug information (-O3), as a package would be built.
release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Starts the application; on a machine without a display, on a virtual X server. Builds only
# what it runs: the executable and the sandbox tool it confines programs with. Registers it
# first for the current user as the handler of quorvel: links.
run: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target quorvel-desktop
	@bash scripts/install-desktop-entry ./build/default/app/quorvel-desktop
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec ./build/default/app/quorvel-desktop; fi; \
	echo "make run: no display here, so the application runs on a virtual X server (xvfb-run)"; \
	exec xvfb-run -a ./build/default/app/quorvel-desktop

# The test command: every test, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

test-default: build
	@ctest --preset default

# Tests labelled "tsan" (threads and async code) under ThreadSanitizer.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@bash scripts/run-tsan ctest --preset tsan

# libFuzzer targets; fuzz-smoke runs each for FUZZ_SECONDS.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

fuzz-smoke: fuzz
	@bash scripts/fuzz-smoke build/fuzz $(FUZZ_SECONDS)

bench: build
	@bash scripts/run-benchmarks build/default

clean:
	rm -rf build
