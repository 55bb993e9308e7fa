# Front door around CMake. `make demo` and `make check` do all the set-up on a
# fresh Debian machine (scripts/install-deps installs what is missing).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# Cross builds, one folder per triple; their tests run under qemu-user, where
# most of a test's time is emulated start-up and waiting, so CTest runs more
# at once than there are cores.
CROSS_BUILD ?= build-cross
CROSS_TRIPLES ?= mipsel-linux-gnu s390x-linux-gnu mips-linux-gnu
CROSS_CTEST_FLAGS ?= --output-on-failure -j $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all deps configure check check-cross demo install lint format clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	scripts/install-deps base

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# Every triple is built and run even when an earlier one fails; the target
# fails if any did.
check-cross:
	scripts/install-cross-deps $(CROSS_BUILD) $(CROSS_TRIPLES)
	@failed=""; \
	for t in $(CROSS_TRIPLES); do \
	    echo "== check-cross: $$t"; \
	    { cmake -S . -B $(CROSS_BUILD)/$$t -C $(CROSS_BUILD)/$$t-init.cmake \
	          -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$$t.cmake $(CMAKE_FLAGS) >/dev/null && \
	      cmake --build $(CROSS_BUILD)/$$t -j $(JOBS) && \
	      (cd $(CROSS_BUILD)/$$t && ctest $(CROSS_CTEST_FLAGS)); } || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "check-cross: failed on$$failed"; exit 1; fi; \
	echo "check-cross: passed on $(CROSS_TRIPLES)"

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

clean:
	rm -rf $(BUILD) $(CROSS_BUILD)
