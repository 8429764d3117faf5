# A thin layer over CMake, so that a newcomer needs only `make run` and `make test`.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test bench clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Attached to the caller's terminal, as a person runs it.
run: build
	./$(BUILD_DIR)/matmul

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	scripts/bench $(BUILD_DIR)/matmul

clean:
	rm -rf $(BUILD_DIR) build-*
