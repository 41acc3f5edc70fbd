// tovrin-inspect: runs the launcher's readers and contract checks on files and prints the
// result or the exact error text. Used by the golden tests, and by server developers.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/core_error.h"
#include "files/fsutil.h"
#include "ipc/command_error.h"
#include "json/json.h"
#include "record_registry.h"

namespace inspect {

namespace {

constexpr std::string_view usage =
    "usage: tovrin-inspect record NAME FILE [--value] [--pretty]\n"
    "       tovrin-inspect manifest FILE\n"
    "       tovrin-inspect update FILE\n"
    "       tovrin-inspect path TEXT\n"
    "       tovrin-inspect version A B\n"
    "       tovrin-inspect sign KEYFILE PURPOSE PAYLOADFILE [KID]\n"
    "       tovrin-inspect settings FILE\n"
    "       tovrin-inspect records   (lists the record names)\n"
    "FILE may be - for standard input.\n";

// The largest document the launcher takes from anywhere (a cloud save archive; a manifest of
// tens of megabytes in its envelope): anything longer is refused before it fills the memory.
constexpr std::uint64_t max_input_bytes = 256 * 1024 * 1024;

// Gives the reason first, then the usage text, and passes on exit code 2.
int usage_error(std::string_view why) {
    const int code = cannot_run(why);
    std::cerr << usage;
    return code;
}

// Registering reports no failure here. Callers look at clashes() before they use the registry,
// because a name declared twice would not say which record is meant.
RecordRegistry make_registry() {
    RecordRegistry registry;
    register_shared_enumerations(registry);
    register_api_records(registry);
    register_local_records(registry);
    return registry;
}

// The printed result only counts once it is out: a full disk is a failure, not a success
// with nothing printed.
int flush_output(int code) {
    // A value left over from the command would otherwise be reported as the cause of a failed
    // flush.
    errno = 0;
    std::cout.flush();
    // Taken at once, since later calls may overwrite errno. The first error found is the one
    // reported.
    int error = errno;
    const bool written = std::cout.good();
    if (std::fflush(stdout) != 0 && error == 0) {
        error = errno;
    }
    // ferror also catches a write that failed while the command was still printing, when the last
    // flush has nothing left to send.
    if (written && !std::ferror(stdout)) {
        return code;
    }
    // An earlier failed write may have left no errno by now, so EIO stands in for it.
    std::cerr << "tovrin-inspect: cannot write the output: "
              << core::CoreError::from_errno(error != 0 ? error : EIO).message() << "\n";
    // Only a success turns into 2. A command that already answered 1 or 2 keeps its code.
    return code == 0 ? 2 : code;
}

}  // namespace

int cannot_run(std::string_view why) {
    std::cerr << "tovrin-inspect: " << why << "\n";
    return 2;
}

// The refusal is the command's result, so it goes to standard output, unlike the reasons
// cannot_run prints.
int refused(const core::CoreError& error) {
    std::cout << json::write(ipc::CommandError{error.code(), error.message()}) << "\n";
    return 1;
}

// The size limit holds for standard input and files alike. A file really named "-" has to be given
// as "./-". The error text is complete, so callers hand it to cannot_run as it is.
std::expected<std::string, std::string> read_input(std::string_view path) {
    const bool standard_input = path == "-";
    auto bytes = standard_input ? fsutil::read_all(STDIN_FILENO, max_input_bytes)
                                : fsutil::read_bytes(std::string(path), max_input_bytes);
    if (!bytes) {
        return std::unexpected(
            "cannot read " + (standard_input ? std::string("standard input") : std::string(path)) +
            ": " + core::CoreError::from_io(bytes.error()).message());
    }
    // Without the move, the whole input, up to 256 MiB, would be copied into the result.
    return std::move(*bytes);
}

int run_record(Args args) {
    RecordOptions options;
    std::vector<std::string_view> positional;
    // Options may stand before, between or after the two positional arguments. A lone "-" does not
    // start with "--", so it stays positional and can mean standard input.
    for (auto arg : args) {
        if (arg == "--value") {
            options.from_value = true;
        } else if (arg == "--pretty") {
            options.pretty = true;
        } else if (arg.starts_with("--")) {
            return usage_error("unknown option " + std::string(arg));
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return usage_error("record takes a NAME and a FILE");
    }
    const RecordRegistry registry = make_registry();
    // Checked before the lookup and before any input is read, so a clash stops the command
    // whichever record was asked for.
    if (!registry.clashes().empty()) {
        return cannot_run("two declarations name their record " + registry.clashes().front());
    }
    const RecordReader* reader = registry.find(positional[0]);
    if (!reader) {
        return usage_error("no record named " + std::string(positional[0]) +
                           " (tovrin-inspect records lists them)");
    }
    const auto text = read_input(positional[1]);
    if (!text) {
        return cannot_run(text.error());
    }
    std::string out;
    // The reader fills `out` and tells whether the document was accepted. The text is printed
    // either way, and only the exit code differs.
    bool ok = (*reader)(*text, options, out);
    std::cout << out << "\n";
    return ok ? 0 : 1;
}

// Ignores its arguments, and refuses to list anything when two records share a name.
int run_records(Args) {
    const RecordRegistry registry = make_registry();
    if (!registry.clashes().empty()) {
        return cannot_run("two declarations name their record " + registry.clashes().front());
    }
    for (const auto& name : registry.names()) {
        std::cout << name << "\n";
    }
    return 0;
}

}  // namespace inspect

int main(int argc, char** argv) {
    // The views point into argv, which lasts until the program ends, so no text is copied.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return inspect::usage_error("no command given");
    }
    struct Command {
        std::string_view name;
        int (*run)(inspect::Args);
    };
    // Names are compared whole, so "record" and "records" do not get in each other's way. A new
    // command needs a row here to be reachable.
    static constexpr Command commands[] = {
        {"record", inspect::run_record},
        {"records", inspect::run_records},
        {"manifest", inspect::run_manifest},
        {"update", inspect::run_update},
        {"path", inspect::run_path},
        {"version", inspect::run_version},
        {"sign", inspect::run_sign},
        {"settings", inspect::run_settings},
        {"glob", inspect::run_glob},
        {"save-root", inspect::run_save_root},
        {"saves-list", inspect::run_saves_list},
        {"saves-pack", inspect::run_saves_pack},
        {"saves-unpack", inspect::run_saves_unpack},
        {"keep-both-slot", inspect::run_keep_both_slot},
        {"split-args", inspect::run_split_args},
        {"launch-options", inspect::run_launch_options},
    };
    for (const auto& command : commands) {
        if (command.name == args[0]) {
            // subspan(1) drops the command's name: "record NAME FILE" reaches run_record as NAME
            // and FILE. The exit code passes through flush_output so that lost output cannot end
            // in 0. The usage errors in main write only to standard error and go round it.
            return inspect::flush_output(command.run(inspect::Args(args).subspan(1)));
        }
    }
    return inspect::usage_error("unknown command " + std::string(args[0]));
}
