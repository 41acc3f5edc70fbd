// The launch-option commands of tovrin-inspect: split an extra-arguments line into words, and
// check a LaunchOptions document as the launch does. Refusals print {"code","message"} and
// exit 1.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "json/json.h"
#include "play/options.h"
#include "settings/launch_options.h"

namespace inspect {

int run_split_args(Args args) {
    if (args.size() != 1) {
        return cannot_run("split-args takes one TEXT");
    }
    const auto words = play::options::split_args(args[0]);
    if (!words) {
        return refused(words.error());
    }
    std::cout << json::write(*words) << "\n";
    return 0;
}

int run_launch_options(Args args) {
    if (args.size() != 1) {
        return cannot_run("launch-options takes one FILE");
    }
    const auto text = read_input(args[0]);
    if (!text) {
        return cannot_run(text.error());
    }
    const auto options = json::read<settings::LaunchOptions>(*text);
    if (!options) {
        return refused(core::CoreError{"invalid-options", options.error().message()});
    }
    if (auto valid = play::options::validate(*options); !valid) {
        return refused(valid.error());
    }
    std::cout << "ok\n";
    return 0;
}

}  // namespace inspect
