# The two set-up commands of a new machine: `make demo` and `make test`.
# Both install the missing Debian packages, then configure and build.
# `make bench` builds in release mode into its own directory and runs the
# benchmarks (bench/run.py); it writes bench/RESULTS.md.
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
BENCH_TARGETS = reruzavazad ordersim rz_write_config bench_programs

.PHONY: deps build demo test bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j 2

demo: build
	/usr/bin/python3 scripts/demo.py $(BUILD)

bench: deps
	scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	cmake --install $(BENCH_BUILD) --prefix $(BENCH_BUILD)/stage >/dev/null
	/usr/bin/python3 bench/run.py $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
