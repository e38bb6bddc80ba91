# Entry points. `make test` and `make demo` work on a fresh Debian 12 machine as root.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
TARGETS    ?=

.PHONY: all deps build test test-cluster test-asan test-tsan bench fuzz demo install clean format format-check

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

test: deps
	$(MAKE) format-check
	$(MAKE) build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600 $(CTEST_ARGS)

# The worker fleet on a virtual network of namespaces (root; 4.5 minutes or more): steady
# state, a cut link, a killed job server, bad links, a killed worker host.
test-cluster: deps
	$(MAKE) build
	./tests/cluster/run-cluster $(BUILD) || [ $$? -eq 77 ]

# All tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(MAKE) build BUILD=build-asan CMAKE_ARGS="-DTESSEL_SANITIZE=address,undefined -DTESSEL_BENCH=OFF"
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j $(JOBS) --output-on-failure --timeout 900 $(CTEST_ARGS)

# The tests of threaded code under ThreadSanitizer.
test-tsan: deps
	$(MAKE) build BUILD=build-tsan CMAKE_ARGS="-DTESSEL_SANITIZE=thread -DTESSEL_BENCH=OFF"
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L threaded -j $(JOBS) --output-on-failure --timeout 900 $(CTEST_ARGS)

bench: deps
	$(MAKE) build
	./bench/run-all $(BUILD)

# The libFuzzer targets (clang, every library instrumented); fuzz/run.sh runs them.
fuzz: deps
	$(MAKE) build BUILD=build-fuzz TARGETS=fuzz_targets CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSEL_FUZZ=ON -DTESSEL_SANITIZE=address,undefined -DTESSEL_BENCH=OFF"

demo: deps
	$(MAKE) build
	./scripts/demo $(BUILD)

# Programs, systemd unit, the user it runs as, and (only where none exist yet) the
# configuration and a fresh key. Into a staging DESTDIR only files are installed; on the live
# system the user is created and may read the configuration and the key.
SYSUSERS = $(DESTDIR)/usr/lib/sysusers.d/tessel_worker.conf
# The programs are installed stripped; their debug information goes to /usr/lib/debug beside
# the path they are installed at (found through the debug link) and by build id.
define install_program
	objcopy --only-keep-debug $(1) $(BUILD)/install/$(notdir $(1)).debug
	objcopy --strip-unneeded --add-gnu-debuglink=$(BUILD)/install/$(notdir $(1)).debug \
	  $(1) $(BUILD)/install/$(notdir $(1))
	install -D -m 0755 $(BUILD)/install/$(notdir $(1)) $(DESTDIR)/usr/local/bin/$(notdir $(1))
	install -D -m 0644 $(BUILD)/install/$(notdir $(1)).debug \
	  $(DESTDIR)/usr/lib/debug/usr/local/bin/$(notdir $(1)).debug
	id=$$(readelf -n $(1) | sed -n 's/^ *Build ID: *//p'); if [ -n "$$id" ]; then \
	  d=$$(printf %s "$$id" | cut -c1-2); f=$$(printf %s "$$id" | cut -c3-); \
	  mkdir -p $(DESTDIR)/usr/lib/debug/.build-id/$$d; \
	  ln -sf ../../usr/local/bin/$(notdir $(1)).debug $(DESTDIR)/usr/lib/debug/.build-id/$$d/$$f.debug; \
	fi
endef
install: build
	mkdir -p $(BUILD)/install
	$(call install_program,$(BUILD)/tessel-worker/tessel_worker)
	$(call install_program,$(BUILD)/skyprobe/skyprobe)
	scdoc <man/tessel_worker.8.scd >$(BUILD)/install/tessel_worker.8
	scdoc <man/skyprobe.1.scd >$(BUILD)/install/skyprobe.1
	install -D -m 0644 $(BUILD)/install/tessel_worker.8 $(DESTDIR)/usr/local/share/man/man8/tessel_worker.8
	install -D -m 0644 $(BUILD)/install/skyprobe.1 $(DESTDIR)/usr/local/share/man/man1/skyprobe.1
	install -D -m 0644 etc/tessel_worker.service $(DESTDIR)/lib/systemd/system/tessel_worker.service
	install -D -m 0644 etc/tessel_worker.sysusers $(SYSUSERS)
	install -d -m 0755 $(DESTDIR)/etc/tessel_worker
	[ -e $(DESTDIR)/etc/tessel_worker/tessel_worker.conf ] || \
	  install -m 0640 etc/tessel_worker.conf $(DESTDIR)/etc/tessel_worker/tessel_worker.conf
	[ -e $(DESTDIR)/etc/tessel_worker/secret.key ] || \
	  (umask 077 && openssl rand -hex 16 | tr -d '\n' >$(DESTDIR)/etc/tessel_worker/secret.key)
	if [ -z "$(DESTDIR)" ]; then \
	  if command -v systemd-sysusers >/dev/null; then systemd-sysusers $(SYSUSERS); \
	  elif ! getent passwd tessel_worker >/dev/null; then \
	    useradd --system --user-group --home-dir /var/lib/tessel_worker --no-create-home \
	      --shell /usr/sbin/nologin --comment "Tessel worker" tessel_worker; \
	  fi; \
	  chgrp tessel_worker /etc/tessel_worker/tessel_worker.conf /etc/tessel_worker/secret.key; \
	  chmod g+r,g-w /etc/tessel_worker/tessel_worker.conf /etc/tessel_worker/secret.key; \
	fi

# The tree stays formatted: `make test` checks it, `make format` fixes it.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h' '*.c' 2>/dev/null)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@if [ -z "$(FORMAT_FILES)" ]; then echo "format-check: not a git checkout, skipped"; \
	else clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format-check: ok"; fi

clean:
	rm -rf build build-asan build-tsan build-fuzz
