# The suite's two commands:  make run   (build and start the converter)
#                            make test  (build and run every test)
# Both install what is missing first.

JOBS    ?= $(shell nproc)
BUILD   ?= build
CMAKE_FLAGS ?=

# Only the tests draw offscreen; `make run` shows the converter on the
# user's own display.
TEST_ENV = QT_QPA_PLATFORM=offscreen
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
          LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build run test sanitize asan tsan fuzz-smoke bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/kobalt ]; then \
	  $(BUILD)/bin/kobalt; \
	else \
	  echo "The converter kobalt is not built yet: the libraries and their tests are what stands so far (see README.md)."; \
	fi

test: build
	cd $(BUILD) && $(TEST_ENV) ctest -j $(JOBS) --output-on-failure --timeout 600

sanitize: asan tsan

asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DVY_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && $(TEST_ENV) $(SAN_ENV) ctest -j $(JOBS) --output-on-failure --timeout 900 -LE nosan

tsan: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DVY_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && $(TEST_ENV) $(SAN_ENV) ctest -j $(JOBS) --output-on-failure --timeout 900 -L threads

# Every fuzz target for a minute on its seed corpus, all at once (clang).
fuzz-smoke: deps
	JOBS=$(JOBS) bash scripts/fuzz-smoke.sh 60

bench: build
	@set -e; for b in $(BUILD)/bin/bench-*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan build-fuzz
