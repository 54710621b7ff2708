#include "core/config.h"

#include <sys/stat.h>


#include <cerrno>
#include <cmath>
#include <concepts>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/build_settings.h"
#include "core/color.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/ip_prefix.h"
#include "core/log.h"
#include "core/text.h"

namespace zz {
namespace {

using Json = nlohmann::ordered_json;

// The file carries the token-signing secret and several passwords, so only root may read it.
constexpr mode_t kConfigFileMode = 0600;

// ---- Key tables: one per section, in file order; decoding and encoding both walk them. ----

template <class V> void fields(MachineConfig& c, V&& v) {
  // A setting needs a line in its table, or it is neither read nor written. Members are passed as
  // mutable references because the same table serves decoding, which is why the encoding functions
  // below need a non-const object.
  v("name", c.Name);
  v("location", c.Location);
  v("timezone", c.Timezone);
  v("devMode", c.DevMode);
  // An optional flag: Encoder leaves it out while unset, and IsSSHEnabled then reads it as true.
  v("sshEnabled", c.SSHEnabled);
  v("platformKey", c.PlatformKey);
}

template <class V> void fields(WANConfig& c, V&& v) {
  v("interface", c.Interface);
  v("type", c.Type);
  v("ip", c.IP);
  v("netmask", c.Netmask);
  v("gateway", c.Gateway);
  v("dns", c.DNS);
  v("pppoeUser", c.PPPoEUser);
  v("pppoePass", c.PPPoEPass);
  v("vlan", c.VLAN);
}

template <class V> void fields(LANConfig& c, V&& v) {
  v("interface", c.Interface);
  v("ip", c.IP);
  v("netmask", c.Netmask);
  v("dhcpStart", c.DHCPStart);
  v("dhcpEnd", c.DHCPEnd);
}

template <class V> void fields(HotspotConfig& c, V&& v) {
  v("ssid", c.SSID);
  v("password", c.Password);
  v("channel", c.Channel);
  v("hidden", c.Hidden);
}

template <class V> void fields(NetworkConfig& c, V&& v) {
  v("mode", c.Mode);
  // A member that has a table of its own becomes a nested object, both when read and when written.
  v("wan", c.WAN);
  v("lan", c.LAN);
  v("hotspot", c.Hotspot);
  v("antiHotspot", c.AntiHotspot);
}

template <class V> void fields(BandwidthConfig& c, V&& v) {
  v("globalDownKbps", c.GlobalDownKbps);
  v("globalUpKbps", c.GlobalUpKbps);
  v("defaultUpKbps", c.DefaultUpKbps);
  v("defaultDownKbps", c.DefaultDownKbps);
}

template <class V> void fields(CoinslotConfig& c, V&& v) {
  v("gpioPin", c.GPIOPin);
  v("relayPin", c.RelayPin);
  v("pulseValue", c.PulseValue);
  v("debounceMs", c.DebounceMs);
  v("timeoutSecs", c.TimeoutSecs);
  v("esp32Enabled", c.ESP32Enabled);
  v("esp32Token", c.ESP32Token);
}

template <class V> void fields(ThemeConfig& c, V&& v) {
  v("template", c.Template);
  v("accent", c.Accent);
  v("accentHover", c.AccentHover);
  v("background", c.Background);
  v("backgroundCard", c.BackgroundCard);
  v("text", c.Text);
  v("textMuted", c.TextMuted);
  v("textHeading", c.TextHeading);
  v("border", c.Border);
  v("coinScreenTitle", c.CoinScreenTitle);
  // The key differs from the member name. Existing files depend on the key, so the member can be
  // renamed freely but the key cannot.
  v("coinScreenSubtitle", c.CoinScreenSub);
  v("backgroundImage", c.BackgroundImage);
  v("holdMusic", c.HoldMusic);
}

template <class V> void fields(PortalConfig& c, V&& v) {
  v("title", c.Title);
  v("background", c.Background);
  v("logo", c.Logo);
  v("showRates", c.ShowRates);
  v("showVoucher", c.ShowVoucher);
  v("showDataRates", c.ShowDataRates);
  v("billingMode", c.BillingMode);
  v("announcement", c.Announcement);
  v("redirectUrl", c.RedirectURL);
  v("theme", c.Theme);
}

template <class V> void fields(AdminConfig& c, V&& v) {
  v("username", c.Username);
  v("password", c.Password);
  v("secret", c.Secret);
  v("allowFrom", c.AllowFrom);
}

template <class V> void fields(CloudConfig& c, V&& v) {
  v("supabaseUrl", c.SupabaseURL);
  v("supabaseAnonKey", c.SupabaseAnonKey);
  v("machineUuid", c.MachineUUID);
  v("accountKey", c.AccountKey);
}

template <class V> void fields(RemoteAccessConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("serverEndpoint", c.ServerEndpoint);
  v("serverPublicKey", c.ServerPublicKey);
  v("assignedIp", c.AssignedIP);
}

template <class V> void fields(MarketSpeedConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("timeoutSeconds", c.TimeoutSeconds);
  v("pollIntervalSecs", c.PollIntervalSecs);
  v("speedTestServers", c.SpeedTestServers);
}

template <class V> void fields(PPPoEConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("interface", c.Interface);
  v("acName", c.ACName);
  v("serviceName", c.ServiceName);
  v("ipPoolStart", c.IPPoolStart);
  v("ipPoolEnd", c.IPPoolEnd);
  v("localIP", c.LocalIP);
  v("dns", c.DNS);
  v("marketSpeed", c.MarketSpeed);
}

template <class V> void fields(RADIUSConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("sharedSecret", c.SharedSecret);
  v("authPort", c.AuthPort);
  v("acctPort", c.AcctPort);
  v("coaPort", c.CoAPort);
}

template <class V> void fields(SNMPConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("community", c.Community);
  v("port", c.Port);
  v("allowFrom", c.AllowFrom);
}

template <class V> void fields(MetricsConfig& c, V&& v) {
  v("token", c.Token);
}

template <class V> void fields(UpdateConfig& c, V&& v) {
  v("serverUrl", c.ServerURL);
}

template <class V> void fields(PortPriorityConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("gamePorts", c.GamePorts);
}

template <class V> void fields(ELoadingConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("ecpayMerchantId", c.ECPayMerchantID);
  v("ecpayApiKey", c.ECPayAPIKey);
  v("ecpayApiSecret", c.ECPayAPISecret);
  v("ecpayBaseUrl", c.ECPayBaseURL);
}

template <class V> void fields(SpinWheelConfig& c, V&& v) {
  v("enabled", c.Enabled);
  v("dailySpins", c.DailySpins);
  v("pointsPerSpin", c.PointsPerSpin);
}

// ordered_json keeps insertion order, so the sections appear in the file in the order of these
// lines.
template <class V> void fields(Config& c, V&& v) {
  v("machine", c.Machine);
  v("network", c.Network);
  v("bandwidth", c.Bandwidth);
  v("coinslot", c.Coinslot);
  v("portal", c.Portal);
  v("admin", c.Admin);
  v("cloud", c.Cloud);
  v("remoteAccess", c.RemoteAccess);
  v("pppoe", c.PPPoE);
  v("radius", c.RADIUS);
  v("snmp", c.SNMP);
  v("portPriority", c.PortPriority);
  v("eloading", c.ELoading);
  v("spinWheel", c.SpinWheel);
  v("metrics", c.Metrics);
  v("update", c.Update);
}

// A type counts as a section when a fields overload accepts it. Decoder and Encoder use this to
// tell nested objects from plain values.
template <class T>
concept Section = requires(T& s) { fields(s, [](const char*, auto&) {}); };

// ---- Decoding ----

struct DecodeError {
  std::string message;
};

const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "binary";
  }
}

// Merges a JSON object into a section: absent keys and nulls keep the field, unknown keys are
// ignored. Messages name the key path but never the value, which may be a secret.
class Decoder {
 public:
  // Only a reference to obj is kept, so the JSON value must outlive the decoder. The prefix is
  // empty at the top level and otherwise ends in a dot.
  Decoder(const Json& obj, std::string prefix) : obj_(obj), prefix_(std::move(prefix)) {}

  template <class T>
  void operator()(const char* key, T& field) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    const Json& j = *it;
    if (j.is_null()) {
      // Null clears what is nullable (optional flags, lists) and leaves everything else.
      if constexpr (std::is_same_v<T, std::optional<bool>>) field.reset();
      if constexpr (std::is_same_v<T, std::vector<std::string>>) field.clear();
      return;
    }
    // The field's type picks the overload, so a member of a new type needs its own decode or the
    // table will not compile.
    decode(prefix_ + key, j, field);
  }

 private:
  [[noreturn]] static void mismatch(const std::string& where, const char* want, const Json& got) {
    throw DecodeError{where + ": cannot decode " + kindName(got) + " as " + want};
  }

  static void decode(const std::string& where, const Json& j, std::string& out) {
    if (!j.is_string()) mismatch(where, "string", j);
    out = j.get_ref<const std::string&>();
  }

  static void decode(const std::string& where, const Json& j, bool& out) {
    if (!j.is_boolean()) mismatch(where, "bool", j);
    out = j.get<bool>();
  }

  static void decode(const std::string& where, const Json& j, std::optional<bool>& out) {
    if (!j.is_boolean()) mismatch(where, "bool", j);
    out = j.get<bool>();
  }

  static void decode(const std::string& where, const Json& j, std::int64_t& out) {
    // is_number_integer is also true for unsigned values, so they are excluded here. The parser
    // stores -5 as signed and 5 as unsigned, which sends them to different branches.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
    } else if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      // Above 2^63 - 1 the cast below would give a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw DecodeError{where + ": integer out of range"};
      out = static_cast<std::int64_t>(u);
    } else if (j.is_number_float()) {
      // Numbers beyond the unsigned range arrive as floats too.
      if (std::fabs(j.get<double>()) >= 0x1p63) throw DecodeError{where + ": integer out of range"};
      // This also refuses a whole number written with a fraction, such as 50.0, because the parser
      // stores it as a float.
      throw DecodeError{where + ": number is not an integer"};
    } else {
      mismatch(where, "integer", j);
    }
  }

  static void decode(const std::string& where, const Json& j, double& out) {
    if (!j.is_number()) mismatch(where, "number", j);
    out = j.get<double>();
  }

  static void decode(const std::string& where, const Json& j, std::vector<std::string>& out) {
    if (!j.is_array()) mismatch(where, "list", j);
    // The list is built aside and moved in at the end, so a bad element leaves the field's old
    // content in place.
    std::vector<std::string> items;
    items.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      // The index joins the path, as in "portPriority.gamePorts[2]: cannot decode number as
      // string".
      if (!j[i].is_string()) mismatch(where + "[" + std::to_string(i) + "]", "string", j[i]);
      items.push_back(j[i].get<std::string>());
    }
    out = std::move(items);
  }

  template <Section S>
  static void decode(const std::string& where, const Json& j, S& out) {
    if (!j.is_object()) mismatch(where, "object", j);
    // The nested decoder extends the path, so a bad gateway is reported as "network.wan.gateway".
    fields(out, Decoder(j, where + "."));
  }

  const Json& obj_;
  std::string prefix_;
};

// Replaces each byte that is not part of well-formed UTF-8 with U+FFFD, so a hand-edited file in
// another encoding still loads (the parser rejects ill-formed text outright).
std::string toValidUTF8(std::string_view in) {
  // Tests one continuation byte. An index past the end answers false, so a sequence cut off by the
  // end of the text counts as ill-formed. The narrower bounds passed below shut out overlong
  // forms, surrogates and code points above U+10FFFF.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= in.size()) return false;
    auto b = static_cast<unsigned char>(in[i]);
    return b >= lo && b <= hi;
  };
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    // Length of the sequence starting at i, or 0 if it is ill-formed. Stray continuation bytes,
    // 0xC0, 0xC1 and anything from 0xF5 up match no branch and stay at 0. The test for 0xED must
    // come before the E1 to EF range, which would otherwise let surrogates through.
    std::size_t n = 0;
    if (b < 0x80) n = 1;
    else if (b >= 0xC2 && b <= 0xDF) n = cont(i + 1) ? 2 : 0;
    else if (b == 0xE0) n = cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    else if (b == 0xED) n = cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    else if (b >= 0xE1 && b <= 0xEF) n = cont(i + 1) && cont(i + 2) ? 3 : 0;
    else if (b == 0xF0) n = cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    else if (b == 0xF4) n = cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    else if (b >= 0xF1 && b <= 0xF3) n = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (n == 0) {
      // Only the one byte is replaced and the scan resumes right after it, so a valid character
      // that follows is kept: the bytes E9 41 become U+FFFD and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The parser's message without its "[json.exception...]" tag and without the "last read" echo,
// which would copy file content (possibly a secret) into the log.
std::string parserMessage(const std::exception& e) {
  std::string msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
  }
  if (auto at = msg.find("; last read: '"); at != std::string::npos) {
    // The echoed content may itself contain "; expected ", so the last occurrence is taken. What
    // lies between the echo and that point is cut and the expectation is kept; if none follows,
    // everything from the echo onward goes.
    auto expected = msg.rfind("; expected ");
    msg.erase(at, expected != std::string::npos && expected > at ? expected - at : std::string::npos);
  }
  return msg;
}

// Turns both kinds of exception into a Result. Decoding writes straight into cfg, so after a
// failure it may hold some of the new values; loadFile then discards the whole object.
Result<> decodeInto(Config& cfg, std::string_view text) {
  try {
    Json root = Json::parse(toValidUTF8(text));
    // A file holding just null counts as one without settings, and the defaults fill it. An empty
    // file is different: the parser rejects it.
    if (root.is_null()) return {};
    if (!root.is_object()) return fail("parse config: cannot decode " + std::string(kindName(root)) + " as object");
    fields(cfg, Decoder(root, ""));
    return {};
  } catch (const DecodeError& e) {
    return fail("parse config: " + e.message);
  } catch (const std::exception& e) {
    return fail("parse config: " + parserMessage(e));
  }
}

// ---- Checks of values that go into firewall rules ----

Result<> checkSources(const char* key, const std::vector<std::string>& sources) {
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (auto p = net::IpPrefix::parse(sources[i]); !p)
      return fail(std::string("parse config: ") + key + "[" + std::to_string(i) + "]: " + p.error().message());
  return {};
}

Result<> checkValues(const Config& c) {
  if (auto r = checkSources("admin.allowFrom", c.Admin.AllowFrom); !r) return r;
  return checkSources("snmp.allowFrom", c.SNMP.AllowFrom);
}

// ---- Defaults ----

void setIfEmpty(std::string& field, const char* value) {
  // An empty string in the file is treated like a missing key, so a field with a default cannot be
  // kept blank across a load.
  if (field.empty()) field = value;
}

template <class T>
void setIfNotPositive(T& field, T value) {
  // The negated form also replaces NaN, for which field <= 0 would be false.
  if (!(field > 0)) field = value;
}

void setIfZero(std::int64_t& field, std::int64_t value) {
  if (field == 0) field = value;
}

// 32 lower-case hex digits from 16 random bytes; empty when the random source fails.
std::string randomToken() {
  unsigned char bytes[16];
  if (!crypto::randomBytes(bytes, sizeof bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The theme colours and their defaults; they are placed raw in the pages' <style> blocks.
struct ThemeColour {
  // A pointer to member, so one loop can reach the same colour in whichever ThemeConfig it is
  // given.
  std::string ThemeConfig::* field;
  const char* key;
  const char* fallback;
};
// SafeTheme checks just the colours listed here, so a new colour member needs an entry before it
// may be placed in a page.
constexpr ThemeColour kThemeColours[] = {
    {&ThemeConfig::Accent, "accent", "#6366f1"},         {&ThemeConfig::AccentHover, "accentHover", "#4f46e5"},
    {&ThemeConfig::Background, "background", "#09090b"}, {&ThemeConfig::BackgroundCard, "backgroundCard", "#0f0f12"},
    {&ThemeConfig::Text, "text", "#e4e4e7"},             {&ThemeConfig::TextMuted, "textMuted", "#a1a1aa"},
    {&ThemeConfig::TextHeading, "textHeading", "#fafafa"}, {&ThemeConfig::Border, "border", "#27272a"},
};

// Must run after decoding, so that values from the file win and only the gaps are filled. The
// helpers differ on purpose: some fields are replaced when zero or negative, others only when
// exactly zero.
void applyDefaults(Config& c) {
  auto& lan = c.Network.LAN;
  setIfEmpty(lan.Interface, "eth1");
  setIfEmpty(lan.IP, "10.0.0.1");
  setIfEmpty(lan.Netmask, "255.255.255.0");
  setIfEmpty(lan.DHCPStart, "10.0.0.10");
  setIfEmpty(lan.DHCPEnd, "10.0.0.250");

  auto& wan = c.Network.WAN;
  setIfEmpty(wan.Interface, "eth0");
  setIfEmpty(wan.Type, "dhcp");
  setIfEmpty(wan.DNS, "8.8.8.8");

  setIfEmpty(c.Network.Mode, "bridge");
  setIfEmpty(c.Machine.Timezone, "Asia/Manila");

  setIfNotPositive(c.Coinslot.PulseValue, 1.0);
  // The braces give the literal the field's own type. With a plain 50 the compiler would deduce
  // two different types for T and refuse the call.
  setIfNotPositive(c.Coinslot.DebounceMs, std::int64_t{50});

  setIfEmpty(c.Portal.BillingMode, "time");
  auto& theme = c.Portal.Theme;
  setIfEmpty(theme.Template, "default");
  // The warnings come before SafeTheme, while the rejected text is still there to be logged. An
  // empty colour gets its default without a warning.
  for (const auto& colour : kThemeColours)
    if (!(theme.*colour.field).empty() && !IsCSSColor(theme.*colour.field))
      log::app().warn("config: theme colour is not a CSS colour, using the default",
                      {{"key", std::string("portal.theme.") + colour.key}, {"value", theme.*colour.field}});
  theme = SafeTheme(std::move(theme));

  auto& pppoe = c.PPPoE;
  setIfEmpty(pppoe.Interface, "eth1");
  setIfEmpty(pppoe.ACName, "ZovadiDo");
  setIfEmpty(pppoe.ServiceName, "internet");
  setIfEmpty(pppoe.IPPoolStart, "10.0.1.10");
  setIfEmpty(pppoe.IPPoolEnd, "10.0.1.250");
  setIfEmpty(pppoe.LocalIP, "10.0.1.1");
  setIfEmpty(pppoe.DNS, "8.8.8.8");
  setIfNotPositive(pppoe.MarketSpeed.TimeoutSeconds, std::int64_t{30});
  setIfNotPositive(pppoe.MarketSpeed.PollIntervalSecs, std::int64_t{2});

  // Ports are replaced only when unset; a negative port is the operator's to fix.
  setIfEmpty(c.RADIUS.SharedSecret, build::kRadiusDefaultSecret);
  setIfZero(c.RADIUS.AuthPort, 1812);
  setIfZero(c.RADIUS.AcctPort, 1813);
  setIfZero(c.RADIUS.CoAPort, 3799);

  setIfEmpty(c.SNMP.Community, "public");
  setIfZero(c.SNMP.Port, 161);

  // A missing key, a null and an empty list all end up here, so an empty list does not survive a
  // load.
  if (c.PortPriority.GamePorts.empty())
    c.PortPriority.GamePorts = {"5001-5004/udp", "5000-5500/udp", "9000-9010/udp"};

  setIfEmpty(c.ELoading.ECPayBaseURL, build::kECPayBaseURL);

  // Generated only when the file has no token. Loading does not write the file, so a new token
  // stays in memory until something saves the configuration. If the random source fails, the field
  // remains empty.
  if (c.Coinslot.ESP32Token.empty()) c.Coinslot.ESP32Token = randomToken();

  setIfNotPositive(c.SpinWheel.DailySpins, std::int64_t{1});
}

// ---- Encoding ----

struct EncodeError {
  std::string message;
};

class Encoder {
 public:
  // Keys are added to the object the caller passes, which must outlive the encoder.
  explicit Encoder(Json& out) : out_(out) {}

  template <class T>
  void operator()(const char* key, T& field) {
    if constexpr (std::is_same_v<T, std::optional<bool>>) {
      // An unset flag writes no key, so the next load finds it unset again and not false.
      if (field) out_[key] = *field;
    } else if constexpr (std::is_same_v<T, double>) {
      out_[key] = number(field);
    } else if constexpr (Section<T>) {
      // Starting from an explicit object makes a section with nothing to write come out as {} and
      // not as null.
      Json sub = Json::object();
      fields(field, Encoder(sub));
      out_[key] = std::move(sub);
    } else {
      out_[key] = field;
    }
  }

 private:
  // Whole values are written without a fraction ("1", not "1.0"); JSON has no NaN or infinity.
  static Json number(double v) {
    if (std::isnan(v)) throw EncodeError{"unsupported value: NaN"};
    if (std::isinf(v)) throw EncodeError{v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"};
    // Below 1e15 a whole double converts to an integer exactly, so 5.0 is written as 5 while 2.5
    // stays a double.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
    return v;
  }

  Json& out_;
};

}  // namespace

// Works on its own copy, so the caller's theme is untouched. An empty string is not a colour
// either and gets the fallback; members outside the table, such as the title texts, pass through
// unchanged.
ThemeConfig SafeTheme(ThemeConfig theme) {
  for (const auto& c : kThemeColours)
    if (!IsCSSColor(theme.*c.field)) theme.*c.field = c.fallback;
  return theme;
}

// The colours go through SafeTheme again because they may have been changed since the
// configuration was loaded.
nlohmann::ordered_json ThemeJSON(const ThemeConfig& theme) {
  ThemeConfig copy = SafeTheme(theme);
  Json out = Json::object();
  fields(copy, Encoder(out));
  return out;
}

// The result includes pppoePass and the hotspot password, because both stand in the tables.
nlohmann::ordered_json NetworkJSON(const NetworkConfig& network) {
  NetworkConfig copy = network;
  Json out = Json::object();
  fields(copy, Encoder(out));
  return out;
}

Result<NetworkConfig> DecodeNetwork(const nlohmann::ordered_json& j) {
  // Decoder looks keys up without checking the type. On an array or a string each lookup would
  // simply miss, and the input would pass as an empty section.
  if (!j.is_object()) return fail(std::string("network: cannot decode ") + kindName(j) + " as object");
  // Starts from a fresh section, not from the settings in use, and applyDefaults is not run. A key
  // left out of j therefore keeps the initial value of the struct.
  NetworkConfig out;
  try {
    fields(out, Decoder(j, ""));
  } catch (const DecodeError& e) {
    return fail(e.message);
  }
  return out;
}

namespace {

// Reads the fields without locking, so the caller must hold the configuration's mutex.
Result<std::string> encode(Config& cfg) {
  try {
    Json root = Json::object();
    fields(cfg, Encoder(root));
    // Invalid UTF-8 set at run time is written as U+FFFD rather than failing the save.
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const EncodeError& e) {
    return fail(e.message);
  } catch (const std::exception& e) {
    return fail(parserMessage(e));
  }
}

std::mutex gLoadMu;
// Owns the shared instance and is guarded by gLoadMu. That mutex covers only this pointer; the
// settings inside are guarded by the object's own mu_.
std::unique_ptr<Config> gLoaded;

}  // namespace

Result<std::unique_ptr<Config>> Config::loadFile(const std::string& path) {
  try {
    auto content = text::readFile(path);
    if (!content) return fail(Error::wrap("read config " + path, std::move(content.error())));

    auto cfg = std::make_unique<Config>();
    cfg->path_ = path;
    std::scoped_lock lock(cfg->mu_);
    if (auto decoded = decodeInto(*cfg, *content); !decoded) return fail(std::move(decoded.error()));
    if (auto checked = checkValues(*cfg); !checked) return fail(std::move(checked.error()));
    applyDefaults(*cfg);
    return cfg;
  } catch (const std::exception& e) {
    return fail("read config " + path + ": " + e.what());
  }
}

// For callers that do not hold mu_. Code that already holds it must call SaveLocked, since a
// thread may not lock the same mutex twice.
Result<> Config::Save() {
  try {
    std::scoped_lock lock(mu_);
    return SaveLocked();
  } catch (const std::exception& e) {
    return fail(std::string("save config: ") + e.what());
  }
}

void ConfigLock::lock() {
  mu_.lock();
  owner_.beforeChange_ = static_cast<const ConfigSections&>(owner_);
}

bool ConfigLock::try_lock() {
  if (!mu_.try_lock()) return false;
  owner_.beforeChange_ = static_cast<const ConfigSections&>(owner_);
  return true;
}

void ConfigLock::unlock() {
  owner_.beforeChange_.reset();
  mu_.unlock();
}

Result<> Config::SaveLocked() {
  auto saved = [&]() -> Result<> {
    try {
      auto text = encode(*this);
      if (!text) return fail(Error::wrap("marshal config", std::move(text.error())));

      auto file = files::AtomicFile::create(path_, kConfigFileMode);
      if (!file) return fail(Error::wrap("write temp config", std::move(file.error())));
      auto written = file->write(*text);
      if (written) written = file->finish();
      if (!written) return fail(Error::wrap("write temp config", std::move(written.error())));
      if (auto renamed = file->commit(); !renamed) return fail(Error::wrap("rename config", std::move(renamed.error())));
      return {};
    } catch (const std::exception& e) {
      return fail(std::string("save config: ") + e.what());
    }
  }();
  if (beforeChange_) {
    if (saved)
      beforeChange_ = static_cast<const ConfigSections&>(*this);
    else
      static_cast<ConfigSections&>(*this) = *beforeChange_;
  }
  return saved;
}

bool Config::IsSSHEnabled() {
  std::shared_lock lock(mu_);
  // Unset means enabled, so only an explicit false turns this off.
  return Machine.SSHEnabled.value_or(true);
}

bool Config::IsAntiHotspotEnabled() {
  std::shared_lock lock(mu_);
  return Network.AntiHotspot.value_or(true);
}

Result<> Config::SetSSHEnabled(bool enabled) {
  try {
    std::scoped_lock lock(mu_);
    // The change and the save happen under one lock, so no other writer holding mu_ can come
    // between them. If the save fails, the new value still applies in memory.
    Machine.SSHEnabled = enabled;
    return SaveLocked();
  } catch (const std::exception& e) {
    return fail(std::string("save config: ") + e.what());
  }
}

Result<Config*> Load(const std::string& path) {
  try {
    // Held while the file is read, so two threads making the first call cannot each load a copy.
    std::scoped_lock lock(gLoadMu);
    // The path matters only until a load succeeds; later calls get the same object whatever path
    // they pass. After a failure nothing is stored, so the next call tries again.
    if (gLoaded) return gLoaded.get();
    auto loaded = Config::loadFile(path);
    if (!loaded) return fail(std::move(loaded.error()));
    gLoaded = std::move(*loaded);
    return gLoaded.get();
  } catch (const std::exception& e) {
    return fail("read config " + path + ": " + e.what());
  }
}

namespace detail {
// Destroys the shared instance, so pointers obtained from Load must no longer be in use.
void resetLoadedConfig() {
  std::scoped_lock lock(gLoadMu);
  gLoaded.reset();
}
}  // namespace detail

}  // namespace zz
