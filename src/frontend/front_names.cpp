// The family's other names. One executable answers to xtls, xtcat, xtput,
// xtmod, xtrm, xtmkdir, xtrmdir, xtmv and xtbase; all but xtbase only
// rewrite their arguments into the form that selects their command, xtbase
// prints shell text.
#include <cctype>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "run_context.h"

namespace xtls {

std::string program_name(const std::string& argv0) {
    // Either separator: a Windows path holds '\\'.
    const size_t slash = argv0.find_last_of("/\\");
    std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    // A Windows program (XTCAT.EXE, xtcat.exe) is named without ".exe" and
    // whatever its case, as Windows finds it; other names stay exact.
    std::string folded;
    for (const char c : name) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded.size() > 4 && folded.ends_with(".exe")) return folded.substr(0, folded.size() - 4);
    return name;
}

std::vector<std::string> rewrite_front_name(const std::vector<std::string>& args) {
    if (args.empty()) return args;
    const std::string name = program_name(args[0]);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    std::vector<std::string> out{args[0]};

    if (name == "xtcat") {
        out.push_back("-READ");
        out.insert(out.end(), rest.begin(), rest.end());
    } else if (name == "xtmod") {
        out.push_back("-WRITE");
        out.insert(out.end(), rest.begin(), rest.end());
    } else if (name == "xtrm") {
        out.push_back("-WRITE");
        out.push_back("-del");
        out.insert(out.end(), rest.begin(), rest.end());
    } else if (name == "xtmkdir" || name == "xtrmdir" || name == "xtmv") {
        out.push_back("-WRITE");
        out.push_back(name == "xtmkdir" ? "-mkdir" : name == "xtrmdir" ? "-rmdir" : "-move");
        out.insert(out.end(), rest.begin(), rest.end());
    } else if (name == "xtput") {
        // Options first, then "-copy" with the DOS file and the Linux path:
        // the first two arguments that are not options (behind "--" none
        // is). With fewer than two, the copy option itself reports what is
        // missing.
        out.push_back("-WRITE");
        std::vector<std::string> files;
        bool options_ended = false;
        for (const std::string& arg : rest) {
            if (!options_ended && arg == OPTIONS_END) {
                options_ended = true;
            } else if (!options_ended && !arg.empty() && arg[0] == '-') {
                out.push_back(arg);
            } else if (files.size() < 2) {
                files.push_back(arg);
            }
        }
        out.push_back("-copy");
        out.insert(out.end(), files.begin(), files.end());
    } else {
        return args;
    }
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int run_xtbase(run_context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        print_usage(ctx);
        return -1;
    }
    const std::string& dir = args[1];
    if (dir.empty() || dir[0] != '/') {
        say(ctx, "%s", BASE_NOT_ABSOLUTE);
        return -1;
    }
    // xtls appends a "/" when the base lacks one; the whole must fit.
    const size_t with_slash = dir.size() + (dir.back() == '/' ? 0 : 1);
    if (with_slash > LINUX_PATH_MAX) {
        say(ctx, LINUX_PATH_TOO_LONG, dir.c_str());
        return -1;
    }
    say_text(ctx, "XTLS=" + shell_quote(dir) + "; export XTLS\n");
    return 0;
}

}  // namespace xtls
