# The two set-up commands of a new machine: `make demo` and `make test`.
# Both install the missing Debian packages, then configure and build.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build demo test clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j 2

demo: build
	/usr/bin/python3 scripts/demo.py $(BUILD)

clean:
	rm -rf $(BUILD)
