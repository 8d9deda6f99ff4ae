// Which TCP ports this process listens on, as the kernel sees it: the LISTEN sockets of
// /proc/net/tcp and /proc/net/tcp6 whose inode is one of this process's open descriptors.
// Start-up readiness uses it to know that listener threads have bound, without connecting.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

// One socket line of /proc/net/tcp(6): local port (host order), TCP state and inode. False
// for the heading line and for anything that does not parse.
bool MvParseProcNetTcpLine(std::string_view line, uint16_t& port, unsigned& state,
                           uint64_t& inode);

// The ports that sockets of this process listen on (IPv4 and IPv6, any address).
std::set<uint16_t> MvOwnListeningPorts();
