#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zz::hotspot {

// One session change for the dashboards and the client's portal page. The payload is kept as
// a few typed fields and turned into JSON by the worker, so that the clock, which emits one
// event per session every second, pays for one small allocation per event at most.
struct SessionEvent {
  using Value = std::variant<std::int64_t, std::uint64_t, std::string>;
  struct Field {
    const char* key = nullptr;  // a literal
    Value value;
  };
  static constexpr std::size_t kMaxFields = 6;

  SessionEvent() = default;
  explicit SessionEvent(std::string eventName) : name(std::move(eventName)) {}
  SessionEvent&& add(const char* key, Value value) && {
    fields.at(count++) = {key, std::move(value)};
    return std::move(*this);
  }
  // While it waits, this event is replaced by a newer one of the same name and key.
  SessionEvent&& latestOnly(std::string key) && {
    replaceKey = std::move(key);
    return std::move(*this);
  }
  bool replaceable() const { return !replaceKey.empty(); }
  // {"mac": ..., ...} in the order the fields were added.
  nlohmann::json payload() const;

  std::string name;  // "session:start", "session:tick", ...
  std::array<Field, kMaxFields> fields{};
  std::size_t count = 0;
  std::string replaceKey;  // empty: every event of this kind is delivered
};

// A bounded queue with one worker that hands events to a consumer in order. Pushing never
// waits. A replaceable event (one a newer value makes stale, such as a session's remaining
// time) takes the place of a waiting one with the same name and key: the older one goes and
// the newer one joins the end, after every event that came before it. Replaceable events are
// bounded by their keys, so only the others count against the capacity: when that is
// reached they are dropped and push says so.
class EventQueue {
 public:
  using Consumer = std::function<void(SessionEvent&)>;

  EventQueue(std::size_t capacity, Consumer consumer);
  // Closes the queue and waits for the worker to hand out what is left.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Push { Queued, Full, Closed };
  // Full and Closed: the event was dropped.
  Push push(SessionEvent event);
  // Pushes events in order under one lock and one wake-up; the vector is left empty.
  struct PushAll {
    std::size_t dropped = 0;   // found the queue full
    std::string firstDropped;  // the name of the first of them
    bool closed = false;       // nothing was queued
  };
  PushAll pushAll(std::vector<SessionEvent>& events);
  // Later pushes are dropped; the worker drains the queue and ends. Idempotent.
  void close();
  // Returns once every event pushed so far has been handed to the consumer.
  void flush();
  std::size_t capacity() const { return capacity_; }

 private:
  void run();
  // Require mu_.
  Push pushLocked(SessionEvent&& event);
  void compactLocked();

  const std::size_t capacity_;
  Consumer consumer_;
  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_. A replaced event stays as an empty slot (no name) until the worker takes
  // the queue or compactLocked clears them out.
  std::deque<SessionEvent> events_;
  std::unordered_map<std::string, std::size_t> waiting_;  // guarded by mu_; name + key -> slot
  std::size_t emptySlots_ = 0;                            // guarded by mu_
  // Events that count against the capacity, pushed and not yet handed to the consumer
  // (queued or in the worker's batch).
  std::atomic<std::size_t> pending_{0};
  bool closed_ = false;              // guarded by mu_
  bool workerWaiting_ = false;       // guarded by mu_
  bool handing_ = false;             // guarded by mu_; the worker is handing out a batch
  std::condition_variable idle_;     // the queue is empty and the worker between batches
  std::thread worker_;
};

}  // namespace zz::hotspot
