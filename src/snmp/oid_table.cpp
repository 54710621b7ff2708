/*
 * Builds a sorted table of encoded SNMP bindings and searches it. Builder::add appends each row's
 * bytes to one string and notes where the row starts; build closes the list of offsets, checks the
 * order, sorts when it must and hands out the table as const. Lookups are binary searches that
 * walk a row's encoded OID against the caller's arcs, so they depend on the order build sets up.
 * The row accessors cut views out of the table's own string, valid only while the table lives.
 */
#include "snmp/oid_table.h"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace zz::snmp {
namespace {

Bytes asBytes(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Offset of the content after a tag and length that are known to be well formed.
std::size_t headerSize(std::string_view tlv) {
  // Below 0x80 the second byte is the length itself; otherwise its low seven bits count the length
  // bytes that follow, so 0x82 means a header of 2 + 2 = 4 bytes.
  const auto first = static_cast<std::uint8_t>(tlv[1]);
  return first < 0x80 ? 2 : 2 + (first & 0x7F);
}

std::size_t contentLength(std::string_view tlv) {
  const auto first = static_cast<std::uint8_t>(tlv[1]);
  if (first < 0x80) return first;
  std::size_t n = 0;
  // Big-endian: the length bytes 01 2C give (1 << 8) | 0x2C = 300.
  for (int i = 0; i < (first & 0x7F); ++i) n = (n << 8) | static_cast<std::uint8_t>(tlv[2 + i]);
  return n;
}

// compare(the encoded OID content, q) without building the entry's arcs.
int compareEncoded(std::string_view content, const Oid& q) {
  std::size_t qi = 0;
  auto arc = [&](std::int64_t a) -> int {
    if (qi >= q.size()) return 1;  // q is a prefix of the entry
    if (a != q[qi]) return a < q[qi] ? -1 : 1;
    ++qi;
    return 0;
  };
  bool first = true;
  std::size_t p = 0;
  while (p < content.size()) {
    std::uint64_t v = 0;
    std::uint8_t b;
    do {
      b = static_cast<std::uint8_t>(content[p++]);
      // Seven bits a byte, with the high bit set on all but the last: 82 37 gives 2 * 128 + 55 =
      // 311.
      v = (v << 7) | (b & 0x7F);
    } while ((b & 0x80) && p < content.size());
    if (first) {
      first = false;
      // The first sub-identifier holds two arcs as 40X+Y, and X is at most 2: 43 splits into 1 and
      // 3, 120 into 2 and 40.
      const std::int64_t a0 = v < 40 ? 0 : v < 80 ? 1 : 2;
      const auto a1 = static_cast<std::int64_t>(v - 40 * static_cast<std::uint64_t>(a0));
      if (int c = arc(a0)) return c;
      if (int c = arc(a1)) return c;
    } else if (int c = arc(static_cast<std::int64_t>(v))) {
      return c;
    }
  }
  // The entry's arcs all matched; arcs left in q make the entry its prefix, which sorts first.
  return qi < q.size() ? -1 : 0;
}

// Orders two encoded OID contents without decoding them: sub-identifiers compare as their
// arcs do (the first one, 40X+Y, rises with X and Y).
int compareContents(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  // Whole sub-identifiers must be compared, not bytes: 16383 is FF 7F and 16384 is 81 80 00, which
  // a byte comparison would put the wrong way round.
  while (i < a.size() && j < b.size()) {
    std::uint64_t x = 0, y = 0;
    std::uint8_t c;
    do {
      c = static_cast<std::uint8_t>(a[i++]);
      x = (x << 7) | (c & 0x7F);
    } while ((c & 0x80) && i < a.size());
    do {
      c = static_cast<std::uint8_t>(b[j++]);
      y = (y << 7) | (c & 0x7F);
    } while ((c & 0x80) && j < b.size());
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string_view oidContent(std::string_view tlv) { return tlv.substr(headerSize(tlv)); }

std::uint64_t unsignedContent(Bytes c) {
  std::uint64_t v = 0;
  // Big-endian; a leading zero byte adds nothing, so 00 FF FF FF FF gives 4294967295, and empty
  // content gives 0.
  for (std::uint8_t b : c) v = (v << 8) | b;
  return v;
}

}  // namespace

Oid oidToInts(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  Oid out;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::int64_t v = 0;
    const char* begin = part.data();
    const char* end = part.data() + part.size();
    if (!part.empty() && *begin == '+') ++begin;  // strconv.Atoi takes a sign
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // The whole part must be consumed, so "3a", an empty part and a number beyond 64 bits are
    // dropped: "1.3a.5" becomes 1.5.
    if (ec == std::errc() && ptr == end && begin != end) out.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::string oidToString(const Oid& arcs) {
  std::string out;
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(arcs[i]);
  }
  return out;
}

int oidCompare(const Oid& a, const Oid& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int oidCompare(std::string_view a, std::string_view b) { return oidCompare(oidToInts(a), oidToInts(b)); }

// ---- Builder ----

void OidTable::Builder::reserve(std::size_t rows, std::size_t bytes) {
  offsets_.reserve(rows + 1);
  bytes_.reserve(bytes);
}

void OidTable::Builder::add(const Oid& oid, std::uint8_t tag, Value value) {
  const std::size_t start = bytes_.size();
  offsets_.push_back(static_cast<std::uint32_t>(start));
  bytes_.push_back(static_cast<char>(kTagSequence));
  bytes_.push_back(0);  // the length, once known
  berAppendOID(bytes_, oid);
  berAppendValue(bytes_, tag, value);
  const std::size_t length = bytes_.size() - start - 2;
  if (length < 128) {
    bytes_[start + 1] = static_cast<char>(length);
    return;
  }
  // A long value: its length takes more bytes.
  scratch_.assign(bytes_, start + 2);
  // Keeps the tag, drops the one-byte placeholder and writes the content again behind the longer
  // length.
  bytes_.resize(start + 1);
  berAppendLength(bytes_, scratch_.size());
  bytes_ += scratch_;
}

std::shared_ptr<const OidTable> OidTable::Builder::build() {
  auto table = std::make_shared<OidTable>();
  // The closing offset gives the last row its end, as binding(i) reads offsets_[i + 1]; with no
  // rows it is the only offset and size() is 0.
  offsets_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  table->bytes_ = std::move(bytes_);
  table->offsets_ = std::move(offsets_);
  // A moved-from container has an unspecified state; clearing leaves the builder empty for another
  // round.
  bytes_.clear();
  offsets_.clear();

  // Builders state their rows in order; sort only when one did not.
  const std::size_t n = table->size();
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i)
    sorted = compareContents(oidContent(table->oidTLV(i - 1)), oidContent(table->oidTLV(i))) <= 0;
  if (sorted) {
    table->bytes_.shrink_to_fit();
    table->offsets_.shrink_to_fit();
    return table;
  }

  std::vector<Oid> oids(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto d = berDecodeOID(asBytes(table->oidTLV(i)));
    if (d) oids[i] = std::move(d->value);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stable, so rows with the same OID keep the order they were added in.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return oidCompare(oids[a], oids[b]) < 0; });
  auto out = std::make_shared<OidTable>();
  out->bytes_.reserve(table->bytes_.size());
  out->offsets_.reserve(n + 1);
  // The bytes themselves go into the new order; reordering only the offsets would break binding(),
  // which takes a row to end where the next one begins.
  for (std::size_t i : order) {
    out->offsets_.push_back(static_cast<std::uint32_t>(out->bytes_.size()));
    out->bytes_ += table->binding(i);
  }
  out->offsets_.push_back(static_cast<std::uint32_t>(out->bytes_.size()));
  return out;
}

std::shared_ptr<const OidTable> OidTable::fromEntries(const std::vector<OidEntry>& entries) {
  Builder b;
  for (const auto& e : entries) b.add(std::string_view(e.oid), e.valueTag, e.value);
  return b.build();
}

// ---- Lookups ----

std::string_view OidTable::binding(std::size_t i) const {
  return std::string_view(bytes_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

std::string_view OidTable::oidTLV(std::size_t i) const {
  const std::string_view b = binding(i);
  // Behind the SEQUENCE header come the OID and then the value; oidTLV takes the first, valueTLV
  // what is left.
  const std::string_view inner = b.substr(headerSize(b));
  return inner.substr(0, headerSize(inner) + contentLength(inner));
}

std::string_view OidTable::valueTLV(std::size_t i) const {
  const std::string_view b = binding(i);
  const std::string_view inner = b.substr(headerSize(b));
  return inner.substr(headerSize(inner) + contentLength(inner));
}

int OidTable::compareRow(std::size_t i, const Oid& oid) const {
  const std::string_view tlv = oidTLV(i);
  return compareEncoded(tlv.substr(headerSize(tlv)), oid);
}

long OidTable::find(const Oid& oid) const {
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compareRow(mid, oid);
    if (c == 0) return static_cast<long>(mid);
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

long OidTable::findNext(const Oid& oid) const {
  // The first row that compares greater.
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // Rows equal to oid are passed over too, so a walk that feeds back each OID moves on: with
    // rows 1.3.1 and 1.3.5, both 1.3.1 and 1.3.2 give index 1.
    if (compareRow(mid, oid) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo < size() ? static_cast<long>(lo) : -1;
}

OidEntry OidTable::entry(std::size_t i) const {
  OidEntry e;
  if (auto oid = berDecodeOID(asBytes(oidTLV(i)))) e.oid = oidToString(oid->value);
  const std::string_view v = valueTLV(i);
  e.valueTag = static_cast<std::uint8_t>(v[0]);
  const Bytes content = asBytes(v.substr(headerSize(v)));
  // A tag not listed, or content that fails to decode, leaves the value as OidEntry sets it up.
  switch (e.valueTag) {
    case kTagInteger:
      if (auto d = berDecodeInteger(asBytes(v))) e.value = d->value;
      break;
    case kTagOctetString:
      e.value = std::string(content.begin(), content.end());
      break;
    case kTagOid:
      if (auto d = berDecodeOID(asBytes(v))) e.value = std::move(d->value);
      break;
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
      e.value = unsignedContent(content);
      break;
    default:
      break;
  }
  return e;
}

long oidBinarySearch(const OidTable& table, std::string_view oid) { return table.find(oidToInts(oid)); }
long oidFindNext(const OidTable& table, std::string_view oid) { return table.findNext(oidToInts(oid)); }

}  // namespace zz::snmp
