// Moving the data directory: the happy path, refused targets, and interruptions at every step.
#include <gtest/gtest.h>

#include "data_dir.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

// Fills a backend with a companion, an exchange, a memory and an installed model.
void fill(httplib::Client& c) {
  post_json(c, "/companions", {{"name", "小艾"}, {"character_type", "mao_pro_zh"}, {"interaction_mode", "work"}});
  json body = chat_body("记住我喜欢猫");
  body["remember"] = json::array({memory_item("1734000000000-aaaaaa", "我喜欢猫"),
                                  memory_item("1734000000000-bbbbbb", "记住我喜欢猫", "preference")});
  post_json(c, "/chat", body);
  ASSERT_EQ(post_json(c, "/models/catalog/install", {{"model_key", "haru"}})->status, 200);
}

void expect_complete(httplib::Client& c) {
  EXPECT_EQ(body_json(c.Get("/companions/active"))["name"], "小艾");
  EXPECT_EQ(body_json(c.Get("/history")).size(), 2u);
  EXPECT_EQ(body_json(c.Get("/memory")).size(), 2u);
  EXPECT_EQ(c.Get("/live2d/imported/haru/Haru.model3.json")->status, 200);
}

void catalog(Options& o) { make_model(o.catalog_dir / "Haru", "Haru"); }

TEST(DataDirApi, MovesEverythingAndKeepsTheNewPlaceAfterARestart) {
  TempDir elsewhere;
  fs::path target = elsewhere / "nuvolet-data";
  fs::path home = elsewhere / "home";
  {
    TestBackend backend([&](Options& o) {
      catalog(o);
      o.home = home;
    });
    auto c = backend.client();
    EXPECT_EQ(body_json(c.Get("/data-dir"))["data_dir"], home.string());
    fill(c);
    auto r = post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_json(r)["data_dir"], target.string());
    EXPECT_EQ(body_json(c.Get("/data-dir"))["data_dir"], target.string());
    expect_complete(c);
    post_json(c, "/chat", chat_body("搬家之后的新消息"));
    EXPECT_FALSE(fs::exists(home / "nuvolet.db"));
    EXPECT_FALSE(fs::exists(home / "live2d"));
    EXPECT_TRUE(fs::exists(target / "nuvolet.db"));
  }
  EXPECT_EQ(resolve_data_dir(home), target);
  Store reopened(target);
  EXPECT_EQ(reopened.history(10).size(), 4u);
}

TEST(DataDirApi, RefusesTargetsThatCannotHoldTheData) {
  TestBackend backend(catalog);
  auto c = backend.client();
  fs::path home = backend.options().home;
  TempDir other;
  write_file(other / "used" / "nuvolet.db", "someone else's data");
  write_file(other / "file", "x");
  struct Case {
    std::string dir;
    int status;
  } cases[] = {{"relative/path", 422},
               {(home / "inner").string(), 422},
               {home.string() + "/../home/x", 422},
               {(other / "used").string(), 409},
               {(other / "file" / "sub").string(), 422}};
  for (auto& k : cases) {
    auto r = post_json(c, "/data-dir", {{"data_dir", k.dir}, {"migrate_existing", true}});
    EXPECT_EQ(r->status, k.status) << k.dir << " " << r->body;
    EXPECT_TRUE(body_json(r)["detail"].is_string());
  }
  EXPECT_EQ(post_json(c, "/data-dir", {{"migrate_existing", true}})->status, 422);
  EXPECT_EQ(body_json(c.Get("/data-dir"))["data_dir"], home.string());
}

TEST(DataDirApi, WithoutMigratingItSwitchesToTheDataAlreadyThere) {
  TempDir elsewhere;
  {
    // An earlier data directory with one companion in it.
    fs::create_directories(elsewhere / "earlier");
    Store earlier(elsewhere / "earlier");
    earlier.create_companion({"旧伙伴", "hiyori_pro_zh", {}, "daily"}, "2026-01-01T00:00:00.000Z");
  }
  TestBackend backend(catalog);
  auto c = backend.client();
  fill(c);
  auto r = post_json(c, "/data-dir", {{"data_dir", (elsewhere / "earlier").string()}, {"migrate_existing", false}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_json(c.Get("/companions/active"))["name"], "旧伙伴");
  EXPECT_TRUE(fs::exists(backend.options().home / "nuvolet.db"));  // nothing was removed
}

class InterruptedMove : public ::testing::TestWithParam<const char*> {};

TEST_P(InterruptedMove, LeavesTheBackendWorkingOnCompleteData) {
  std::string stop_at = GetParam();
  ServerSeams seams;
  seams.migration_hook = [stop_at](std::string_view step) {
    if (step == stop_at) throw std::runtime_error("interrupted at " + std::string(step));
  };
  TempDir elsewhere;
  fs::path target = elsewhere / "data";
  fs::path home = elsewhere / "home";
  {
    TestBackend backend(
        [&](Options& o) {
          catalog(o);
          o.home = home;
        },
        seams);
    auto c = backend.client();
    fill(c);
    auto r = post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}});
    EXPECT_EQ(r->status, 500);
    // Still serving complete data, wherever it is now.
    expect_complete(c);
    fs::path in_use = body_json(c.Get("/data-dir"))["data_dir"].get<std::string>();
    bool switched = stop_at == std::string("switched") || stop_at == std::string("cleaned");
    EXPECT_EQ(in_use, switched ? target : home);
  }
  // A restart finds complete data too.
  {
    TestBackend again([&](Options& o) {
      catalog(o);
      o.home = home;
    });
    auto c = again.client();
    expect_complete(c);
    // And a second attempt succeeds where the first was interrupted.
    auto r = post_json(c, "/data-dir", {{"data_dir", (elsewhere / "second").string()}, {"migrate_existing", true}});
    EXPECT_EQ(r->status, 200) << r->body;
    expect_complete(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedMove,
                         ::testing::Values("staged", "copied", "verified", "moved", "switched", "cleaned"));

TEST(DataDirApi, RetryIntoAFolderLeftByAnInterruptedMoveSucceeds) {
  ServerSeams seams;
  bool interrupt = true;
  seams.migration_hook = [&](std::string_view step) {
    if (interrupt && step == "moved") throw std::runtime_error("power cut");
  };
  TempDir elsewhere;
  TestBackend backend(catalog, seams);
  auto c = backend.client();
  fill(c);
  json body = {{"data_dir", (elsewhere / "data").string()}, {"migrate_existing", true}};
  EXPECT_EQ(post_json(c, "/data-dir", body)->status, 500);
  interrupt = false;
  EXPECT_EQ(post_json(c, "/data-dir", body)->status, 200);
  expect_complete(c);
}

}  // namespace
}  // namespace nuvolet::backend
