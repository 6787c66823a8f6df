# `make run` and `make test` do all set-up on a fresh Debian 12 machine.
.PHONY: run build test test-release test-asan fuzz bench format clean

JOBS ?= 2

build:
	@bash scripts/setup.sh
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/cmd/server/server

test-release: build
	ctest --preset release -j $(JOBS)

test-asan:
	@bash scripts/setup.sh
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test: test-release test-asan

fuzz:
	@bash scripts/setup.sh
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target head_reader_fuzz
	bash scripts/fuzz.sh build/fuzz

bench: build
	@bash scripts/setup.sh --bench
	bash bench/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
