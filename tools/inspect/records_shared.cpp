// The enumerations that several record groups share.
#include "wire/enums.h"
#include "contracts/enums.h"
#include "record_registry.h"

void register_shared_enumerations(inspect::RecordRegistry& registry) {
    registry.add<contracts::Platform>("Platform");
    registry.add<contracts::GameChannel>("GameChannel");
    registry.add<api::OwnershipSource>("OwnershipSource");
    registry.add<api::MediaKind>("MediaKind");
    registry.add<api::PriceModel>("PriceModel");
}
