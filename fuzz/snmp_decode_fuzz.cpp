// Any datagram: decoding returns a message or an error and never reads outside the bytes.
// What decodes survives the trip through the table and the response encoder unchanged.
#include <cstdint>
#include <cstdlib>

#include "snmp/ber.h"
#include "snmp/oid_table.h"

using namespace zz::snmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = decodeSNMPMessage(Bytes(data, size));
  if (!msg) return 0;

  OidTable::Builder table;
  for (const auto& vb : msg->varBinds) table.add(vb.oid, kTagInteger, std::int64_t{1});
  auto built = table.build();
  for (const auto& vb : msg->varBinds) {
    if (built->find(vb.oid) < 0) std::abort();
    (void)built->findNext(vb.oid);
  }

  const std::string out = encodeSNMPResponse(msg->version, msg->community, msg->requestID, msg->varBinds);
  auto back = decodeSNMPMessage(out);
  if (!back || back->community != msg->community || back->requestID != msg->requestID ||
      back->varBinds.size() != msg->varBinds.size())
    std::abort();
  for (std::size_t i = 0; i < msg->varBinds.size(); ++i)
    if (back->varBinds[i].oid != msg->varBinds[i].oid) std::abort();
  return 0;
}
