// The probe process's side of the protocol (probe_wire.h): quilnex-probe reads each request
// from the program, asks the accessibility service (AT-SPI, on its one thread) and writes
// the answer. The elements it found are kept under handles until the next probe.
#include <glib-unix.h>
#include <glib.h>

#include <functional>
#include <map>

#include "platform/accessibility.h"
#include "platform/linux/probe_wire.h"

namespace quilnex::platform {

using probe_wire::Clock;
using probe_wire::from_wire;
using probe_wire::Op;
using probe_wire::put_i32;
using probe_wire::put_i64;
using probe_wire::put_str;
using probe_wire::read_frame;
using probe_wire::Reader;
using probe_wire::write_all;
using probe_wire::Writer;

// Serves until the input ends, a request has an op not handled here, or an answer cannot be
// written: each makes the handler return false, which quits the main loop. A request is answered
// before the next one is read, so answers leave in the order the requests came, as the client
// demands.
int serve_accessibility(int in_fd, int out_fd, std::shared_ptr<Accessibility> service) {
  std::map<std::uint32_t, std::unique_ptr<AccessibleElement>> elements;
  // Handles start at 1 because 0 answers that there is no window. The counter keeps rising when a
  // new probe clears the map, so a handle from an earlier probe finds nothing instead of naming a
  // newer element.
  std::uint32_t next_handle = 1;
  bool ready = false;
  const auto keep = [&](std::unique_ptr<AccessibleElement> e) {
    const std::uint32_t h = next_handle++;
    elements.emplace(h, std::move(e));
    return h;
  };
  // Only success is remembered: after a failed init, the next Init or Focused request tries again.
  const auto init = [&]() -> util::Result<void, std::string> {
    if (ready) return {};
    auto r = service->init();
    ready = r.ok();
    return r;
  };

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ctx {
    std::function<bool()> handle;
    GMainLoop* loop;
  };
  // GLib gets a raw pointer to ctx, and ctx.handle refers to the locals above; both hold because
  // the loop runs and ends inside this function.
  Ctx ctx;
  ctx.loop = loop;
  ctx.handle = [&]() -> bool {
    // Blocks until the whole frame is in, so a request arriving in pieces holds up the main loop
    // until its last byte.
    std::optional<std::string> request = read_frame(in_fd);
    if (!request) return false;
    Reader in(std::move(*request));
    const std::int64_t seq = in.i64();
    const auto op = static_cast<Op>(in.u8());
    Writer out;
    // The sequence number goes first: the client takes an answer only if its number is one above
    // the last it got.
    out.i64(seq);
    if (op == Op::Init) {
      auto r = init();
      out.u8(r ? 1 : 0);
      if (!r) put_str(out, r.error());
      return write_all(out_fd, out.frame());
    }
    // Requests other than Init carry a handle here. Focused sends 0, read only to reach the fields
    // after it.
    const std::uint32_t handle = in.u32();
    if (op == Op::Focused) {
      // A new probe: the elements of the one before are no longer asked for.
      elements.clear();
      const std::uint32_t pid = in.u32();
      const Clock::time_point deadline = from_wire(in.i64());
      auto r = init();
      if (!r) {
        put_str(out.u8(0), r.error());
      } else if (auto e = service->focused_element(pid, deadline)) {
        out.u8(1).u32(keep(std::move(*e)));
      } else {
        put_str(out.u8(0), e.error());
      }
      return write_all(out_fd, out.frame());
    }
    auto it = elements.find(handle);
    // An unknown handle leaves e null. The request still gets a well-formed answer, so the stream
    // stays in step.
    AccessibleElement* e = it == elements.end() ? nullptr : it->second.get();
    switch (op) {
      case Op::ControlType:
        out.opt(e ? e->control_type() : std::nullopt, put_i32);
        break;
      // With no element the answer is 1, as for a password field, so a field that cannot be
      // checked is not taken for a plain one.
      case Op::IsPassword: out.u8(!e || e->is_password() ? 1 : 0); break;
      case Op::Name: put_str(out, e ? e->name() : std::string()); break;
      case Op::HasValue: out.u8(e && e->has_value_pattern() ? 1 : 0); break;
      case Op::Value: out.opt(e ? e->value() : std::nullopt, put_str); break;
      case Op::HasText: out.u8(e && e->has_text_pattern() ? 1 : 0); break;
      case Op::CharacterCount: out.opt(e ? e->character_count() : std::nullopt, put_i64); break;
      case Op::Text: {
        const std::int64_t start = in.i64();
        const std::int64_t end = in.i64();
        out.opt(e ? e->text(start, end) : std::nullopt, put_str);
        break;
      }
      case Op::Selections: {
        auto s = e ? e->selections() : std::nullopt;
        out.u8(s ? 1 : 0);
        if (s) {
          // Cut before the count is written, so the count matches what follows: three selections
          // give a count of 3, then six 64-bit numbers.
          s->resize(std::min(s->size(), probe_wire::kMaxItems));
          out.u32(static_cast<std::uint32_t>(s->size()));
          for (const TextSpan& span : *s) out.i64(span.start).i64(span.end);
        }
        break;
      }
      case Op::TopLevelWindow: {
        auto w = e ? e->top_level_window() : nullptr;
        out.u32(w ? keep(std::move(w)) : 0);
        break;
      }
      case Op::EditDescendants: {
        auto edits = e ? e->edit_descendants() : std::vector<std::unique_ptr<AccessibleElement>>();
        // Elements past the limit are destroyed here and get no handle.
        edits.resize(std::min(edits.size(), probe_wire::kMaxItems));
        out.u32(static_cast<std::uint32_t>(edits.size()));
        for (auto& edit : edits) out.u32(keep(std::move(edit)));
        break;
      }
      // No answer is sent: the loop ends, and the client sees the stream end.
      default: return false;
    }
    return write_all(out_fd, out.frame());
  };
  // The requests are taken on the main loop, which also serves the library's own
  // messages between them: one thread does everything.
  g_unix_fd_add(
      in_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        if (c->handle()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(c->loop);
        return G_SOURCE_REMOVE;
      },
      &ctx);
  g_main_loop_run(loop);
  elements.clear();
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace quilnex::platform
