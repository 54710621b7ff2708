#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/table.h"
#include "core/time.h"

// The stored records. Columns, indexes, defaults and JSON keys of each live in schema.cpp;
// member initialisers repeat the column defaults so a new record starts as the table would.
namespace zz::db {

// One dashboard setting (key/value).
struct Settings {
  std::string Key;
  std::string Value;
  std::string Category;
  bool operator==(const Settings&) const = default;
};

// One client device, identified by MAC address.
struct Client {
  std::int64_t ID = 0;
  std::string MAC;
  std::string IPAddress;
  std::string Hostname;
  std::string Vendor;
  Time FirstSeen;
  Time LastSeen;
  double TotalSpent = 0;
  std::int64_t TotalTimeSecs = 0;
  std::int64_t TotalDataBytes = 0;
  bool IsBlocked = false;
  bool IsSpoofed = false;
  std::string DeviceFingerprint;
  std::string UserAgent;
  std::string Notes;
  bool operator==(const Client&) const = default;
};

// One hotspot session of a client.
struct Session {
  std::int64_t ID = 0;
  std::int64_t ClientID = 0;
  db::Client Client;  // the owning client when loaded with the session
  std::string MAC;
  std::string IPAddress;
  std::string Type;
  Time StartedAt;
  Time ExpiresAt;
  std::optional<Time> PausedAt;
  std::int64_t RemainingSecs = 0;
  std::int64_t DataUsedBytes = 0;
  std::int64_t DataLimitBytes = 0;  // 0 = no budget
  std::int64_t SpeedUpKbps = 0;     // 0 = default speed
  std::int64_t SpeedDownKbps = 0;
  bool IsActive = true;
  bool IsPaused = false;
  std::string SourceVendo;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Session&) const = default;
};

// One payment.
struct Transaction {
  std::int64_t ID = 0;
  std::optional<std::int64_t> SessionID;
  std::optional<db::Session> Session;  // the session when loaded
  std::string Type;
  double AmountPesos = 0;
  std::int64_t DurationMins = 0;
  std::string ReferenceID;
  std::string MAC;
  std::string Status = "pending";
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Transaction&) const = default;
};

// Sales totals of one day.
struct SalesDaily {
  std::int64_t ID = 0;
  std::string Date;  // YYYY-MM-DD
  double CoinTotal = 0;
  double VoucherTotal = 0;
  double GcashTotal = 0;
  double MayaTotal = 0;
  double TotalIncome = 0;
  std::int64_t TotalSessions = 0;
  std::int64_t TotalClients = 0;
  double TotalDataMB = 0;
  bool operator==(const SalesDaily&) const = default;
};

// A domain clients may reach before admission.
struct WalledGarden {
  std::int64_t ID = 0;
  std::string Domain;
  std::string IP;  // the address put into the firewall
  bool IsActive = true;
  bool operator==(const WalledGarden&) const = default;
};

// A domain blocked for everybody.
struct SiteBlock {
  std::int64_t ID = 0;
  std::string Domain;
  std::string IP;
  bool IsActive = true;
  bool operator==(const SiteBlock&) const = default;
};

// One scheduled action.
struct Schedule {
  std::int64_t ID = 0;
  std::string Action;
  std::string CronExpr;
  bool IsActive = true;
  std::optional<Time> LastRunAt;
  bool operator==(const Schedule&) const = default;
};

// One PPPoE/RADIUS subscriber account.
struct Subscriber {
  std::int64_t ID = 0;
  std::string Username;
  std::string Password;  // plain text: the PPP secrets file needs it
  std::string PlanName;
  std::int64_t SpeedUpKbps = 0;
  std::int64_t SpeedDownKbps = 0;
  std::int64_t MarketSpeedDownKbps = 0;  // 0 = no boost
  std::int64_t MarketSpeedUpKbps = 0;
  Time ExpiresAt;
  bool IsActive = true;
  std::string AssignedIP;    // empty when offline
  std::string PPPInterface;  // empty when offline
  std::int64_t VlanID = 0;   // 0 = main LAN
  std::optional<Time> ConnectedAt;
  Time CreatedAt;
  Time UpdatedAt;
  // The address of the secrets file, given once from the pool and kept; empty until the
  // subscriber first goes into the file.
  std::string FixedIP;
  bool operator==(const Subscriber&) const = default;
};

// Cash taken out of the machine.
struct CashCollection {
  std::int64_t ID = 0;
  double AmountCollected = 0;
  double CoinTotal = 0;
  double DigitalTotal = 0;
  double VoucherTotal = 0;
  std::string Notes;
  std::string CollectedBy;
  Time CreatedAt;
  bool operator==(const CashCollection&) const = default;
};

// One VLAN definition.
struct VLAN {
  std::int64_t ID = 0;
  std::int64_t VlanID = 0;
  std::string Name;
  std::string Subnet;
  std::string GatewayIP;
  std::string DHCPStart;
  std::string DHCPEnd;
  std::int64_t SpeedDownKbps = 0;
  std::int64_t SpeedUpKbps = 0;
  bool Enabled = true;
  bool CaptivePortal = true;
  bool Isolated = true;
  std::int64_t SlotNumber = 0;
  bool PPPoEEnabled = false;
  std::string PPPoEPoolStart;
  std::string PPPoEPoolEnd;
  std::string PPPoELocalIP;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const VLAN&) const = default;
};

// One RADIUS accounting message.
struct RadiusAcctRecord {
  std::int64_t ID = 0;
  std::int64_t SubscriberID = 0;
  std::string Username;
  std::string SessionID;
  std::string NASIPAddress;
  std::string FramedIPAddr;
  std::string AcctStatusType;
  std::uint64_t InputOctets = 0;
  std::uint64_t OutputOctets = 0;
  std::uint32_t SessionTime = 0;
  std::string TerminateCause;
  Time Timestamp;
  Time CreatedAt;
  bool operator==(const RadiusAcctRecord&) const = default;
};

// An extra dashboard account. Password holds a bcrypt hash and never appears in JSON.
struct AdminAccount {
  std::int64_t ID = 0;
  std::string Username;
  std::string Password;
  std::string Role = "viewer";  // "admin", "editor" or "viewer"
  bool IsActive = true;
  std::optional<Time> LastLogin;
  Time CreatedAt;
  bool operator==(const AdminAccount&) const = default;
};

// One chat line between the admin and a portal client.
struct ChatMessage {
  std::int64_t ID = 0;
  std::string ClientMAC;
  std::string Sender;
  std::string Message;
  bool Read = false;
  Time CreatedAt;
  bool operator==(const ChatMessage&) const = default;
};

// A price for a duration of hotspot time. Its table is used when present but never created.
struct TimerRate {
  std::int64_t ID = 0;
  double AmountPesos = 0;
  std::int64_t DurationMins = 0;
  std::optional<std::int64_t> DataLimitMB;
  std::optional<std::int64_t> SpeedLimitKbps;
  std::string RateType = "time";
  bool IsPromo = false;
  std::string PromoLabel;
  std::int64_t SortOrder = 0;
  bool IsActive = true;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const TimerRate&) const = default;
};

#define ZZ_DB_RECORD(R)                  \
  template <>                            \
  struct TableOf<R> {                    \
    static const TableDesc& get();       \
  };
ZZ_DB_RECORD(Settings)
ZZ_DB_RECORD(Client)
ZZ_DB_RECORD(Session)
ZZ_DB_RECORD(Transaction)
ZZ_DB_RECORD(SalesDaily)
ZZ_DB_RECORD(WalledGarden)
ZZ_DB_RECORD(SiteBlock)
ZZ_DB_RECORD(Schedule)
ZZ_DB_RECORD(Subscriber)
ZZ_DB_RECORD(CashCollection)
ZZ_DB_RECORD(VLAN)
ZZ_DB_RECORD(RadiusAcctRecord)
ZZ_DB_RECORD(AdminAccount)
ZZ_DB_RECORD(ChatMessage)
ZZ_DB_RECORD(TimerRate)
#undef ZZ_DB_RECORD

// JSON for every record (nlohmann finds these by argument-dependent lookup).
template <Record R>
void to_json(Json& j, const R& rec) {
  j = recordToJson(tableOf<R>(), &rec);
}
template <Record R>
void from_json(const Json& j, R& rec) {
  recordFromJson(tableOf<R>(), &rec, j);
}

// A JSON array of records, as Json(records).dump() writes it.
template <Record R>
std::string recordsJson(const std::vector<R>& records) {
  std::string out = "[";
  out.reserve(64 + records.size() * 256);
  for (const R& rec : records) {
    if (out.size() > 1) out += ',';
    appendRecordJson(tableOf<R>(), &rec, out);
  }
  out += ']';
  return out;
}

}  // namespace zz::db
