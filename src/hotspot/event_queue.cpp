#include "hotspot/event_queue.h"

#include <utility>

#include "core/thread_name.h"

namespace zz::hotspot {

nlohmann::json SessionEvent::payload() const {
  nlohmann::json j = nlohmann::json::object();
  for (std::size_t i = 0; i < count; ++i)
    std::visit([&](const auto& v) { j[fields[i].key] = v; }, fields[i].value);
  return j;
}

EventQueue::EventQueue(std::size_t capacity, Consumer consumer)
    : capacity_(capacity), consumer_(std::move(consumer)), worker_([this] { run(); }) {}

EventQueue::~EventQueue() {
  close();
  if (worker_.joinable()) worker_.join();
}

namespace {

std::string slotKey(const SessionEvent& event) { return event.name + '\n' + event.replaceKey; }

}  // namespace

EventQueue::Push EventQueue::pushLocked(SessionEvent&& event) {
  if (!event.replaceable()) {
    if (pending_.load(std::memory_order_relaxed) >= capacity_) return Push::Full;
    events_.push_back(std::move(event));
    pending_.fetch_add(1, std::memory_order_relaxed);
    return Push::Queued;
  }
  // The newest value goes last, so that it follows whatever else happened to its key.
  auto [it, added] = waiting_.try_emplace(slotKey(event), events_.size());
  if (!added) {
    events_[it->second] = SessionEvent();
    ++emptySlots_;
    it->second = events_.size();
  }
  events_.push_back(std::move(event));
  if (emptySlots_ > 64 && emptySlots_ > events_.size() / 2) compactLocked();
  return Push::Queued;
}

// Keeps the queue within twice the number of waiting events when the worker falls behind.
void EventQueue::compactLocked() {
  std::deque<SessionEvent> kept;
  for (auto& e : events_) {
    if (e.name.empty()) continue;
    if (e.replaceable()) waiting_[slotKey(e)] = kept.size();
    kept.push_back(std::move(e));
  }
  events_.swap(kept);
  emptySlots_ = 0;
}

EventQueue::Push EventQueue::push(SessionEvent event) {
  Push result;
  bool wake;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return Push::Closed;
    result = pushLocked(std::move(event));
    wake = workerWaiting_ && result == Push::Queued;
  }
  // A busy worker comes back for the next event by itself; only a sleeping one needs waking.
  if (wake) ready_.notify_one();
  return result;
}

EventQueue::PushAll EventQueue::pushAll(std::vector<SessionEvent>& events) {
  PushAll result;
  bool wake = false;
  {
    std::scoped_lock lock(mu_);
    if (closed_) {
      result.closed = true;
    } else {
      for (auto& e : events) {
        if (pushLocked(std::move(e)) == Push::Queued) {
          wake = true;
        } else if (result.dropped++ == 0) {
          result.firstDropped = e.name;  // not moved from: a full queue leaves the event alone
        }
      }
      wake = wake && workerWaiting_;
    }
  }
  events.clear();
  if (wake) ready_.notify_one();
  return result;
}

void EventQueue::close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void EventQueue::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return events_.empty() && !handing_; });
}

void EventQueue::run() {
  nameThread("session-events");
  std::deque<SessionEvent> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      handing_ = false;
      if (events_.empty()) idle_.notify_all();
      workerWaiting_ = true;
      ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
      workerWaiting_ = false;
      if (events_.empty()) return;  // closed and drained
      batch.swap(events_);
      handing_ = true;
      waiting_.clear();
      emptySlots_ = 0;
    }
    // Taking everything at once keeps the lock away from the producers; the events still
    // count against the capacity until the consumer gets them.
    for (auto& event : batch) {
      if (event.name.empty()) continue;  // replaced by a newer one
      if (!event.replaceable()) pending_.fetch_sub(1, std::memory_order_relaxed);
      consumer_(event);
    }
    batch.clear();
  }
}

}  // namespace zz::hotspot
