// Failing stand-ins for the static executable: Debian's static libcurl refers to Kerberos
// (GSS-API, for SPNEGO), OpenLDAP and librtmp, whose static forms are missing (Kerberos) or would
// drag in a second TLS stack (OpenLDAP and librtmp link GnuTLS). The gateway's transfers are
// HTTP and HTTPS only; should curl ever reach one of these, the call fails as on a host without
// credentials or server.
#include <cstdint>

namespace {
constexpr std::uint32_t kFailure = 13u << 16;  // GSS_S_FAILURE
std::uint32_t fail(std::uint32_t* minor) {
  if (minor) *minor = 0;
  return kFailure;
}
struct OIDDesc {
  std::uint32_t length;
  void* elements;
};
OIDDesc hostBasedService{0, nullptr};
}  // namespace

extern "C" {
void* GSS_C_NT_HOSTBASED_SERVICE = &hostBasedService;

std::uint32_t gss_delete_sec_context(std::uint32_t* m, void*, void*) { return fail(m); }
std::uint32_t gss_display_name(std::uint32_t* m, void*, void*, void*) { return fail(m); }
std::uint32_t gss_display_status(std::uint32_t* m, std::uint32_t, int, void*, std::uint32_t*, void*) { return fail(m); }
std::uint32_t gss_import_name(std::uint32_t* m, void*, void*, void*) { return fail(m); }
std::uint32_t gss_init_sec_context(std::uint32_t* m, void*, void*, void*, void*, std::uint32_t, std::uint32_t,
                                   void*, void*, void*, void*, std::uint32_t*, std::uint32_t*) {
  return fail(m);
}
std::uint32_t gss_inquire_context(std::uint32_t* m, void*, void*, void*, std::uint32_t*, void*, std::uint32_t*,
                                  int*, int*) {
  return fail(m);
}
std::uint32_t gss_release_buffer(std::uint32_t* m, void*) { return fail(m); }
std::uint32_t gss_release_name(std::uint32_t* m, void*) { return fail(m); }
std::uint32_t gss_unwrap(std::uint32_t* m, void*, void*, void*, int*, void*) { return fail(m); }
std::uint32_t gss_wrap(std::uint32_t* m, void*, int, std::uint32_t, void*, int*, void*) { return fail(m); }
}

// OpenLDAP and its BER library (ldap:// and ldaps://): connecting fails first, so the rest is
// never reached with a live handle.
namespace {
constexpr int kLDAPFailure = -1;  // LDAP_SERVER_DOWN
}
extern "C" {
int ldap_init_fd() { return kLDAPFailure; }
int ldap_url_parse() { return kLDAPFailure; }
int ldap_pvt_url_scheme2proto() { return -1; }
const char* ldap_err2string() { return "LDAP is not available"; }
int ldap_abandon_ext() { return kLDAPFailure; }
void ldap_free_urldesc() {}
int ldap_get_attribute_ber() { return kLDAPFailure; }
int ldap_get_dn_ber() { return kLDAPFailure; }
int ldap_get_option() { return kLDAPFailure; }
int ldap_set_option() { return kLDAPFailure; }
void ldap_memfree() {}
int ldap_msgfree() { return 0; }
int ldap_msgtype() { return -1; }
int ldap_parse_result() { return kLDAPFailure; }
int ldap_parse_sasl_bind_result() { return kLDAPFailure; }
int ldap_result() { return -1; }
int ldap_sasl_bind() { return kLDAPFailure; }
int ldap_search_ext() { return kLDAPFailure; }
int ldap_start_tls() { return kLDAPFailure; }
int ldap_unbind_ext() { return 0; }
void ber_bvfree() {}
void ber_free() {}
void ber_memfree() {}
int ber_sockbuf_add_io() { return -1; }
}

// librtmp (rtmp://): allocation yields nothing, so no session ever starts.
extern "C" {
void* RTMP_Alloc() { return nullptr; }
void RTMP_Close() {}
int RTMP_Connect1() { return 0; }
int RTMP_ConnectStream() { return 0; }
void RTMP_Free() {}
void RTMP_Init() {}
int RTMP_Read() { return -1; }
void RTMP_SetBufferMS() {}
int RTMP_SetupURL() { return 0; }
int RTMP_Write() { return -1; }
}
