/*
 * Keeps one nftables table in step with who may use the uplink, by building nft argument vectors,
 * running them through a single queue and reading the text nft prints back. Init lays down the
 * sets, chains and rules; after that, admitting or blocking a client mostly means changing set
 * elements that those rules look up, while byte counters are rules of their own, found again
 * through their handles in a listing. The interface names, gateway and input policy are copied out
 * under mu_ before use, so the lock is not held while a command runs. Failures are sorted by nft's
 * own error text, which lets repeated adds and deletes count as success. Cleanup acts only after a
 * completed Init.
 */
#include "traffic/firewall.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "traffic/nft_listing.h"

namespace zz::traffic {
namespace {

using namespace std::string_view_literals;
using nft::brace;
using nft::hasWord;
using nft::ruleHandle;

}  // namespace

namespace {

// What nft itself printed on standard error, when the error is that of an nft run that
// exited with a status; a command that could not be started has no such text.
std::optional<std::string_view> nftStderr(const Error* err) {
  // The result is a view into the error's message, not a copy, so it may be used only while err is
  // alive.
  if (!err) return std::nullopt;
  bool exited = false;
  // Callers may have wrapped the error with context, so the whole cause chain is searched for the
  // exit status, not just the outermost message.
  for (const Error* e = err; e; e = e->cause())
    if (e->message().starts_with("exit status ")) exited = true;
  if (!exited) return std::nullopt;
  std::string_view text = err->message();
  std::size_t at = text.find("(stderr: ");
  if (at == std::string_view::npos) return std::nullopt;
  // Cutting at the marker keeps the context and command text in front of it out of the search, so
  // a phrase there cannot pass for something nft reported.
  return text.substr(at);
}

// False for a null error and for a command that never ran to an exit status, so callers treat
// those as real failures instead of as "already done".
bool nftSays(const Error* err, std::string_view what) {
  auto stderrText = nftStderr(err);
  return stderrText && stderrText->find(what) != std::string_view::npos;
}

}  // namespace

bool nftNotFound(const Error* err) { return nftSays(err, "No such file or directory"); }

bool nftExists(const Error* err) { return nftSays(err, "File exists"); }

bool isInterfaceName(std::string_view s) {
  // Linux keeps interface names in 16 bytes including the terminating NUL, hence 15. The empty
  // test must come first because s[0] is read after it, and a leading '-' could be taken for a
  // command option.
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which
  // bytes from 0x80 up become where char is signed.
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Works byte by byte, so a UTF-8 "é" (c3 a9) becomes "_c3_a9". Escaping '_' itself is what keeps
// names apart: "a_2eb" turns into "a_5f2eb" and cannot collide with the encoding of "a.b".
std::string nftName(std::string_view username) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(username.size());
  for (unsigned char c : username) {
    // The 0x80 bound keeps the outcome independent of the locale, in which std::isalnum may accept
    // high bytes as letters.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      // High half of the byte first, then the low half: '.' is 0x2e, giving '2' and 'e'.
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

Error FirewallManager::invalid(std::string_view what, std::string_view value) {
  return Error("invalid " + std::string(what) + " " + text::quote(value));
}

void FirewallManager::warnInvalid(std::string_view op, const Error& err) {
  log::def().warn("firewall: ignoring invalid input", {{"op", op}, {"error", err}});
}

// Puts the family and table between the verb and the object, so {"delete", "element"} with
// "allowed_ips" becomes delete element inet <table> allowed_ips followed by rest. An empty object
// addresses the table itself. All words are copied into owned strings, so views of temporaries
// such as brace(mac) are fine as arguments.
std::vector<std::string> FirewallManager::tableArgs(std::initializer_list<std::string_view> verb,
                                                    std::string_view object,
                                                    std::initializer_list<std::string_view> rest) {
  std::vector<std::string> args(verb.begin(), verb.end());
  args.emplace_back("inet");
  args.emplace_back(kFirewallTable);
  if (!object.empty()) args.emplace_back(object);
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

FirewallManager::FirewallManager(std::string lanInterface, std::string wanInterface, std::string gatewayIP,
                                 host::CommandRunner& runner)
    : lanInterface_(std::move(lanInterface)),
      wanInterface_(std::move(wanInterface)),
      gatewayIP_(std::move(gatewayIP)),
      queue_(runner) {
  // The fallback keeps the address non-empty from construction on; UpdateInterfaces preserves that
  // by ignoring an empty gateway.
  if (gatewayIP_.empty()) {
    log::def().warn("firewall: no gateway IP configured, defaulting to 10.0.0.1");
    gatewayIP_ = "10.0.0.1";
  }
}

void FirewallManager::SetInputPolicy(InputPolicy policy) {
  std::scoped_lock lock(mu_);
  inputPolicy_ = std::move(policy);
}

InputPolicy FirewallManager::inputPolicy() const {
  std::scoped_lock lock(mu_);
  return inputPolicy_;
}

// Returns copies of all three taken under one lock, so a concurrent UpdateInterfaces cannot leave
// a caller with the old LAN name and the new WAN name.
FirewallManager::Interfaces FirewallManager::interfaces() const {
  std::scoped_lock lock(mu_);
  return {lanInterface_, wanInterface_, gatewayIP_};
}

void FirewallManager::UpdateInterfaces(std::string lanInterface, std::string wanInterface, std::string gatewayIP) {
  std::scoped_lock lock(mu_);
  lanInterface_ = std::move(lanInterface);
  wanInterface_ = std::move(wanInterface);
  if (!gatewayIP.empty()) gatewayIP_ = std::move(gatewayIP);
}

Result<std::string> FirewallManager::nft(std::vector<std::string> args) { return queue_.Run("nft", args); }

std::string FirewallManager::nftIgnore(std::vector<std::string> args) { return queue_.RunIgnoreError("nft", args); }

// The -a flag makes nft print each rule's handle, which ruleHandle needs; nft deletes single rules
// by handle.
Result<std::string> FirewallManager::listChain(const std::string& chain) {
  return nft({"-a", "list", "chain", "inet", kFirewallTable, chain});
}

// Works from a listing the caller has already fetched. Handles are not renumbered when other rules
// go, so one listing serves for several deletions. The tag is matched as a plain substring, so it
// must be specific enough not to occur in unrelated rules.
void FirewallManager::deleteByTag(const std::string& chain, const std::string& listing, std::string_view tag) {
  for (auto line : text::splitLines(listing)) {
    if (line.find(tag) == std::string_view::npos) continue;
    auto handle = ruleHandle(line);
    if (handle.empty()) continue;
    nftIgnore(tableArgs({"delete", "rule"}, chain, {"handle", handle}));
  }
}

// Worked example: a laptop behind a phone sends TTL 64, the phone lowers it to 63 and this box to
// 62, which is not in the set, so the packet is dropped. Only MACs in allowed_macs are tested,
// which is why AllowClient fills that set for each client it admits.
std::vector<std::string> FirewallManager::antiHotspotRule(bool ipv6) {
  // The forward hook sees the TTL or hop limit already lowered by one: 64 and 128 from a
  // device on the LAN show as 63 and 127; one hop more means a phone or router in between.
  return {"ether", "saddr", "@allowed_macs", "oifname", "@wan_interfaces", ipv6 ? "ip6" : "ip", ipv6 ? "hoplimit" : "ttl",
          "!=", "{ 63, 127 }", "counter", "drop", "comment", nft::quoted(kAntiHotspotComment)};
}

// Checks its inputs before touching the system, then collects the ruleset as a list of steps and
// runs them in order. The order carries meaning twice: a set or chain must exist before a rule
// names it, and nft tries the rules of a chain from top to bottom.
Result<> FirewallManager::Init() {
  // One snapshot serves the entire build, so an UpdateInterfaces call in the meantime cannot mix
  // two configurations in one ruleset.
  const auto [L, W, G] = interfaces();
  log::def().info("firewall: initializing nftables rules", {{"lan", L}, {"wan", W}, {"gateway", G}});
  // These land inside rule texts that nft parses, so they are checked like any outside value.
  if (!isInterfaceName(L)) return fail(invalid("LAN interface", L));
  if (!isInterfaceName(W)) return fail(invalid("WAN interface", W));
  // The gateway becomes the dnat target for DNS and web traffic, so text that is not an IPv4
  // address is refused before the old table is deleted.
  if (!net::Ipv4::parse(G)) return fail(invalid("gateway address", G));

  // Without this kernel switch Linux does not route between the LAN and the uplink, whatever the
  // forward chain accepts.
  if (auto r = queue_.Run("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r)
    return fail(Error::wrap("enable ip forwarding", r.error()));

  // Ignore discards the result, Fatal ends Init with the step's message as context, and Warn logs
  // the message and carries on. Ignore steps never use their message, so it may be null there.
  enum class OnFail { Ignore, Fatal, Warn };
  struct Step {
    std::vector<std::string> args;
    OnFail onFail;
    const char* message;
  };
  const std::string dns = G + ":53", http = G + ":80";
  using Words = std::initializer_list<std::string_view>;
  // The rest parameter is generic because rule words come both as a Words list and as the vector
  // from antiHotspotRule.
  auto rule = [](std::string_view chain, const auto& rest) {
    auto args = tableArgs({"add", "rule"}, chain);
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  // The old table is deleted with its result ignored, since on a first start there is none. It is
  // then made with "create" and not "add", because create fails if the table is still there, so
  // new rules are not appended to an old ruleset.
  std::vector<Step> steps = {
      {tableArgs({"delete", "table"}, ""), OnFail::Ignore, nullptr},
      {tableArgs({"create", "table"}, ""), OnFail::Fatal, "create table"},
      {tableArgs({"add", "set"}, "allowed_macs", {"{ type ether_addr; }"}), OnFail::Fatal, "create allowed_macs set"},
      {tableArgs({"add", "set"}, "wan_interfaces", {"{ type ifname; }"}), OnFail::Fatal, "create wan_interfaces set"},
      {tableArgs({"add", "element"}, "wan_interfaces", {brace(W)}), OnFail::Fatal, "add wan interface"},
      // As soon as the WAN set exists: a re-Init leaves the daemon's ports open for moments only.
      {InputPolicyArgs(inputPolicy()), OnFail::Warn, "firewall: input policy not installed"},
      {tableArgs({"add", "set"}, "walled_garden", {"{ type ipv4_addr; flags interval; }"}), OnFail::Fatal,
       "create walled_garden set"},
      {tableArgs({"add", "set"}, "allowed_ips", {"{ type ipv4_addr; }"}), OnFail::Fatal, "create allowed_ips set"},
      {tableArgs({"add", "set"}, "allowed_clients", {"{ type ether_addr . ipv4_addr; }"}), OnFail::Fatal,
       "create allowed_clients set"},
      {tableArgs({"add", "set"}, "allowed_macs_noip", {"{ type ether_addr; }"}), OnFail::Fatal,
       "create allowed_macs_noip set"},
      {tableArgs({"add", "set"}, "blocked_sites", {"{ type ipv4_addr; flags interval; }"}), OnFail::Fatal,
       "create blocked_sites set"},
      {tableArgs({"add", "chain"}, "forward", {"{ type filter hook forward priority -2; policy drop; }"}),
       OnFail::Fatal, "create forward chain"},
      {rule("forward", Words{"ct", "state", "established,related", "accept"}), OnFail::Fatal, "forward established rule"},
      // From the upstream side only answers get through (above) and the DMZ host's forwards,
      // which SetDMZ puts at the head of the chain: a host there that routes the LAN prefix
      // through this box must not reach subscribers' devices.
      {rule("forward", Words{"iifname", "@wan_interfaces", "drop"}), OnFail::Fatal, "forward wan-in rule"},
      {rule("forward", Words{"ip", "daddr", "@blocked_sites", "oifname", "@wan_interfaces", "drop"}), OnFail::Fatal,
       "forward blocked sites rule"},
      {rule("forward", Words{"ip", "daddr", "@walled_garden", "oifname", "@wan_interfaces", "accept"}), OnFail::Fatal,
       "forward walled garden rule"},
  };
  // Read once, so that adding the rules and the later log line agree even if SetAntiHotspot is
  // called in between.
  const bool antiHotspot = antiHotspot_;
  // Index the IPv4 rule will get if it is pushed next; the run loop uses it to log that the filter
  // is on only once that rule was accepted.
  const std::size_t antiHotspotStep = steps.size();
  // These rules sit after the walled-garden accept, so walled-garden traffic is not tested for
  // tethering, and before the accepts for admitted clients, which would otherwise let the packet
  // out first.
  if (antiHotspot) {
    steps.push_back({rule("forward", antiHotspotRule(false)), OnFail::Warn, "firewall: anti-hotspot rule (non-fatal)"});
    steps.push_back(
        {rule("forward", antiHotspotRule(true)), OnFail::Warn, "firewall: anti-hotspot ipv6 rule (non-fatal)"});
  }
  // In forward the accepts for admitted clients precede the reject of other uplink traffic, and
  // the last accept is left with traffic not bound for the uplink. In prerouting the accepts are
  // exemptions and must precede the dnat rules, or admitted clients would still be sent to the
  // portal. The data_count chain has priority -3 and forward -2; lower runs first, so bytes are
  // counted before forward decides on the packet.
  std::vector<Step> rest = {
      // Budgets, shaping and the portal only know a client's IPv4 address, so its IPv6 is not
      // forwarded at all; the answer makes devices fall back to IPv4 at once.
      {rule("forward", Words{"meta", "nfproto", "ipv6", "reject", "with", "icmpv6", "type", "admin-prohibited"}),
       OnFail::Fatal, "forward ipv6 refuse rule"},
      {rule("forward", Words{"ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "oifname", "@wan_interfaces",
                        "accept"}),
       OnFail::Fatal, "forward allowed clients rule"},
      {rule("forward", Words{"ether", "saddr", "@allowed_macs_noip", "oifname", "@wan_interfaces", "accept"}),
       OnFail::Fatal, "forward allowed macs rule"},
      // A subscriber's address counts only on its own PPP link, never from the LAN.
      {rule("forward", Words{"iifname", "ppp*", "ip", "saddr", "@allowed_ips", "oifname", "@wan_interfaces", "accept"}),
       OnFail::Fatal, "forward allowed ips rule"},
      {rule("forward", Words{"oifname", "@wan_interfaces", "reject"}), OnFail::Fatal, "forward reject rule"},
      {rule("forward", Words{"accept"}), OnFail::Fatal, "forward lan accept rule"},
      {tableArgs({"add", "chain"}, "prerouting", {"{ type nat hook prerouting priority dstnat; policy accept; }"}),
       OnFail::Fatal, "create prerouting chain"},
      {rule("prerouting", Words{"iifname", L, "ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "accept"}),
       OnFail::Fatal, "prerouting skip authed client"},
      {rule("prerouting", Words{"iifname", L, "ether", "saddr", "@allowed_macs_noip", "accept"}), OnFail::Fatal,
       "prerouting skip authed mac"},
      {rule("prerouting", Words{"iifname", L, "ip", "daddr", "@walled_garden", "accept"}), OnFail::Fatal,
       "prerouting skip walled garden"},
      {rule("prerouting", Words{"iifname", L, "ip", "daddr", G, "accept"}), OnFail::Fatal, "prerouting skip gateway"},
      {rule("prerouting", Words{"iifname", L, "udp", "dport", "53", "dnat", "ip", "to", dns}), OnFail::Fatal,
       "dns udp redirect"},
      {rule("prerouting", Words{"iifname", L, "tcp", "dport", "53", "dnat", "ip", "to", dns}), OnFail::Fatal,
       "dns tcp redirect"},
      {rule("prerouting", Words{"iifname", L, "tcp", "dport", "80", "dnat", "ip", "to", http}), OnFail::Fatal,
       "http redirect"},
      {rule("prerouting", Words{"iifname", L, "tcp", "dport", "443", "dnat", "ip", "to", http}), OnFail::Fatal,
       "https redirect"},
      {tableArgs({"add", "chain"}, "postrouting", {"{ type nat hook postrouting priority srcnat; policy accept; }"}),
       OnFail::Fatal, "create postrouting chain"},
      {rule("postrouting", Words{"oifname", "@wan_interfaces", "masquerade"}), OnFail::Fatal, "masquerade rule"},
      {tableArgs({"add", "chain"}, "data_count", {"{ type filter hook forward priority -3; policy accept; }"}),
       OnFail::Fatal, "create data_count chain"},
      // Inserted, so PPP links pass ahead of everything else in forward.
      {tableArgs({"insert", "rule"}, "forward", {"iifname", "ppp*", "oifname", "@wan_interfaces", "accept"}),
       OnFail::Warn, "firewall: pppoe forward rule"},
      {rule("postrouting", Words{"oifname", "@wan_interfaces", "ip", "saddr", "10.0.1.0/24", "masquerade"}), OnFail::Warn,
       "firewall: pppoe masquerade rule"},
  };
  steps.insert(steps.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));

  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    if (step.onFail == OnFail::Ignore) {
      nftIgnore(std::move(step.args));
      continue;
    }
    auto r = nft(std::move(step.args));
    if (!r) {
      // Returning here leaves the steps already run in place; nothing is rolled back.
      if (step.onFail == OnFail::Fatal) return fail(Error::wrap(step.message, r.error()));
      log::def().warn(step.message, {{"error", r.error()}});
    } else if (antiHotspot && i == antiHotspotStep) {  // the IPv4 rule
      log::def().info("firewall: anti-hotspot TTL filter enabled");
    }
  }

  // Set only once the required steps have all succeeded, since this flag is what entitles Cleanup
  // to delete the table.
  initialized_ = true;
  log::def().info("firewall: initialization complete");
  return {};
}

namespace {

// MAC first, then address, as in the type of the allowed_clients set (ether_addr . ipv4_addr).
// ListAdmitted splits on the same " . " separator.
std::string pairElement(const std::string& mac, const std::string& ip) { return mac + " . " + ip; }

}  // namespace

// Can be repeated for the same client: an element that is already present counts as added. If a
// later step fails, the MAC alone stays in allowed_macs, which none of the accept rules written
// out in Init looks at, so it opens nothing by itself.
Result<> FirewallManager::AllowClient(const net::Mac& addr, const std::optional<net::Ipv4>& addrIP) {
  const std::string mac = addr.lower();
  const std::string ip = addrIP ? addrIP->str() : "";
  log::def().info("firewall: allowing client", {{"mac", mac}, {"ip", ip}});

  // The MAC first: the anti-tethering rules key on it, so the pair must never be in without it.
  if (auto r = nft(tableArgs({"add", "element"}, "allowed_macs", {brace(mac)})); !r && !nftExists(r))
    return fail(Error::wrap("allow client mac " + mac, r.error()));
  // With no address there is no pair to match, so the MAC goes into the set whose rules test the
  // source MAC only, and the client may then use whatever IPv4 address it likes.
  if (ip.empty()) {
    if (auto r = nft(tableArgs({"add", "element"}, "allowed_macs_noip", {brace(mac)})); !r && !nftExists(r))
      return fail(Error::wrap("allow client mac " + mac, r.error()));
    return {};
  }
  if (auto r = nft(tableArgs({"add", "element"}, "allowed_clients", {brace(pairElement(mac, ip))})); !r && !nftExists(r))
    return fail(Error::wrap("allow client ip " + ip, r.error()));
  return {};
}

// Shared by the removals of admissions, which can therefore be retried after a partial failure
// without the part already done turning into an error.
Result<> FirewallManager::removeElement(std::string_view set, const std::string& element, const std::string& context) {
  auto r = nft(tableArgs({"delete", "element"}, set, {brace(element)}));
  if (!r && !nftNotFound(r)) return fail(Error::wrap(context, r.error()));
  return {};
}

// Does not withdraw the admission itself. While the client's pair or address-less entry remains,
// it keeps its access and merely escapes the TTL test, so remove that entry first, as BlockClient
// does.
Result<> FirewallManager::RemoveAllowedMAC(const net::Mac& addr) {
  const std::string mac = addr.lower();
  return removeElement("allowed_macs", mac, "block client mac " + mac);
}

Result<> FirewallManager::RemoveAllowedPair(const net::Mac& addr, net::Ipv4 ip) {
  return removeElement("allowed_clients", pairElement(addr.lower(), ip.str()), "block client ip " + ip.str());
}

Result<> FirewallManager::RemoveAllowedMACNoIP(const net::Mac& addr) {
  const std::string mac = addr.lower();
  return removeElement("allowed_macs_noip", mac, "block client mac " + mac);
}

Result<> FirewallManager::RemovePPPoEAddress(net::Ipv4 ip) {
  return removeElement("allowed_ips", ip.str(), "block pppoe ip " + ip.str());
}

// The address must be the one used for admission: with an address only the pair is removed,
// without one only the address-less entry. Connections that are already open still match the
// established rule at the top of forward until FlushConntrack drops them.
Result<> FirewallManager::BlockClient(const net::Mac& addr, const std::optional<net::Ipv4>& addrIP) {
  log::def().info("firewall: blocking client", {{"mac", addr.lower()}, {"ip", addrIP ? addrIP->str() : ""}});
  // The admission itself first; the MAC goes only once that is gone, so a failure part-way
  // never leaves a client admitted without its anti-tethering rules.
  if (auto r = addrIP ? RemoveAllowedPair(addr, *addrIP) : RemoveAllowedMACNoIP(addr); !r) return r;
  return RemoveAllowedMAC(addr);
}

namespace {

// The text between "elements = {" and its closing "}" of a set listing, each element
// trimmed; nft wraps long lists over several lines.
std::vector<std::string_view> setElements(std::string_view listing) {
  std::vector<std::string_view> out;
  std::size_t at = listing.find("elements = {");
  // A set without elements is listed without this part, so the result is empty and not an error.
  if (at == std::string_view::npos) return out;
  // 12 is the length of "elements = {".
  std::string_view rest = listing.substr(at + 12);
  rest = rest.substr(0, rest.find('}'));
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    // For the last item comma is npos, and substr then takes everything that is left.
    std::string_view item = text::trimSpace(rest.substr(0, comma));
    // Blank pieces, such as the one inside empty braces, are not elements.
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Every MAC-shaped word of a set listing, lower-cased; the separators "," and "}" that nft
// prints after an element (and the "{" before the first) are not part of it.
std::set<std::string> macsIn(std::string_view listing) {
  std::set<std::string> out;
  for (auto line : text::splitLines(listing)) {
    for (auto w : text::fields(line)) {
      while (!w.empty() && (w.front() == '{')) w.remove_prefix(1);
      while (!w.empty() && (w.back() == ',' || w.back() == '}')) w.remove_suffix(1);
      // Six two-digit groups and five separators make 17 characters. nft separates them with
      // colons, so a word containing a dash is something else.
      if (w.size() != 17 || w.find('-') != std::string_view::npos) continue;
      if (auto mac = net::Mac::parse(w)) out.insert(mac->lower());
    }
  }
  return out;
}

}  // namespace

Result<std::string> FirewallManager::listSet(std::string_view set) { return nft(tableArgs({"list", "set"}, set)); }

// Fetches the whole set and looks the MAC up locally. Both kinds of admission put the MAC into
// allowed_macs, so this one set answers for clients with and without an address; a failed listing
// is an error, not "no".
Result<bool> FirewallManager::IsAllowed(const net::Mac& addr) {
  const std::string mac = addr.lower();
  auto out = listSet("allowed_macs");
  if (!out) return fail(Error::wrap("check allowed " + mac, out.error()));
  return macsIn(*out).contains(mac);
}

Result<std::set<std::string>> FirewallManager::ListAllowedMACs() {
  auto out = listSet("allowed_macs");
  if (!out) return fail(Error::wrap("list allowed macs", out.error()));
  return macsIn(*out);
}

// The sets are read by separate commands, so a change made in between can show in a later set and
// not in an earlier one. Any failed listing fails the call, so a caller never mistakes a missing
// listing for an empty set.
Result<AdmittedSets> FirewallManager::ListAdmitted() {
  AdmittedSets sets;
  auto macs = ListAllowedMACs();
  if (!macs) return fail(macs.error());
  sets.macs = std::move(*macs);
  auto clients = listSet("allowed_clients");
  if (!clients) return fail(Error::wrap("list allowed clients", clients.error()));
  // Pairs need setElements because macsIn would keep the MAC and lose the address that belongs to
  // it.
  for (auto item : setElements(*clients)) {
    // "aa:bb:cc:dd:ee:01 . 10.0.0.5"
    std::size_t dot = item.find(" . ");
    if (dot == std::string_view::npos) continue;
    auto mac = net::Mac::parse(text::trimSpace(item.substr(0, dot)));
    auto ip = net::Ipv4::parse(text::trimSpace(item.substr(dot + 3)));
    // An item whose halves do not both parse is left out without failing the listing.
    if (mac && ip) sets.clients.emplace(mac->lower(), *ip);
  }
  auto noIP = listSet("allowed_macs_noip");
  if (!noIP) return fail(Error::wrap("list allowed macs without address", noIP.error()));
  sets.macsNoIP = macsIn(*noIP);
  auto ips = listSet("allowed_ips");
  if (!ips) return fail(Error::wrap("list allowed ips", ips.error()));
  for (auto item : setElements(*ips))
    if (auto ip = net::Ipv4::parse(item)) sets.addresses.insert(*ip);
  return sets;
}

// The forward chain accepts established connections before it consults any admission set, so a
// client that was blocked keeps its open connections until their tracking entries are deleted.
// Entries are matched once by source and once by destination. conntrack also exits with an error
// when nothing matched, so the results are ignored.
void FirewallManager::FlushConntrack(net::Ipv4 addr) {
  const std::string ip = addr.str();
  queue_.RunIgnoreError("conntrack", {"-D", "-s", ip});
  queue_.RunIgnoreError("conntrack", {"-D", "-d", ip});
}

// Unlike the admission calls, this returns every nft failure, including the deletion of an element
// that is not there.
Result<> FirewallManager::changeAddressList(std::string_view logMessage, std::string_view verb,
                                            std::string_view set, std::string_view errorPrefix,
                                            const net::Ipv4Range& range) {
  const std::string ip = range.str();
  const std::string context = std::string(errorPrefix) + " " + ip;
  log::def().info(logMessage, {{"ip", ip}});
  if (auto r = nft(tableArgs({verb, "element"}, set, {brace(ip)})); !r) return fail(Error::wrap(context, r.error()));
  return {};
}

namespace {

// The text edge of the walled-garden and blocked-site operations: parsed once, the failure
// worded as the operation's own.
template <typename Op>
Result<> withRange(std::string_view errorPrefix, std::string_view text, Op&& op) {
  auto range = net::Ipv4Range::parse(text);
  // Same wording as the context in changeAddressList, so a bad text and a failed command read
  // alike to the caller.
  if (!range) return fail(Error::wrap(std::string(errorPrefix) + " " + std::string(text), range.error()));
  return op(*range);
}

}  // namespace

Result<> FirewallManager::AddWalledGardenIP(std::string_view text) {
  // Here r is an Ipv4Range, so the call picks the overload for parsed ranges and does not recurse
  // into this one; the other three text versions work the same way.
  return withRange("add walled garden ip", text, [&](const net::Ipv4Range& r) { return AddWalledGardenIP(r); });
}

Result<> FirewallManager::RemoveWalledGardenIP(std::string_view text) {
  return withRange("remove walled garden ip", text, [&](const net::Ipv4Range& r) { return RemoveWalledGardenIP(r); });
}

Result<> FirewallManager::AddBlockedDomainIP(std::string_view text) {
  return withRange("add blocked site ip", text, [&](const net::Ipv4Range& r) { return AddBlockedDomainIP(r); });
}

Result<> FirewallManager::RemoveBlockedDomainIP(std::string_view text) {
  return withRange("remove blocked site ip", text, [&](const net::Ipv4Range& r) { return RemoveBlockedDomainIP(r); });
}

// An element here opens the address to clients who have not logged in: forward accepts it towards
// the uplink and prerouting exempts it from the portal redirect.
Result<> FirewallManager::AddWalledGardenIP(const net::Ipv4Range& ip) {
  return changeAddressList("firewall: adding walled garden IP", "add", "walled_garden", "add walled garden ip", ip);
}

Result<> FirewallManager::RemoveWalledGardenIP(const net::Ipv4Range& ip) {
  return changeAddressList("firewall: removing walled garden IP", "delete", "walled_garden",
                           "remove walled garden ip", ip);
}

// In the forward chain Init builds, the blocked-sites drop stands before the walled-garden accept,
// so an address in both sets is blocked.
Result<> FirewallManager::AddBlockedDomainIP(const net::Ipv4Range& ip) {
  return changeAddressList("firewall: adding blocked site IP", "add", "blocked_sites", "add blocked site ip", ip);
}

Result<> FirewallManager::RemoveBlockedDomainIP(const net::Ipv4Range& ip) {
  return changeAddressList("firewall: removing blocked site IP", "delete", "blocked_sites",
                           "remove blocked site ip", ip);
}

// One rule counts what the address sends, the other what it receives. They carry no verdict, so
// they only count and the packet goes on to the next rule.
Result<> FirewallManager::AddDataCounter(net::Ipv4 addr) {
  const std::string ip = addr.str();
  log::def().info("firewall: adding data counter", {{"ip", ip}});
  nftIgnore(tableArgs({"add", "rule"}, "data_count", {"ip", "saddr", ip, "counter"}));
  nftIgnore(tableArgs({"add", "rule"}, "data_count", {"ip", "daddr", ip, "counter"}));
  return {};
}

// Adds up the matching lines: 1500 bytes on the saddr rule and 4000 on the daddr rule give 5500.
// An address without counters gives 0; only a failed listing is an error.
Result<std::int64_t> FirewallManager::GetDataUsage(net::Ipv4 addr) {
  const std::string ip = addr.str();
  auto out = listChain("data_count");
  if (!out) return fail(out.error());
  std::int64_t total = 0;
  for (auto line : text::splitLines(*out)) {
    if (!hasWord(line, ip)) continue;
    std::size_t at = line.find("bytes ");
    if (at == std::string_view::npos) continue;
    // 6 is the length of "bytes ", so rest starts at the first digit.
    std::string_view rest = line.substr(at + 6);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::int64_t bytes = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, bytes);
    // A number too large for 64 signed bits makes from_chars report an error, and the line then
    // adds nothing.
    if (n > 0 && ec == std::errc() && p == rest.data() + n) total += bytes;
  }
  return total;
}

// Reads the chain once for all clients, where calling GetDataUsage for each would run one nft
// command per address.
Result<std::map<net::Ipv4, std::int64_t>> FirewallManager::GetAllDataUsage() {
  auto out = listChain("data_count");
  if (!out) return fail(out.error());
  std::map<net::Ipv4, std::int64_t> totals;
  for (auto line : text::splitLines(*out)) {
    std::size_t at = line.find("bytes ");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 6);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::int64_t bytes = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, bytes);
    if (n == 0 || ec != std::errc() || p != rest.data() + n) continue;
    // A line counts once for each address on it, however often the address appears.
    std::set<net::Ipv4> seen;
    // The words of the line are tried as addresses, so saddr and daddr rules need no separate
    // handling; words such as "counter" fail to parse and are passed over.
    for (auto w : text::fields(line))
      if (auto a = net::Ipv4::parse(w); a && seen.insert(*a).second) totals[*a] += bytes;
  }
  return totals;
}

Result<> FirewallManager::RemoveDataCounter(net::Ipv4 addr) {
  const std::string ip = addr.str();
  log::def().info("firewall: removing data counter", {{"ip", ip}});
  auto out = listChain("data_count");
  // Without a listing there are no handles to delete by, and removal is defined to succeed, so the
  // failure ends here.
  if (!out) return {};
  // Removes both the saddr and the daddr rule, since each has its own line and handle.
  for (auto line : text::splitLines(*out)) {
    if (!hasWord(line, ip)) continue;
    auto handle = ruleHandle(line);
    if (!handle.empty()) nftIgnore(tableArgs({"delete", "rule"}, "data_count", {"handle", handle}));
  }
  return {};
}

Result<> FirewallManager::Cleanup() {
  // The table name is fixed, so another instance may have built the table that is in use; an
  // instance that did not complete Init must leave it alone.
  if (!initialized_) {
    log::def().info("firewall: skipping cleanup (this instance did not initialize the firewall)");
    return {};
  }
  log::def().info("firewall: cleaning up");
  // Deleting the table takes its chains, rules, sets and elements with it in one command, so
  // nothing needs to be removed singly.
  nftIgnore(tableArgs({"delete", "table"}, ""));
  initialized_ = false;
  log::def().info("firewall: cleanup complete");
  return {};
}

}  // namespace zz::traffic
