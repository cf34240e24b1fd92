/*
 * Exercises the reference-counted object runtime: counting, locking, tracker membership, attribute
 * slots with their schemas, visiting and the C++ reference wrapper. The destroy routines are plain
 * functions without state of their own, so they write through file-level pointers, which the
 * fixture aims at its vectors before each test; the tests then compare those vectors with the
 * expected order of destruction. Creating an object picks its tracker, but the object joins it
 * when its destructor is set, so tests about membership make that call first. Pools and trackers
 * are released after the checks that still need them.
 */
#include "runtime/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

// Records the order in which objects are destroyed.
std::vector<int>* destroyed_log = nullptr;

struct probe : vorna_object {
  int id;
};

// Runs as a destroy routine while the object's memory is still valid, so it can read the id. The
// object must be a probe or derive from it. With no log set, destruction leaves no record, which
// covers an object that goes after the fixture has cleared the pointer.
void log_destroy(vorna_object* object) {
  if (destroyed_log) destroyed_log->push_back(static_cast<probe*>(object)->id);
}

// The caller gets the one creation reference. No destructor is set yet, so an object made with
// flags 0 knows its tracker but is not a member of it until vorna_object_set_destructor is called.
probe* make_probe(vorna_mempool* pool, uint32_t flags, int id) {
  auto* object = vorna_object_create_as<probe>(pool, flags);
  object->id = id;
  return object;
}

// A schema that knows slots 1 and 2; slot 1 has a destroy routine.
std::vector<uint64_t>* slot_destroyed = nullptr;
// Has no null check, unlike log_destroy: slot_destroyed must point to a vector whenever a value in
// slot 1 is replaced or dropped.
void destroy_slot_value(uint64_t value, vorna_object*) { slot_destroyed->push_back(value); }
int schema_exists(const vorna_attribute_schema*, uint32_t id) { return id == 1 || id == 2; }
// A null result means that values of that slot are dropped without a call, as the tests see with
// slot 2.
vorna_slot_destroy_fn schema_destructor(const vorna_attribute_schema*, uint32_t id) {
  return id == 1 ? destroy_slot_value : nullptr;
}
// An unknown name gives -1 and ENOENT. Setting an attribute by name has to pass that error on,
// which the attribute test checks with "nope".
int64_t schema_find(const vorna_attribute_schema*, const char* name) {
  if (std::string_view(name) == "one") return 1;
  if (std::string_view(name) == "two") return 2;
  vorna_error_set(ENOENT);
  return -1;
}
const vorna_attribute_schema_ops test_schema_ops{schema_exists, schema_destructor, schema_find};

// The schema starts with a count of 1, the caller's own. The tests measure against that: 2 means
// an object holds it too, and back to 1 means the object gave it up.
vorna_attribute_schema* make_schema() {
  auto* schema = vorna_object_create_as<vorna_attribute_schema>(nullptr, VORNA_OBJECT_UNTRACKED);
  schema->ops = &test_schema_ops;
  return schema;
}

// Makes the tracker the thread's current one until restore().
class current_tracker_swap {
 public:
  // The retain gives this guard its own reference to the previous tracker, so that it stays alive
  // while the context points to another one.
  explicit current_tracker_swap(vorna_object_tracker* tracker) : saved_(vorna_context_tracker(VORNA_CONTEXT_CURRENT)) {
    vorna_object_retain(saved_);
    vorna_context_set_tracker(tracker, VORNA_CONTEXT_CURRENT);
  }
  ~current_tracker_swap() { restore(); }
  // Tests call this early, before they release their own tracker, so that the thread's context no
  // longer names it. The exchange leaves saved_ null, which turns the later call from the
  // destructor into a no-op and keeps the reference from being given up twice.
  void restore() {
    if (!saved_) return;
    vorna_context_set_tracker(saved_, VORNA_CONTEXT_CURRENT);
    vorna_object_release(std::exchange(saved_, nullptr));
  }

 private:
  // Holds one reference until restore() has run, and is null from then on.
  vorna_object_tracker* saved_;
};

class object_test : public testing::Test {
 protected:
  void SetUp() override {
    destroyed_log = &destroyed;
    slot_destroyed = &slot_values;
  }
  // The vectors die with the fixture, so the pointers are cleared first and no routine can write
  // into a vector that is gone.
  void TearDown() override {
    destroyed_log = nullptr;
    slot_destroyed = nullptr;
  }
  std::vector<int> destroyed;
  std::vector<uint64_t> slot_values;
};

TEST_F(object_test, last_release_destroys_once) {
  probe* object = make_probe(nullptr, 0, 7);
  ASSERT_EQ(vorna_object_set_destructor(object, log_destroy, nullptr), 1);
  // The count goes from 1 to 2 here, then to 1 and to 0 with the two releases. Both releases
  // return 1, so the result means that the release was accepted, not that the object was
  // destroyed.
  EXPECT_EQ(vorna_object_retain(object), 1);
  EXPECT_EQ(vorna_object_release(object), 1);
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(vorna_object_release(object), 1);
  EXPECT_EQ(destroyed, std::vector<int>{7});
}

// Shared objects are retained and released by many threads at once without
// their lock: no count may be lost or doubled, and only the last release
// destroys, once. Run for a locked and an unlocked object.
TEST_F(object_test, references_from_many_threads_balance_and_destroy_once) {
  constexpr int threads = 8, rounds = 20000;
  for (uint32_t flags : {uint32_t(VORNA_OBJECT_LOCKED), 0u}) {
    destroyed.clear();
    // Without a tracker the counts come from the test alone. The inner loops of the 8 workers make
    // 8 * 20000 * 2 = 320000 retains, matched by as many releases.
    probe* object = make_probe(nullptr, flags | VORNA_OBJECT_UNTRACKED, 5);
    ASSERT_EQ(vorna_object_set_destructor(object, log_destroy, nullptr), 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      // Each worker keeps one reference of its own to the end and drops it
      // last, so that the object goes with whichever worker ends last.
      vorna_object_retain(object);
      workers.emplace_back([object] {
        for (int i = 0; i < rounds; ++i) {
          vorna_object_retain(object);
          vorna_object_retain(object);
          vorna_object_release(object);
          vorna_object_release(object);
        }
        vorna_object_release(object);
      });
    }
    // Gives up the creation reference while workers may still be running. That is allowed because
    // each worker's reference was taken on this thread before the worker started, so the count
    // cannot reach 0 early.
    vorna_object_release(object);
    // The vector has no lock and is written by whichever thread releases last. Joining all workers
    // first makes it valid to read below.
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(destroyed, std::vector<int>{5}) << "flags " << flags;
  }
}

TEST_F(object_test, second_release_of_a_destroyed_object_is_refused) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  probe* object = make_probe(pool, VORNA_OBJECT_UNTRACKED, 3);
  vorna_object_set_destructor(object, log_destroy, nullptr);
  EXPECT_EQ(vorna_object_release(object), 1);
  // The block stays in the pool, so a stray second release can be caught.
  EXPECT_DEBUG_DEATH(vorna_object_release(object), "released after its destruction");
  // In debug builds EXPECT_DEBUG_DEATH runs its statement in a child process; with NDEBUG it runs
  // in this one. The single entry therefore also shows, in the second kind of build, that the
  // refused release did not run the routine again.
  EXPECT_EQ(destroyed, std::vector<int>{3});
  // The pool goes last because the object's block lies in it.
  vorna_object_release(pool);
}

// A pooled object's last release marks it gone whether or not it has a
// destroy routine to run (once), so a stray second release is still caught;
// an earlier release only gives up its reference.
TEST_F(object_test, last_release_of_a_pooled_object_marks_it_gone) {
  for (bool with_routine : {false, true}) {
    destroyed.clear();
    vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
    probe* object = make_probe(pool, VORNA_OBJECT_UNTRACKED, 9);
    if (with_routine) vorna_object_set_destructor(object, log_destroy, nullptr);
    // Brings the count to 2, so the first release below is an ordinary one and must leave the
    // object untouched apart from its count.
    vorna_object_retain(object);
    EXPECT_EQ(vorna_object_release(object), 1);
    EXPECT_EQ(object->reference_count, 1u);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(vorna_object_release(object), 1);
    // Reading the count after the last release works because the pool still owns the block. The 0
    // must appear without a destroy routine too, since that is how a stray release is recognised.
    EXPECT_EQ(object->reference_count, 0u);
    EXPECT_EQ(destroyed, with_routine ? std::vector<int>{9} : std::vector<int>{}) << with_routine;
    EXPECT_DEBUG_DEATH(vorna_object_release(object), "released after its destruction");
    EXPECT_EQ(destroyed.size(), with_routine ? 1u : 0u);
    vorna_object_release(pool);
  }
}

TEST_F(object_test, null_object_rules) {
  // The error is cleared before each call, so that the check after it shows what this call did and
  // not what an earlier one left behind.
  vorna_error_set(0);
  EXPECT_EQ(vorna_object_retain(nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  // Marking null is accepted quietly, unlike retaining it: the last error has to stay 0.
  vorna_object_set_mark(nullptr, 1);
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_object_visit(nullptr, nullptr, nullptr), 1u);
}

TEST_F(object_test, locking_without_a_mutex_succeeds_and_locked_objects_nest) {
  probe* plain = make_probe(nullptr, 0, 1);
  // The object has no mutex, so these calls report success without excluding anyone. Callers can
  // lock an object without first asking whether it was made with VORNA_OBJECT_LOCKED.
  EXPECT_EQ(vorna_object_trylock(plain), 1);
  EXPECT_EQ(vorna_object_unlock(plain), 1);
  probe* locked = make_probe(nullptr, VORNA_OBJECT_LOCKED, 2);
  EXPECT_EQ(vorna_object_lock(locked), 1);
  EXPECT_EQ(vorna_object_trylock(locked), 1);  // recursive
  // Two successful locks need two unlocks by the same thread.
  EXPECT_EQ(vorna_object_unlock(locked), 1);
  EXPECT_EQ(vorna_object_unlock(locked), 1);
  vorna_object_release(plain);
  vorna_object_release(locked);
}

TEST_F(object_test, tracker_choice_follows_flags) {
  vorna_object_tracker* current = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  vorna_object_tracker* shared = vorna_context_tracker(VORNA_CONTEXT_SHARED);
  // Unlocked objects go to the calling thread's current tracker, locked ones to the shared
  // tracker, and untracked ones to none.
  struct row {
    uint32_t flags;
    vorna_object_tracker* expected;
  } rows[] = {{0, current}, {VORNA_OBJECT_LOCKED, shared}, {VORNA_OBJECT_UNTRACKED, nullptr}};
  for (const row& r : rows) {
    probe* object = make_probe(nullptr, r.flags, 0);
    EXPECT_EQ(object->tracker, r.expected) << r.flags;
    // Joining happens only when the routines are set.
    if (r.expected) {
      EXPECT_EQ(vorna_object_tracker_contains(r.expected, object), 0);
    }
    // Null routines are enough: the call itself makes the object join, whether or not there is
    // anything to run at destruction.
    vorna_object_set_destructor(object, nullptr, nullptr);
    if (r.expected) {
      EXPECT_EQ(vorna_object_tracker_contains(r.expected, object), 1);
    }
    vorna_object_release(object);
    if (r.expected) {
      EXPECT_EQ(vorna_object_tracker_contains(r.expected, object), 0);
    }
  }
}

TEST_F(object_test, setting_the_destructor_twice_fails_with_eexist) {
  probe* object = make_probe(nullptr, 0, 9);
  // The failure below comes from being in a tracker already, so the test needs an object that has
  // one.
  ASSERT_NE(object->tracker, nullptr);
  EXPECT_EQ(vorna_object_set_destructor(object, nullptr, nullptr), 1);
  // The first call made the object a member, so this one reports EEXIST, the same error
  // vorna_object_tracker_add gives for a member. A caller that sees 0 must not conclude that the
  // routine was rejected.
  EXPECT_EQ(vorna_object_set_destructor(object, log_destroy, nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EEXIST));
  EXPECT_EQ(object->destroy, log_destroy);  // stored all the same
  vorna_object_release(object);
}

TEST_F(object_test, tracker_releases_leftovers_newest_first) {
  vorna_object_tracker* tracker = vorna_object_tracker_create(nullptr);
  current_tracker_swap swap(tracker);
  // Nobody keeps these pointers: the creation reference of each probe is left to the tracker,
  // which gives it up when it is released itself.
  for (int id = 1; id <= 3; ++id) vorna_object_set_destructor(make_probe(nullptr, 0, id), log_destroy, nullptr);
  probe* kept = make_probe(nullptr, 0, 4);
  vorna_object_set_destructor(kept, log_destroy, nullptr);
  // The count is now 2. The tracker's release takes one, so probe 4 is missing from the first list
  // and appears after the explicit release below.
  vorna_object_retain(kept);  // survives the tracker with one reference
  swap.restore();
  vorna_object_release(tracker);
  EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1}));
  vorna_object_release(kept);
  EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1, 4}));
}

// Enough members that emptied slots get squeezed out more than once; the
// model vector is the order the tracker must keep.
TEST_F(object_test, tracker_keeps_order_and_membership_through_removals_and_returns) {
  vorna_object_tracker* tracker = vorna_object_tracker_create(nullptr);
  current_tracker_swap swap(tracker);
  std::vector<probe*> probes;
  std::vector<int> order;
  // Ids double as indexes into probes, so a probe can be looked up from its entry in order.
  for (int id = 0; id < 300; ++id) {
    probes.push_back(make_probe(nullptr, 0, id));
    vorna_object_set_destructor(probes.back(), log_destroy, nullptr);
    order.push_back(id);
  }
  swap.restore();
  // Erases by value, which removes exactly one entry because no id is in the list twice.
  auto forget = [&](int id) { std::erase(order, id); };
  // Multiples of 3 stay where they are, other even ids move to the end and other odd ids are
  // destroyed. That leaves 100 + 100 = 200 members in the order 0, 3, 6 ... 297, 2, 4, 8, 10 ...
  // 298.
  for (int id = 0; id < 300; ++id) {
    if (id % 3 == 0) continue;
    if (id % 2 == 0) {  // leaves and comes back as the newest member
      EXPECT_EQ(vorna_object_set_untracked(probes[id], 1), 1);
      // The thread's current tracker has been switched back by now, yet the probe returns to the
      // tracker it was created under, because it remembers that one itself.
      EXPECT_EQ(vorna_object_set_untracked(probes[id], 0), 1);
      forget(id);
      order.push_back(id);
    } else {
      vorna_object_release(probes[id]);
      forget(id);
    }
  }
  for (int id : order) {
    EXPECT_EQ(vorna_object_tracker_contains(tracker, probes[id]), 1) << id;
    // A refused add must leave the member's place and its single entry alone; a second entry would
    // upset the order compared at the end.
    EXPECT_EQ(vorna_object_tracker_add(tracker, probes[id]), 0) << id;
    EXPECT_EQ(vorna_error_get(), uint32_t(EEXIST));
  }
  // Drops the 100 odd ids logged by the loop above, so that the comparison covers just what the
  // tracker releases: 298 first, 0 last.
  destroyed.clear();
  vorna_object_release(tracker);
  EXPECT_EQ(destroyed, std::vector<int>(order.rbegin(), order.rend()));
}

// A member whose destruction releases an older member of the same tracker
// while the tracker is releasing its leftovers: each goes exactly once.
struct pair_probe : probe {
  // When not null, this is a reference owned by the object and given up by destroy_pair_probe.
  vorna_object* partner;
};

// Logs its own id before it releases the partner, so an object always stands ahead of the partner
// whose destruction it causes.
void destroy_pair_probe(vorna_object* object) {
  log_destroy(object);
  if (auto* partner = static_cast<pair_probe*>(object)->partner) vorna_object_release(partner);
}

TEST_F(object_test, member_destruction_during_tracker_release_releases_each_once) {
  vorna_object_tracker* tracker = vorna_object_tracker_create(nullptr);
  current_tracker_swap swap(tracker);
  std::vector<pair_probe*> pairs;
  for (int id = 1; id <= 4; ++id) {
    auto* object = vorna_object_create_as<pair_probe>(nullptr, 0);
    object->id = id;
    // The destroy routine reads this field, so it is set before the routine is attached.
    object->partner = nullptr;
    vorna_object_set_destructor(object, destroy_pair_probe, nullptr);
    pairs.push_back(object);
  }
  pairs[3]->partner = pairs[1];  // 2's only reference is now 4's
  swap.restore();
  vorna_object_release(tracker);
  // Releasing 4 logs it and then destroys 2, which leaves the tracker in the middle of the walk.
  // The walk must go on with 3 and 1 and not release 2 a second time from a stale entry.
  EXPECT_EQ(destroyed, (std::vector<int>{4, 2, 3, 1}));
}

// Objects of many threads join one tracker and most of them leave it again
// at once, so that the member array grows, empties slots and squeezes them
// out under contention: no member may be lost, kept twice or left behind.
std::atomic<int>* shared_destroyed = nullptr;
// Runs on several worker threads at once, so it counts atomically where log_destroy would need a
// lock for its vector.
void count_destroy(vorna_object*) { shared_destroyed->fetch_add(1); }

TEST_F(object_test, tracker_members_join_and_leave_from_many_threads) {
  constexpr int threads = 8, per_thread = 3000, kept_every = 3;
  std::atomic<int> destroyed_count{0};
  shared_destroyed = &destroyed_count;
  vorna_object_tracker* tracker = vorna_object_tracker_create_scoped(nullptr);
  std::vector<std::thread> workers;
  // One list for each worker, all made before the threads start. Every worker appends to its own
  // list and this thread reads them after the joins, so no lock is needed.
  std::vector<std::vector<probe*>> kept(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([tracker, t, &kept] {
      vorna_context_attach();
      // Probes made with flags 0 take the thread's current tracker. Setting the same one in each
      // worker is what brings all their objects into one member array.
      vorna_context_set_tracker(tracker, VORNA_CONTEXT_CURRENT);
      std::vector<probe*> made;
      for (int i = 0; i < per_thread; ++i) {
        probe* object = make_probe(nullptr, 0, i);
        vorna_object_set_destructor(object, count_destroy, nullptr);
        made.push_back(object);
        // Leave in a different order than joined: every other one at once,
        // the rest a while later.
        if (i % 2 == 1 && i % kept_every != 0) vorna_object_release(object);
      }
      // Of each six numbers, 1 and 5 were released above, 2 and 4 go here, and 0 and 3 are kept.
      // The ones already released match neither branch, so their stale pointers in made are not
      // used.
      for (int i = 0; i < per_thread; ++i) {
        if (i % kept_every == 0)
          kept[t].push_back(made[i]);
        else if (i % 2 == 0)
          vorna_object_release(made[i]);
      }
      // Takes the tracker out of this thread's context before the context is given up.
      vorna_context_set_tracker(nullptr, VORNA_CONTEXT_CURRENT);
      vorna_context_detach();
    });
  }
  for (auto& worker : workers) worker.join();
  // Rounds up because index 0 is kept: (3000 + 2) / 3 = 1000 for each thread. The workers have
  // then destroyed 8 * 2000 = 16000 objects.
  const int kept_per_thread = (per_thread + kept_every - 1) / kept_every;
  EXPECT_EQ(destroyed_count.load(), threads * (per_thread - kept_per_thread));
  for (const auto& list : kept) {
    for (probe* object : list) EXPECT_EQ(vorna_object_tracker_contains(tracker, object), 1) << object->id;
  }
  vorna_object_release(tracker);
  // The tracker's release destroys the 8000 kept objects, which brings the total to 24000. A lost
  // member would leave it lower, and one released twice could push it higher.
  EXPECT_EQ(destroyed_count.load(), threads * per_thread);
  // The counter is local to this test, so the pointer must not outlive it.
  shared_destroyed = nullptr;
}

TEST_F(object_test, tracker_add_and_remove_errors) {
  vorna_object_tracker* tracker = vorna_object_tracker_create(nullptr);
  probe* object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 1);
  // An untracked object has no tracker of its own but can still be added to one by hand.
  EXPECT_EQ(vorna_object_tracker_add(tracker, object), 1);
  EXPECT_EQ(vorna_object_tracker_add(tracker, object), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EEXIST));
  // Removal alone leaves the object alive, which is why it can be added again below. The tracker
  // does not take its reference along.
  EXPECT_EQ(vorna_object_tracker_remove(tracker, object, 0), 1);
  EXPECT_EQ(vorna_object_tracker_remove(tracker, object, 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  vorna_object_tracker_add(tracker, object);
  // Removes the member and gives up its one remaining reference in the same step, so the test does
  // not release the object itself.
  EXPECT_EQ(vorna_object_tracker_remove_release(tracker, object), 1);  // destroys it
  EXPECT_EQ(vorna_object_tracker_contains(tracker, object), 0);
  vorna_object_release(tracker);
}

TEST_F(object_test, set_untracked_moves_in_and_out) {
  probe* object = make_probe(nullptr, 0, 1);
  vorna_object_set_destructor(object, nullptr, nullptr);
  // Kept aside so that membership can be asked of the same tracker after the object has left it.
  vorna_object_tracker* tracker = object->tracker;
  EXPECT_EQ(vorna_object_set_untracked(object, 1), 1);
  EXPECT_EQ(vorna_object_tracker_contains(tracker, object), 0);
  EXPECT_TRUE(object->flags & VORNA_OBJECT_UNTRACKED);
  EXPECT_EQ(vorna_object_set_untracked(object, 1), 1);  // already out
  EXPECT_EQ(vorna_object_set_untracked(object, 0), 1);
  EXPECT_EQ(vorna_object_tracker_contains(tracker, object), 1);
  vorna_object_release(object);

  probe* never = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 2);
  // Created untracked, this object never had a tracker to go back to. That sets it apart from the
  // one above, which left its tracker and could return.
  EXPECT_EQ(vorna_object_set_untracked(never, 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_object_release(never);
}

TEST_F(object_test, attributes_follow_the_schema) {
  vorna_attribute_schema* schema = make_schema();
  probe* object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 1);
  ASSERT_EQ(vorna_object_set_attribute_schema(object, schema), 1);

  // A getter returns 0 both for an unset slot and for an unknown one, so the last error has to
  // tell them apart. Starting from 99 shows that a successful read resets it to 0.
  vorna_error_set(99);
  EXPECT_EQ(vorna_object_get_attribute(object, 1), 0u);  // known, never set
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_object_get_attribute(object, 5), 0u);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_object_set_attribute(object, 5, 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));

  // Slot 1 goes from 0 to 10 to 11. Replacing 0 destroys nothing, replacing 10 passes 10 to the
  // routine, and 11 follows when the object is released.
  EXPECT_EQ(vorna_object_set_attribute(object, 1, 0), 1);
  EXPECT_EQ(vorna_object_set_attribute(object, 1, 10), 1);  // a 0 old value is not destroyed
  EXPECT_TRUE(slot_values.empty());
  EXPECT_EQ(vorna_object_set_attribute_by_name(object, "one", 11), 1);
  EXPECT_EQ(slot_values, std::vector<uint64_t>{10});
  EXPECT_EQ(vorna_object_get_attribute_by_name(object, "one"), 11u);
  EXPECT_EQ(vorna_object_set_attribute_by_name(object, "nope", 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_object_set_attribute(object, 2, 20), 1);

  vorna_object_release(object);  // slot 1 destroyed, slot 2 has no routine
  EXPECT_EQ(slot_values, (std::vector<uint64_t>{10, 11}));
  // The object's reference goes with it: one taken per request would
  // otherwise wrap the count of a registry every transaction shares.
  EXPECT_EQ(schema->reference_count, 1u);
  vorna_object_release(schema);
}

TEST_F(object_test, replacing_the_schema_drops_attribute_values) {
  vorna_attribute_schema* first = make_schema();
  vorna_attribute_schema* second = make_schema();
  probe* object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 1);
  vorna_object_set_attribute_schema(object, first);
  vorna_object_set_attribute(object, 1, 42);
  // Setting the schema already in place must neither destroy the 42 nor take another reference. A
  // second reference would show below, where first has to be back at 1.
  EXPECT_EQ(vorna_object_set_attribute_schema(object, first), 1);  // same: nothing happens
  EXPECT_TRUE(slot_values.empty());
  EXPECT_EQ(vorna_object_set_attribute_schema(object, second), 1);
  // The old value is destroyed by the schema it was stored under, before the new one takes over.
  // Afterwards slot 1 reads as 0 although both schemas know it.
  EXPECT_EQ(slot_values, std::vector<uint64_t>{42});
  EXPECT_EQ(first->reference_count, 1u);
  EXPECT_EQ(vorna_object_get_attribute(object, 1), 0u);
  vorna_object_set_attribute_schema(object, nullptr);
  vorna_object_release(object);
  vorna_object_release(first);
  vorna_object_release(second);
}

// A lent schema is never counted: not when it is set, replaced, or goes
// with the object; a retained one that replaces it is, as usual. Either
// way the attributes go through the schema's routines.
TEST_F(object_test, a_lent_schema_is_never_counted) {
  vorna_attribute_schema* lent = make_schema();
  vorna_attribute_schema* kept = make_schema();
  probe* object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 1);
  ASSERT_EQ(vorna_object_lend_attribute_schema(object, lent), 1);
  // Still the test's own reference alone. The object does not keep a lent schema alive, so the
  // lender has to hold it for as long as the object uses it.
  EXPECT_EQ(lent->reference_count, 1u);
  vorna_object_set_attribute(object, 1, 7);
  ASSERT_EQ(vorna_object_set_attribute_schema(object, kept), 1);
  EXPECT_EQ(slot_values, std::vector<uint64_t>{7});
  EXPECT_EQ(lent->reference_count, 1u);
  // One reference is the test's and one the object's; lending another schema in its place gives
  // the second back.
  EXPECT_EQ(kept->reference_count, 2u);
  ASSERT_EQ(vorna_object_lend_attribute_schema(object, lent), 1);
  EXPECT_EQ(kept->reference_count, 1u);
  vorna_object_set_attribute(object, 1, 8);
  // Destroying the object still calls the lent schema's routine for the 8 in slot 1, so the schema
  // must be released after the object.
  vorna_object_release(object);
  EXPECT_EQ(slot_values, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(lent->reference_count, 1u);
  vorna_object_release(lent);
  vorna_object_release(kept);
}

// Slots 1 to 9, none with a destroy routine.
int wide_exists(const vorna_attribute_schema*, uint32_t id) { return id >= 1 && id <= 9; }
vorna_slot_destroy_fn no_destructor(const vorna_attribute_schema*, uint32_t) { return nullptr; }
const vorna_attribute_schema_ops wide_schema_ops{wide_exists, no_destructor, schema_find};

TEST_F(object_test, attributes_start_in_room_cut_with_the_object_and_grow_out_of_it) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  probe* object = make_probe(pool, VORNA_OBJECT_UNTRACKED, 1);
  // Comes from the same pool as the object and is not freed by hand; it goes with the pool.
  auto* room = static_cast<vorna_attribute_room*>(vorna_mempool_alloc(pool, sizeof(vorna_attribute_room)));
  vorna_attribute_schema* schema = make_schema();
  // Swaps in the routines with nine slots before any attribute is set, so that there are more ids
  // than the room can hold.
  schema->ops = &wide_schema_ops;
  ASSERT_EQ(vorna_object_set_attribute_schema(object, schema), 1);
  ASSERT_EQ(vorna_object_init_attributes(object, room), 1);
  EXPECT_EQ(vorna_object_init_attributes(object, room), 0);  // it has its list
  probe* heap_object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 2);
  // An object without a pool may not use such a room, and it is told so with EINVAL.
  EXPECT_EQ(vorna_object_init_attributes(heap_object, room), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_object_release(heap_object);

  for (uint32_t id = 1; id <= 9; ++id) {
    ASSERT_EQ(vorna_object_set_attribute(object, id, id * 10), 1);
    // Ids 1 to 4 fit into the room's own records. The fifth makes the list move to larger storage,
    // so from then on its data pointer differs from the room.
    EXPECT_EQ(object->attributes->data == reinterpret_cast<uint8_t*>(room->records), id <= 4) << id;
  }
  // Reads everything back after the move, which shows that the first four values were carried
  // over.
  for (uint32_t id = 1; id <= 9; ++id) EXPECT_EQ(vorna_object_get_attribute(object, id), id * 10) << id;
  vorna_object_release(object);
  vorna_object_release(schema);
  vorna_object_release(pool);
}

// The argument carries the address of the caller's counter through the visit.
uint32_t count_visits(vorna_object*, vorna_visitor*, void* argument) {
  ++*static_cast<int*>(argument);
  return 1;
}

TEST_F(object_test, visit_calls_the_callback_on_the_object) {
  probe* object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 1);
  int visits = 0;
  EXPECT_EQ(vorna_object_visit_with(object, count_visits, &visits), 1u);
  EXPECT_EQ(visits, 1);
  vorna_object_release(object);
}

TEST_F(object_test, ref_balances_references) {
  probe* object = make_probe(nullptr, VORNA_OBJECT_UNTRACKED, 5);
  vorna_object_set_destructor(object, log_destroy, nullptr);
  {
    // adopt takes over the creation reference without counting, so the count stays 1. The copy
    // makes it 2, and borrow adds one of its own for 3. The end of the block drops all three,
    // which destroys the probe without an explicit release.
    auto held = vorna::ref<probe>::adopt(object);
    auto copy = held;
    EXPECT_EQ(object->reference_count, 2u);
    auto borrowed = vorna::ref<probe>::borrow(object);
    EXPECT_EQ(object->reference_count, 3u);
  }
  EXPECT_EQ(destroyed, std::vector<int>{5});
}

}  // namespace

namespace {

// The object has a tracker but never joined it, since no destructor was set. Removing an absent
// member reports ENOENT elsewhere, and a successful release must not let such an error overwrite
// the caller's.
TEST_F(object_test, releasing_an_object_that_never_joined_keeps_the_last_error) {
  probe* object = make_probe(nullptr, 0, 1);
  ASSERT_NE(object->tracker, nullptr);
  vorna_error_set(ERANGE);
  EXPECT_EQ(vorna_object_release(object), 1);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
}

}  // namespace
