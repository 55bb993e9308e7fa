# Front door around CMake. `make demo` and `make check` do all the set-up on a
# fresh Debian machine (scripts/install-deps installs what is missing).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps configure check demo install lint format clean bench

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	scripts/install-deps base

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest $(CTEST_FLAGS)

demo: all
	$(BUILD)/tools/demo/vesk_demo

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

lint: all
	scripts/install-deps lint
	scripts/lint $(BUILD)

format:
	scripts/install-deps lint
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

# Release build of the benchmarks in their own tree; prints one table of figures and ratios.
BENCH_BUILD ?= build-bench
bench:
	scripts/install-deps base bench
	@test -f $(BENCH_BUILD)/CMakeCache.txt || cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_TOOLS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vesk_bench_coding vesk_bench_log vesk_bench_rtt
	bench/run_bench.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
