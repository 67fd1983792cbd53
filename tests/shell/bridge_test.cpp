// The call bridge's method table: addressing by id and name, result shapes,
// the TypeError texts and the guarantee that a rejected call runs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "shell/registry.hpp"

namespace corvelle::shell {
namespace {

struct Item {
  int id = 0;
  std::string name;
};
// nlohmann finds these by argument-dependent lookup to turn Item into and out of a JSON object.
// at() throws on a missing key, which is how the "record missing a key" case below gets rejected.
void to_json(nlohmann::json& j, const Item& i) { j = {{"id", i.id}, {"name", i.name}}; }
void from_json(const nlohmann::json& j, Item& i) {
  j.at("id").get_to(i.id);
  j.at("name").get_to(i.name);
}

// Every method adds to runs before doing anything else. A zero count after rejected calls
// therefore proves that no method body was entered.
class FakeConnections {
 public:
  std::atomic<int> runs{0};
  Result<std::vector<Item>> ListConnections() {
    ++runs;
    return std::vector<Item>{{1, "alpha"}, {2, "beta"}};
  }
  Result<Item> GetConnection(int id) {
    ++runs;
    // A negative id fails inside the method, which the bridge reports as a RuntimeError record.
    if (id < 0) return fail("connection not found");
    return Item{id, "alpha"};
  }
  Result<std::string> CurrentVersion() {
    ++runs;
    return std::string("0.0.3");
  }
  Result<void> DeleteConnection(int) {
    ++runs;
    return {};
  }
  // A pair result serialises as a two-element JSON array.
  Result<std::pair<Item, std::vector<std::string>>> ProbeUpdates(int id) {
    ++runs;
    return std::make_pair(Item{id, "summary"}, std::vector<std::string>{"bash", "curl"});
  }
  // Takes a record and a string, which makes it a two-argument method for the arity and type
  // cases.
  Result<Item> Rename(Item in, std::string name) {
    ++runs;
    in.name = name;
    return in;
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  // Each method is bound by its qualified name. The registry derives the numeric id from that
  // name, and a repeated name makes bind fail.
  void SetUp() override {
    ASSERT_TRUE(reg.bind("main.ConnectionService.ListConnections", &svc, &FakeConnections::ListConnections));
    ASSERT_TRUE(reg.bind("main.ConnectionService.GetConnection", &svc, &FakeConnections::GetConnection));
    ASSERT_TRUE(reg.bind("ostrum.UpdateService.CurrentVersion", &svc, &FakeConnections::CurrentVersion));
    ASSERT_TRUE(reg.bind("main.ConnectionService.DeleteConnection", &svc, &FakeConnections::DeleteConnection));
    ASSERT_TRUE(reg.bind("main.ProbeService.ProbeUpdates", &svc, &FakeConnections::ProbeUpdates));
    ASSERT_TRUE(reg.bind("main.ConnectionService.Rename", &svc, &FakeConnections::Rename));
  }
  // With no id, the registry looks the method up by name.
  CallOutcome byName(const std::string& name, std::string_view args) { return reg.callRaw(std::nullopt, name, args); }
  // Ok bodies that are not text, and every error body, are JSON text.
  static nlohmann::json record(const CallOutcome& out) { return nlohmann::json::parse(out.body); }

  FakeConnections svc;
  MethodRegistry reg;
};

TEST(MethodIdTest, IsFnv1aOfTheQualifiedName) {
  EXPECT_EQ(fnv1a32("main.ConnectionService.ListConnections"), 645322174u);
  // The static_assert shows fnv1a32 works at compile time. The empty string gives FNV-1a's offset
  // basis because no byte is folded in.
  static_assert(fnv1a32("") == 2166136261u);
}

TEST_F(BridgeTest, IdAndNameGiveTheSameAnswer) {
  CallOutcome viaName = byName("main.ConnectionService.ListConnections", "[]");
  // The id alone is enough; the name is left empty.
  CallOutcome viaId = reg.callRaw(645322174u, "", "[]");
  ASSERT_TRUE(viaName.ok) << viaName.body;
  ASSERT_TRUE(viaId.ok) << viaId.body;
  EXPECT_EQ(viaName.body, viaId.body);
  EXPECT_EQ(record(viaId), nlohmann::json::parse(R"([{"id":1,"name":"alpha"},{"id":2,"name":"beta"}])"));
  // resolve turns a name into the same id that callRaw accepts.
  EXPECT_EQ(reg.resolve(std::nullopt, "main.ConnectionService.ListConnections"), 645322174u);
}

TEST_F(BridgeTest, ResultShapes) {
  CallOutcome text = byName("ostrum.UpdateService.CurrentVersion", "[]");
  ASSERT_TRUE(text.ok);
  EXPECT_TRUE(text.isText);
  EXPECT_EQ(text.body, "0.0.3");  // raw, not the quoted JSON string

  // A void method answers with the JSON text "null", and the result is not marked as text.
  CallOutcome none = byName("main.ConnectionService.DeleteConnection", "[7]");
  ASSERT_TRUE(none.ok);
  EXPECT_FALSE(none.isText);
  EXPECT_EQ(none.body, "null");

  CallOutcome two = byName("main.ProbeService.ProbeUpdates", "[3]");
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(record(two), nlohmann::json::parse(R"([{"id":3,"name":"summary"},["bash","curl"]])"));

  // The record argument is built through from_json and the string is passed as the second
  // argument.
  CallOutcome records = byName("main.ConnectionService.Rename", R"([{"id":4,"name":"old"},"new"])");
  ASSERT_TRUE(records.ok) << records.body;
  EXPECT_EQ(record(records), nlohmann::json::parse(R"({"id":4,"name":"new"})"));
}

TEST_F(BridgeTest, MethodErrorIsARuntimeErrorRecord) {
  CallOutcome out = byName("main.ConnectionService.GetConnection", "[-1]");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.errorKind, "RuntimeError");
  // The method's failure message becomes the record's message, with kind RuntimeError.
  EXPECT_EQ(record(out), nlohmann::json::parse(R"({"message":"connection not found","kind":"RuntimeError"})"));
}

TEST_F(BridgeTest, RejectedCallsRunNothing) {
  struct Case {
    const char* what;
    std::string name;
    std::string args;
    std::string kind;
    std::string message;  // empty: only the kind is checked
  };
  // Arity errors name the method and both counts. Bad types, bad JSON, a non-array argument list
  // and unknown names all give TypeError too, and for these cases only the kind is checked.
  const std::vector<Case> cases = {
      {"one argument too many", "main.ConnectionService.GetConnection", "[1, 2]", "TypeError",
       "main.ConnectionService.GetConnection expects 1 arguments, got 2"},
      {"one argument too few", "main.ConnectionService.Rename", R"([{"id":1,"name":"x"}])", "TypeError",
       "main.ConnectionService.Rename expects 2 arguments, got 1"},
      {"arguments to a method without any", "main.ConnectionService.ListConnections", "[null]", "TypeError",
       "main.ConnectionService.ListConnections expects 0 arguments, got 1"},
      {"text where a number belongs", "main.ConnectionService.GetConnection", R"(["seven"])", "TypeError", ""},
      {"second argument of the wrong type", "main.ConnectionService.Rename", R"([{"id":1,"name":"x"}, 5])",
       "TypeError", ""},
      {"record missing a key", "main.ConnectionService.Rename", R"([{"id":1}, "n"])", "TypeError", ""},
      {"arguments not an array", "main.ConnectionService.GetConnection", R"({"0":1})", "TypeError", ""},
      {"arguments not JSON", "main.ConnectionService.GetConnection", "[1,", "TypeError", ""},
      {"unknown name", "main.ConnectionService.NoSuchMethod", "[]", "TypeError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallOutcome out = byName(c.name, c.args);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.errorKind, c.kind);
    auto rec = record(out);
    EXPECT_EQ(rec["kind"], c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(rec["message"], c.message);
    }
  }
  // The count stays 0 across all nine cases, so each rejection happened before any method ran.
  EXPECT_EQ(svc.runs, 0);
}

TEST_F(BridgeTest, CouldNotParseNamesTheArgumentPosition) {
  // Positions count from zero: the 5 passed where a string belongs is argument #1.
  CallOutcome out = byName("main.ConnectionService.Rename", R"([{"id":1,"name":"x"}, 5])");
  ASSERT_FALSE(out.ok);
  std::string msg = record(out)["message"];
  EXPECT_TRUE(msg.starts_with("could not parse argument #1: ")) << msg;
  // The parser's own detail follows the prefix, so the message is longer than the prefix alone.
  EXPECT_GT(msg.size(), std::string("could not parse argument #1: ").size());
  EXPECT_EQ(svc.runs, 0);
}

TEST_F(BridgeTest, UnknownIdFailsWithoutRunning) {
  // The message gives the id in decimal.
  CallOutcome out = reg.callRaw(12345u, "", "[]");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(record(out)["message"], "unknown method id 12345");
  EXPECT_FALSE(reg.resolve(12345u, "").has_value());
  // An id wins over a name: a wrong id is not rescued by a right name.
  EXPECT_FALSE(reg.callRaw(12345u, "main.ConnectionService.ListConnections", "[]").ok);
  EXPECT_EQ(svc.runs, 0);
}

TEST_F(BridgeTest, DuplicateIdFailsRegistration) {
  // The same name gives the same id, so the second bind fails and its message includes that id.
  auto again = reg.bind("main.ConnectionService.ListConnections", &svc, &FakeConnections::ListConnections);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("645322174"), std::string::npos) << again.error().message;
  // The failure is also kept for takeBindError, which hands it out once and then clears it.
  auto pending = reg.takeBindError();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(reg.takeBindError().has_value());
  // The first binding still answers.
  EXPECT_TRUE(reg.callRaw(645322174u, "", "[]").ok);
}

TEST_F(BridgeTest, EmptyArgumentTextMeansNoArguments) {
  // Empty or whitespace-only argument text is read as an empty argument list.
  EXPECT_TRUE(byName("main.ConnectionService.ListConnections", "").ok);
  EXPECT_TRUE(byName("main.ConnectionService.ListConnections", "  ").ok);
}

TEST_F(BridgeTest, ThrowingMethodStillAnswers) {
  // The exception thrown by the method comes back as a RuntimeError outcome instead of leaving
  // callRaw.
  ASSERT_TRUE((reg.bindFn<int>("test.Svc.Throws", [] () -> Result<int> { throw std::runtime_error("bad state"); })));
  CallOutcome out = byName("test.Svc.Throws", "[]");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.errorKind, "RuntimeError");
}

}  // namespace
}  // namespace corvelle::shell
