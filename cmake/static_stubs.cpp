// Failing stand-ins for the static executable: Debian's static libcurl refers to Kerberos
// (GSS-API, for SPNEGO), OpenLDAP and librtmp, whose static forms are missing (Kerberos) or would
// drag in a second TLS stack (OpenLDAP and librtmp link GnuTLS). The gateway's transfers are
// HTTP and HTTPS only; should curl ever reach one of these, the call fails as on a host without
// credentials or server. Further down: libraries that are there but that the gateway never
// needs, left out for size (about 1.3 MB of the arm64 executable).
#include <cstddef>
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

// libssh2 (scp:// and sftp://): every transfer is limited to HTTP and HTTPS
// (CURLOPT_PROTOCOLS_STR), so curl never opens an SSH session. Initialisation succeeds because
// curl_global_init calls it; a session, were one ever asked for, is never created.
extern "C" {
int libssh2_init(int) { return 0; }
void libssh2_exit() {}
const char* libssh2_version(int) { return "0 (not built in)"; }
void* libssh2_session_init_ex() { return nullptr; }
void* libssh2_session_abstract() { return nullptr; }
void* libssh2_session_callback_set() { return nullptr; }
const char* libssh2_session_hostkey() { return nullptr; }
const char* libssh2_hostkey_hash() { return nullptr; }
void* libssh2_agent_init() { return nullptr; }
void* libssh2_knownhost_init() { return nullptr; }
void* libssh2_sftp_init() { return nullptr; }
void* libssh2_sftp_open_ex() { return nullptr; }
void* libssh2_channel_free() { return nullptr; }
void* libssh2_scp_recv2() { return nullptr; }
void* libssh2_scp_send64() { return nullptr; }
char* libssh2_userauth_list() { return nullptr; }
int libssh2_userauth_authenticated() { return 0; }
void libssh2_session_set_blocking() {}
void libssh2_agent_free() {}
void libssh2_knownhost_free() {}
int libssh2_session_last_error(void*, const char** msg, int* len, int) {
  static const char kText[] = "SSH is not built in";
  if (msg) *msg = kText;
  if (len) *len = sizeof kText - 1;
  return -1;
}
// LIBSSH2_ERROR_SOCKET_NONE: what a session that never connected reports.
#define ZZ_SSH_FAIL(name) int name() { return -1; }
ZZ_SSH_FAIL(libssh2_agent_connect)
ZZ_SSH_FAIL(libssh2_agent_disconnect)
ZZ_SSH_FAIL(libssh2_agent_get_identity)
ZZ_SSH_FAIL(libssh2_agent_list_identities)
ZZ_SSH_FAIL(libssh2_agent_userauth)
ZZ_SSH_FAIL(libssh2_channel_read_ex)
ZZ_SSH_FAIL(libssh2_channel_send_eof)
ZZ_SSH_FAIL(libssh2_channel_wait_closed)
ZZ_SSH_FAIL(libssh2_channel_wait_eof)
ZZ_SSH_FAIL(libssh2_channel_write_ex)
ZZ_SSH_FAIL(libssh2_knownhost_add)
ZZ_SSH_FAIL(libssh2_knownhost_checkp)
ZZ_SSH_FAIL(libssh2_knownhost_del)
ZZ_SSH_FAIL(libssh2_knownhost_get)
ZZ_SSH_FAIL(libssh2_knownhost_readfile)
ZZ_SSH_FAIL(libssh2_knownhost_writefile)
ZZ_SSH_FAIL(libssh2_session_block_directions)
ZZ_SSH_FAIL(libssh2_session_disconnect_ex)
ZZ_SSH_FAIL(libssh2_session_flag)
ZZ_SSH_FAIL(libssh2_session_free)
ZZ_SSH_FAIL(libssh2_session_handshake)
ZZ_SSH_FAIL(libssh2_session_last_errno)
ZZ_SSH_FAIL(libssh2_session_method_pref)
ZZ_SSH_FAIL(libssh2_sftp_close_handle)
ZZ_SSH_FAIL(libssh2_sftp_last_error)
ZZ_SSH_FAIL(libssh2_sftp_mkdir_ex)
ZZ_SSH_FAIL(libssh2_sftp_read)
ZZ_SSH_FAIL(libssh2_sftp_readdir_ex)
ZZ_SSH_FAIL(libssh2_sftp_rename_ex)
ZZ_SSH_FAIL(libssh2_sftp_rmdir_ex)
ZZ_SSH_FAIL(libssh2_sftp_seek64)
ZZ_SSH_FAIL(libssh2_sftp_shutdown)
ZZ_SSH_FAIL(libssh2_sftp_stat_ex)
ZZ_SSH_FAIL(libssh2_sftp_statvfs)
ZZ_SSH_FAIL(libssh2_sftp_symlink_ex)
ZZ_SSH_FAIL(libssh2_sftp_unlink_ex)
ZZ_SSH_FAIL(libssh2_sftp_write)
ZZ_SSH_FAIL(libssh2_userauth_keyboard_interactive_ex)
ZZ_SSH_FAIL(libssh2_userauth_password_ex)
ZZ_SSH_FAIL(libssh2_userauth_publickey_fromfile_ex)
#undef ZZ_SSH_FAIL
}

// libidn2 and with it libunistring: host names in the gateway's addresses are ASCII. A version
// check that fails is how curl sees a libidn2 too old to use: a non-ASCII host name then ends
// the transfer with CURLE_NOT_BUILT_IN instead of being converted.
extern "C" {
const char* idn2_check_version(const char*) { return nullptr; }
int idn2_lookup_ul(const char*, char** out, int) {
  if (out) *out = nullptr;
  return -100;  // IDN2_MALLOC
}
void idn2_free(void*) {}
}

// libpsl (the public suffix list, for cookies): the gateway's transfers keep no cookies. Without
// a list curl falls back to its own check of cookie domains.
extern "C" {
void* psl_latest(const char*) { return nullptr; }
void* psl_builtin() { return nullptr; }
void psl_free(void*) {}
const char* psl_get_version() { return "0 (not built in)"; }
int psl_is_cookie_domain_acceptable(const void*, const char*, const char*) { return 0; }
}

// Brotli and zstd content decoding: requests send no Accept-Encoding, so answers come unencoded;
// a server that still sends one of these codings gets the transfer failed (curl reports the
// decoder it cannot create as out of memory) rather than decoded.
extern "C" {
void* BrotliDecoderCreateInstance(void*, void*, void*) { return nullptr; }
int BrotliDecoderDecompressStream() { return 0; }  // BROTLI_DECODER_RESULT_ERROR
void BrotliDecoderDestroyInstance(void*) {}
int BrotliDecoderGetErrorCode(const void*) { return -31; }  // BROTLI_DECODER_ERROR_UNREACHABLE
std::uint32_t BrotliDecoderVersion() { return 0; }

void* ZSTD_createDStream() { return nullptr; }
std::size_t ZSTD_freeDStream(void*) { return 0; }
std::size_t ZSTD_decompressStream(void*, void*, void*) { return static_cast<std::size_t>(-1); }  // ZSTD_error_GENERIC
unsigned ZSTD_isError(std::size_t code) { return code > static_cast<std::size_t>(-120); }
unsigned ZSTD_versionNumber() { return 0; }
}

// SQLite's full-text search (FTS3/4, FTS5) and R*Tree modules, which Debian's library registers
// with every connection: the gateway's schema has no virtual tables of these kinds. Registering
// nothing leaves "no such module" for a statement that would create one. This object comes
// before libsqlite3.a on the link line, so the modules' members are never pulled in; should a
// newer SQLite need them for something else, the link fails on the duplicate symbols.
extern "C" {
int sqlite3Fts3Init(void*) { return 0; }  // SQLITE_OK
int sqlite3Fts5Init(void*) { return 0; }
int sqlite3RtreeInit(void*) { return 0; }
}
