/*
 * Connects the RIP engine to the node's loop, port and forwarding table. Arrivals, interface
 * changes, timer expiries and the start all become a step passed to Run, which applies it to the
 * engine and then carries out the Output it returns: routes, timer, log lines, messages. The
 * engine does no input or output itself, and its state belongs to the loop, so a new event source
 * should go through Run there as well.
 */
#include "rip/driver.hpp"

#include <random>

#include "util/logging.hpp"

namespace rip {

namespace {

Config FromNodeConfig(const ip::IPConfig& c) {
  Config config;
  for (const ip::InterfaceConfig& i : c.Interfaces) {
    // Links start as up; later changes reach the engine through the interface observer.
    config.Links.push_back(Link{i.Name, i.AssignedIP, i.AssignedPrefix, true});
  }
  config.Originated = c.OriginatingPrefixes;
  config.Neighbors = c.RipNeighbors;
  config.Timers = Timers{Seconds(c.RipTimers.Update), Seconds(c.RipTimers.Timeout),
                         Seconds(c.RipTimers.Garbage)};
  // Seeds the engine's random update periods and hold-off times.
  config.Seed = std::random_device{}();
  return config;
}

}  // namespace

util::Result<std::unique_ptr<Driver>> Driver::StartIfConfigured(ip::IPStack& stack,
                                                                udp::Ports& ports,
                                                                const ip::IPConfig& config) {
  // A null driver is a success here, meaning that RIP is not configured; callers must tell it from
  // an error.
  if (config.RoutingMode != ip::RoutingMode::Rip) return nullptr;
  auto driver = std::make_unique<Driver>(stack, ports, FromNodeConfig(config));
  if (util::Result<void> started = driver->Start(); !started) {
    return util::Unexpected(started.error());
  }
  return driver;
}

Driver::Driver(ip::IPStack& stack, udp::Ports& ports, Config config)
    : stack_(stack),
      ports_(ports),
      engine_(std::move(config), stack.Loop().Now()),
      timer_(stack.Loop(), [this] { Run([](Engine& e, Time now) { return e.Tick(now); }); }) {
  stack.AddInterfaceObserver([this](ip::Interface& iface, bool up) {
    Run([&](Engine& e, Time now) { return e.SetLinkUp(now, iface.Name, up); });
  });
}

util::Result<void> Driver::Start() {
  const util::Result<void> bound = ports_.Bind(wire::kRipPort, [this](const udp::Arrival& d) {
    // An arrival without an interface gets an empty link name, which the engine drops unless a
    // link bears that name.
    const Arrival a{d.From == nullptr ? std::string() : d.From->Name, d.Src, d.SrcPort, d.Dst,
                    d.Payload};
    Run([&](Engine& e, Time now) { return e.Receive(now, a); });
  });
  if (!bound) {
    return util::Unexpected(util::Error(
        StartError::PortInUse,
        util::flog::Log().WithError(bound.error().Text()).Describe("Could not bind the RIP port")));
  }
  // The port is bound before the first requests leave, because they are sent from it and their
  // answers come back to it. The step runs on the loop, where the engine's state lives.
  stack_.Loop().Call([this] { Run([](Engine& e, Time now) { return e.Start(now); }); });
  return {};
}

template <typename Step>
void Driver::Run(Step step) {
  Output out = step(engine_, stack_.Loop().Now());
  if (out.RoutesChanged) {
    // The engine hands over its complete set of usable routes, not a difference, since
    // SetLearnedRoutes replaces the earlier ones.
    std::vector<ip::FwdEntry> routes;
    for (const Route& r : engine_.ForwardingRoutes()) {
      routes.push_back(ip::FwdEntry{ip::RouteType::Rip, r.Prefix, nullptr, r.Metric, r.NextHop});
    }
    stack_.SetLearnedRoutes(std::move(routes));
  }
  // Re-armed after each step, because a step can bring the next deadline forward or push it back.
  timer_.ResetAt(engine_.NextDeadline());
  // Each drop names its sender and reason: one kind for the limit of repeated warnings.
  for (const std::string& line : out.Drops)
    util::flog::Log().OfKind("Dropping RIP message").Warn(line);
  for (const std::string& line : out.Warnings) util::flog::Log().Warn(line);
  SendMessages(out);
}

void Driver::SendMessages(const Output& out) {
  for (const Send& s : out.Sends) {
    const util::Result<void> sent =
        ports_.SendTo(wire::kRipPort, s.To, s.Port, wire::EncodeRip(s.Message));
    // A failed send loses that message only; the remaining ones are still tried.
    if (!sent) {
      util::flog::Log()
          .WithError(sent.error().Text())
          .OfKind("Could not send RIP message")
          .Info("Could not send RIP message to " + s.To.String());
    }
  }
}

}  // namespace rip
