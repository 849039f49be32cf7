/*
 * Caches, per course, the module and item identifiers that Canvas listed. The list is read again
 * only for an unknown identifier, by one reader per course at a time, with a quiet pause after a
 * read that found nothing new.
 */
#include "api/coursecatalog.h"

namespace modulon::api {

CourseCatalog::CourseCatalog(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

bool CourseCatalog::Add(Course& c, const std::vector<canvas::Module>& modules) {
  bool grew = false;
  for (const auto& m : modules) {
    grew |= c.modules.insert(m.ID).second;
    if (!m.Items) continue;
    for (const auto& it : *m.Items) grew |= c.items.insert(it.ID).second;
  }
  return grew;
}

void CourseCatalog::Remember(int64_t courseID, const std::vector<canvas::Module>& modules) {
  std::lock_guard lock(mu_);
  Course& c = courses_[courseID];
  // New identifiers end any quiet pause, since the list has changed.
  if (Add(c, modules)) c.quietUntil = Time{};
}

Result<bool> CourseCatalog::Holds(int64_t courseID, Kind kind, int64_t id, const ReadModules& read) {
  std::unique_lock lock(mu_);
  Course& c = courses_[courseID];
  const auto known = [&] { return (kind == Kind::Module ? c.modules : c.items).contains(id); };
  if (known()) return true;
  // Waits for another thread's read of this course, then checks again before reading itself.
  readDone_.wait(lock, [&] { return !c.reading; });
  if (known()) return true;
  if (clock_->Now() < c.quietUntil) return false;

  c.reading = true;
  // The lock is released during read, so other courses and known identifiers are answered
  // meanwhile.
  lock.unlock();
  auto modules = read();
  lock.lock();
  c.reading = false;
  readDone_.notify_all();
  if (!modules) return Fail(std::move(modules.error()));
  // Example: unknown id 42 triggers a read at time t that adds nothing, so until t+5s any unknown
  // id of this course is refused without a read.
  if (!Add(c, *modules)) c.quietUntil = clock_->Now().Add(kQuietPause);
  return known();
}

}  // namespace modulon::api
