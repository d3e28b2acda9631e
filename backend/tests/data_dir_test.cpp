// Moving the data directory: the happy path, refused targets, and interruptions at every step.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/data_dir.hpp"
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

// A chosen folder of the user's own (~/Documents, say) may hold entries named as the move's own;
// the move refuses it, as often as it is tried, and never removes or changes what was there.
TEST(DataDirApi, AFolderWithTheUsersOwnEntriesOfTheSameNamesIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::vector<std::string> users_files;  // relative to the chosen folder
    std::string marker;                    // an older version's leftover marker, when not empty
  } cases[] = {
      {"a live2d folder", {"live2d/mine.txt"}, ""},
      {"a previews folder", {"previews/holiday.png"}, ""},
      {"a database of that name", {"nuvolet.db"}, ""},
      {"a live2d folder beside an older version's marker", {"live2d/mine.txt"}, "moving data here\n"},
      {"a live2d folder beside a marker claiming it", {"live2d/mine.txt"}, R"({"created":["../x"]})"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestBackend backend(catalog);
    auto c = backend.client();
    fill(c);
    TempDir documents;
    for (auto& f : k.users_files) write_file(documents / f, "the user's own " + f);
    if (!k.marker.empty()) write_file(documents / ".nuvolet-incomplete", k.marker);
    auto entries = [&] {
      std::vector<fs::path> out;
      for (auto& e : fs::recursive_directory_iterator(documents.path())) out.push_back(e.path());
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<fs::path> entries_before = entries();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = post_json(c, "/data-dir", {{"data_dir", documents.path().string()}, {"migrate_existing", true}});
      EXPECT_EQ(r->status, 409) << r->body;
      EXPECT_TRUE(body_json(r)["detail"].is_string());
    }
    for (auto& f : k.users_files) EXPECT_EQ(read_text(documents / f), "the user's own " + f);
    EXPECT_EQ(entries(), entries_before);  // nothing added, nothing taken
    EXPECT_EQ(body_json(c.Get("/data-dir"))["data_dir"], backend.options().home.string());
    expect_complete(c);
  }
}

// A move that fails before the new place is in use leaves the chosen folder as it was: a folder
// that existed keeps only what it held, one made for the move is gone again.
TEST(DataDirApi, AFailedMoveLeavesTheChosenFolderAsItWas) {
  for (const char* stop_at : {"staged", "copied", "verified", "moved"}) {
    SCOPED_TRACE(stop_at);
    ServerSeams seams;
    seams.migration_hook = [stop_at](std::string_view step) {
      if (step == stop_at) throw std::runtime_error("interrupted");
    };
    TestBackend backend(catalog, seams);
    auto c = backend.client();
    fill(c);
    TempDir elsewhere;
    write_file(elsewhere / "existing" / "notes.txt", "mine");
    for (const fs::path target : {elsewhere / "existing", elsewhere / "new" / "deeper"}) {
      EXPECT_EQ(post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}})->status, 500);
    }
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(elsewhere.path()))
      left.push_back(fs::relative(e.path(), elsewhere.path()).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"existing", "existing/notes.txt"}));
    expect_complete(c);
  }
}

// The data's files are the user's alone, where the backend starts and in the new place.
TEST(DataDirApi, TheMovedDatabaseIsTheUsersAlone) {
  TestBackend backend(catalog);
  auto c = backend.client();
  fill(c);
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* name : {"nuvolet.db", "nuvolet.db-wal"}) {
    ASSERT_TRUE(fs::exists(backend.options().home / name)) << name;
    EXPECT_EQ(fs::status(backend.options().home / name).permissions() & fs::perms::all, private_file) << name;
  }
  EXPECT_EQ(fs::status(backend.options().home).permissions() & fs::perms::all, fs::perms::owner_all);
  TempDir elsewhere;
  fs::path target = elsewhere / "data";
  ASSERT_EQ(post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}})->status, 200);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(target / "nuvolet.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A folder of the user's own taken without moving, then left by a move: what the service made
// there goes along, what the user keeps there stays where it is.
TEST(DataDirApi, MovingAwayFromAFolderTakenWithoutMovingKeepsTheUsersOwnEntries) {
  TestBackend backend(catalog);
  auto c = backend.client();
  TempDir documents, elsewhere;
  write_file(documents / "live2d" / "mine.txt", "the user's own");
  write_file(documents / "previews" / "holiday.png", "the user's photo");
  ASSERT_EQ(post_json(c, "/data-dir", {{"data_dir", documents.path().string()}, {"migrate_existing", false}})->status, 200);
  fill(c);
  ASSERT_TRUE(fs::exists(documents / "live2d" / "imported" / "haru"));
  write_file(documents / "previews" / "builtin-haru.png", "a picture the service drew");

  fs::path target = elsewhere / "data";
  auto r = post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}});
  ASSERT_EQ(r->status, 200) << r->body;
  expect_complete(c);
  EXPECT_EQ(read_text(target / "previews" / "builtin-haru.png"), "a picture the service drew");

  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(documents.path()))
    left.push_back(fs::relative(e.path(), documents.path()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"live2d", "live2d/mine.txt", "previews", "previews/holiday.png"}));
  EXPECT_EQ(read_text(documents / "live2d" / "mine.txt"), "the user's own");
  EXPECT_FALSE(fs::exists(target / "live2d" / "mine.txt"));  // not ours to carry either
  EXPECT_FALSE(fs::exists(target / "previews" / "holiday.png"));
}

// The incomplete-move marker never outlives its move. A folder in use that holds one anyway (a
// crash came between the switch and the marker's removal; the user took an interrupted move's
// folder without moving) loses it, so a later move into that folder refuses, as for any folder
// holding data, instead of taking the data there for its own leftovers and replacing it.
TEST(DataDirApi, AMarkerInAFolderInUseNeverLetsALaterMoveReplaceItsData) {
  const json kMarker = {{"created", {".nuvolet-incoming", "nuvolet.db", "nuvolet.db-wal", "nuvolet.db-shm", "live2d", "previews"}}};
  for (bool crash_after_switch : {true, false}) {
    SCOPED_TRACE(crash_after_switch ? "crash after the switch" : "an interrupted move's folder taken without moving");
    TempDir elsewhere;
    const fs::path home = elsewhere / "home", target = elsewhere / "data";
    const json to_target = {{"data_dir", target.string()}, {"migrate_existing", true}};
    auto at_home = [&](Options& o) {
      catalog(o);
      o.home = home;
    };
    if (crash_after_switch) {
      {
        TestBackend first(at_home);
        auto c = first.client();
        fill(c);
        ASSERT_EQ(post_json(c, "/data-dir", to_target)->status, 200);
      }
      write_file(target / ".nuvolet-incomplete", kMarker.dump() + "\n");  // as the move writes it
    } else {
      {
        TestBackend first(at_home);
        auto c = first.client();
        fill(c);
      }
      // What a power cut during a move leaves: a complete copy and the marker; the pointer at home.
      fs::create_directories(target);
      for (auto& e : fs::directory_iterator(home))
        fs::copy(e.path(), target / e.path().filename(), fs::copy_options::recursive);
      write_file(target / ".nuvolet-incomplete", kMarker.dump() + "\n");
      write_file(target / ".nuvolet-incoming" / "nuvolet.db", "a half-made copy");
      TestBackend second(at_home);
      auto c = second.client();
      ASSERT_EQ(post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", false}})->status, 200);
      EXPECT_FALSE(fs::exists(target / ".nuvolet-incomplete"));
      EXPECT_FALSE(fs::exists(target / ".nuvolet-incoming"));
    }
    TestBackend backend(at_home);
    auto c = backend.client();
    ASSERT_EQ(body_json(c.Get("/data-dir"))["data_dir"], target.string());
    EXPECT_FALSE(fs::exists(target / ".nuvolet-incomplete"));
    post_json(c, "/chat", chat_body("只在这个文件夹里的消息"));
    // Away without moving, then a move back into the folder that still holds that data.
    ASSERT_EQ(post_json(c, "/data-dir", {{"data_dir", (elsewhere / "other").string()}, {"migrate_existing", false}})->status, 200);
    EXPECT_EQ(post_json(c, "/data-dir", to_target)->status, 409);
    Store kept(target);
    EXPECT_EQ(kept.history(10).size(), 4u);
    EXPECT_TRUE(fs::exists(target / "live2d" / "imported" / "haru" / "Haru.model3.json"));
  }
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
