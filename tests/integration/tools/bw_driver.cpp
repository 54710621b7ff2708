// Drives one BandwidthManager on the real host for the integration tests.
//
//   bw_driver DEVICE GLOBAL_DOWN GLOBAL_UP DEFAULT_UP DEFAULT_DOWN [IFB_DEVICE]
//
// Reads one command per line on standard input and answers each with one line, "ok ..." or
// "err <message>" (newlines in the message shown as \n):
//   init | cleanup                      -> ok | err
//   add MAC IP UP DOWN                  -> ok | err
//   update MAC UP DOWN                  -> ok | err
//   remove MAC                          -> ok
//   defaults GD GU DD DU                -> ok
//   client MAC                          -> ok <class> <upload class> | err not shaped
//   state                               -> ok <global down> <global up> <default down> <default up> <upload 0|1>
// The shaper's log goes to standard error.
#include <iostream>
#include <sstream>
#include <string>

#include "traffic/bandwidth.h"

namespace {

std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void answer(const zz::Result<>& r) {
  if (r) std::cout << "ok" << std::endl;
  else std::cout << "err " << oneLine(r.error().message()) << std::endl;
}

// Arguments are text from the test: parsed here, and a bad one answered with the parse error.
template <typename T, typename Use>
void withParsed(const zz::Result<T>& value, Use&& use) {
  if (value) use(*value);
  else answer(zz::fail(value.error()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: bw_driver DEVICE GLOBAL_DOWN GLOBAL_UP DEFAULT_UP DEFAULT_DOWN [IFB_DEVICE]\n";
    return 2;
  }
  auto num = [](const char* s) { return static_cast<std::int64_t>(std::stoll(s)); };
  auto shaper = zz::traffic::NewBandwidthManagerWithIFB(argv[1], num(argv[2]), num(argv[3]), num(argv[4]),
                                                        num(argv[5]), argc == 7 ? argv[6] : "ifb0");
  auto& bw = *shaper;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, mac, ip;
    std::int64_t a = 0, b = 0, c = 0, d = 0;
    in >> cmd;
    if (cmd == "init") {
      answer(bw.Init());
    } else if (cmd == "cleanup") {
      answer(bw.Cleanup());
    } else if (cmd == "add" && in >> mac >> ip >> a >> b) {
      auto m = zz::net::Mac::parse(mac);
      withParsed(m, [&](const zz::net::Mac& m) {
        withParsed(zz::net::Ipv4::parse(ip), [&](zz::net::Ipv4 addr) { answer(bw.AddClientShaping(m, addr, a, b)); });
      });
    } else if (cmd == "update" && in >> mac >> a >> b) {
      withParsed(zz::net::Mac::parse(mac), [&](const zz::net::Mac& m) { answer(bw.UpdateClientShaping(m, a, b)); });
    } else if (cmd == "remove" && in >> mac) {
      withParsed(zz::net::Mac::parse(mac), [&](const zz::net::Mac& m) { answer(bw.RemoveClientShaping(m)); });
    } else if (cmd == "defaults" && in >> a >> b >> c >> d) {
      bw.UpdateDefaults(a, b, c, d);
      std::cout << "ok" << std::endl;
    } else if (cmd == "client" && in >> mac) {
      auto m = zz::net::Mac::parse(mac);
      if (auto cl = m ? bw.Client(*m) : std::nullopt) std::cout << "ok " << cl->classID << " " << cl->upClassID << std::endl;
      else std::cout << "err not shaped" << std::endl;
    } else if (cmd == "state") {
      std::cout << "ok " << bw.GlobalDownKbps() << " " << bw.GlobalUpKbps() << " " << bw.DefaultDownKbps() << " "
                << bw.DefaultUpKbps() << " " << (bw.UploadEnabled() ? 1 : 0) << std::endl;
    } else {
      std::cout << "err unknown command " << oneLine(line) << std::endl;
    }
  }
  return 0;
}
