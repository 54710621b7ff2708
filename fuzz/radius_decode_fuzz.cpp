// libFuzzer target for the RADIUS request decoder (scripts/fuzz builds and runs it).
// The first byte picks the shape: raw datagrams as they come off the wire, or the rest taken
// as the attribute bytes of a request signed with the secret, so that mutations reach the
// attribute walk of Accounting-Requests past their authenticator check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "subscribers/radius_codec.h"

using namespace zz::radius;

namespace {

const std::string kSecret = "fuzz-secret";

// The Request Authenticator of an Accounting-Request, written into it.
void signAccounting(std::string& packet) {
  std::string input = packet;
  input.replace(4, 16, std::string(16, '\0'));
  input += kSecret;
  packet.replace(4, 16, zz::crypto::view(zz::crypto::md5({input})));
}

void check(std::string_view datagram) {
  auto p = decodeRequest(datagram, kSecret);
  if (!p) return;
  // What an accepted packet promises: attributes tile it, values lie inside it.
  std::size_t pos = kHeaderLen;
  for (const auto& a : p->attributes()) {
    if (a.offset != pos + 2) std::abort();
    pos += a.length + 2u;
  }
  if (pos != p->bytes().size() || p->bytes().size() > datagram.size()) std::abort();
  (void)p->first(attr::UserName);
  (void)p->uint32(attr::AcctStatusType);
  (void)p->ipv4(attr::FramedIPAddress);
  if (auto pw = decodePassword(*p, kSecret); pw && pw->size() > kMaxPasswordLen) std::abort();
  AttributeWriter a;
  a.addUint32(attr::SessionTimeout, 60);
  std::string reply = encodeReply(Code::AccessAccept, *p, a, kSecret, true);
  if (!checkResponse(reply, p->identifier(), p->authenticator(), kSecret)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check(rest); break;
    default: {
      // A header around raw attribute bytes, signed as a client would sign it.
      const Code code = data[0] % 3 == 1 ? Code::AccessRequest : Code::AccountingRequest;
      Authenticator auth{};
      for (std::size_t i = 0; i < auth.size() && i < rest.size(); ++i) auth[i] = static_cast<std::uint8_t>(rest[i]);
      std::string packet = encodeRequest(code, 1, auth, AttributeWriter(), kSecret);
      packet.append(rest.substr(0, kMaxPacketLen - packet.size()));
      packet[2] = static_cast<char>(packet.size() >> 8);
      packet[3] = static_cast<char>(packet.size() & 0xff);
      if (code == Code::AccountingRequest) signAccounting(packet);
      check(packet);
    }
  }
  return 0;
}
