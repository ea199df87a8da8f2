// What this process holds open (tests only).
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace orv::test {

// Number of this process's open descriptors that are TCP client sockets
// connected to `port` (remote port), whatever their state.
inline int tcp_sockets_on_port(std::uint16_t port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      (void)local;
      if (inode != 0 && port_of(remote) == port) inodes.insert(inode);
    }
  }
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      char target[256];
      std::string path = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.contains(inode)) ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace orv::test

namespace orv::test {

// Whether every byte sent over the TCP connections of `port` (both ends in
// this process) has been read by its receiver: no send or receive queue holds
// data.
inline bool tcp_queues_drained(std::uint16_t port) {
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      if (port_of(local) != port && port_of(remote) != port) continue;
      auto colon = queues.find(':');
      if (std::stoul(queues.substr(0, colon), nullptr, 16) != 0 || std::stoul(queues.substr(colon + 1), nullptr, 16) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace orv::test
