// Stand-ins for the contract commands in a build without the contracts library.
#include <iostream>

#include "commands.h"

namespace inspect {

namespace {
int missing() {
    std::cerr << "tovrin-inspect: this build has no contracts library\n";
    return 2;
}
}  // namespace

int run_manifest(Args) {
    return missing();
}
int run_update(Args) {
    return missing();
}
int run_path(Args) {
    return missing();
}
int run_version(Args) {
    return missing();
}
int run_sign(Args) {
    return missing();
}

}  // namespace inspect
