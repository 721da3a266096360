/*
 * Prints what will change and a warning, then waits for one answer; returning means go ahead,
 * since a refusal ends the process here and callers get no result to test.
 */
#include "commands/confirm_change.h"

#include <cctype>

#include "run_context.h"

namespace xtls {

void confirm_change(run_context& ctx, const char* verb, const char* one, const char* many,
                    const std::vector<std::string>& paths) {
    if (ctx.settings.quiet != 0) return;
    std::string what = std::string(verb) + " " + std::to_string(paths.size()) + " " +
                       (paths.size() == 1 ? one : many) + ":";
    for (size_t k = 0; k < paths.size() && k < CONFIRM_NAMES_SHOWN; ++k) what += " " + paths[k];
    // With 12 paths, ten are named and the line ends in "and 2 more".
    if (paths.size() > CONFIRM_NAMES_SHOWN)
        what += " and " + std::to_string(paths.size() - CONFIRM_NAMES_SHOWN) + " more";
    // A path may contain a percent sign, which say would read as a format.
    say_text(ctx, what + "\n");
    say(ctx, "\nXTPUT is experimental. It may destroy your files or even your disk!\n");
    say(ctx, "USE AT YOUR OWN RISK! XTPUT will set your filesystem to 'not clear'\n");
    say(ctx, "On most installations, this will cause an automatic run of fsck when\n");
    say(ctx, "you boot up Linux. If not, run fsck (e2fsck) manually!\n\n");
    say(ctx, "Do you really want to continue [Y/N] ?  ");
    const int answer = ctx.plat.read_answer();
    // A negative answer is refused before toupper sees it, which is undefined for negatives other
    // than EOF.
    if (answer < 0 || std::toupper(answer) != 'Y') end_process(-1);
    say(ctx, "\n");
}

}  // namespace xtls
