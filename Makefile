# The whole set-up is `make run` or `make test`; both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: run test build bootstrap bench fuzz sanitize package package-check format format-check clean

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@echo "Quillory $$($(BUILD_DIR)/bin/quillory-cli --version | cut -d' ' -f2-)"
	@$(BUILD_DIR)/bin/quillory

test: build
	@scripts/test-harness ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target whisper-cli whisper-server
	@scripts/test-harness scripts/run-benchmarks $(BUILD_DIR)

# A Debian package of the install rules, in $(BUILD_DIR)/quillory_*.deb.
# Configured to require the voice-activity model: a package never ships without it.
package: build
	@cmake -S . -B $(BUILD_DIR) -DQUILLORY_REQUIRE_VAD_MODEL=ON >/dev/null
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && realpath quillory_*.deb

# Not part of `test`: lintian and the desktop validators on the package, then apt install in
# a clean Debian 12 (debootstrap, cached in ~/.cache) and the programs run there. Needs root.
package-check: package
	@scripts/package-check $(BUILD_DIR)

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, in its own clang build;
# FUZZ_MINUTES per target (fractions allowed). Not part of `make test`.
FUZZ_DIR ?= build-fuzz
FUZZ_MINUTES ?= 1
fuzz: bootstrap
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang (sudo apt-get install clang)"; exit 1; }
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLORY_FUZZ=ON -DQUILLORY_BUILD_TESTS=OFF -DQUILLORY_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_MINUTES)

# Not part of `test`: the suite under ASan+UBSan (build-asan) and TSan (build-tsan).
sanitize: bootstrap
	@JOBS=$(JOBS) scripts/sanitize

# The clang-format version scripts/bootstrap installs: another version formats differently.
CLANG_FORMAT ?= clang-format-14
format: bootstrap
	@git ls-files '*.cpp' '*.h' | xargs $(CLANG_FORMAT) -i

# Fails, naming the files, when a source file differs from what `make format` would write.
format-check: bootstrap
	@git ls-files '*.cpp' '*.h' | xargs $(CLANG_FORMAT) --dry-run --Werror

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
