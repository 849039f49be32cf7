// Which modules and items a course holds: reads of Canvas only for unknown
// identifiers, one at a time per course, none for a while after a read that
// found nothing new.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/coursecatalog.h"

namespace modulon::api {
namespace {

using Kind = CourseCatalog::Kind;

std::vector<canvas::Module> List(int64_t module, std::vector<int64_t> items) {
  canvas::Module m;
  m.ID = module;
  m.Items.emplace();
  for (int64_t id : items) m.Items->emplace_back().ID = id;
  return {m};
}

class CourseCatalogTest : public ::testing::Test {
 protected:
  // A read that counts itself and answers what canvas_ holds now.
  CourseCatalog::ReadModules Read() {
    return [this]() -> Result<std::vector<canvas::Module>> {
      ++reads_;
      if (fail_) return Fail("Canvas said 503");
      return canvas_;
    };
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  CourseCatalog catalog_{clock_};
  std::vector<canvas::Module> canvas_ = List(1, {11, 12});
  bool fail_ = false;
  std::atomic<int> reads_ = 0;
};

TEST_F(CourseCatalogTest, UnknownIdentifiersAskCanvasAtMostOncePerPause) {
  catalog_.Remember(7, List(1, {11}));
  struct Step {
    int64_t course;
    Kind kind;
    int64_t id;
    bool holds;
    int reads;  // in all, after the step
  } steps[] = {
      {7, Kind::ModuleItem, 11, true, 0},  // remembered from a module list
      {7, Kind::Module, 1, true, 0},
      {7, Kind::ModuleItem, 12, true, 1},   // new in Canvas: read once, found
      {7, Kind::Module, 11, false, 2},      // an item's identifier is no module's
      {7, Kind::ModuleItem, 13, false, 2},  // the read found nothing new: no read for a while
      {8, Kind::ModuleItem, 11, true, 3},   // courses are apart: 8's own read
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    auto holds = catalog_.Holds(s.course, s.kind, s.id, Read());
    ASSERT_TRUE(holds);
    EXPECT_EQ(*holds, s.holds);
    EXPECT_EQ(reads_, s.reads);
  }

  // After the pause an unknown identifier is looked for again.
  clock_->Advance(CourseCatalog::kQuietPause);
  canvas_ = List(1, {13});
  EXPECT_EQ(catalog_.Holds(7, Kind::ModuleItem, 13, Read()), true);
  EXPECT_EQ(reads_, 4);
  // That read found something: the next unknown one reads at once.
  EXPECT_EQ(catalog_.Holds(7, Kind::ModuleItem, 14, Read()), false);
  EXPECT_EQ(reads_, 5);

  // A module list that brings something new ends the pause too.
  catalog_.Remember(7, List(2, {}));
  EXPECT_EQ(catalog_.Holds(7, Kind::ModuleItem, 14, Read()), false);
  EXPECT_EQ(reads_, 6);
}

TEST_F(CourseCatalogTest, AFailedReadIsAnErrorAndStartsNoPause) {
  fail_ = true;
  auto holds = catalog_.Holds(7, Kind::ModuleItem, 11, Read());
  ASSERT_FALSE(holds);
  EXPECT_EQ(holds.error().message, "Canvas said 503");
  fail_ = false;
  EXPECT_EQ(catalog_.Holds(7, Kind::ModuleItem, 11, Read()), true);
  EXPECT_EQ(reads_, 2);
}

// Many edits naming unknown items at once start one read of the course; the
// others wait for it and use what it brought.
TEST_F(CourseCatalogTest, OneReadPerCourseAtATime) {
  std::promise<void> started, release;
  auto released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return catalog_.Holds(7, Kind::ModuleItem, 11, [&]() -> Result<std::vector<canvas::Module>> {
      ++reads_;
      started.set_value();
      released.wait();
      return List(1, {11, 12, 13, 14});
    });
  });
  started.get_future().wait();
  std::vector<std::future<Result<bool>>> others;
  for (int64_t id : {12, 13, 14}) {
    others.push_back(
        std::async(std::launch::async, [&, id] { return catalog_.Holds(7, Kind::ModuleItem, id, Read()); }));
  }
  // Give the others time to reach the catalog while the first read is running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  EXPECT_EQ(first.get(), true);
  for (auto& o : others) EXPECT_EQ(o.get(), true);
  EXPECT_EQ(reads_, 1);
}

}  // namespace
}  // namespace modulon::api
