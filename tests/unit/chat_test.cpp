/*
 * Tests the chat between the operator and client devices at three levels: ChatService itself, the
 * ChatHandler methods called directly, and requests through the real route table. A message is
 * checked, stored in the database and then announced, and FakeBroadcaster records the
 * announcements. Within a test the steps share one database, one fake clock and one service, so
 * counts, rate windows and expected rows depend on what was sent before. Tests that need time to
 * pass advance the clock themselves or through send().
 */
#include "web/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/settings.h"
#include "fakes/test_support.h"
#include "host/tokens.h"
#include "web/handlers/chat.h"
#include "web/routes.h"

namespace zz::web {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

const std::string kMAC = "AA:BB:CC:DD:EE:01";
const std::string kOtherMAC = "AA:BB:CC:DD:EE:02";

// Records what the chat service announces.
struct FakeBroadcaster : Broadcaster {
  // One announcement. Both kinds go into the same list, so a test can check their order as well as
  // their target.
  struct Call {
    std::string target;  // "admin" or the portal MAC
    std::string event;
    json data;
  };
  void BroadcastToAdmin(const std::string& event, const json& data) override { calls.push_back({"admin", event, data}); }
  void BroadcastToPortal(const std::string& mac, const std::string& event, const json& data) override {
    calls.push_back({mac, event, data});
  }
  std::vector<Call> calls;
};

// The order of the members matters: dir must exist before openDB uses it, and the database, hub
// and clock before the service that is built from them. Destruction runs the other way, so the
// service goes before what it refers to.
class ChatTest : public ::testing::Test {
 protected:
  // Puts the database on the same fake clock as the service, so stored times can be compared
  // exactly with clock.now().
  ChatTest() { db->setClock(clock); }

  // Static because it runs in a member initialiser, while the fixture is still being built. The
  // directory comes in as an argument for the same reason.
  static std::unique_ptr<db::Database> openDB(const test::TempDir& dir) {
    auto d = std::move(db::OpenDatabase(dir.file("test.db")).value());
    EXPECT_TRUE(db::autoMigrate(*d).has_value());
    return d;
  }

  // One message every 7 s of fake time: their order is plain, and a device stays under its
  // rate limit (ten a minute).
  db::ChatMessage send(const std::string& mac, const std::string& sender, const std::string& text) {
    // Any span of 60 s then holds at most nine messages, at 0, 7, 14 and so on up to 56 s, one
    // below the limit.
    clock.advance(7s);
    auto msg = chat.SendMessage(mac, sender, text);
    EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().message());
    // After a failure the test goes on with an empty message, as value() would throw or abort
    // here.
    return msg.value_or(db::ChatMessage{});
  }

  test::TempDir dir;
  FakeClock clock;
  std::unique_ptr<db::Database> db = openDB(dir);
  FakeBroadcaster hub;
  ChatService chat{*db, &hub, clock};
  test::LogCapture logs;
};

// The limit counts bytes of UTF-8, though its error text says characters: 250 two-byte characters
// are exactly 500 bytes and pass, while 167 three-byte ones are 501 and do not. The sender is
// checked first, so a message with both sender and text empty gets the sender's error.
TEST_F(ChatTest, MessageChecksAndTheByteLimit) {
  const std::string twoByte = "\xC3\xA9";     // é
  const std::string threeByte = "\xE2\x82\xAC";  // €
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string sender, text, error;  // error "" = accepted
  } cases[] = {
      {"unknown sender", "admin", "hi", "sender must be 'operator' or 'client'"},
      {"sender checked before text", "", "", "sender must be 'operator' or 'client'"},
      {"empty", "client", "", "message cannot be empty"},
      {"500 ASCII", "client", std::string(500, 'a'), ""},
      {"501 ASCII", "client", std::string(501, 'a'), "message exceeds 500 character limit"},
      {"200 two-byte characters (400 bytes)", "client", repeat(twoByte, 200), ""},
      {"250 two-byte characters (500 bytes)", "operator", repeat(twoByte, 250), ""},
      {"167 three-byte characters (501 bytes)", "client", repeat(threeByte, 167), "message exceeds 500 character limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = chat.SendMessage(kMAC, c.sender, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(msg.has_value()) << msg.error().message();
      EXPECT_GT(msg->ID, 0);
      EXPECT_EQ(msg->Message, c.text);
    } else {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().message(), c.error);
    }
  }
  // Refused messages leave no row. The three accepted ones are 500 ASCII letters, 200 two-byte and
  // 250 two-byte characters.
  EXPECT_EQ(db::count<db::ChatMessage>(*db).value(), 3);
}

// The sender decides where the announcement goes: a client's message to "admin", an operator's to
// the MAC of that conversation. Markup in the text is passed on unchanged.
TEST_F(ChatTest, ClientMessagesGoToTheDashboardsAndOperatorMessagesToThatDevice) {
  auto fromClient = send(kMAC, "client", "is the internet down?");
  auto fromOperator = send(kMAC, "operator", "<b>checking</b>");

  ASSERT_EQ(hub.calls.size(), 2u);
  EXPECT_EQ(hub.calls[0].target, "admin");
  EXPECT_EQ(hub.calls[0].event, "chat:message");
  // Compares the whole object, so a field added to the announcement fails here. The read flag is
  // not part of it.
  EXPECT_EQ(hub.calls[0].data, (json{{"id", fromClient.ID},
                                     {"clientMac", kMAC},
                                     {"sender", "client"},
                                     {"message", "is the internet down?"},
                                     {"createdAt", formatRFC3339(fromClient.CreatedAt)}}));
  EXPECT_EQ(hub.calls[1].target, kMAC);
  EXPECT_EQ(hub.calls[1].data["sender"], "operator");
  EXPECT_EQ(hub.calls[1].data["message"], "<b>checking</b>");
  EXPECT_EQ(hub.calls[1].data["id"], fromOperator.ID);

  auto stored = db::findByKey<db::ChatMessage>(*db, fromOperator.ID).value();
  // Two layers: value() above unwraps the query's result, and this checks that a row was found at
  // all.
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Read);
  EXPECT_EQ(stored->CreatedAt, clock.now());
  EXPECT_TRUE(logs.has("INFO", "chat: message sent"));
  EXPECT_THAT(logs.matching("chat: message sent")[0], HasSubstr("mac=" + kMAC));

  ChatService quiet(*db, nullptr);  // no hub: stored all the same
  EXPECT_TRUE(quiet.SendMessage(kMAC, "client", "still there?").has_value());
  EXPECT_EQ(hub.calls.size(), 2u);
}

TEST_F(ChatTest, MessagesNewestFirstWithinTheLimit) {
  // Sixty is more than the default of 50 and less than the maximum of 200, so both show in the
  // counts below. Senders alternate and the clock moves 7 s a message, so the rate limit is not
  // reached.
  for (int i = 0; i < 60; ++i) send(kMAC, i % 2 ? "operator" : "client", "m" + std::to_string(i));
  send(kOtherMAC, "client", "someone else");

  auto all = chat.GetMessages(kMAC, 200).value();
  // The message of the other device, though newer, is not among them.
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().Message, "m59");
  EXPECT_EQ(all.back().Message, "m0");
  struct Case {
    int limit;
    std::size_t want;
  } cases[] = {{10, 10}, {1, 1}, {0, 50}, {-3, 50}, {201, 50}, {500, 50}};
  // Limits from 1 to 200 are taken as given. Anything outside falls back to 50 and is not clamped:
  // 201 yields 50 messages, not all 60.
  for (auto c : cases) EXPECT_EQ(chat.GetMessages(kMAC, c.limit).value().size(), c.want) << "limit " << c.limit;
  EXPECT_TRUE(chat.GetMessages("AA:AA:AA:AA:AA:AA", 10).value().empty());
}

TEST_F(ChatTest, UnreadCountsClientMessagesAndMarkReadClearsOneConversation) {
  send(kMAC, "client", "one");
  send(kMAC, "client", "two");
  send(kMAC, "operator", "answer");
  send(kOtherMAC, "client", "other device");
  // Two from the first device and one from the other. The operator's answer is unread too but does
  // not count.
  EXPECT_EQ(chat.GetUnreadCount().value(), 3);

  ASSERT_TRUE(chat.MarkRead(kMAC).has_value());
  EXPECT_EQ(chat.GetUnreadCount().value(), 1);
  // The operator's own message is marked too; the other conversation is untouched.
  auto messages = chat.GetMessages(kMAC, 50).value();  // a range-for over .value() of a temporary dangles
  for (const auto& m : messages) EXPECT_TRUE(m.Read) << m.Message;
  EXPECT_FALSE(chat.GetMessages(kOtherMAC, 50).value()[0].Read);
}

TEST_F(ChatTest, AFloodIsCutPerDeviceAndInTotal) {
  // Sends n client messages at one instant of fake time and returns how many were accepted. Each
  // refusal must be a rate limit, so a database error cannot pass for one.
  auto from = [&](ChatService& svc, const std::string& mac, int n) {
    int taken = 0;
    for (int i = 0; i < n; ++i) {
      auto r = svc.SendMessage(mac, "client", "spam");
      if (r) {
        ++taken;
      } else {
        EXPECT_TRUE(ChatService::IsRateLimit(r.error())) << r.error().message();
      }
    }
    return taken;
  };
  // Ten a minute per device; the window slides.
  EXPECT_EQ(from(chat, kMAC, 1000), 10);
  EXPECT_EQ(chat.SendMessage(kMAC, "client", "x").error().message(),
            "too many messages: please wait a minute before sending more");
  EXPECT_EQ(from(chat, kOtherMAC, 3), 3);
  EXPECT_TRUE(chat.SendMessage(kMAC, "operator", "the operator is not limited").has_value());
  // One second more than the window, so the earlier ten no longer count and the device has its
  // full ten again.
  clock.advance(61s);
  EXPECT_EQ(from(chat, kMAC, 20), 10);
  // 10 + 3 + 1 + 10 messages were accepted; the refused ones are not stored.
  EXPECT_EQ(db::count<db::ChatMessage>(*db).value(), 24);

  // Many devices together: the total holds.
  ChatService small(*db, nullptr, clock, {.perDevice = 2, .total = 5});
  int taken = 0;
  for (int d = 0; d < 10; ++d) taken += from(small, "AA:BB:CC:DD:0" + std::to_string(d) + ":00", 2);
  // Ten devices try two messages each. The first two get both through and the third gets one, 2 +
  // 2 + 1 = 5, then the total stops the rest.
  EXPECT_EQ(taken, 5);
  // This device has sent nothing yet, so the refusal comes from the total, and its text differs
  // from the one for a single device.
  EXPECT_EQ(small.SendMessage("AA:BB:CC:DD:EE:99", "client", "x").error().message(),
            "chat is busy: please try again in a minute");
}

TEST_F(ChatTest, RetentionFollowsTheSettings) {
  // Rows per device: the newest stay, whoever wrote them; other conversations are untouched.
  ASSERT_TRUE(db::SetSetting(*db, "chat_max_messages_per_device", "5", "general"));
  for (int i = 0; i < 8; ++i) send(kMAC, i % 2 ? "operator" : "client", "m" + std::to_string(i));
  send(kOtherMAC, "client", "other");
  std::vector<std::string> kept;
  auto messages = chat.GetMessages(kMAC, 50).value();  // not .value() of a temporary in the range-for: it dangles
  for (const auto& m : messages) kept.push_back(m.Message);
  // Eight were sent and five may stay, so m0, m1 and m2 are gone. Both senders are among those
  // kept.
  EXPECT_EQ(kept, (std::vector<std::string>{"m7", "m6", "m5", "m4", "m3"}));

  // Age: looked for at most once an hour, by the setting in days.
  ASSERT_TRUE(db::SetSetting(*db, "chat_retention_days", "2", "general"));
  // Two days are 48 h, so one hour more makes the messages stored so far too old, and it is also
  // long enough for the next look.
  clock.advance(49h);
  send(kOtherMAC, "client", "new");
  // The message sent just now was for the other device, yet the old rows of this one went too: the
  // age check covers all conversations.
  EXPECT_EQ(chat.GetMessages(kMAC, 50).value().size(), 0u);
  EXPECT_EQ(chat.GetMessages(kOtherMAC, 50).value().size(), 1u);
  EXPECT_TRUE(logs.has("INFO", "chat: old messages removed"));

  // All conversations together; a setting that is no positive number means the default.
  ASSERT_TRUE(db::SetSetting(*db, "chat_max_messages_total", "3", "general"));
  ASSERT_TRUE(db::SetSetting(*db, "chat_max_messages_per_device", "none", "general"));
  // With "new" from above this makes five rows on five devices. No single device has many, so it
  // takes the total to remove any.
  for (int i = 0; i < 4; ++i) send("AA:BB:CC:DD:00:0" + std::to_string(i), "client", "x");
  // Called directly, so the outcome does not hang on when a send last looked for old rows.
  ASSERT_TRUE(chat.PruneOld());
  EXPECT_EQ(db::count<db::ChatMessage>(*db).value(), 3);
  for (int i = 0; i < 12; ++i) send(kMAC, "operator", "o");
  // "none" is no number, so the default applies and twelve messages fit. They also stay although
  // the total is still set to 3, so these sends did not apply the total.
  EXPECT_EQ(chat.GetMessages(kMAC, 50).value().size(), 12u);
}

TEST_F(ChatTest, DatabaseFailuresAreWrapped) {
  // With the database closed, each call must return an error that begins with what was being tried
  // and keeps the cause.
  db->close();
  auto sent = chat.SendMessage(kMAC, "client", "hello");
  ASSERT_FALSE(sent.has_value());
  // Checked by prefix, since the rest of the text comes from the database.
  EXPECT_THAT(sent.error().message(), ::testing::StartsWith("save chat message: "));
  EXPECT_NE(sent.error().cause(), nullptr);
  EXPECT_THAT(chat.GetMessages(kMAC, 10).error().message(), ::testing::StartsWith("get chat messages: "));
  EXPECT_THAT(chat.MarkRead(kMAC).error().message(), ::testing::StartsWith("mark messages read: "));
  EXPECT_THAT(chat.GetUnreadCount().error().message(), ::testing::StartsWith("count unread messages: "));
  // A message that could not be saved is not announced, so nobody is shown a message that a later
  // read would not find.
  EXPECT_TRUE(hub.calls.empty());
}

// The endpoints, called directly as the router would.
class ChatHandlerTest : public ChatTest {
 protected:
  using Method = void (ChatHandler::*)(Request&, Response&);

  // Runs one handler method on a request built by hand, without the router and its token check. It
  // fills in what the router would have supplied.
  Response call(ChatHandler& h, Method m, const std::string& mac, const std::string& body = "",
                const std::string& query = "") {
    Request req;
    // The same MAC goes in as path parameter and as identified client, so admin and portal methods
    // can be called alike. An empty one stands for a device that was not identified.
    req.params["mac"] = mac;
    req.values["clientMAC"] = mac;
    req.body = body;
    req.query = query;
    Response res;
    (h.*m)(req, res);
    return res;
  }

  ChatHandler handler{&chat};
  // A handler without a service, for the 503 answers.
  ChatHandler absent{nullptr};
};

TEST_F(ChatHandlerTest, AdminEndpoints) {
  send(kMAC, "client", "hello <there>");

  auto res = call(handler, &ChatHandler::ChatUnreadCount, "");
  EXPECT_EQ(res.status, 200u);
  // Compared as raw text, which fixes the number type and the newline at the end of the body.
  EXPECT_EQ(res.body, "{\"unreadCount\":1}\n");

  res = call(handler, &ChatHandler::SendChatMessage, kMAC, R"({"message":"on our way"})");
  EXPECT_EQ(res.status, 201u);
  auto sent = json::parse(res.body);
  EXPECT_EQ(sent["sender"], "operator");
  EXPECT_EQ(sent["clientMac"], kMAC);
  EXPECT_EQ(sent["read"], false);
  EXPECT_EQ(hub.calls.back().target, kMAC);

  // A limit that is no number is not an error: the answer is still 200 and holds both messages.
  res = call(handler, &ChatHandler::GetChatMessages, kMAC, "", "limit=abc");
  EXPECT_EQ(res.status, 200u);
  EXPECT_THAT(res.body, HasSubstr(R"("hello \u003cthere\u003e")"));  // markup stays text
  auto list = json::parse(res.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["message"], "on our way");
  EXPECT_EQ(json::parse(call(handler, &ChatHandler::GetChatMessages, kMAC, "", "limit=1").body).size(), 1u);
  // An unknown device gets an empty list, not null and not a 404.
  EXPECT_EQ(call(handler, &ChatHandler::GetChatMessages, "AA:AA:AA:AA:AA:AA").body, "[]\n");

  res = call(handler, &ChatHandler::MarkChatRead, kMAC);
  EXPECT_EQ(res.status, 200u);
  // The value of success is the string "true", not a boolean, and clients that compare it would
  // notice a change.
  EXPECT_EQ(res.body, "{\"success\":\"true\"}\n");
  EXPECT_EQ(chat.GetUnreadCount().value(), 0);

  // Kept as written: a lower-case MAC is its own conversation.
  res = call(handler, &ChatHandler::SendChatMessage, "aa-bb-cc-dd-ee-01", R"({"message":"x"})");
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(json::parse(res.body)["clientMac"], "aa-bb-cc-dd-ee-01");
}

// Rows with two faults fix the order of the checks. A bad MAC together with a bad body reports the
// MAC, and a bad body without a service answers 400 and not 503. The body "{}" parses, and its
// missing message is treated as an empty one.
TEST_F(ChatHandlerTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    ChatHandler* h;
    // A pointer to the handler method, so one loop can drive admin and portal endpoints.
    Method m;
    std::string mac, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"admin get: bad MAC", &handler, &ChatHandler::GetChatMessages, "not-a-mac", "", 400, "invalid MAC address"},
      {"admin send: MAC before body", &handler, &ChatHandler::SendChatMessage, "not-a-mac", "{", 400,
       "invalid MAC address"},
      {"admin send: bad body", &handler, &ChatHandler::SendChatMessage, kMAC, "{", 400, "invalid request body"},
      {"admin send: message not text", &handler, &ChatHandler::SendChatMessage, kMAC, R"({"message":5})", 400,
       "invalid request body"},
      {"admin send: body checked before service", &absent, &ChatHandler::SendChatMessage, kMAC, "[", 400,
       "invalid request body"},
      {"admin send: empty", &handler, &ChatHandler::SendChatMessage, kMAC, "{}", 400, "message cannot be empty"},
      {"admin send: too long", &handler, &ChatHandler::SendChatMessage, kMAC,
       json{{"message", std::string(501, 'x')}}.dump(), 400, "message exceeds 500 character limit"},
      {"admin read: bad MAC", &handler, &ChatHandler::MarkChatRead, "AA:BB", "", 400, "invalid MAC address"},
      {"no service: unread", &absent, &ChatHandler::ChatUnreadCount, kMAC, "", 503, "chat service not available"},
      {"no service: get", &absent, &ChatHandler::GetChatMessages, kMAC, "", 503, "chat service not available"},
      {"no service: send", &absent, &ChatHandler::SendChatMessage, kMAC, R"({"message":"x"})", 503,
       "chat service not available"},
      {"no service: read", &absent, &ChatHandler::MarkChatRead, kMAC, "", 503, "chat service not available"},
      {"portal get: no MAC", &handler, &ChatHandler::PortalGetChatMessages, "", "", 400, "could not identify client"},
      {"portal send: no MAC", &handler, &ChatHandler::PortalSendChatMessage, "", R"({"message":"x"})", 400,
       "could not identify client"},
      {"portal send: bad body", &handler, &ChatHandler::PortalSendChatMessage, kMAC, "not json", 400,
       "invalid request body"},
      {"portal send: too long", &handler, &ChatHandler::PortalSendChatMessage, kMAC,
       json{{"message", std::string(501, 'x')}}.dump(), 400, "message exceeds 500 character limit"},
      {"portal: no service", &absent, &ChatHandler::PortalGetChatMessages, kMAC, "", 503,
       "chat service not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(*c.h, c.m, c.mac, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), (json{{"error", c.error}}));
  }
  // None of the refusals may leave a row behind.
  EXPECT_EQ(db::count<db::ChatMessage>(*db).value(), 0);
  EXPECT_TRUE(logs.has("WARN", "admin: failed to send chat message"));
  EXPECT_TRUE(logs.has("WARN", "portal: failed to send chat message"));
}

TEST_F(ChatHandlerTest, PortalEndpointsUseTheIdentifiedDevice) {
  // The body claims to be the operator. The portal ignores that field and stores the message as
  // the client's, so a device cannot write in the operator's name.
  auto res = call(handler, &ChatHandler::PortalSendChatMessage, kMAC, R"({"message":"hello","sender":"operator"})");
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(json::parse(res.body)["sender"], "client");
  ASSERT_EQ(hub.calls.size(), 1u);
  EXPECT_EQ(hub.calls[0].target, "admin");
  send(kOtherMAC, "client", "not mine");

  res = call(handler, &ChatHandler::PortalGetChatMessages, kMAC);
  EXPECT_EQ(res.status, 200u);
  auto list = json::parse(res.body);
  // The other device's message is stored too, but the list holds just the conversation of the
  // identified device.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["message"], "hello");
}

TEST_F(ChatHandlerTest, FloodAnswers429AndTheOperatorDeletesAConversation) {
  // These calls do not move the clock, so the ten messages fill the window and the next one is
  // refused.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(call(handler, &ChatHandler::PortalSendChatMessage, kMAC, R"({"message":"spam"})").status, 201u);
  auto res = call(handler, &ChatHandler::PortalSendChatMessage, kMAC, R"({"message":"spam"})");
  EXPECT_EQ(res.status, 429u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "too many messages: please wait a minute before sending more"}}));
  // A rate-limit refusal leaves out the warning that other failed portal messages get, so a flood
  // does not fill the log.
  EXPECT_FALSE(logs.has("WARN", "portal: failed to send chat message"));
  send(kOtherMAC, "client", "keep me");

  EXPECT_EQ(call(handler, &ChatHandler::DeleteChatConversation, "not-a-mac").status, 400u);
  EXPECT_EQ(call(absent, &ChatHandler::DeleteChatConversation, kMAC).status, 503u);
  res = call(handler, &ChatHandler::DeleteChatConversation, kMAC);
  EXPECT_EQ(res.status, 200u);
  // The ten accepted messages; the refused eleventh was not stored. Here deleted is a number while
  // success is a string.
  EXPECT_EQ(res.body, "{\"success\":\"true\",\"deleted\":10}\n");
  EXPECT_TRUE(chat.GetMessages(kMAC, 50).value().empty());
  EXPECT_EQ(chat.GetMessages(kOtherMAC, 50).value().size(), 1u);
  EXPECT_TRUE(logs.has("INFO", "admin: chat conversation deleted"));
  // Closed last, as the checks above need the database. A valid delete must then answer 500.
  db->close();
  res = call(handler, &ChatHandler::DeleteChatConversation, kMAC);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "failed to delete conversation"}}));
}

// The client gets a short fixed text while the log gets an entry at ERROR level. Reads and
// MarkChatRead answer 500, unlike a failed send, which is checked after the loop.
TEST_F(ChatHandlerTest, DatabaseFailuresAnswer500) {
  db->close();
  struct Case {
    Method m;
    unsigned status;
    std::string error, log;
  } cases[] = {
      {&ChatHandler::ChatUnreadCount, 500, "failed to get unread count", "admin: failed to get unread count"},
      {&ChatHandler::GetChatMessages, 500, "failed to get messages", "admin: failed to get chat messages"},
      {&ChatHandler::MarkChatRead, 500, "failed to mark read", "admin: failed to mark chat read"},
      {&ChatHandler::PortalGetChatMessages, 500, "failed to get messages", "portal: failed to get chat messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    auto res = call(handler, c.m, kMAC);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), (json{{"error", c.error}}));
    EXPECT_TRUE(logs.has("ERROR", c.log));
  }
  // A failed insert is the sender's 400 with the error's text.
  auto res = call(handler, &ChatHandler::SendChatMessage, kMAC, R"({"message":"x"})");
  EXPECT_EQ(res.status, 400u);
  EXPECT_THAT(json::parse(res.body)["error"].get<std::string>(), ::testing::StartsWith("save chat message: "));
}

// Through the real route table: the fixed path "unread" is not taken for a MAC, the admin
// routes need the token and the portal routes identify the device.
TEST_F(ChatTest, RoutesInTheTable) {
  Config cfg;
  cfg.Machine.DevMode = true;
  const std::string secret = "chat-route-secret";
  // The router gets the same service object as the fixture, along with the secret that the token
  // below is signed with. With another secret the admin requests would be refused.
  WispApp app = SetupRouter({.DB = *db, .Cfg = cfg, .BaseDir = dir.path.string(), .Chat = &chat, .JWTSecret = secret,
                             .DevMode = true});
  app.router->freeze();
  const std::string token = host::GenerateToken("admin", secret).value();
  // Sends one request through the router, with the admin token unless authed is false.
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body = "",
                   bool authed = true) {
    Request req;
    req.method = method;
    req.target = target;
    // Splits the target as the server would: "/api/portal/chat?limit=1" gives that path and the
    // query "limit=1". Without a '?' find returns npos, and substr(0, npos) keeps the whole target
    // as the path.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.peer = "127.0.0.1:40000";
    req.body = body;
    if (authed) req.headers.set("Authorization", "Bearer " + token);
    // Names the device for the portal routes, since the loopback peer belongs to none. It is
    // written in lower case with dashes on purpose.
    req.headers.set("X-Test-MAC", "aa-bb-cc-dd-ee-01");
    Response res;
    app.router->serve(req, res);
    return res;
  };

  EXPECT_EQ(serve("POST", "/api/portal/chat", R"({"message":"hi from the portal"})", false).status, 201u);
  // The fixed path gives the count. Had "unread" been taken for a MAC, the answer would be an
  // error about the address.
  EXPECT_EQ(serve("GET", "/api/admin/chat/unread").body, "{\"unreadCount\":1}\n");
  EXPECT_EQ(serve("GET", "/api/admin/chat/unread", "", false).status, 401u);
  auto list = json::parse(serve("GET", "/api/admin/chat/" + kMAC).body);
  ASSERT_EQ(list.size(), 1u);
  // The header's lower-case, dashed MAC was stored in the upper-case colon form, otherwise the
  // lookup by kMAC would have found nothing.
  EXPECT_EQ(list[0]["clientMac"], kMAC);
  EXPECT_EQ(serve("POST", "/api/admin/chat/" + kMAC, R"({"message":"hello"})").status, 201u);
  EXPECT_EQ(serve("POST", "/api/admin/chat/" + kMAC + "/read").status, 200u);
  EXPECT_EQ(serve("GET", "/api/admin/chat/unread").body, "{\"unreadCount\":0}\n");
  // Newest first, so a limit of 1 returns the operator's reply and not the device's own message.
  // No token is needed here.
  EXPECT_EQ(json::parse(serve("GET", "/api/portal/chat?limit=1", "", false).body)[0]["message"], "hello");
  // Without the token the delete is refused; the same request with it then succeeds and leaves the
  // conversation empty.
  EXPECT_EQ(serve("DELETE", "/api/admin/chat/" + kMAC, "", false).status, 401u);
  EXPECT_EQ(serve("DELETE", "/api/admin/chat/" + kMAC).status, 200u);
  EXPECT_EQ(serve("GET", "/api/admin/chat/" + kMAC).body, "[]\n");
}

}  // namespace
}  // namespace zz::web
