#include "platform/linux/handles.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quilnex::platform {
namespace {

// A real GObject whose reference count the test reads, and that says when it is finalised.
struct Watched {
  GObject* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  bool gone = false;
  Watched() {
    g_object_weak_ref(object, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &gone);
  }
  guint refs() const { return gone ? 0 : g_atomic_int_get(&object->ref_count); }
};

TEST(Handles, AGObjectReferenceIsDroppedOnceWhateverWayItTravels) {
  Watched w;
  {
    GRef<GObject> held(w.object);  // the reference g_object_new handed over
    EXPECT_EQ(w.refs(), 1u);
    {
      const GRef<GObject> copy = held;  // a reference of its own
      EXPECT_EQ(w.refs(), 2u);
      GRef<GObject> lent = GRef<GObject>::ref(copy.get());
      EXPECT_EQ(w.refs(), 3u);
      GRef<GObject> moved = std::move(lent);  // the same reference, owned elsewhere
      EXPECT_EQ(w.refs(), 3u);
      EXPECT_FALSE(lent);
      std::vector<GRef<GObject>> many;
      many.push_back(std::move(moved));
      many.push_back(copy);
      many.resize(16);  // moved as the vector grows: no reference gained or lost
      EXPECT_EQ(w.refs(), 4u);
    }
    EXPECT_EQ(w.refs(), 1u);
    const GRef<GObject>& same = held;
    held = same;  // assigned to itself: kept
    EXPECT_EQ(w.refs(), 1u);
    GRef<GObject> other;
    other = held;
    EXPECT_EQ(w.refs(), 2u);
    other.reset();
    EXPECT_EQ(w.refs(), 1u);
    // Handed over to a caller, who drops it.
    GObject* raw = GRef<GObject>::ref(held.get()).release();
    EXPECT_EQ(w.refs(), 2u);
    g_object_unref(raw);
    EXPECT_FALSE(w.gone);
  }
  EXPECT_TRUE(w.gone);
}

TEST(Handles, AnOutArgumentFreesWhatWasHeldBeforeTheCallWritesIt) {
  Watched first, second;
  GRef<GObject> slot(first.object);
  GObject** out = slot.out();
  EXPECT_TRUE(first.gone);
  *out = second.object;
  EXPECT_EQ(slot.get(), second.object);
  slot.reset();
  EXPECT_TRUE(second.gone);

  // Memory that g_free frees: moved along, freed with its last owner.
  GChars text(g_strdup("dictated"));
  GChars moved = std::move(text);
  EXPECT_FALSE(text);
  EXPECT_STREQ(moved.get(), "dictated");
  EXPECT_EQ(take_string(moved.release()), "dictated");
  EXPECT_EQ(take_string(nullptr), "");
}

TEST(Handles, AnErrorHolderKeepsTheLastCallsErrorAndClearsTheEarlierOne) {
  GErrorHolder err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "unknown error");
  g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_BUSY, "first");
  // A second call given the holder: GLib requires the slot to be empty, and the holder
  // empties it.
  g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "second");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.get()->code, G_IO_ERROR_TIMED_OUT);
  EXPECT_EQ(err.take(), "second");
  EXPECT_FALSE(err);
  GVariantRef v(g_variant_ref_sink(g_variant_new_string("held")));
  EXPECT_STREQ(g_variant_get_string(v.get(), nullptr), "held");
}

}  // namespace
}  // namespace quilnex::platform
