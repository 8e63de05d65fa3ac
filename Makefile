# Two commands set everything up on a fresh Debian machine:
#   make run   installs what is missing, builds, and starts a node on nets/two-hosts/h1.lnx
#   make test  installs what is missing, builds, and runs unit and functional tests
#              (plain build, then the ThreadSanitizer build)
#   make net   builds and starts the example network nets/ring in one console (tools/ipnet)
PACKAGES := cmake ninja-build g++ libreadline-dev libsodium-dev libgtest-dev python3-pytest tmux \
            iproute2 tcpdump iputils-ping iputils-tracepath traceroute bird2 graphviz \
            python3-matplotlib python3-yaml clang-tidy \
            podman runc catatonit tini socat curl iperf3 \
            python3-aiohttp chromium chromium-driver python3-selenium
JOBS ?= $(shell nproc)
CONFIG ?= nets/two-hosts/h1.lnx

.PHONY: deps build run net test test-plain test-tsan test-asan fuzz bench clean

deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/ipnode -config $(CONFIG)

net: build
	tools/ipnet up nets/ring

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPNODE_SANITIZE=thread -DIPNODE_NAMING=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && IPNODE_TIMEOUT_FACTOR=3 TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPNODE_SANITIZE=address -DIPNODE_NAMING=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && IPNODE_TIMEOUT_FACTOR=3 ASAN_OPTIONS="detect_leaks=0" ctest --output-on-failure -j $(JOBS)

test: test-plain test-tsan

fuzz: deps
	dpkg -s clang >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq clang)
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DIPNODE_FUZZ=ON -DIPNODE_NAMING=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_parse_packet fuzz_tcp_machine
	mkdir -p build-fuzz/corpus && ./build-fuzz/fuzz_parse_packet build-fuzz/corpus tests/fuzz/corpus -max_total_time=$${FUZZ_SECONDS:-60}
	mkdir -p build-fuzz/corpus_tcp_machine && ./build-fuzz/fuzz_tcp_machine build-fuzz/corpus_tcp_machine tests/fuzz/corpus_tcp_machine -max_total_time=$${FUZZ_SECONDS:-60}

bench: build
	/usr/bin/python3 bench/run.py

clean:
	rm -rf build build-tsan build-asan build-fuzz
