# The two commands of the README. Each installs what is missing, configures and builds first:
# `make run` only the application, `make test` the application and the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests mostly wait, so more run at once than there are cores (scripts/test-jobs).
TEST_JOBS ?= $(shell scripts/test-jobs)
# More cache settings for the configure step, such as CI's -DZX_DEBUG_INFO=lines.
CMAKE_ARGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(shell command -v ninja >/dev/null && echo -G Ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target zephraxis
	$(BUILD)/src/zephraxis

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	for b in $(BUILD)/bench/Bench*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
