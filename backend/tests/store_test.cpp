// The SQLite store: companions, history, memories, recall and imported models.
#include <gtest/gtest.h>

#include <functional>

#include "store/sqlite_db.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using testing::TempDir;

// The tests write to a Store kept in a temporary folder and read the result back through its own
// queries, such as history, memories and recall. The fixture gives each test an empty store, while
// tests that need several stores or an older file make their own folder. Upgrade tests first write
// an old schema through db::Database, close it, and then open a Store on the same file. Opening a
// second time shows what really reached the disk. Times come from the caller, so short labels such
// as t1 are enough where their format does not matter.
class StoreTest : public ::testing::Test {
 protected:
  // Must stay before store, which takes its path during construction. Destruction runs in reverse,
  // so the store is gone before the folder is removed.
  TempDir dir;
  Store store{dir.path()};
  NewCompanion companion(const std::string& name) { return {name, "mao_pro_zh", {"温柔"}, "work"}; }
};

TEST_F(StoreTest, FirstCompanionBecomesActiveAndActivationKeepsExactlyOne) {
  // Both companions get the same time, so the list order checked below cannot come from the
  // timestamps.
  auto a = store.create_companion(companion("小艾"), "2026-01-01T00:00:00.000Z");
  auto b = store.create_companion(companion("小白"), "2026-01-01T00:00:00.000Z");
  EXPECT_TRUE(a.is_active);
  EXPECT_FALSE(b.is_active);
  ASSERT_TRUE(store.activate_companion(b.id));
  auto list = store.companions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].is_active);
  EXPECT_TRUE(list[1].is_active);
  EXPECT_EQ(store.active_companion()->id, b.id);
  // An unknown id must leave the current companion active, so the old flag may not be lost when no
  // row matches.
  EXPECT_FALSE(store.activate_companion(999));
  EXPECT_EQ(store.active_companion()->id, b.id);
  EXPECT_EQ(list[1].personality_tags, std::vector<std::string>{"温柔"});
}

TEST_F(StoreTest, HistoryReturnsTheLastMessagesOldestFirst) {
  for (int i = 0; i < 5; ++i)
    store.append_exchange("问" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + ".000Z",
                          "答" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + ".500Z", {});
  // The limit counts messages, not exchanges. Five exchanges make ten messages, and the last three
  // begin with the reply of the fourth exchange.
  auto last3 = store.history(3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0].content, "答3");
  EXPECT_EQ(last3[1].content, "问4");
  EXPECT_EQ(last3[2].content, "答4");
  EXPECT_EQ(last3[2].role, "assistant");
  // The question was stored at .000 and the reply at .500, so each message keeps its own time.
  EXPECT_EQ(*last3[2].timestamp, "2026-01-01T00:00:04.500Z");
}

TEST_F(StoreTest, MemoriesAreKeptOncePerContentAndScopeAndCanBeDeleted) {
  // Both facts have the same content and scope, so only one row is kept although their ids differ.
  store.append_exchange("我喜欢咖啡", "t1", "好", "t2",
                        {{"1-a", "我喜欢咖啡", "preference", false}, {"1-b", "我喜欢咖啡", "preference", false}});
  // The same content under another scope is a memory of its own, which makes two rows out of three
  // facts sent.
  store.append_exchange("记住我喜欢咖啡", "t3", "好", "t4", {{"2-a", "我喜欢咖啡", "long_term", true}});
  auto mem = store.memories();
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].scope, "long_term");  // newest first
  EXPECT_EQ(mem[0].client_id, "2-a");
  EXPECT_TRUE(store.delete_memory(mem[0].id, "t5"));
  // The row is already gone, so the second deletion reports false.
  EXPECT_FALSE(store.delete_memory(mem[0].id, "t5"));
  EXPECT_EQ(store.memories().size(), 1u);
  // A deleted memory is no longer recalled.
  EXPECT_EQ(store.recall("咖啡", 5).memories.size(), 1u);
}

// Forgetting has to outlast the row: the id itself is remembered, so a later exchange that carries
// it cannot bring the memory back.
TEST_F(StoreTest, AForgottenWindowIdIsNeverStoredAgainNorRecalled) {
  struct Case {
    const char* name;
    // Takes the store as an argument because each case gets a new one inside the loop.
    std::function<bool(Store&)> forget;
    bool found;
  };
  const ClientMemory fact{"1734000000000-abc123", "我下周三要面试", "long_term", true};
  Case cases[] = {
      {"by the window's id", [&](Store& s) { return s.forget_memory(fact.id, "t5"); }, true},
      {"by the backend's id", [&](Store& s) { return s.delete_memory(s.memories().at(0).id, "t5"); }, true},
      {"an id the backend never kept", [&](Store& s) { return s.forget_memory("1734000000000-zzzzzz", "t5"); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder for each case keeps the ids forgotten in one from affecting the next.
    TempDir d;
    Store s(d.path());
    s.append_exchange("帮我记住我下周三要面试", "t1", "好", "t2", {fact});
    // An id that was never stored gives false, yet it must still be recorded as forgotten, as the
    // next check shows.
    EXPECT_EQ(c.forget(s), c.found);
    std::string forgotten_id = c.found ? fact.id : "1734000000000-zzzzzz";
    EXPECT_TRUE(s.forgotten(forgotten_id));
    // A window with a stale copy sends it again.
    s.append_exchange("面试好紧张", "t6", "别怕", "t7", {{forgotten_id, fact.content, fact.scope, true}});
    // In the third case the fact was stored under another id and was not itself forgotten, so it
    // may remain.
    if (c.found) {
      EXPECT_TRUE(s.memories().empty());
      auto recall = s.recall("面试", 5);
      EXPECT_TRUE(recall.memories.empty());
      // Nor the message that said it, in recall or in what the follow-up line reads.
      for (auto& m : recall.messages) EXPECT_EQ(m.content.find(fact.content), std::string::npos) << m.content;
      auto said = s.user_messages_since("");
      // Two user messages were sent. The first contains the forgotten fact's text and must be
      // gone, which leaves only the later one.
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].content, "面试好紧张");
    }
    // Matters most in the third case: the kept fact has the same content and scope as the stale
    // copy, and must not take over its forgotten id.
    for (auto& m : s.memories()) EXPECT_NE(m.client_id, forgotten_id);
  }
}

// Statements are found again by their text: texts built one after another in temporary strings
// (which often reuse one address) each get their own statement.
TEST(StatementCache, EachTextGetsItsOwnStatementAlsoFromTemporaries) {
  TempDir dir;
  db::Database db(dir.path() / "cache.db");
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  db.exec("INSERT INTO t(v) VALUES('one'), ('two'), ('three')");
  struct Case {
    std::string head, tail;  // joined in a temporary at each use
    std::string expected;
  } cases[] = {
      {"SELECT 'a", "'", "a"},  // short texts live inside the string object
      {"SELECT 'b", "'", "b"},
      {"SELECT v FROM t WHERE id = 1 ", "ORDER BY id", "one"},  // long ones on the heap
      {"SELECT v FROM t WHERE id = 2 ", "ORDER BY id", "two"},
      {"SELECT v FROM t ORDER BY id DE", "SC LIMIT 1", "three"},
      {"SELECT v FROM t WHERE id = 1 ", "ORDER BY id", "one"},  // the same text again
  };
  // The second round finds every text already prepared, so reuse is tested as well as first
  // preparation.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.head + c.tail);
      // The joined string dies at the end of this statement, before step runs. The cache therefore
      // needs its own copy of the text and must compare contents, not addresses.
      auto s = db.prepare((c.head + c.tail).c_str());
      // A reused statement has to start again from its first row, or this step would find none.
      ASSERT_TRUE(s.step());
      EXPECT_EQ(s.column_text(0), c.expected);
    }
  }
}

TEST(StoreUpgrade, ADatabaseOfTheFirstVersionKeepsItsMemoriesAndLearnsTheWindowsIds) {
  TempDir dir;
  {
    // The inner block closes this connection before a Store opens the file.
    db::Database db(dir.path() / Store::kFileName);
    db.exec(
        "CREATE TABLE memories(id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, scope TEXT NOT NULL,"
        " created_at TEXT NOT NULL, UNIQUE(content, scope));"
        "INSERT INTO memories(content, scope, created_at) VALUES('我喜欢猫', 'preference', 't0');"
        "PRAGMA user_version = 1;");
  }
  // The first pass upgrades the file and the second opens it already upgraded, which must change
  // nothing.
  for (int open = 0; open < 2; ++open) {
    Store store(dir.path());
    auto mem = store.memories();
    // On the second pass this also proves that the window's copy was merged into the old row and
    // not added beside it.
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0].content, "我喜欢猫");
    if (open == 0) {
      // The old table had no column for the window's id, so an upgraded row starts without one.
      EXPECT_FALSE(mem[0].client_id);
      // The window remembers the same fact: the kept memory takes the window's id.
      store.append_exchange("我喜欢猫", "t1", "好", "t2", {{"1734000000000-cat001", "我喜欢猫", "preference", false}});
    } else {
      EXPECT_EQ(mem[0].client_id, "1734000000000-cat001");
    }
  }
}

// A database of the second version has messages without the error columns: they read as
// messages without an error, and failed replies are stored beside them from then on.
TEST(StoreUpgrade, ADatabaseOfTheSecondVersionLearnsWhyRepliesFailed) {
  TempDir dir;
  {
    db::Database db(dir.path() / Store::kFileName);
    db.exec(
        "CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT NOT NULL CHECK(role IN ('user', "
        "'assistant')), content TEXT NOT NULL, created_at TEXT NOT NULL);"
        "INSERT INTO messages(role, content, created_at) VALUES('user', '在吗', 't0'), ('assistant', '在的', 't1');"
        "PRAGMA user_version = 2;");
  }
  for (int open = 0; open < 2; ++open) {
    Store store(dir.path());
    if (open == 0) {
      auto old = store.history(10);
      ASSERT_EQ(old.size(), 2u);
      EXPECT_FALSE(old[1].error);
      // There is no reply text, so no assistant message is stored and the error goes to the user's
      // message.
      store.append_exchange("你好", "t2", "", "t3", {}, MessageError{"auth", "密钥被拒绝"});
      // Here part of the reply arrived. It is stored, and the error belongs to it.
      store.append_exchange("讲个故事", "t4", "从前", "t5", {}, MessageError{"cut_off", "回复被中断了"});
      continue;
    }
    auto h = store.history(10);
    // Two old messages, one from the exchange without a reply and two from the broken-off one make
    // five.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[1].content, "在的");
    EXPECT_FALSE(h[1].error);
    EXPECT_EQ(h[2].content, "你好");
    EXPECT_EQ(h[2].error, (MessageError{"auth", "密钥被拒绝"}));
    EXPECT_FALSE(h[3].error) << "the user's message of a reply that broke off has no error";
    EXPECT_EQ(h[4].content, "从前");
    EXPECT_EQ(h[4].error, (MessageError{"cut_off", "回复被中断了"}));
    EXPECT_EQ(to_json(h[4])["error"], nlohmann::json({{"kind", "cut_off"}, {"detail", "回复被中断了"}}));
    // Without an error the key is left out altogether, not written as null.
    EXPECT_FALSE(to_json(h[1]).contains("error"));
  }
}

// The query shares only the word 考研 with the first exchange. The second one is there to show that
// recall selects and does not simply return what is stored.
TEST_F(StoreTest, RecallFindsEarlierMessagesAndMemoriesSharingChineseWords) {
  store.append_exchange("我最近在准备考研，压力有点大", "t1", "慢慢来", "t2", {{"1-a", "我最近在准备考研，压力有点大", "short_term", false}});
  store.append_exchange("今天吃了火锅", "t3", "好吃吗", "t4", {});
  auto r = store.recall("考研复习好难", 3);
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages[0].content, "我最近在准备考研，压力有点大");
  // The fact has the same text as the message, but recall returns memories and messages in
  // separate lists.
  ASSERT_EQ(r.memories.size(), 1u);
  EXPECT_TRUE(store.recall("完全无关的话题", 3).messages.empty());
  // Text with FTS syntax characters is only searched for, never parsed as a query.
  EXPECT_NO_THROW(store.recall("\"OR\" AND NOT * ( ) :", 3));
}

TEST_F(StoreTest, ImportedModelIsDroppedWhenItsFilesCannotBeCommitted) {
  // The first callback names the folder from the new row's id, so the row exists before the second
  // one handles the files. When that throws, the row must go and the exception must still reach
  // the caller.
  EXPECT_THROW(store.add_imported_model("Haru", "path", "t", [](int64_t id) { return "user-" + std::to_string(id); },
                                        [](const std::string&) -> std::string { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_TRUE(store.imported_models().empty());
  auto m = store.add_imported_model("Haru", "catalog:haru", "t", [](int64_t) { return "haru"; },
                                    [](const std::string&) { return "Haru.model3.json"; });
  // The path joins the folder from the first callback with the file name returned by the second.
  EXPECT_EQ(m.model_path, "/live2d/imported/haru/Haru.model3.json");
  EXPECT_EQ(store.imported_model_by_folder("haru")->id, m.id);
}

TEST_F(StoreTest, DataSurvivesReopening) {
  store.create_companion(companion("小艾"), "t");
  store.set_setting("user_address", "主人");
  // The first store is still open, so the second reads through its own connection and sees only
  // what was committed.
  Store again(dir.path());
  EXPECT_EQ(again.companions().size(), 1u);
  EXPECT_EQ(again.setting("user_address").value_or(""), "主人");
}

}  // namespace
}  // namespace nuvolet::backend
