#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.h"

namespace zz::snmp {

// Dotted text to arcs: one leading dot is dropped and parts that are not decimal integers
// are skipped.
Oid oidToInts(std::string_view text);
inline Oid stringToOID(std::string_view text) { return oidToInts(text); }
std::string oidToString(const Oid& arcs);
// Arc by arc; a prefix sorts first. -1, 0 or 1.
int oidCompare(const Oid& a, const Oid& b);
int oidCompare(std::string_view a, std::string_view b);

// One row as a group builder states it.
struct OidEntry {
  std::string oid;  // dotted, no leading dot
  std::uint8_t valueTag = 0;
  Value value;
  friend bool operator==(const OidEntry&, const OidEntry&) = default;
};

// Where group builders put their rows; builders state rows in OID order so the table rarely
// has to sort.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void add(const Oid& oid, std::uint8_t tag, Value value) = 0;
  void add(std::string_view oid, std::uint8_t tag, Value value) { add(oidToInts(oid), tag, std::move(value)); }
};

// Collects rows as OidEntry values (tests, small groups).
class EntryList final : public EntrySink {
 public:
  using EntrySink::add;
  void add(const Oid& oid, std::uint8_t tag, Value value) override {
    entries.push_back({oidToString(oid), tag, std::move(value)});
  }
  std::vector<OidEntry> entries;
};

// The served table: immutable once built, sorted by OID. Each row is kept as its encoded
// binding (OID and value TLVs in a SEQUENCE), one arena for all, so a response is a copy of
// bytes and 2,000 interfaces cost about half a megabyte.
class OidTable {
 public:
  class Builder final : public EntrySink {
   public:
    using EntrySink::add;
    void add(const Oid& oid, std::uint8_t tag, Value value) override;
    void reserve(std::size_t rows, std::size_t bytes);
    std::shared_ptr<const OidTable> build();

   private:
    std::string bytes_;
    std::vector<std::uint32_t> offsets_;
    std::string scratch_;
  };

  static std::shared_ptr<const OidTable> fromEntries(const std::vector<OidEntry>& entries);

  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // Index of the row with exactly this OID, or -1.
  long find(const Oid& oid) const;
  // Index of the first row after this OID (which need not exist), or -1.
  long findNext(const Oid& oid) const;

  // The row's encoded binding, its OID TLV and its value TLV.
  std::string_view binding(std::size_t i) const;
  std::string_view oidTLV(std::size_t i) const;
  std::string_view valueTLV(std::size_t i) const;
  std::uint8_t tag(std::size_t i) const { return static_cast<std::uint8_t>(valueTLV(i)[0]); }
  // The row decoded again (tests and diagnostics).
  OidEntry entry(std::size_t i) const;
  std::size_t bytes() const { return bytes_.size() + offsets_.size() * sizeof(std::uint32_t); }

 private:
  int compareRow(std::size_t i, const Oid& oid) const;

  std::string bytes_;
  std::vector<std::uint32_t> offsets_;  // row i is bytes_[offsets_[i], offsets_[i+1])
};

// The operations on a table by dotted text (a leading dot is allowed).
long oidBinarySearch(const OidTable& table, std::string_view oid);
long oidFindNext(const OidTable& table, std::string_view oid);

}  // namespace zz::snmp
