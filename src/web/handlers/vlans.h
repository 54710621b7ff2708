#pragma once

#include "web/http.h"

namespace zz::subscribers {
class VLANService;
}

namespace zz::web {

// The VLAN endpoints. Unlike the rest of the API, failures are plain text whose body is
// {"error": message} and a line break, and successes carry no content type.
class VLANHandler {
 public:
  // nullptr: every endpoint answers 503.
  explicit VLANHandler(subscribers::VLANService* vlans) : vlans_(vlans) {}

  // GET /api/admin/vlans
  void ListVLANs(Request& req, Response& res);
  // POST /api/admin/vlans
  void CreateVLAN(Request& req, Response& res);
  // PUT /api/admin/vlans/{id}
  void UpdateVLAN(Request& req, Response& res);
  // DELETE /api/admin/vlans/{id}
  void DeleteVLAN(Request& req, Response& res);

 private:
  subscribers::VLANService* vlans_;
};

}  // namespace zz::web
