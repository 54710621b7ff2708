// The configuration file: any text either loads or fails with a "parse config: " error, and
// what loads survives save -> load -> save byte for byte (the first save writes the defaults
// and generated secrets; from then on nothing may drift).
#include <cstdint>
#include <fstream>
#include <iterator>

#include "core/config.h"
#include "fuzz_support.h"

namespace {

using namespace zz;

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz::Scratch::path("zovadido.json");
  writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto first = Config::loadFile(path);
  if (!first) {
    if (!first.error().message().starts_with("parse config: ")) fuzz::violated("load failed without a parse error");
    return 0;
  }
  if (auto r = (*first)->Save(); !r) fuzz::violated("a loaded configuration does not save");
  const std::string saved = readFile(path);

  auto second = Config::loadFile(path);
  if (!second) fuzz::violated("a saved configuration does not load");
  if (auto r = (*second)->Save(); !r) fuzz::violated("a reloaded configuration does not save");
  if (readFile(path) != saved) fuzz::violated("save -> load -> save changed the file");
  // The sections themselves agree as well, not only their written form.
  const Config& a = **first;
  const Config& b = **second;
  const bool same = a.Machine == b.Machine && a.Network == b.Network && a.Bandwidth == b.Bandwidth &&
                    a.Coinslot == b.Coinslot && a.Portal == b.Portal && a.Admin == b.Admin && a.Cloud == b.Cloud &&
                    a.RemoteAccess == b.RemoteAccess && a.PPPoE == b.PPPoE && a.RADIUS == b.RADIUS &&
                    a.SNMP == b.SNMP && a.PortPriority == b.PortPriority && a.ELoading == b.ELoading &&
                    a.SpinWheel == b.SpinWheel && a.Metrics == b.Metrics && a.Update == b.Update;
  if (!same)
    fuzz::violated("a reloaded configuration differs from the one saved");
  return 0;
}
