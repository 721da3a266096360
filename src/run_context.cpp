/*
 * Formats a run's messages and sends them to the platform's writers, and ends a run by throwing
 * its status, so destructors run on the way out.
 */
#include "run_context.h"

#include <cstdio>

namespace xtls {

void end_process(int status) { throw process_exit{status}; }

void say(run_context& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring uses up the first argument list, so the real formatting needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        // One byte more for the terminator vsnprintf writes, trimmed off again below. Empty output
        // or a format error writes nothing.
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
        say_text(ctx, text);
    }
    va_end(again);
}

void say_text(run_context& ctx, const std::string& text) {
    if (ctx.messages_to_stderr) {
        ctx.plat.write_stderr(text.data(), text.size());
    } else {
        ctx.plat.write_stdout(text.data(), text.size());
    }
}

void hint(run_context& ctx, const std::string& text) {
    const std::string line = "xtls: " + text + "\n";
    ctx.plat.write_stderr(line.data(), line.size());
}

}  // namespace xtls
