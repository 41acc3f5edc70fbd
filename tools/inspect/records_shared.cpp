// The enumerations that several record groups share.
#include "contracts/enums.h"
#include "record_registry.h"
#include "wire/enums.h"

// Adding one of these again in another group would put its name in clashes() rather than replace
// the entry.
void register_shared_enumerations(inspect::RecordRegistry& registry) {
    registry.add<contracts::Platform>();
    registry.add<contracts::GameChannel>();
    registry.add<api::OwnershipSource>();
    registry.add<api::MediaKind>();
    registry.add<api::PriceModel>();
}
