// Every table of the database, in one place. Column order here is the column order of
// CREATE TABLE and the key order of JSON.
#include "core/db/records.h"

namespace zz::db {
namespace {
// Short names for the column lists below. Both enums are scoped, so these constants can share the
// enumerators' names without a clash, and the unnamed namespace keeps such common words out of
// other translation units.
constexpr IndexKind Index = IndexKind::Index;
constexpr IndexKind Unique = IndexKind::Unique;
// OnCreate suits a time that is fixed when the row is inserted, and OnUpdate one that moves with
// later updates. A record with both starts with both filled, because an insert counts for OnUpdate
// as well.
constexpr AutoTime OnCreate = AutoTime::OnCreate;
constexpr AutoTime OnUpdate = AutoTime::OnUpdate;
}  // namespace

// The one table keyed by text. Its primary key is not an integer, so isAutoIncrement() is false
// and the caller must supply the key before an insert. Since a key names at most one row,
// SetSetting can update by key and insert only when nothing matched.
const TableDesc& TableOf<Settings>::get() {
  // A function-local static is built on the first call, once even if several threads arrive
  // together, so no table depends on the start-up order of other source files. The options must
  // follow the declaration order of ColumnOptions (size, notNull, defaultSql, primaryKey, index,
  // references, autoTime, json), or the designated initialisers do not compile.
  static const TableDesc t{"settings", {
    column<&Settings::Key>("key", {.size = 100, .notNull = true, .primaryKey = true, .json = "key"}),
    column<&Settings::Value>("value", {.notNull = true, .json = "value"}),
    column<&Settings::Category>("category", {.size = 50, .index = Index, .json = "category"}),
  }};
  // The reference stays valid until static objects are destroyed at exit, so callers may keep it
  // without copying the column list.
  return t;
}

// The unique index on mac allows one row per device, so a second insert with the same MAC fails
// and a returning device has to be updated instead. Six two-digit pairs and five separators make
// 12 + 5 = 17 characters.
const TableDesc& TableOf<Client>::get() {
  // The "0" defaults repeat the zero and false initialisers of the struct, so a row inserted by
  // SQL that omits these columns matches a fresh record. Change both places together.
  static const TableDesc t{"clients", {
    column<&Client::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&Client::MAC>("mac", {.size = 17, .notNull = true, .index = Unique, .json = "mac"}),
    column<&Client::IPAddress>("ip_address", {.size = 45, .json = "ipAddress"}),
    column<&Client::Hostname>("hostname", {.size = 255, .json = "hostname"}),
    column<&Client::Vendor>("vendor", {.size = 255, .json = "vendor"}),
    column<&Client::FirstSeen>("first_seen", {.autoTime = OnCreate, .json = "firstSeen"}),
    // The admin's client list pages in this order.
    column<&Client::LastSeen>("last_seen", {.index = Index, .autoTime = OnUpdate, .json = "lastSeen"}),
    column<&Client::TotalSpent>("total_spent", {.defaultSql = "0", .json = "totalSpent"}),
    column<&Client::TotalTimeSecs>("total_time_secs", {.defaultSql = "0", .json = "totalTimeSecs"}),
    column<&Client::TotalDataBytes>("total_data_bytes", {.defaultSql = "0", .json = "totalDataBytes"}),
    column<&Client::IsBlocked>("is_blocked", {.defaultSql = "0", .json = "isBlocked"}),
    column<&Client::IsSpoofed>("is_spoofed", {.defaultSql = "0", .json = "isSpoofed"}),
    column<&Client::DeviceFingerprint>("device_fingerprint", {.size = 16, .index = Index, .json = "deviceFingerprint"}),
    column<&Client::UserAgent>("user_agent", {.size = 512, .json = "userAgent"}),
    column<&Client::Notes>("notes", {.json = "notes"}),
  }};
  return t;
}

// The client relation has no column name, so isColumn() is false for it and it exists only in
// JSON, between clientId and mac. It is a plain member, not an optional, so it is written even
// when no client was loaded, and then shows a default Client. Code reading the JSON should use
// clientId to identify the owner.
const TableDesc& TableOf<Session>::get() {
  // SQLite cannot add a NOT NULL column to an existing table by ALTER TABLE unless it has a
  // non-null default. A column added here later should therefore carry defaultSql or leave notNull
  // off. Note also that notNull does not catch a forgotten ClientID: the member then holds 0,
  // which is stored as a number and not as NULL.
  static const TableDesc t{"sessions", {
    column<&Session::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&Session::ClientID>("client_id", {.notNull = true, .index = Index, .references = "clients(id)", .json = "clientId"}),
    relation<&Session::Client>("client"),
    column<&Session::MAC>("mac", {.size = 17, .notNull = true, .index = Index, .json = "mac"}),
    column<&Session::IPAddress>("ip_address", {.size = 45, .json = "ipAddress"}),
    column<&Session::Type>("type", {.size = 20, .notNull = true, .json = "type"}),
    column<&Session::StartedAt>("started_at", {.notNull = true, .json = "startedAt"}),
    column<&Session::ExpiresAt>("expires_at", {.notNull = true, .json = "expiresAt"}),
    column<&Session::PausedAt>("paused_at", {.json = "pausedAt"}),
    column<&Session::RemainingSecs>("remaining_secs", {.defaultSql = "0", .json = "remainingSecs"}),
    column<&Session::DataUsedBytes>("data_used_bytes", {.defaultSql = "0", .json = "dataUsedBytes"}),
    column<&Session::DataLimitBytes>("data_limit_bytes", {.defaultSql = "0", .json = "dataLimitBytes"}),
    column<&Session::SpeedUpKbps>("speed_up_kbps", {.defaultSql = "0", .json = "speedUpKbps"}),
    column<&Session::SpeedDownKbps>("speed_down_kbps", {.defaultSql = "0", .json = "speedDownKbps"}),
    column<&Session::IsActive>("is_active", {.defaultSql = "1", .index = Index, .json = "isActive"}),
    column<&Session::IsPaused>("is_paused", {.defaultSql = "0", .json = "isPaused"}),
    column<&Session::SourceVendo>("source_vendo", {.size = 50, .json = "sourceVendo"}),
    column<&Session::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
    column<&Session::UpdatedAt>("updated_at", {.autoTime = OnUpdate, .json = "updatedAt"}),
  }};
  return t;
}

// A payment without a session stores NULL in session_id, which a foreign key accepts. Its JSON
// then has "sessionId":null but no "session" key, because an empty optional relation is omitted
// while an empty optional column is written as null. A loaded session brings its own nested client
// with it.
const TableDesc& TableOf<Transaction>::get() {
  // defaultSql is SQL text, so a string default needs its own single quotes inside the C++ quotes:
  // "'pending'" is a literal, while "pending" would be read as an identifier. In JSON an amount of
  // 5.0 is written as 5, and 5.5 stays 5.5.
  static const TableDesc t{"transactions", {
    column<&Transaction::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&Transaction::SessionID>("session_id", {.index = Index, .references = "sessions(id)", .json = "sessionId"}),
    relation<&Transaction::Session>("session"),
    column<&Transaction::Type>("type", {.size = 20, .notNull = true, .json = "type"}),
    column<&Transaction::AmountPesos>("amount_pesos", {.notNull = true, .json = "amountPesos"}),
    column<&Transaction::DurationMins>("duration_mins", {.notNull = true, .json = "durationMins"}),
    column<&Transaction::ReferenceID>("reference_id", {.size = 100, .json = "referenceId"}),
    column<&Transaction::MAC>("mac", {.size = 17, .index = Index, .json = "mac"}),
    column<&Transaction::Status>("status", {.size = 20, .defaultSql = "'pending'", .json = "status"}),
    // The dashboard sums today's takings by this time's date.
    column<&Transaction::CreatedAt>("created_at", {.index = Index, .autoTime = OnCreate, .json = "createdAt"}),
    column<&Transaction::UpdatedAt>("updated_at", {.autoTime = OnUpdate, .json = "updatedAt"}),
  }};
  return t;
}

// The unique date gives one row per day, so later sales of that day must update the row. Stored as
// ten characters of year, month and day, the dates sort as text in calendar order. The table does
// not derive total_income from the other totals, so whoever writes the row must set it too.
const TableDesc& TableOf<SalesDaily>::get() {
  static const TableDesc t{"sales_dailies", {
    column<&SalesDaily::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&SalesDaily::Date>("date", {.size = 10, .notNull = true, .index = Unique, .json = "date"}),
    column<&SalesDaily::CoinTotal>("coin_total", {.defaultSql = "0", .json = "coinTotal"}),
    column<&SalesDaily::VoucherTotal>("voucher_total", {.defaultSql = "0", .json = "voucherTotal"}),
    column<&SalesDaily::GcashTotal>("gcash_total", {.defaultSql = "0", .json = "gcashTotal"}),
    column<&SalesDaily::MayaTotal>("maya_total", {.defaultSql = "0", .json = "mayaTotal"}),
    column<&SalesDaily::TotalIncome>("total_income", {.defaultSql = "0", .json = "totalIncome"}),
    column<&SalesDaily::TotalSessions>("total_sessions", {.defaultSql = "0", .json = "totalSessions"}),
    column<&SalesDaily::TotalClients>("total_clients", {.defaultSql = "0", .json = "totalClients"}),
    column<&SalesDaily::TotalDataMB>("total_data_mb", {.defaultSql = "0", .json = "totalDataMb"}),
  }};
  return t;
}

// The unique index compares domains as stored. ColumnOptions has no collation setting, and
// SQLite's default comparison is case-sensitive, so two spellings that differ only in case count
// as two domains.
const TableDesc& TableOf<WalledGarden>::get() {
  static const TableDesc t{"walled_gardens", {
    column<&WalledGarden::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&WalledGarden::Domain>("domain", {.size = 255, .notNull = true, .index = Unique, .json = "domain"}),
    column<&WalledGarden::IP>("ip", {.size = 45, .json = "ip"}),
    column<&WalledGarden::IsActive>("is_active", {.defaultSql = "1", .json = "isActive"}),
  }};
  return t;
}

// The columns match those of WalledGarden, but uniqueness holds within one table only. The same
// domain can therefore have a row in both, and the schema does not decide which one wins.
const TableDesc& TableOf<SiteBlock>::get() {
  static const TableDesc t{"site_blocks", {
    column<&SiteBlock::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&SiteBlock::Domain>("domain", {.size = 255, .notNull = true, .index = Unique, .json = "domain"}),
    column<&SiteBlock::IP>("ip", {.size = 45, .json = "ip"}),
    column<&SiteBlock::IsActive>("is_active", {.defaultSql = "1", .json = "isActive"}),
  }};
  return t;
}

// last_run_at is optional, which keeps "no time recorded" apart from a zero time: NULL reads back
// as an empty optional and appears as null in JSON.
const TableDesc& TableOf<Schedule>::get() {
  static const TableDesc t{"schedules", {
    column<&Schedule::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&Schedule::Action>("action", {.size = 50, .notNull = true, .json = "action"}),
    column<&Schedule::CronExpr>("cron_expr", {.size = 100, .notNull = true, .json = "cronExpr"}),
    column<&Schedule::IsActive>("is_active", {.defaultSql = "1", .json = "isActive"}),
    column<&Schedule::LastRunAt>("last_run_at", {.json = "lastRunAt"}),
  }};
  return t;
}

const TableDesc& TableOf<Subscriber>::get() {
  static const TableDesc t{"subscribers", {
    column<&Subscriber::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&Subscriber::Username>("username", {.notNull = true, .index = Unique, .json = "username"}),
    column<&Subscriber::Password>("password", {.notNull = true, .json = "password"}),
    column<&Subscriber::PlanName>("plan_name", {.json = "planName"}),
    column<&Subscriber::SpeedUpKbps>("speed_up_kbps", {.json = "speedUpKbps"}),
    column<&Subscriber::SpeedDownKbps>("speed_down_kbps", {.json = "speedDownKbps"}),
    column<&Subscriber::MarketSpeedDownKbps>("market_speed_down_kbps", {.defaultSql = "0", .json = "marketSpeedDownKbps"}),
    column<&Subscriber::MarketSpeedUpKbps>("market_speed_up_kbps", {.defaultSql = "0", .json = "marketSpeedUpKbps"}),
    column<&Subscriber::ExpiresAt>("expires_at", {.json = "expiresAt"}),
    column<&Subscriber::IsActive>("is_active", {.defaultSql = "1", .json = "isActive"}),
    column<&Subscriber::AssignedIP>("assigned_ip", {.json = "assignedIP"}),
    column<&Subscriber::PPPInterface>("ppp_interface", {.json = "pppInterface"}),
    column<&Subscriber::VlanID>("vlan_id", {.defaultSql = "0", .json = "vlanId"}),
    column<&Subscriber::ConnectedAt>("connected_at", {.json = "connectedAt"}),
    column<&Subscriber::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
    column<&Subscriber::UpdatedAt>("updated_at", {.autoTime = OnUpdate, .json = "updatedAt"}),
    // Last, so that a database from before it gets it as an added column.
    column<&Subscriber::FixedIP>("fixed_ip", {.size = 15, .defaultSql = "''", .json = "fixedIP"}),
  }};
  return t;
}

// The four amounts are required and have no default, so handwritten SQL must name them all. A
// record always supplies them, as 0 when unset. There is no update time, only the time of
// creation.
const TableDesc& TableOf<CashCollection>::get() {
  static const TableDesc t{"cash_collections", {
    column<&CashCollection::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&CashCollection::AmountCollected>("amount_collected", {.notNull = true, .json = "amountCollected"}),
    column<&CashCollection::CoinTotal>("coin_total", {.notNull = true, .json = "coinTotal"}),
    column<&CashCollection::DigitalTotal>("digital_total", {.notNull = true, .json = "digitalTotal"}),
    column<&CashCollection::VoucherTotal>("voucher_total", {.notNull = true, .json = "voucherTotal"}),
    column<&CashCollection::Notes>("notes", {.size = 500, .json = "notes"}),
    column<&CashCollection::CollectedBy>("collected_by", {.size = 100, .json = "collectedBy"}),
    column<&CashCollection::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
  }};
  return t;
}

// id is the row's own key and vlan_id the network's number, unique across rows; do not use one for
// the other. A dotted IPv4 address takes at most 4 × 3 + 3 = 15 characters, and a suffix such as
// "/24" adds three, making 18 for the subnet.
const TableDesc& TableOf<VLAN>::get() {
  // A row that names none of the switches starts enabled, with captive portal and isolation on and
  // PPPoE off, the same as a new VLAN record.
  static const TableDesc t{"vlans", {
    column<&VLAN::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&VLAN::VlanID>("vlan_id", {.notNull = true, .index = Unique, .json = "vlanId"}),
    column<&VLAN::Name>("name", {.size = 64, .notNull = true, .json = "name"}),
    column<&VLAN::Subnet>("subnet", {.size = 18, .notNull = true, .json = "subnet"}),
    column<&VLAN::GatewayIP>("gateway_ip", {.size = 15, .notNull = true, .json = "gatewayIp"}),
    column<&VLAN::DHCPStart>("dhcp_start", {.size = 15, .notNull = true, .json = "dhcpStart"}),
    column<&VLAN::DHCPEnd>("dhcp_end", {.size = 15, .notNull = true, .json = "dhcpEnd"}),
    column<&VLAN::SpeedDownKbps>("speed_down_kbps", {.defaultSql = "0", .json = "speedDownKbps"}),
    column<&VLAN::SpeedUpKbps>("speed_up_kbps", {.defaultSql = "0", .json = "speedUpKbps"}),
    column<&VLAN::Enabled>("enabled", {.defaultSql = "1", .json = "enabled"}),
    column<&VLAN::CaptivePortal>("captive_portal", {.defaultSql = "1", .json = "captivePortal"}),
    column<&VLAN::Isolated>("isolated", {.defaultSql = "1", .json = "isolated"}),
    column<&VLAN::SlotNumber>("slot_number", {.defaultSql = "0", .json = "slotNumber"}),
    // These column names are what existing gateways have on disk; keep them.
    column<&VLAN::PPPoEEnabled>("pp_po_e_enabled", {.defaultSql = "0", .json = "pppoeEnabled"}),
    column<&VLAN::PPPoEPoolStart>("pp_po_e_pool_start", {.size = 15, .json = "pppoePoolStart"}),
    column<&VLAN::PPPoEPoolEnd>("pp_po_e_pool_end", {.size = 15, .json = "pppoePoolEnd"}),
    column<&VLAN::PPPoELocalIP>("pp_po_e_local_ip", {.size = 15, .json = "pppoeLocalIp"}),
    column<&VLAN::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
    column<&VLAN::UpdatedAt>("updated_at", {.autoTime = OnUpdate, .json = "updatedAt"}),
  }};
  return t;
}

// session_id is text here, unlike the integer session_id of transactions, and subscriber_id
// declares no foreign key, so a message can be stored without a matching subscriber. Only
// created_at is filled automatically; the code that builds the record must set timestamp.
const TableDesc& TableOf<RadiusAcctRecord>::get() {
  // The octet counters are unsigned 64-bit values kept in signed columns. A count of 2^64 - 1 is
  // stored as -1 and casts back intact, but SQL that sums, sorts or compares sees the negative
  // number. This matters only from 2^63 upwards.
  static const TableDesc t{"radius_acct_records", {
    column<&RadiusAcctRecord::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&RadiusAcctRecord::SubscriberID>("subscriber_id", {.index = Index, .json = "subscriberId"}),
    column<&RadiusAcctRecord::Username>("username", {.size = 64, .index = Index, .json = "username"}),
    column<&RadiusAcctRecord::SessionID>("session_id", {.size = 64, .index = Index, .json = "sessionId"}),
    column<&RadiusAcctRecord::NASIPAddress>("nas_ip_address", {.size = 15, .json = "nasIpAddress"}),
    column<&RadiusAcctRecord::FramedIPAddr>("framed_ip_addr", {.size = 15, .json = "framedIpAddress"}),
    column<&RadiusAcctRecord::AcctStatusType>("acct_status_type", {.size = 20, .json = "acctStatusType"}),
    column<&RadiusAcctRecord::InputOctets>("input_octets", {.json = "inputOctets"}),
    column<&RadiusAcctRecord::OutputOctets>("output_octets", {.json = "outputOctets"}),
    column<&RadiusAcctRecord::SessionTime>("session_time", {.json = "sessionTime"}),
    column<&RadiusAcctRecord::TerminateCause>("terminate_cause", {.size = 64, .json = "terminateCause"}),
    column<&RadiusAcctRecord::Timestamp>("timestamp", {.index = Index, .json = "timestamp"}),
    column<&RadiusAcctRecord::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
  }};
  return t;
}

// Without a JSON key the password is neither written to JSON nor read from it, so code that
// creates an account from a request must set the hash separately. An omitted role becomes viewer,
// but the column itself accepts any text, so role names have to be checked before storing.
const TableDesc& TableOf<AdminAccount>::get() {
  static const TableDesc t{"admin_accounts", {
    column<&AdminAccount::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&AdminAccount::Username>("username", {.size = 64, .notNull = true, .index = Unique, .json = "username"}),
    column<&AdminAccount::Password>("password", {.notNull = true}),  // never in JSON
    column<&AdminAccount::Role>("role", {.size = 20, .defaultSql = "'viewer'", .json = "role"}),
    column<&AdminAccount::IsActive>("is_active", {.defaultSql = "1", .json = "isActive"}),
    column<&AdminAccount::LastLogin>("last_login", {.json = "lastLogin"}),
    column<&AdminAccount::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
  }};
  return t;
}

// client_mac is indexed but not unique, since one client has many lines. It refers to no other
// table, so a message does not need a row in clients.
const TableDesc& TableOf<ChatMessage>::get() {
  static const TableDesc t{"chat_messages", {
    column<&ChatMessage::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&ChatMessage::ClientMAC>("client_mac", {.size = 17, .index = Index, .json = "clientMac"}),
    column<&ChatMessage::Sender>("sender", {.size = 10, .json = "sender"}),
    column<&ChatMessage::Message>("message", {.size = 500, .notNull = true, .json = "message"}),
    column<&ChatMessage::Read>("read", {.defaultSql = "0", .json = "read"}),
    column<&ChatMessage::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
  }};
  return t;
}

// Both limits are optional, so NULL (no value given) stays distinct from a stored 0, and JSON
// shows the first as null.
const TableDesc& TableOf<TimerRate>::get() {
  // The last initialiser turns migrated off; the other fourteen tables keep its default of true.
  // The defaults listed here therefore do not shape the real table, and a new record gets "time"
  // and its other starting values from the struct's initialisers.
  static const TableDesc t{"timer_rates", {
    column<&TimerRate::ID>("id", {.primaryKey = true, .json = "id"}),
    column<&TimerRate::AmountPesos>("amount_pesos", {.notNull = true, .json = "amountPesos"}),
    column<&TimerRate::DurationMins>("duration_mins", {.notNull = true, .json = "durationMins"}),
    column<&TimerRate::DataLimitMB>("data_limit_mb", {.json = "dataLimitMb"}),
    column<&TimerRate::SpeedLimitKbps>("speed_limit_kbps", {.json = "speedLimitKbps"}),
    column<&TimerRate::RateType>("rate_type", {.size = 20, .defaultSql = "'time'", .json = "rateType"}),
    column<&TimerRate::IsPromo>("is_promo", {.defaultSql = "0", .json = "isPromo"}),
    column<&TimerRate::PromoLabel>("promo_label", {.size = 100, .json = "promoLabel"}),
    column<&TimerRate::SortOrder>("sort_order", {.defaultSql = "0", .json = "sortOrder"}),
    column<&TimerRate::IsActive>("is_active", {.defaultSql = "1", .json = "isActive"}),
    column<&TimerRate::CreatedAt>("created_at", {.autoTime = OnCreate, .json = "createdAt"}),
    column<&TimerRate::UpdatedAt>("updated_at", {.autoTime = OnUpdate, .json = "updatedAt"}),
  }, /*migrated=*/false};
  return t;
}

}  // namespace zz::db
