#include <cstdio>

#include "owned_event.h"
#include "register_access.h"

namespace cpu {

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

void OwnedEvent::at(engine::Cycles when, engine::Clock::Action action) {
  cancel();
  id_ = engine::boardClock().scheduleAt(when, [this, a = std::move(action)] {
    id_ = 0;
    a();
  });
}

void OwnedEvent::cancel() {
  if (id_ != 0) engine::boardClock().cancel(id_);
  id_ = 0;
}

}  // namespace cpu
