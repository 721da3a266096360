// Which volumes the program understands, for reading and for writing.
#pragma once

namespace xtls {

struct run_context;

// True when the writing commands can change the open volume safely;
// otherwise prints a message naming what was found and returns false.
bool volume_writable(run_context& ctx);

}  // namespace xtls
