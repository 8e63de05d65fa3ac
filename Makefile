# Two commands set everything up on a fresh Debian machine:
#   make run   installs what running a node needs, builds the node only, and starts it on
#              nets/two-hosts/h1.lnx
#   make test  installs what the tests need, builds, and runs unit and functional tests
#              (plain build, then the ThreadSanitizer build)
#   make net   builds and starts the example network nets/ring in one console (tools/ipnet)
#   make install [PREFIX=/usr/local] [DESTDIR=]   the node, the tools, ipnet's library, man pages
#   make image  the container image of Containerfile (podman); make image-local without a registry
SHELL := /bin/bash

# What each use needs, so a command installs only its own (docs/install.md lists them).
RUN_PACKAGES := cmake ninja-build g++ libreadline-dev libsodium-dev
NET_PACKAGES := $(RUN_PACKAGES) python3
PICTURE_PACKAGES := graphviz python3-matplotlib
PAGE_PACKAGES := python3-aiohttp node-xterm
KUBE_PACKAGES := python3-yaml
CONTAINER_PACKAGES := podman runc catatonit tini socat iputils-ping
KERNEL_PACKAGES := iproute2 tcpdump iputils-ping iputils-tracepath traceroute bird2 curl iperf3
INSTALL_PACKAGES := $(RUN_PACKAGES) python3
TEST_PACKAGES := $(sort $(NET_PACKAGES) $(PICTURE_PACKAGES) $(PAGE_PACKAGES) $(KUBE_PACKAGES) \
                 $(CONTAINER_PACKAGES) $(KERNEL_PACKAGES) $(INSTALL_PACKAGES) \
                 libgtest-dev python3-pytest clang-tidy tmux man-db groff-base \
                 chromium chromium-driver python3-selenium)
JOBS ?= $(shell nproc)
CONFIG ?= nets/two-hosts/h1.lnx
PREFIX ?= /usr/local
DESTDIR ?=
IMAGE ?= ipnode:latest
# The build `make run`, `make net` and `make install` use.
BUILD_DIR ?= build

.PHONY: deps deps-run deps-net deps-pictures deps-page deps-kube deps-containers deps-kernel \
        deps-install deps-test configure build build-node run net test test-plain test-tsan \
        test-asan fuzz bench install image image-local clean

# $(1): the packages; installs those that are missing.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

deps-run: ; $(call install_missing,$(RUN_PACKAGES))
deps-net: ; $(call install_missing,$(NET_PACKAGES))
deps-pictures: ; $(call install_missing,$(PICTURE_PACKAGES))
deps-page: ; $(call install_missing,$(PAGE_PACKAGES))
deps-kube: ; $(call install_missing,$(KUBE_PACKAGES))
deps-containers: ; $(call install_missing,$(CONTAINER_PACKAGES))
deps-kernel: ; $(call install_missing,$(KERNEL_PACKAGES))
deps-install: ; $(call install_missing,$(INSTALL_PACKAGES))
deps-test: ; $(call install_missing,$(TEST_PACKAGES))
deps: deps-test

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The node only: what the first prompt needs.
build-node: deps-run configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ipnode

build: deps-test
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPNODE_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

# $(1): an interactive command whose standard error is kept in $(2). The node's `exit` ends it
# with status 1, and so does a node that could not start, which says why on standard error in a
# fatal record or a line that is no log record. Only the first is a quiet end. Standard error
# goes through tee in a pipeline, which the shell waits for whole, so the file is complete before
# it is read (tee -i outlives the interrupt key that ends the node).
define interactive
	@status=0; { $(1) 2>&1 1>&3 3>&- | tee -i $(2) >&2; } 3>&1; status=$${PIPESTATUS[0]}; \
	if [ $$status -eq 1 ] && ! grep -q 'msg="fatal ' $(2) && ! grep -qv '^time=' $(2); then \
	  status=0; fi; \
	exit $$status
endef

run: build-node
	$(call interactive,$(BUILD_DIR)/ipnode -config $(CONFIG),$(BUILD_DIR)/run.stderr)

net: deps-net configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ipnode linkimpair
	tools/ipnet up nets/ring --node $(BUILD_DIR)/ipnode

# $(1): a build folder; CTest with every skipped test listed after its summary with the reason
# (pytest's -rs lines in CTest's log).
define ctest_run
	@cd $(1) && status=0; $(2) ctest --output-on-failure -j $(JOBS) || status=$$?; \
	skips=$$(grep -h '^SKIPPED' Testing/Temporary/LastTest.log); \
	if [ -n "$$skips" ]; then echo "Skipped tests, with the reasons:"; echo "$$skips"; fi; \
	exit $$status
endef

test-plain: build
	$(call ctest_run,build,)

test-tsan: deps-test
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPNODE_SANITIZE=thread -DIPNODE_NAMING=OFF -DIPNODE_TESTS=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	$(call ctest_run,build-tsan,IPNODE_TIMEOUT_FACTOR=3 TSAN_OPTIONS="halt_on_error=1 exitcode=66")

test-asan: deps-test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPNODE_SANITIZE=address -DIPNODE_NAMING=OFF -DIPNODE_TESTS=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	$(call ctest_run,build-asan,IPNODE_TIMEOUT_FACTOR=3 ASAN_OPTIONS="detect_leaks=0")

test: test-plain test-tsan

fuzz: deps-run
	dpkg -s clang >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq clang)
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DIPNODE_FUZZ=ON -DIPNODE_NAMING=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_parse_packet fuzz_tcp_machine
	mkdir -p build-fuzz/corpus && ./build-fuzz/fuzz_parse_packet build-fuzz/corpus tests/fuzz/corpus -max_total_time=$${FUZZ_SECONDS:-60}
	mkdir -p build-fuzz/corpus_tcp_machine && ./build-fuzz/fuzz_tcp_machine build-fuzz/corpus_tcp_machine tests/fuzz/corpus_tcp_machine -max_total_time=$${FUZZ_SECONDS:-60}

bench: deps-net deps-kernel deps-pictures configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	/usr/bin/python3 bench/run.py

# The programs, ipnet's and tcpgraph's library, the man pages. Nothing built depends on PREFIX:
# the installed tools find their library and the node beside themselves.
install: deps-install configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target installable
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The image from Debian's images and packages (podman fetches debian:bookworm the first time).
image: deps-containers
	podman build -t $(IMAGE) -f Containerfile .

# The same image from this machine's own files, with no registry.
image-local: deps-containers build-node
	cmake --build $(BUILD_DIR) -j $(JOBS) --target linuxnode
	rm -rf $(BUILD_DIR)/image-root
	/usr/bin/python3 tools/image_root.py $(BUILD_DIR)/ipnode $(BUILD_DIR)/image-root
	podman build -t $(IMAGE) -f Containerfile.local $(BUILD_DIR)/image-root

clean:
	rm -rf build build-tsan build-asan build-fuzz
