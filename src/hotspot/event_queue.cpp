#include "hotspot/event_queue.h"

#include <utility>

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

EventQueue::Push EventQueue::push(SessionEvent event) {
  bool wake;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return Push::Closed;
    if (pending_.load(std::memory_order_relaxed) >= capacity_) return Push::Full;
    events_.push_back(std::move(event));
    pending_.fetch_add(1, std::memory_order_relaxed);
    wake = workerWaiting_;
  }
  // A busy worker comes back for the next event by itself; only a sleeping one needs waking.
  if (wake) ready_.notify_one();
  return Push::Queued;
}

EventQueue::PushAll EventQueue::pushAll(std::vector<SessionEvent>& events) {
  std::size_t i = 0;
  bool wake;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return {0, true};
    for (; i < events.size() && pending_.load(std::memory_order_relaxed) < capacity_; ++i) {
      events_.push_back(std::move(events[i]));
      pending_.fetch_add(1, std::memory_order_relaxed);
    }
    wake = workerWaiting_ && i > 0;
  }
  if (wake) ready_.notify_one();
  return {i, false};
}

void EventQueue::close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void EventQueue::run() {
  std::deque<SessionEvent> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      workerWaiting_ = true;
      ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
      workerWaiting_ = false;
      if (events_.empty()) return;  // closed and drained
      batch.swap(events_);
    }
    // Taking everything at once keeps the lock away from the producers; the events still
    // count against the capacity until the consumer gets them.
    for (auto& event : batch) {
      pending_.fetch_sub(1, std::memory_order_relaxed);
      consumer_(event);
    }
    batch.clear();
  }
}

}  // namespace zz::hotspot
