# The two commands a user needs: `make demo` and `make test`. Both set up the
# machine first, so they work on a fresh Debian 12 install.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench asan fuzz clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

# `make bench` runs every benchmark at its quick size (about 10 MB each);
# QV5_BENCH_SIZE=100, 200 or 1000 adds the larger points, BENCH=bench_name runs one.
BENCH ?=
bench: deps
	cmake --preset bench
	cmake --build build-bench -j $(JOBS) $(if $(BENCH),--target $(BENCH))
	@scripts/bench.sh build-bench $(BENCH)

asan: deps
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The fuzz preset whole (clang: the libraries, programs and libFuzzer targets
# with their seeds), then each target run for FUZZ_SECONDS; not part of test.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh build-fuzz

clean:
	rm -rf $(BUILD) build-asan build-bench build-fuzz
