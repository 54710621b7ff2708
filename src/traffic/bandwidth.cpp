/*
 * Turns speed limits into tc and ip commands, for a whole interface and for single clients. Init
 * builds the download tree and, if a default upload speed is set, the upload tree; it has to run
 * before clients are added, because their classes hang under the 1:1 class it creates. The client
 * methods pick or release class numbers under the lock, then run the commands with it dropped, so
 * the kernel briefly trails the table. Upload commands for clients depend on a flag that is set
 * once the upload tree stands and cleared by Cleanup, which leaves numbering ready for another
 * Init.
 */
#include "traffic/bandwidth.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace zz::traffic {

namespace {

std::string kbit(std::int64_t kbps) { return std::to_string(kbps) + "kbit"; }
// tc reads the part after the colon as hexadecimal, so 1:10 is minor 0x10 in the kernel. Different
// decimal texts still give different handles, and "default 99" is read the same way as 1:99.
std::string classHandle(std::uint32_t n) { return "1:" + std::to_string(n); }


// CAKE gets the bandwidth as well as the HTB class above it, so the leaf shapes by itself. A
// kernel without CAKE rejects this command, which is how callers learn that they need fq_codel
// instead.
std::vector<std::string> cakeLeaf(const std::string& device, const std::string& parent, std::int64_t kbps) {
  return {"qdisc", "add", "dev", device, "parent", parent, "cake", "bandwidth", kbit(kbps), "besteffort", "wash",
          "no-split-gso"};
}

std::vector<std::string> fqCodelLeaf(const std::string& device, const std::string& parent) {
  return {"qdisc", "add", "dev", device, "parent", parent, "fq_codel"};
}

// Rate and ceil are equal, so a class cannot borrow beyond its own speed: 5000 gives "rate
// 5000kbit ceil 5000kbit". The verb is "add" for a new class or "change" for an existing one,
// which keeps its handle, leaf and filters.
std::vector<std::string> htbClass(const std::string& verb, const std::string& device, const std::string& parent,
                                  const std::string& classID, std::int64_t kbps) {
  return {"class", verb, "dev", device, "parent", parent, "classid", classID, "htb", "rate", kbit(kbps), "ceil",
          kbit(kbps)};
}

}  // namespace

BandwidthManager::BandwidthManager(std::string lanInterface, std::int64_t globalDownKbps, std::int64_t globalUpKbps,
                                   std::int64_t defaultUpKbps, std::int64_t defaultDownKbps,
                                   host::CommandRunner& runner)
    : BandwidthManager(std::move(lanInterface), globalDownKbps, globalUpKbps, defaultUpKbps, defaultDownKbps, "ifb0",
                       runner) {}

// The global download speed is settled first because other defaults fall back on it. With global
// down 50000 and the rest 0, default down and global up also become 50000, while default up stays
// 0, which keeps Init from building an upload tree. No command runs here. Each shaper needs an IFB
// name of its own, since setting up upload shaping deletes any device that already has that name.
BandwidthManager::BandwidthManager(std::string lanInterface, std::int64_t globalDownKbps, std::int64_t globalUpKbps,
                                   std::int64_t defaultUpKbps, std::int64_t defaultDownKbps, std::string ifbDevice,
                                   host::CommandRunner& runner)
    : lanInterface_(std::move(lanInterface)), ifbDevice_(std::move(ifbDevice)), execQueue_(runner) {
  std::int64_t gd = globalDownKbps < 1 ? 100000 : globalDownKbps;
  globalDownKbps_ = gd;
  defaultDownKbps_ = defaultDownKbps < 1 ? gd : defaultDownKbps;
  globalUpKbps_ = globalUpKbps < 1 ? gd : globalUpKbps;
  defaultUpKbps_ = defaultUpKbps < 1 ? 0 : defaultUpKbps;
}

std::unique_ptr<BandwidthManager> NewBandwidthManagerWithIFB(std::string device, std::int64_t globalDownKbps,
                                                             std::int64_t globalUpKbps, std::int64_t defaultUpKbps,
                                                             std::int64_t defaultDownKbps, std::string ifbDevice,
                                                             host::CommandRunner& runner) {
  // Uses new directly because the constructor is private: this function is a friend,
  // std::make_unique is not. The caller still has to call Init on the result.
  return std::unique_ptr<BandwidthManager>(new BandwidthManager(std::move(device), globalDownKbps, globalUpKbps,
                                                                defaultUpKbps, defaultDownKbps, std::move(ifbDevice),
                                                                runner));
}

// The root class goes first, as 1:99 names 1:1 as its parent and cannot be added before it exists.
// A failure on the default class leaves the root class already added or changed.
Result<> BandwidthManager::reshapeHTBTree(const std::string& device, const std::string& verb, std::int64_t rootKbps,
                                          std::int64_t defaultKbps) {
  if (auto r = execQueue_.Run("tc", htbClass(verb, device, "1:", "1:1", rootKbps)); !r)
    return fail(Error::wrap(verb + " root class on " + device, r.error()));
  if (auto r = execQueue_.Run("tc", htbClass(verb, device, "1:1", "1:99", defaultKbps)); !r)
    return fail(Error::wrap(verb + " default class on " + device, r.error()));
  return {};
}

Result<> BandwidthManager::Init() {
  const std::string& d = lanInterface_;
  log::def().info("bandwidth: initializing traffic shaping", {{"interface", d}});
  if (globalDownKbps_ <= 0) {
    globalDownKbps_ = 100000;
    log::def().warn("bandwidth: globalDownKbps was 0, defaulting to 100 Mbps");
  }

  // Clears a tree left by an earlier run, together with its classes and filters; otherwise adding
  // the new root could fail. With nothing to delete the command fails, which is harmless.
  execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", d, "root"});
  // Traffic that no client filter matches falls into class 99, so devices without shaping of their
  // own share the default speed.
  if (auto r = execQueue_.Run("tc", {"qdisc", "add", "dev", d, "root", "handle", "1:", "htb", "default", "99"}); !r)
    return fail(Error::wrap("add root qdisc", r.error()));
  if (auto r = reshapeHTBTree(d, "add", globalDownKbps_, defaultDownKbps_); !r)
    return fail(Error::wrap("init download tree", r.error()));
  if (auto r = execQueue_.Run("tc", cakeLeaf(d, "1:99", defaultDownKbps_)); !r) {
    log::def().warn("bandwidth: CAKE not available, falling back to fq_codel", {{"error", r.error()}});
    if (auto f = execQueue_.Run("tc", fqCodelLeaf(d, "1:99")); !f)
      return fail(Error::wrap("add default qdisc", f.error()));
  }
  log::def().info("bandwidth: download shaping initialization complete");

  // The default upload speed alone decides this; a global upload speed without it builds no upload
  // tree.
  if (defaultUpKbps_ > 0) {
    if (auto r = initUploadShaping(); !r)
      log::def().warn("bandwidth: upload shaping initialization failed — upload limits will NOT be enforced",
                      {{"error", r.error()}});
  }
  return {};
}

Result<> BandwidthManager::initUploadShaping() {
  const std::string& d = lanInterface_;
  const std::string& f = ifbDevice_;
  std::int64_t up = globalUpKbps_ > 0 ? globalUpKbps_.load() : globalDownKbps_.load();

  // A leftover device of the same name would make the add below fail.
  execQueue_.RunIgnoreError("ip", {"link", "del", f});
  if (auto r = execQueue_.Run("ip", {"link", "add", f, "type", "ifb"}); !r)
    return fail(Error::wrap("create IFB device", r.error()));
  if (auto r = execQueue_.Run("ip", {"link", "set", f, "up"}); !r)
    return fail(Error::wrap("bring up IFB device", r.error()));
  // Removing the old ingress qdisc also drops any redirect filter attached to it, so a repeated
  // setup does not stack a second redirect.
  execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", d, "ingress"});
  if (auto r = execQueue_.Run("tc", {"qdisc", "add", "dev", d, "ingress"}); !r)
    return fail(Error::wrap("add ingress qdisc", r.error()));
  // Every IPv4 packet arriving on the LAN side, the gateway's own traffic included, goes
  // through the IFB device's egress, where the upload tree shapes it.
  if (auto r = execQueue_.Run("tc", {"filter", "add", "dev", d, "parent", "ffff:", "protocol", "ip", "u32", "match",
                                     "u32", "0", "0", "action", "mirred", "egress", "redirect", "dev", f});
      !r)
    return fail(Error::wrap("add ingress redirect filter", r.error()));
  execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", f, "root"});
  // Handles are local to a device, so this tree can use 1:, 1:1 and 1:99 just as the download tree
  // does.
  if (auto r = execQueue_.Run("tc", {"qdisc", "add", "dev", f, "root", "handle", "1:", "htb", "default", "99"}); !r)
    return fail(Error::wrap("add IFB root qdisc", r.error()));
  std::int64_t defaultUp = defaultUpKbps_ > 0 ? defaultUpKbps_.load() : up;
  if (auto r = reshapeHTBTree(f, "add", up, defaultUp); !r) return fail(Error::wrap("init upload tree", r.error()));
  if (auto r = execQueue_.Run("tc", cakeLeaf(f, "1:99", defaultUp)); !r) {
    log::def().warn("bandwidth: CAKE not available on IFB, falling back to fq_codel");
    // Failure is tolerated here, unlike on the download side: an HTB class without an explicit
    // leaf still queues packets in a plain FIFO.
    execQueue_.RunIgnoreError("tc", fqCodelLeaf(f, "1:99"));
  }

  // Set last, so that after a failure in any required step above, client calls leave the IFB
  // device alone.
  uploadEnabled_ = true;
  log::def().info("bandwidth: upload shaping initialized via IFB", {{"device", f}, {"globalUpKbps", up}});
  return {};
}

// Caller holds mu_. Released numbers are used before the counter grows. When the counter stands at
// 98, this call returns 98 and the next one steps over 99 and returns 100. Since 99 is never
// handed out, it cannot come back through the free list either.
std::uint32_t BandwidthManager::takeNumberLocked(std::uint32_t& next, std::vector<std::uint32_t>& free) {
  if (!free.empty()) {
    std::uint32_t n = free.back();
    free.pop_back();
    return n;
  }
  // 1:99 is the default class's handle on both trees.
  if (next == 99) ++next;
  return next++;
}

// Caller holds mu_. The entry is moved out before the erase, which invalidates the iterator. An
// upload number of 0 means no upload class was assigned, so it must not enter the free list, or a
// later client would be given 1:0.
std::optional<BandwidthManager::ClientClasses> BandwidthManager::releaseClientLocked(const net::Mac& mac) {
  auto it = clients_.find(mac);
  if (it == clients_.end()) return std::nullopt;
  ClientClasses c = std::move(it->second);
  clients_.erase(it);
  freeClassIDs_.push_back(c.classID);
  if (c.upClassID != 0) upFreeClassIDs_.push_back(c.upClassID);
  return c;
}

// Goes from the outside in: the filter must go before the class, because HTB refuses to delete a
// class that a filter still points to. Errors are ignored, as a client whose setup stopped halfway
// has only some of these objects.
void BandwidthManager::removeClientCommands(std::uint32_t classID, std::uint32_t upClassID) {
  auto removeFrom = [this](const std::string& dev, std::uint32_t n) {
    // The filter is found by its priority alone. That works because each client's filter uses its
    // class number as priority, so deleting prio 12 touches only the client on 1:12.
    execQueue_.RunIgnoreError("tc", {"filter", "del", "dev", dev, "parent", "1:0", "prio", std::to_string(n)});
    execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", dev, "parent", classHandle(n)});
    execQueue_.RunIgnoreError("tc", {"class", "del", "dev", dev, "classid", classHandle(n)});
  };
  removeFrom(lanInterface_, classID);
  if (uploadEnabled_ && upClassID != 0) removeFrom(ifbDevice_, upClassID);
}

Result<> BandwidthManager::AddClientShaping(const net::Mac& addr, net::Ipv4 addrIP, std::int64_t upKbps,
                                            std::int64_t downKbps) {
  const std::string mac = addr.str(), ip = addrIP.str();
  if (downKbps < 1) downKbps = defaultDownKbps_;
  if (upKbps < 1) upKbps = defaultUpKbps_;

  // A MAC shaped already (a resumed session) starts over: its old classes go first, so it
  // ends up shaped once, at the new speeds. Its numbers are released and the new one taken in
  // one step, so no other client can be handed a number whose class is still being removed.
  std::optional<ClientClasses> old;
  std::uint32_t n = 0;
  {
    // Table work is finished before any command runs. The new entry starts with upload number 0,
    // so a removal that arrives during the download setup will not look for an upload class.
    std::scoped_lock lock(mu_);
    old = releaseClientLocked(addr);
    if (downKbps >= 1) {
      n = takeNumberLocked(nextClassID_, freeClassIDs_);
      clients_[addr] = ClientClasses{n, 0, ip};
    }
  }
  if (old) {
    log::def().info("bandwidth: removing client shaping", {{"mac", mac}, {"classId", old->classID}});
    removeClientCommands(old->classID, old->upClassID);
  }
  if (downKbps < 1) {
    log::def().debug("bandwidth: skipping shaping for client — download rate is 0", {{"mac", mac}});
    return {};
  }

  const std::string& d = lanInterface_;
  const std::string handle = classHandle(n);
  log::def().info("bandwidth: adding client shaping",
                  {{"mac", mac}, {"ip", ip}, {"classId", n}, {"downKbps", downKbps}});

  // Class, leaf, then filter: the filter comes last because it sends packets to the class. Until
  // it is in place, the client's traffic runs through the default class 1:99.
  if (auto r = execQueue_.Run("tc", htbClass("add", d, "1:1", handle, downKbps)); !r)
    return fail(Error::wrap("add client class " + mac, r.error()));
  if (auto r = execQueue_.Run("tc", cakeLeaf(d, handle, downKbps)); !r) {
    log::def().warn("bandwidth: CAKE not available for client, falling back to fq_codel",
                    {{"mac", mac}, {"error", r.error()}});
    if (auto f = execQueue_.Run("tc", fqCodelLeaf(d, handle)); !f)
      return fail(Error::wrap("add client leaf qdisc " + mac, f.error()));
  }
  if (auto r = execQueue_.Run("tc", {"filter", "add", "dev", d, "parent", "1:0", "prio", std::to_string(n), "protocol",
                                     "ip", "u32", "match", "ip", "dst", ip + "/32", "flowid", handle});
      !r)
    return fail(Error::wrap("add client filter " + mac, r.error()));

  // The speed is still 0 here when the caller gave none and the default upload is 0. The client is
  // then shaped for download only, and that counts as success.
  if (!uploadEnabled_ || upKbps <= 0) return {};

  std::uint32_t m;
  {
    std::scoped_lock lock(mu_);
    auto it = clients_.find(addr);
    // Removed (or replaced) while its download side was being built: nothing to attach to.
    if (it == clients_.end() || it->second.classID != n) return {};
    // Upload numbers have their own counter, so the two can differ: a client on download class
    // 1:14 may get upload class 1:10. It is stored before the commands run, so a later removal
    // also covers the upload class.
    m = takeNumberLocked(upNextClassID_, upFreeClassIDs_);
    it->second.upClassID = m;
  }
  const std::string& f = ifbDevice_;
  const std::string upHandle = classHandle(m);
  if (auto r = execQueue_.Run("tc", htbClass("add", f, "1:1", upHandle, upKbps)); !r) {
    // The number stays in the client's entry and returns to the free list when the client is
    // released.
    log::def().warn("bandwidth: failed to add upload class", {{"mac", mac}, {"error", r.error()}});
    return {};
  }
  if (auto r = execQueue_.Run("tc", cakeLeaf(f, upHandle, upKbps)); !r)
    execQueue_.RunIgnoreError("tc", fqCodelLeaf(f, upHandle));
  // Matches the source address, where the download filter matches the destination, because these
  // packets come from the client.
  if (auto r = execQueue_.Run("tc", {"filter", "add", "dev", f, "parent", "1:0", "prio", std::to_string(m),
                                     "protocol", "ip", "u32", "match", "ip", "src", ip + "/32", "flowid", upHandle});
      !r)
    log::def().warn("bandwidth: failed to add upload filter", {{"mac", mac}, {"error", r.error()}});
  return {};
}

// The numbers are copied under the lock and used after it is dropped. The directions treat a speed
// of 0 differently: download falls back to the default, while upload keeps its present rate. A
// client without an upload class does not gain one here.
Result<> BandwidthManager::UpdateClientShaping(const net::Mac& addr, std::int64_t upKbps, std::int64_t downKbps) {
  const std::string mac = addr.str();
  std::uint32_t n, m;
  {
    std::scoped_lock lock(mu_);
    auto it = clients_.find(addr);
    if (it == clients_.end()) return fail("bandwidth: no shaping found for client " + mac);
    n = it->second.classID;
    m = it->second.upClassID;
  }
  if (downKbps <= 0) downKbps = defaultDownKbps_;
  log::def().info("bandwidth: updating client shaping", {{"mac", mac}, {"downKbps", downKbps}, {"upKbps", upKbps}});

  if (auto r = execQueue_.Run("tc", htbClass("change", lanInterface_, "1:1", classHandle(n), downKbps)); !r)
    return fail(Error::wrap("update client class " + mac, r.error()));
  if (uploadEnabled_ && upKbps > 0 && m != 0) {
    if (auto r = execQueue_.Run("tc", htbClass("change", ifbDevice_, "1:1", classHandle(m), upKbps)); !r)
      log::def().warn("bandwidth: failed to update upload class", {{"mac", mac}, {"error", r.error()}});
  }
  return {};
}

Result<> BandwidthManager::RemoveClientShaping(const net::Mac& addr) {
  const std::string mac = addr.str();
  std::optional<ClientClasses> c;
  {
    std::scoped_lock lock(mu_);
    // Lookup and erase happen under one lock, so of two simultaneous removals only one gets the
    // numbers and runs the delete commands; the other logs a warning and still reports success.
    c = releaseClientLocked(addr);
  }
  if (!c) {
    log::def().warn("bandwidth: no shaping found for client", {{"mac", mac}});
    return {};
  }
  log::def().info("bandwidth: removing client shaping", {{"mac", mac}, {"classId", c->classID}});
  removeClientCommands(c->classID, c->upClassID);
  return {};
}

// The default speeds come download first here, but upload first in the constructors. All four are
// plain integers, so the compiler will not notice a swap.
void BandwidthManager::UpdateDefaults(std::int64_t globalDownKbps, std::int64_t globalUpKbps,
                                      std::int64_t defaultDownKbps, std::int64_t defaultUpKbps) {
  std::int64_t defaultDown, defaultUp;
  std::vector<net::Mac> macs;
  {
    std::scoped_lock lock(mu_);
    if (globalDownKbps > 0) globalDownKbps_ = globalDownKbps;
    if (globalUpKbps > 0) globalUpKbps_ = globalUpKbps;
    // A new global download speed without a default one replaces the default too: with global
    // 80000 and default 0, a former default of 20000 becomes 80000.
    if (defaultDownKbps > 0) defaultDownKbps_ = defaultDownKbps;
    else if (globalDownKbps > 0) defaultDownKbps_ = globalDownKbps;
    if (defaultUpKbps > 0) defaultUpKbps_ = defaultUpKbps;
    defaultDown = defaultDownKbps_;
    defaultUp = defaultUpKbps_;
    // Only the MACs are copied, since UpdateClientShaping locks mu_ itself and std::mutex is not
    // recursive; calling it with the lock held would deadlock.
    macs.reserve(clients_.size());
    for (const auto& [mac, c] : clients_) macs.push_back(mac);
  }
  log::def().info("bandwidth: defaults updated", {{"globalDownKbps", globalDownKbps_.load()},
                                                  {"globalUpKbps", globalUpKbps_.load()},
                                                  {"defaultDownKbps", defaultDown},
                                                  {"defaultUpKbps", defaultUp},
                                                  {"reshapingClients", macs.size()}});

  // Both trees are changed in place, so clients keep their classes and filters. A failure is
  // logged and the remaining steps still run.
  if (auto r = reshapeHTBTree(lanInterface_, "change", globalDownKbps_, defaultDown); !r)
    log::def().error("bandwidth: failed to update download tree", {{"error", r.error()}});
  if (uploadEnabled_ && globalUpKbps_ > 0) {
    if (auto r = reshapeHTBTree(ifbDevice_, "change", globalUpKbps_, defaultUp); !r)
      log::def().error("bandwidth: failed to update upload tree", {{"error", r.error()}});
  }
  // A client removed since the copy was made yields a "no shaping found" error, which is logged
  // before the loop moves on.
  for (const auto& mac : macs) {
    if (auto r = UpdateClientShaping(mac, defaultUp, defaultDown); !r)
      log::def().warn("bandwidth: failed to re-shape client", {{"mac", mac.str()}, {"error", r.error()}});
  }
}

Result<> BandwidthManager::Cleanup() {
  log::def().info("bandwidth: cleaning up");
  {
    std::scoped_lock lock(mu_);
    clients_.clear();
    nextClassID_ = 10;
    freeClassIDs_.clear();
    upNextClassID_ = 10;
    upFreeClassIDs_.clear();
  }
  // Deleting the root qdisc takes its classes, leaves and filters with it, so no commands per
  // client are needed.
  execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", lanInterface_, "root"});
  if (uploadEnabled_) {
    execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", ifbDevice_, "root"});
    // The redirect goes before the IFB device it points to is deleted.
    execQueue_.RunIgnoreError("tc", {"qdisc", "del", "dev", lanInterface_, "ingress"});
    execQueue_.RunIgnoreError("ip", {"link", "del", ifbDevice_});
    uploadEnabled_ = false;
  }
  log::def().info("bandwidth: cleanup complete");
  return {};
}

// Returns a copy, so the result stays valid after the lock is released even if the client is
// removed.
std::optional<BandwidthManager::ClientClasses> BandwidthManager::Client(const net::Mac& mac) const {
  std::scoped_lock lock(mu_);
  auto it = clients_.find(mac);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

std::size_t BandwidthManager::ClientCount() const {
  std::scoped_lock lock(mu_);
  return clients_.size();
}

}  // namespace zz::traffic
