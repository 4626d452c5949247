# The two everyday commands are `make run` and `make test`; both do their own set-up.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: deps build build-test run test format clean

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

format:
	@find cmd config pkg internal tests -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
