// Drives one NetworkManager on the real host for the integration tests.
//
//   net_driver CONFIG_FILE
//
// Reads one command per line on standard input and answers each with one line:
//   status   -> "ok <NetworkStatus as JSON>"
//   clients  -> "ok <count>" or "err <message>"
//   apply    -> "ok" or "err <message>" (newlines in the message shown as \n)
#include <iostream>
#include <string>

#include "core/config.h"
#include "traffic/network.h"

namespace {

std::string oneLine(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: net_driver CONFIG_FILE\n";
    return 2;
  }
  auto cfg = zz::Config::loadFile(argv[1]);
  if (!cfg) {
    std::cerr << "load config: " << cfg.error().message() << "\n";
    return 1;
  }
  zz::traffic::NetworkManager manager(**cfg);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      std::cout << "ok " << nlohmann::ordered_json(manager.GetStatus()).dump() << std::endl;
    } else if (line == "clients") {
      auto n = manager.GetConnectedClients();
      if (n) std::cout << "ok " << *n << std::endl;
      else std::cout << "err " << oneLine(n.error().message()) << std::endl;
    } else if (line == "apply") {
      auto r = manager.ApplyNetworkConfig();
      if (r) std::cout << "ok" << std::endl;
      else std::cout << "err " << oneLine(r.error().message()) << std::endl;
    } else {
      std::cout << "err unknown command " << line << std::endl;
    }
  }
  return 0;
}
