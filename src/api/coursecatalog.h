#pragma once
// Which modules and module items each course holds, as Canvas listed them. An
// edit names its module or item by the identifier in its path: only those of
// the session's course may be changed, and only Canvas says which they are.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "canvas/canvas.h"
#include "common/clock.h"
#include "common/error.h"

namespace modulon::api {

class CourseCatalog {
 public:
  enum class Kind { Module, ModuleItem };
  using ReadModules = std::function<Result<std::vector<canvas::Module>>()>;

  // After a read that found nothing new, an unknown identifier is refused
  // without asking Canvas again for this long.
  static constexpr std::chrono::seconds kQuietPause{5};

  explicit CourseCatalog(std::shared_ptr<const Clock> clock = SystemClock());

  // Adds the modules and items of a module list that Canvas gave for the course.
  void Remember(int64_t courseID, const std::vector<canvas::Module>& modules);

  // Whether the course holds the module or module item. An identifier not
  // known yet makes read list the course again, so that what was added in
  // Canvas a moment ago can be edited at once; one read per course runs at a
  // time (the others wait for it), and none within kQuietPause of a read that
  // found nothing new. Fails when that read fails.
  Result<bool> Holds(int64_t courseID, Kind kind, int64_t id, const ReadModules& read);

 private:
  struct Course {
    std::unordered_set<int64_t> modules;
    std::unordered_set<int64_t> items;
    bool reading = false;
    Time quietUntil;
  };
  // Adds what modules holds; true when any of it was new. mu_ held.
  static bool Add(Course& c, const std::vector<canvas::Module>& modules);

  const std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::condition_variable readDone_;
  std::unordered_map<int64_t, Course> courses_;  // elements stay put: references survive inserts
};

}  // namespace modulon::api
