# The two everyday commands are `make run` and `make test`; both do their own set-up.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: deps build build-test run test fuzz fuzz-run format format-check lint clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS)

build-test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVALTA_SANITIZE=ON -DKOVALTA_TESTS=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

run: build
	@scripts/run-dev

test: build-test
	@scripts/run-tests

# The libFuzzer harnesses (clang, ASan+UBSan); `make fuzz-run` runs each for FUZZ_SECONDS (60).
fuzz: deps
	@scripts/install-deps --fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVALTA_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

fuzz-run: fuzz
	@scripts/run-fuzz

SOURCES = find cmd config pkg internal tests fuzz -name '*.cpp' -o -name '*.hpp'

format:
	@$(SOURCES) | xargs clang-format -i

# Fails on any source that `make format` would change.
format-check: deps
	@$(SOURCES) | xargs clang-format --dry-run --Werror

# clang-tidy (the checks of .clang-tidy) over every source of the test build.
lint: build-test
	@scripts/install-deps --lint
	@run-clang-tidy-19 -quiet -p build/test -extra-arg=-Wno-unknown-warning-option \
	  '^$(CURDIR)/(cmd|config|pkg|internal|tests|fuzz)/'

clean:
	rm -rf build
