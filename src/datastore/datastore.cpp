/*
 * Default batch reads for Datastore: each loops over the identifiers through EachOf and calls the
 * matching single-row virtual read, so an implementation that does not override them still gets
 * them.
 */
#include "datastore/datastore.h"

namespace modulon::datastore {
namespace {

// Calls read for each identifier and keeps the records found.
template <class T, class Read>
Result<std::unordered_map<int64_t, T>> EachOf(std::span<const int64_t> ids, Read read) {
  std::unordered_map<int64_t, T> out;
  for (int64_t id : ids) {
    // A repeated identifier is read once: for {5, 5, 7} with 7 missing, read runs for 5 and 7 and
    // the map holds only 5.
    if (out.contains(id)) continue;
    Result<T> r = read(id);
    if (r) {
      out.emplace(id, std::move(*r));
    } else if (!r.error().is(ErrorKind::NoResult)) {
      // Any error other than NoResult ends the loop and discards what was read so far.
      return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

}  // namespace

Result<std::unordered_map<int64_t, Instruction>> Datastore::InstructionsByModuleIDs(
    std::span<const int64_t> moduleIDs) {
  return EachOf<Instruction>(moduleIDs, [&](int64_t id) { return InstructionByModuleID(id); });
}

Result<std::unordered_map<int64_t, Activity>> Datastore::ActivitiesByModuleItemIDs(
    std::span<const int64_t> moduleItemIDs) {
  return EachOf<Activity>(moduleItemIDs, [&](int64_t id) { return ActivityByModuleItemID(id); });
}

Result<std::unordered_map<int64_t, ActivityUser>> Datastore::ActivityUsersByModuleItemIDs(
    std::span<const int64_t> moduleItemIDs, int64_t userID) {
  return EachOf<ActivityUser>(moduleItemIDs,
                              [&](int64_t id) { return ActivityUserByModuleItemID(id, userID); });
}

}  // namespace modulon::datastore
