# The whole set-up is `make run` or `make test`; both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: run test build bootstrap bench sanitize format clean

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/quillory

test: build
	@scripts/test-harness ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target whisper-cli
	@scripts/test-harness scripts/run-benchmarks $(BUILD_DIR)

# Not part of `test`: the suite under ASan+UBSan (build-asan) and TSan (build-tsan).
sanitize: bootstrap
	@JOBS=$(JOBS) scripts/sanitize

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
