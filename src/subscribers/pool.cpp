#include "subscribers/pool.h"

namespace zz::subscribers {

std::optional<net::Ipv4> parseIPv4(std::string_view text) {
  if (auto a = net::Ipv4::parse(text)) return *a;
  // The mapped form of the address family that peers sometimes hand back.
  for (std::string_view prefix : {"::ffff:", "::FFFF:", "0:0:0:0:0:ffff:"}) {
    if (text.starts_with(prefix)) {
      if (auto a = net::Ipv4::parse(text.substr(prefix.size()))) return *a;
    }
  }
  return std::nullopt;
}

std::int64_t ipPoolSize(std::string_view first, std::string_view last) {
  constexpr std::int64_t kFallback = 240;
  auto f = parseIPv4(first), t = parseIPv4(last);
  if (!f || !t || t->value() < f->value()) return kFallback;
  return static_cast<std::int64_t>(t->value()) - f->value() + 1;
}

std::string incrementIP(net::Ipv4 addr, std::uint32_t offset) {
  return net::Ipv4(addr.value() + offset).str();  // unsigned arithmetic wraps
}

std::string derivePPPoESubnet(std::string_view addr) {
  auto a = parseIPv4(addr);
  if (!a) return "";
  return net::Ipv4(a->value() & 0xffffff00u).str() + "/24";
}

std::optional<AddressPool> AddressPool::of(std::string_view first, std::string_view last) {
  auto f = parseIPv4(first);
  if (!f) return std::nullopt;
  return AddressPool{*f, static_cast<std::uint32_t>(ipPoolSize(first, last))};
}

std::vector<std::optional<net::Ipv4>> assignStableAddresses(const std::vector<AddressRequest>& requests,
                                                            const std::map<std::int64_t, AddressPool>& pools,
                                                            const std::set<net::Ipv4>& heldElsewhere,
                                                            const std::set<net::Ipv4>& remembered) {
  std::vector<std::optional<net::Ipv4>> out(requests.size());
  std::map<net::Ipv4, std::size_t> liveBy;  // a link's address -> the first request on it
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (requests[i].live) liveBy.emplace(*requests[i].live, i);
  std::set<net::Ipv4> taken;

  auto poolOf = [&](std::size_t i) -> const AddressPool* {
    auto it = pools.find(requests[i].pool);
    return it == pools.end() ? nullptr : &it->second;
  };
  // Whether request i may have a: in its pool, given to nobody, on no link but its own.
  auto freeFor = [&](std::size_t i, net::Ipv4 a) {
    const AddressPool* p = poolOf(i);
    if (!p || !p->contains(a) || taken.contains(a) || heldElsewhere.contains(a)) return false;
    auto it = liveBy.find(a);
    return it == liveBy.end() || it->second == i;
  };
  auto take = [&](std::size_t i, net::Ipv4 a) {
    out[i] = a;
    taken.insert(a);
  };

  // Kept addresses first, so that nobody new takes one; then connected subscribers keep
  // their link's address (a database from before addresses were kept: the file then agrees
  // with the links).
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (requests[i].fixed && freeFor(i, *requests[i].fixed)) take(i, *requests[i].fixed);
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (!out[i] && requests[i].live && freeFor(i, *requests[i].live)) take(i, *requests[i].live);

  // Everything below a pool's cursor is in use, so each pool is walked once.
  std::map<std::int64_t, std::uint32_t> cursor, fallbackCursor;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (out[i]) continue;
    const AddressPool* p = poolOf(i);
    if (!p) continue;
    auto next = [&](std::uint32_t& at, bool rememberedToo) -> std::optional<net::Ipv4> {
      for (; at < p->size; ++at) {
        const net::Ipv4 a(p->first.value() + at);
        if (taken.contains(a) || heldElsewhere.contains(a) || liveBy.contains(a)) continue;
        if (remembered.contains(a) != rememberedToo) continue;
        ++at;
        return a;
      }
      return std::nullopt;
    };
    auto a = next(cursor[requests[i].pool], false);
    if (!a) a = next(fallbackCursor[requests[i].pool], true);
    if (a) take(i, *a);
  }
  return out;
}

}  // namespace zz::subscribers
