# Front door around CMake. `make demo` and `make check` do all the set-up on a
# fresh Debian machine (scripts/install-deps installs what is missing).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# Cross builds, one folder per triple (scripts/check-cross). CROSS_TRIPLES empty: every
# triple of cmake/toolchains/triples; CROSS_CTEST_FLAGS empty: twice as many CTest jobs as
# build jobs, as most of an emulated test's time is start-up and waiting.
CROSS_BUILD ?= build-cross
CROSS_TRIPLES ?=
CROSS_CTEST_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = msg_decode_request msg_decode_reply msg_round_trip conversion

.PHONY: all deps configure check check-cross check-static demo install lint format clean bench fuzz-build fuzz-smoke \
	fuzz-seeds check-asan check-tsan check-valgrind

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	scripts/install-deps base

# Configures tree $(1) with the settings $(2) when it has no build system yet, and on every
# call that passes CMAKE_FLAGS, so that a setting given after a failed configure is taken.
# $(3) goes before cmake (the compiler, for one).
vesk_configure = @if [ ! -f $(1)/CMakeCache.txt ] || { [ ! -f $(1)/Makefile ] && [ ! -f $(1)/build.ninja ]; } || \
	[ -n "$(strip $(CMAKE_FLAGS))" ]; then $(3) cmake -S . -B $(1) $(2) $(CMAKE_FLAGS); fi

configure: deps
	$(call vesk_configure,$(BUILD))

check: all
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# Every triple is built and run even when an earlier one fails; the target fails if any did,
# and ends with each triple's suite result.
check-cross:
	@JOBS=$(JOBS) CROSS_BUILD=$(CROSS_BUILD) CROSS_CTEST_FLAGS="$(CROSS_CTEST_FLAGS)" \
	    scripts/check-cross $(CROSS_TRIPLES) -- $(CMAKE_FLAGS)

# A static build (BUILD_SHARED_LIBS=OFF) installed into $(STATIC_BUILD)/prefix, and a client
# linked against it with `pkg-config --static`, run against its `veskctl serve`.
STATIC_BUILD ?= build-static
check-static: deps
	tests/check_static.sh $(CURDIR) $(STATIC_BUILD) $(JOBS) $(CMAKE_FLAGS)

# The size table of docs/porting.md, both ways of linking the C++ runtime among its rows, from
# the builds that make check, check-static and check-cross (mips-linux-musl, whose rehearsal
# links it shared, and mips-linux-muslsf) left.
SIZE_BUILDS ?= $(BUILD) $(STATIC_BUILD) $(CROSS_BUILD)/mips-linux-musl $(CROSS_BUILD)/mips-linux-muslsf \
	$(CROSS_BUILD)/mips-linux-musl/firmware-rehearsal/build
.PHONY: size-table
size-table:
	scripts/size-table --write docs/porting.md $(SIZE_BUILDS)

# The mips-linux-musl suite on booted big-endian MIPS kernels (16 KiB and 4 KiB pages), one
# emulated board per kernel; scripts/check-device says what it builds and caches.
DEVICE_BUILD ?= build-device
.PHONY: check-device device-memory
check-device:
	JOBS=$(JOBS) CROSS_BUILD=$(CROSS_BUILD) DEVICE_BUILD=$(DEVICE_BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS)" \
	    scripts/check-device
# What the daemon and 30 clients hold in a 64 MiB guest, into docs/PERFORMANCE.md (after check-device).
device-memory:
	JOBS=$(JOBS) CROSS_BUILD=$(CROSS_BUILD) DEVICE_BUILD=$(DEVICE_BUILD) scripts/device-memory

demo: all
	tools/demo.sh $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

lint: all
	scripts/install-deps lint
	scripts/lint $(BUILD)

format:
	scripts/install-deps lint
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

# Release builds of the benchmarks in their own trees, one with the host's thread pools and one
# with the device's (cmake/VeskNng.cmake); prints one table of figures and ratios, with the
# throughput, footprint and round trip of both side by side, and writes it into
# docs/PERFORMANCE.md. About nine minutes; bench/run_bench.sh lists the knobs.
BENCH_BUILD ?= build-bench
BENCH_DEVICE_BUILD ?= $(BENCH_BUILD)-device
BENCH_TARGETS = vesk_bench_coding vesk_bench_log vesk_bench_rtt vesk_bench_footprint vesk_bench_scale veskctl
# GCC 12 at -O3 reports a string concatenation in veskctl as an overlapping memcpy
# (-Wrestrict, a known false positive of that release); it stays a warning here.
BENCH_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
	-DVESK_BUILD_TOOLS=ON -DCMAKE_CXX_FLAGS=-Wno-error=restrict $(CMAKE_FLAGS)
bench:
	scripts/install-deps base bench
	cmake -S . -B $(BENCH_BUILD) $(BENCH_CMAKE_FLAGS) -DVESK_NNG_PROFILE=default
	cmake -S . -B $(BENCH_DEVICE_BUILD) $(BENCH_CMAKE_FLAGS) -DVESK_NNG_PROFILE=device
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	cmake --build $(BENCH_DEVICE_BUILD) -j $(JOBS) --target vesk_bench_rtt vesk_bench_footprint vesk_bench_scale veskctl
	bench/run_bench.sh $(BENCH_BUILD) $(BENCH_DEVICE_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(BENCH_DEVICE_BUILD) $(CROSS_BUILD) $(STATIC_BUILD) build-asan build-tsan build-valgrind

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer; any report fails the run.
SAN_JOBS ?= $(JOBS)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
check-asan: deps
	$(call vesk_configure,build-asan,-DVESK_SANITIZE=address)
	cmake --build build-asan -j $(SAN_JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(SAN_JOBS)

# The whole suite under ThreadSanitizer. tests/tsan.supp holds only races proven to lie inside
# NNG, each with its reason; our own code has no suppression.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp"
check-tsan: deps
	$(call vesk_configure,build-tsan,-DVESK_SANITIZE=thread)
	cmake --build build-tsan -j $(SAN_JOBS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(SAN_JOBS)

# The process-level tests under valgrind memcheck, helper programs included: no definitely
# lost byte, no invalid access. Slow; not part of CI.
check-valgrind: deps
	scripts/install-deps valgrind
	$(call vesk_configure,build-valgrind)
	cmake --build build-valgrind -j $(JOBS)
	tests/valgrind.sh build-valgrind


# libFuzzer targets, built with clang apart from the main build.
fuzz-build:
	scripts/install-deps base fuzz
	$(call vesk_configure,$(FUZZ_BUILD),-DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_TOOLS=OFF,CC=clang CXX=clang++)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS)) fuzz_seed_generator

# Each target for FUZZ_SECONDS from the committed seeds; what it finds goes to $(FUZZ_BUILD)/corpus,
# never into fuzz/corpus. The decoders' log lines are silenced (-close_fd_mask=2); libFuzzer and the
# sanitizers still report, and a crash input re-run by hand shows the broken promise's message.
fuzz-smoke: fuzz-build
	set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
		$(FUZZ_BUILD)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=2 \
			-artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

# Rewrites the committed seeds from the sample records (after a schema or wire-format change).
fuzz-seeds: fuzz-build
	rm -rf fuzz/corpus
	$(FUZZ_BUILD)/fuzz/fuzz_seed_generator fuzz/corpus
