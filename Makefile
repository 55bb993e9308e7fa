# Front door around CMake. `make demo` and `make check` do all the set-up on a
# fresh Debian machine (scripts/install-deps installs what is missing).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps configure check demo install lint format clean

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
	rm -rf $(BUILD)
