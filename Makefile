# Front door around CMake. `make demo` and `make check` do all the set-up on a
# fresh Debian machine (scripts/install-deps installs what is missing).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps configure check demo install lint format clean check-asan check-tsan check-valgrind \
	fuzz-build fuzz-seeds fuzz-smoke

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	scripts/install-deps base

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest $(CTEST_FLAGS)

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

clean:
	rm -rf $(BUILD) build-asan build-tsan build-valgrind

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer; any report fails the run.
SAN_JOBS ?= $(JOBS)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
check-asan: deps
	@test -f build-asan/CMakeCache.txt || cmake -S . -B build-asan -DVESK_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(SAN_JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(SAN_JOBS)

# The whole suite under ThreadSanitizer. tests/tsan.supp holds only races proven to lie inside
# NNG, each with its reason; our own code has no suppression.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp"
check-tsan: deps
	@test -f build-tsan/CMakeCache.txt || cmake -S . -B build-tsan -DVESK_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(SAN_JOBS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(SAN_JOBS)

# The process-level tests under valgrind memcheck, helper programs included: no definitely
# lost byte, no invalid access. Slow; not part of CI.
check-valgrind: deps
	scripts/install-deps valgrind
	@test -f build-valgrind/CMakeCache.txt || cmake -S . -B build-valgrind $(CMAKE_FLAGS)
	cmake --build build-valgrind -j $(JOBS)
	tests/valgrind.sh build-valgrind

# libFuzzer targets (clang, ASan + UBSan) in build-fuzz/. fuzz-seeds rewrites fuzz/corpus/ from
# the valid encodings of all 42 record types; fuzz-smoke runs each target for FUZZ_SECONDS from
# a scratch copy of its committed corpus, so the committed seeds stay as they are.
FUZZ_TARGETS = msg_decode_request msg_decode_reply msg_roundtrip conversion
FUZZ_SECONDS ?= 60
fuzz-build:
	scripts/install-deps fuzz
	@test -f build-fuzz/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVESK_BUILD_FUZZ=ON \
		-DVESK_SANITIZE=address -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz) make_seeds

fuzz-seeds: fuzz-build
	build-fuzz/fuzz/make_seeds fuzz/corpus

fuzz-smoke: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
		rm -rf build-fuzz/smoke/$$t && mkdir -p build-fuzz/smoke/$$t; \
		echo "fuzz-smoke: $$t for $(FUZZ_SECONDS) s"; \
		build-fuzz/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -close_fd_mask=2 \
			-timeout=10 -max_len=8192 -artifact_prefix=build-fuzz/smoke/$$t- \
			build-fuzz/smoke/$$t fuzz/corpus/$$t > build-fuzz/smoke/$$t.log 2>&1 \
			|| { tail -n 60 build-fuzz/smoke/$$t.log; exit 1; }; \
		grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' build-fuzz/smoke/$$t.log; \
	done
