// tovrin-inspect: runs the launcher's readers and contract checks on files and prints the
// result or the exact error text. Used by the golden tests, and by server developers.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "record_registry.h"

namespace inspect {

namespace {

constexpr std::string_view usage =
    "usage: tovrin-inspect record NAME FILE [--value] [--pretty]\n"
    "       tovrin-inspect manifest FILE\n"
    "       tovrin-inspect update FILE\n"
    "       tovrin-inspect path TEXT\n"
    "       tovrin-inspect version A B\n"
    "       tovrin-inspect sign KEYFILE PURPOSE PAYLOADFILE\n"
    "       tovrin-inspect settings FILE\n"
    "       tovrin-inspect records   (lists the record names)\n"
    "FILE may be - for standard input.\n";

int usage_error(std::string_view why) {
    std::cerr << "tovrin-inspect: " << why << "\n" << usage;
    return 2;
}

RecordRegistry make_registry() {
    RecordRegistry registry;
    register_shared_enumerations(registry);
    register_api_records(registry);
    register_local_records(registry);
    return registry;
}

}  // namespace

bool read_input(std::string_view path, std::string& out, std::string& error) {
    if (path == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) {
        error = "cannot read " + std::string(path);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = std::move(buffer).str();
    return true;
}

int run_record(Args args) {
    RecordOptions options;
    std::vector<std::string_view> positional;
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
    RecordRegistry registry = make_registry();
    const RecordReader* reader = registry.find(positional[0]);
    if (!reader) {
        return usage_error("no record named " + std::string(positional[0]));
    }
    std::string text, error;
    if (!read_input(positional[1], text, error)) {
        return usage_error(error);
    }
    std::string out;
    bool ok = (*reader)(text, options, out);
    std::cout << out << "\n";
    return ok ? 0 : 1;
}

int run_records(Args) {
    for (const auto& name : make_registry().names()) {
        std::cout << name << "\n";
    }
    return 0;
}

}  // namespace inspect

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return inspect::usage_error("no command given");
    }
    struct Command {
        std::string_view name;
        int (*run)(inspect::Args);
    };
    static constexpr Command commands[] = {
        {"record", inspect::run_record},     {"records", inspect::run_records},
        {"manifest", inspect::run_manifest}, {"update", inspect::run_update},
        {"path", inspect::run_path},         {"version", inspect::run_version},
        {"sign", inspect::run_sign},
        {"settings", inspect::run_settings},
    };
    for (const auto& command : commands) {
        if (command.name == args[0]) {
            return command.run(inspect::Args(args).subspan(1));
        }
    }
    return inspect::usage_error("unknown command " + std::string(args[0]));
}
