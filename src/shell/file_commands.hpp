#pragma once
// sf and rf: a whole file over one connection. The file's bytes are the connection's whole
// stream; the sender's close marks the end of the file.

#include <cstdint>
#include <string>

#include "shell/tcp_commands.hpp"
#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace shell {

// sf filename ip port [tahoe]: checks the arguments, then runs DoSendFile on a task of its own.
util::Result<void> SendFileCommand(tcp::NodeInfo& node, const Args& args);
// rf filename port: checks the arguments, then runs DoRecvFile on a task of its own.
util::Result<void> RecvFileCommand(tcp::NodeInfo& node, const Args& args);

// Connects, sets the congestion control, streams the file (read a block ahead of the loop's
// sending), closes, and
// waits until the connection is TIME_WAIT or CLOSED.
void DoSendFile(std::string filename, std::string address, std::uint16_t port, tcp::NodeInfo& node,
                std::string cc_algo);

// Listens on the port, accepts one client, streams everything it sends into a temporary file
// beside the named one, renames it onto the name once the client closed, then closes the
// connection and the listener.
void DoRecvFile(std::string filename, std::uint16_t port, tcp::NodeInfo& node);

}  // namespace shell
