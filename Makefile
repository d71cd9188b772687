# The two set-up commands of a new machine: `make demo` and `make test`.
# Both install the missing Debian packages, then configure and build.
# `make soak` drives SOAK_RUNS scheduled runs against one installation in a
# world that changes at random from SOAK_SEED (a new seed when empty; it is
# printed, so that a failure can be replayed) and SOAK_SERVER (nginx or
# apache): scripts/soak.
# `make bench` builds in release mode into its own directory and runs the
# benchmarks (bench/run.py); it writes bench/RESULTS.md. BENCH_ARGS go to
# bench/run.py, e.g. BENCH_ARGS="--also 0a1b2c3=/path/to/older/reruzavazad"
# for rows of an earlier build measured in the same rounds.
BUILD ?= build
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# Seconds of fuzzing per target for `make fuzz`.
FUZZ_TIME ?= 60
JOBS ?= $(shell nproc)
SOAK_RUNS ?= 300
SOAK_SEED ?=
SOAK_SERVER ?= nginx
BENCH_TARGETS = reruzavazad ordersim rz_write_config bench_programs

.PHONY: deps build sanitize demo test soak package piuparts bench fuzz clean

# `make test` and `make sanitize` (CI) build with warnings as errors; any
# other build keeps what its build directory was configured with
# (RZ_WERROR=OFF turns it off again).
RZ_WERROR ?=
test sanitize: RZ_WERROR = ON
WERROR_FLAG = $(if $(RZ_WERROR),-DRZ_WERROR=$(RZ_WERROR))

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(WERROR_FLAG)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j 2
	$(MAKE) sanitize

# The unit tests and a few whole runs again, under AddressSanitizer and
# UndefinedBehaviorSanitizer; the peers come from the plain build.
sanitize: build
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DRZ_SANITIZE=ON -DRZ_PEER_BUILD=$(abspath $(BUILD)) $(WERROR_FLAG)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j 2

soak: build
	/usr/bin/python3 scripts/soak --runs $(SOAK_RUNS) --build $(BUILD) --server $(SOAK_SERVER) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

demo: build
	/usr/bin/python3 scripts/demo.py $(BUILD)

# The Debian package of the installation under /opt/reruzavazad, written
# into $(BUILD) (scripts/build-deb; `make test` builds and checks it too).
package: build
	scripts/build-deb $(BUILD)

# The package installed, upgraded from the previous one, removed and purged
# by piuparts in a clean Debian 12 chroot (root, network, some minutes;
# scripts/piuparts). CI checks the maintainer scripts in a scratch dpkg
# root instead (tests/e2e/test_package.py).
piuparts: build
	scripts/install-deps piuparts
	scripts/piuparts $(BUILD)

bench: deps
	scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	cmake --install $(BENCH_BUILD) --prefix $(BENCH_BUILD)/stage >/dev/null
	/usr/bin/python3 bench/run.py $(BENCH_BUILD) $(BENCH_ARGS)

# Every fuzz target for FUZZ_TIME seconds at the lowest priority; see fuzz/run.
fuzz: deps
	scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DRZ_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
