# The node image of `ipnet kube`: the node program as the main process under tini, with socat
# to reach its shell socket (`ipnet up --kube`), and linuxnode with ip and ping for Linux nodes
# (an image FROM this one adds the programs they run). Debian packages only.
#   podman build -t ipnode:latest -f Containerfile .     (or: docker build ...)

FROM debian:bookworm AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      cmake ninja-build g++ libreadline-dev libsodium-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt VERSION ./
COPY src src
COPY tools tools
COPY bench bench
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPNODE_TESTS=OFF \
 && cmake --build build --target ipnode linuxnode \
 && strip build/ipnode build/linuxnode

FROM debian:bookworm-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libreadline8 libsodium23 tini socat iproute2 iputils-ping \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --uid 10001 --user-group --no-create-home --home-dir /nonexistent ipnode
COPY --from=build /src/build/ipnode /src/build/linuxnode /usr/local/bin/
USER 10001:10001
WORKDIR /tmp
ENTRYPOINT ["/usr/bin/tini", "--"]
CMD ["ipnode", "-config", "/etc/ipnode/node.lnx"]
